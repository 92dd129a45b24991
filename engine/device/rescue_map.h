#pragma once
// The map of a rescue copy in GNU ddrescue's map file format, so that the
// tools around ddrescue (ddrescuelog, ddrescueview) read ours and we read
// theirs.
//
//   # comment lines
//   # current_pos  current_status  current_pass
//   0x00120000     ?               1
//   #      pos        size  status
//   0x00000000  0x00117000  +
//   0x00117000  0x00000200  -
//
// Positions and sizes are bytes (written in hex, read in any base C takes).
// A block's status is one of
//   '?' not tried yet, '*' failed and not trimmed, '/' trimmed and not
//   scraped, '-' failed sector by sector, '+' rescued.
// The status line names what the copy was doing: '?' copying, '*' trimming,
// '/' scraping, '-' retrying, '+' finished (ddrescue also writes 'F' and 'G').

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cr {

namespace rescue {
inline constexpr char kNonTried = '?';
inline constexpr char kNonTrimmed = '*';
inline constexpr char kNonScraped = '/';
inline constexpr char kBadSector = '-';
inline constexpr char kFinished = '+';
}  // namespace rescue

struct RescueBlock {
  uint64_t pos = 0;
  uint64_t size = 0;
  char status = rescue::kNonTried;
  bool operator==(const RescueBlock&) const = default;
};

class CRescueMap {
 public:
  // A map of `size` bytes, none tried yet.
  explicit CRescueMap(uint64_t size = 0);

  uint64_t Size() const { return size_; }
  // Grows the map to `size` bytes; the new part is not tried yet.
  void Extend(uint64_t size);
  // Sets the status of [pos, pos + size) (clipped to the map); neighbours of
  // one status are merged.
  void Mark(uint64_t pos, uint64_t size, char status);
  // Every block in order; they cover the map without gaps.
  std::vector<RescueBlock> Blocks() const;
  // The blocks of one status that share a byte with [pos, pos + size),
  // clipped to it.
  std::vector<RescueBlock> BlocksWith(char status, uint64_t pos = 0,
                                      uint64_t size = UINT64_MAX) const;
  // Bytes of one status.
  uint64_t Total(char status) const;
  // Blocks of one status.
  uint64_t Count(char status) const;
  // Whether every byte of [pos, pos + size) is rescued.
  bool Rescued(uint64_t pos, uint64_t size) const;

  // The status line.
  uint64_t current_pos = 0;
  char current_status = rescue::kNonTried;
  int current_pass = 1;

  // The file's text; `comments` are written first, each as "# " + line.
  std::string Format(const std::vector<std::string>& comments = {}) const;
  // Reads a map file's text. Blocks must be in order without overlaps; gaps
  // between them are taken as not tried. False with `error` set otherwise.
  bool Parse(std::string_view text, std::string* error);

 private:
  struct Entry {
    uint64_t end;
    char status;
  };
  // Splits the block holding `pos` there (no-op at a boundary or the end).
  void SplitAt(uint64_t pos);
  uint64_t size_ = 0;
  std::map<uint64_t, Entry> blocks_;  // pos -> end, status; covers [0, size_)
};

// Whether `c` is a block status of the format.
bool IsRescueStatus(char c);

// Reads a map file. False with `error` ("cannot read X: reason", "X line N:
// ...") when it cannot be read or is not a map.
bool ReadRescueMapFile(const std::string& path, CRescueMap* map, std::string* error);

// Writes a map file the safe way: a temporary file beside it, flushed to the
// disk, then renamed over it, so that a crash leaves the old map or the new
// one, never half of one. The temporary file goes through the checks of every
// output file (no links, never a source). False with `error` set on failure.
bool WriteRescueMapFile(const std::string& path, const CRescueMap& map,
                        const std::vector<std::string>& comments, std::string* error);

// The map kept beside an image by name: "NAME.map" for "NAME.img" (any
// extension), then "NAME.img.map"; empty when neither exists.
std::string FindRescueMapBeside(const std::string& image_path);

}  // namespace cr
