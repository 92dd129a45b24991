#pragma once
// A copy of a medium made the way GNU ddrescue makes one, for work on the
// copy instead of a failing medium:
//  1. copying: every area not tried yet is read in large runs, in order,
//     skipping ahead past failures by the rule of the scan's block cache
//     (engine/device/cached_devices.h); what fails is left "not trimmed";
//  2. trimming: each such area is read sector by sector from its start up to
//     the first failing sector and from its end back to the last one; the
//     failing edges are bad sectors, the middle is left "not scraped";
//  3. scraping: every sector left is read once;
//  4. retrying: the bad sectors are read again, as often as asked.
// Rescued sectors are written to the image at their own offset; what is not
// rescued stays a hole in the (sparse) image. The map (rescue_map.h) says
// which is which: it is written every few seconds and at the end, and a copy
// started with the map of an earlier one goes on where that stopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/device/rescue_map.h"
#include "engine/device/storage_dev.h"

namespace cr::imaging {

// What the progress line and the dialog show.
struct ImagingFigures {
  uint64_t total_bytes = 0;
  uint64_t rescued_bytes = 0;      // '+'
  uint64_t non_tried_bytes = 0;    // '?'
  uint64_t bad_bytes = 0;          // tried and not rescued: '*', '/', '-'
  uint64_t bad_areas = 0;          // blocks of those
  char phase = rescue::kNonTried;  // the map's status line
  int retry = 0;                   // the retry pass, from 1
  uint64_t current_pos = 0;
  double elapsed_seconds = 0;
  double read_rate = 0;      // bytes per second read in this run
  double seconds_left = -1;  // estimate for the copying pass; -1 unknown
};

struct ImagingOptions {
  uint32_t run_sectors = 2048;  // sectors per read of the copying pass
  int retries = 0;              // retry passes over the bad sectors
  std::chrono::milliseconds map_interval{5000};
  std::chrono::milliseconds progress_interval{250};
  std::vector<std::string> comments;  // the map's first comment lines
};

enum class ImagingResult {
  kFinished,     // every pass ran (bad sectors may remain)
  kStopped,      // stopped on request; image and map agree, a new run resumes
  kWriteFailed,  // the image could not be written
  kMapFailed,    // the map could not be written
};

class CImager {
 public:
  // `source` is read; `out_fd` (open for writing) receives the rescued
  // sectors at their own offsets. `map` is the state: a fresh map of the
  // source's size, or one read back to resume. `map_path` empty: no file.
  CImager(IStorageDev* source, int out_fd, CRescueMap* map, std::string map_path,
          ImagingOptions options);

  // Runs the passes the map still needs. `stop` (may be null) is polled
  // between reads; `progress` (may be empty) is called after the first read,
  // then every progress_interval, and once at the end.
  ImagingResult Run(const std::atomic<bool>* stop,
                    const std::function<void(const ImagingFigures&)>& progress);

  ImagingFigures Figures() const;
  // One line on a failure ("cannot write out.img: No space left on device").
  const std::string& Error() const { return error_; }

 private:
  bool CopyPass();
  bool TrimPass();
  bool ScrapePass(char status);
  // Writes `count` sectors at `first`; marks them rescued.
  bool Store(const uint8_t* data, uint64_t first, uint64_t count);
  // Map and progress when their time has come; false when the run must end.
  bool Tick(bool force_map = false);
  bool SaveMap();
  bool Stopped() const { return stop_ != nullptr && stop_->load(); }

  IStorageDev* source_;
  int out_fd_;
  CRescueMap* map_;
  std::string map_path_;
  ImagingOptions options_;
  std::string error_;
  bool failed_ = false;

  const std::atomic<bool>* stop_ = nullptr;
  std::function<void(const ImagingFigures&)> progress_;
  std::chrono::steady_clock::time_point started_, last_map_, last_progress_;
  uint64_t bytes_read_ = 0;  // read from the source in this run
  int retry_ = 0;
};

// Makes `fd` `bytes` long when it is shorter, leaving the new part a hole.
bool SizeImageFile(int fd, uint64_t bytes, std::string* error);

}  // namespace cr::imaging
