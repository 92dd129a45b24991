/*
 * Copies a storage device into an image file and records in a rescue map which byte ranges were
 * copied and which failed. The map is saved to a file so that a later run can resume from it. Run
 * drives the passes in a fixed order: copy over untried areas in aligned runs, then trim each
 * failed area from both edges, then scrape what remains, then optional retries over bad sectors.
 * The passes write through Store, which marks the written range finished, and call Tick, which
 * reports progress and saves the map at intervals. A failed write or map save sets failed_, and
 * the passes end at their next Store or Tick.
 */
#include "workflow/imaging/imager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/device/cached_devices.h"
#include "engine/device/unreadable_sectors.h"
#include "platform/read_only_file.h"

namespace cr::imaging {

namespace {

using Clock = std::chrono::steady_clock;

// The first block of `status` at or after byte `pos`.
std::optional<RescueBlock> FirstBlock(const CRescueMap& map, char status, uint64_t pos) {
  // BlocksWith lists the blocks of that status from pos onwards; this returns the first one, or
  // nullopt when there are none.
  for (const auto& b : map.BlocksWith(status, pos)) return b;
  return std::nullopt;
}

uint64_t FirstSector(const RescueBlock& b) { return b.pos / kSectorSize; }
// Rounds the end up so that a partial trailing sector is included. With 512-byte sectors, pos 1024
// and size 100 give sectors 2 up to 3, which is sector 2 only.
uint64_t EndSector(const RescueBlock& b) {
  return (b.pos + b.size + kSectorSize - 1) / kSectorSize;
}

}  // namespace

// Only grows the file. An image that is already at least `bytes` long is left as it is, so a
// resumed run keeps its data; ftruncate pads a shorter file with zeros.
bool SizeImageFile(int fd, uint64_t bytes, std::string* error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = platform::ErrorText(errno);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) >= bytes) return true;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (error) *error = platform::ErrorText(errno);
    return false;
  }
  return true;
}

CImager::CImager(IStorageDev* source, int out_fd, CRescueMap* map, std::string map_path,
                 ImagingOptions options)
    : source_(source),
      out_fd_(out_fd),
      map_(map),
      map_path_(std::move(map_path)),
      options_(std::move(options)) {
  // A run size of 0 would make the alignment step in CopyPass divide by zero.
  if (options_.run_sectors == 0) options_.run_sectors = 1;
}

ImagingFigures CImager::Figures() const {
  ImagingFigures f;
  f.total_bytes = map_->Size();
  bool in_bad = false;
  for (const auto& b : map_->Blocks()) {
    const bool bad = b.status == rescue::kNonTrimmed || b.status == rescue::kNonScraped ||
                     b.status == rescue::kBadSector;
    if (b.status == rescue::kFinished) f.rescued_bytes += b.size;
    if (b.status == rescue::kNonTried) f.non_tried_bytes += b.size;
    if (bad) {
      f.bad_bytes += b.size;
      // A new area is counted only where a bad block follows a block that is not bad. A
      // non-trimmed block directly followed by a bad-sector block therefore counts as one area.
      if (!in_bad) ++f.bad_areas;
    }
    in_bad = bad;
  }
  f.phase = map_->current_status;
  f.retry = retry_;
  f.current_pos = map_->current_pos;
  f.elapsed_seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  // The rate counts only bytes read during this run, so sectors already finished in a resumed map
  // do not inflate it.
  if (f.elapsed_seconds > 0) f.read_rate = static_cast<double>(bytes_read_) / f.elapsed_seconds;
  // The time left is estimated only during the copy phase. Finished sets it to 0, and any other
  // phase leaves it at its initial value.
  if (f.phase == rescue::kNonTried && f.read_rate > 0) {
    f.seconds_left = static_cast<double>(f.non_tried_bytes) / f.read_rate;
  } else if (f.phase == rescue::kFinished) {
    f.seconds_left = 0;
  }
  return f;
}

bool CImager::SaveMap() {
  // Without a path the map is kept only in memory, which counts as success.
  if (map_path_.empty()) return true;
  std::string why;
  if (!WriteRescueMapFile(map_path_, *map_, options_.comments, &why)) {
    error_ = why;
    failed_ = true;
    return false;
  }
  last_map_ = Clock::now();
  return true;
}

bool CImager::Tick(bool force_map) {
  const auto now = Clock::now();
  // Run resets last_progress_ to the zero time point, so the first call always reports.
  if (progress_ && now - last_progress_ >= options_.progress_interval) {
    last_progress_ = now;
    progress_(Figures());
  }
  // A failed save sets failed_, so it shows in the return value of this call.
  if (force_map || now - last_map_ >= options_.map_interval) SaveMap();
  return !failed_;
}

bool CImager::Store(const uint8_t* data, uint64_t first, uint64_t count) {
  // Short writes are continued and EINTR is retried. A write that returns 0 is reported as a full
  // disk.
  const uint64_t bytes = count * kSectorSize;
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pwrite(out_fd_, data + done, bytes - done,
                               static_cast<off_t>(first * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "cannot write the image: " + platform::ErrorText(n < 0 ? errno : ENOSPC);
      failed_ = true;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  // The range is marked finished only after all of its bytes are written, so the map never claims
  // data that is not in the image.
  map_->Mark(first * kSectorSize, bytes, rescue::kFinished);
  return true;
}

bool CImager::CopyPass() {
  map_->current_status = rescue::kNonTried;
  const uint32_t run = options_.run_sectors;
  CStorageDeviceWithCache reader(source_);
  // The cached reader fetches `run` sectors at a time and notes the sectors it fails to read in
  // `noted` instead of failing the whole run.
  reader.SetBlockSectors(run);
  CUnreadableSectorMap noted;
  reader.SetUnreadableMap(&noted);
  std::vector<uint8_t> buffer(static_cast<size_t>(run) * kSectorSize);
  uint64_t pos = 0;
  while (auto block = FirstBlock(*map_, rescue::kNonTried, pos)) {
    uint64_t s = FirstSector(*block);
    const uint64_t e = EndSector(*block);
    while (s < e) {
      if (Stopped()) return false;
      // Runs keep to multiples of the run size, so that a resumed copy
      // reads the same runs as an uninterrupted one.
      const uint64_t n = std::min<uint64_t>(run - s % run, e - s);
      noted.Clear();
      reader.ReadRun(buffer.data(), s, n);
      uint64_t at = s;
      // Good stretches between bad ranges are stored, and each bad range is left for the trim
      // pass. The loop needs the ranges in ascending order without overlaps.
      for (const SectorRange& bad : noted.RangesIn(s, n)) {
        if (bad.first > at && !Store(buffer.data() + (at - s) * kSectorSize, at, bad.first - at))
          return false;
        map_->Mark(bad.first * kSectorSize, bad.count * kSectorSize, rescue::kNonTrimmed);
        at = bad.first + bad.count;
      }
      if (at < s + n && !Store(buffer.data() + (at - s) * kSectorSize, at, s + n - at))
        return false;
      // Sectors that failed are not counted as read.
      bytes_read_ += (n - noted.TotalSectors()) * kSectorSize;
      s += n;
      map_->current_pos = s * kSectorSize;
      if (!Tick()) return false;
    }
    // Searching again after the block skips areas that this block's reads have just re-marked.
    pos = e * kSectorSize;
  }
  return true;
}

bool CImager::TrimPass() {
  map_->current_status = rescue::kNonTrimmed;
  uint8_t sector[kSectorSize];
  // Each iteration re-marks the whole block as finished, bad or non-scraped, so starting again
  // from 0 finds the next block that is still non-trimmed.
  while (auto block = FirstBlock(*map_, rescue::kNonTrimmed, 0)) {
    uint64_t s = FirstSector(*block);
    uint64_t e = EndSector(*block);
    // From the leading edge forwards up to the first failure.
    while (s < e) {
      if (Stopped()) return false;
      map_->current_pos = s * kSectorSize;
      const bool ok = source_->ReadSectors(sector, s, 1);
      if (ok) {
        bytes_read_ += kSectorSize;
        if (!Store(sector, s, 1)) return false;
      } else {
        map_->Mark(s * kSectorSize, kSectorSize, rescue::kBadSector);
      }
      ++s;
      if (!Tick()) return false;
      // The failed sector is already marked bad and s has moved past it, so the backward loop
      // starts after it.
      if (!ok) break;
    }
    // From the trailing edge backwards up to the last failure.
    while (e > s) {
      if (Stopped()) return false;
      map_->current_pos = (e - 1) * kSectorSize;
      const bool ok = source_->ReadSectors(sector, e - 1, 1);
      if (ok) {
        bytes_read_ += kSectorSize;
        if (!Store(sector, e - 1, 1)) return false;
      } else {
        map_->Mark((e - 1) * kSectorSize, kSectorSize, rescue::kBadSector);
      }
      --e;
      if (!Tick()) return false;
      if (!ok) break;
    }
    // For example, in sectors 10 to 19, forward reads 10 and 11 succeed and 12 fails; backward, 19
    // succeeds and 18 fails. Sectors 13 to 17 are then left non-scraped.
    if (s < e) map_->Mark(s * kSectorSize, (e - s) * kSectorSize, rescue::kNonScraped);
  }
  return true;
}

bool CImager::ScrapePass(char status) {
  // The map shows the non-scraped phase for a scrape pass, and the bad-sector phase for any other
  // status.
  map_->current_status = status == rescue::kNonScraped ? rescue::kNonScraped : rescue::kBadSector;
  uint8_t sector[kSectorSize];
  uint64_t pos = 0;
  while (auto block = FirstBlock(*map_, status, pos)) {
    const uint64_t e = EndSector(*block);
    for (uint64_t s = FirstSector(*block); s < e; ++s) {
      if (Stopped()) return false;
      map_->current_pos = s * kSectorSize;
      if (source_->ReadSectors(sector, s, 1)) {
        bytes_read_ += kSectorSize;
        if (!Store(sector, s, 1)) return false;
      } else if (status != rescue::kBadSector) {
        map_->Mark(s * kSectorSize, kSectorSize, rescue::kBadSector);
      }
      if (!Tick()) return false;
    }
    pos = e * kSectorSize;
  }
  return true;
}

ImagingResult CImager::Run(const std::atomic<bool>* stop,
                           const std::function<void(const ImagingFigures&)>& progress) {
  stop_ = stop;
  progress_ = progress;
  started_ = last_map_ = Clock::now();
  // The zero time point makes the first Tick report at once.
  last_progress_ = {};  // the first step reports at once
  bytes_read_ = 0;
  retry_ = 0;
  failed_ = false;
  error_.clear();

  // The && chain stops at the first pass that is stopped or fails, and the later passes are
  // skipped.
  bool done = CopyPass() && TrimPass() && ScrapePass(rescue::kNonScraped);
  // Retries run only while bad sectors remain, and each pass number is stored in the map.
  for (int r = 1; done && r <= options_.retries && map_->Count(rescue::kBadSector) > 0; ++r) {
    retry_ = r;
    map_->current_pass = r;
    done = ScrapePass(rescue::kBadSector);
  }
  // Only a complete run is marked finished. A stopped run keeps its current phase and position in
  // the saved map.
  if (done) {
    map_->current_status = rescue::kFinished;
    map_->current_pass = 1;
  }
  // The value is read before SaveMap, because a failed save also sets failed_ and would otherwise
  // be reported as a write failure.
  const bool write_failed = failed_;
  // The image's bytes are in the file before the map that claims them.
  const bool map_ok = SaveMap();
  // A final report is sent even when the run stopped or failed.
  if (progress_) progress_(Figures());
  // A write failure is reported ahead of a map failure, and both are reported ahead of a stop.
  if (write_failed) return ImagingResult::kWriteFailed;
  if (!map_ok) return ImagingResult::kMapFailed;
  return done ? ImagingResult::kFinished : ImagingResult::kStopped;
}

}  // namespace cr::imaging
