#pragma once
// The preview's text view: where each line of a file starts, and the text of
// a line as the view draws it.
//
// A line ends at a byte 0x0A whose preceding byte is below 0x80 (a 0x0A after
// a byte of 0x80 or above may be the second byte of a double-byte character
// and does not end the line). The file is read in chunks of 1 MiB; the rule
// looks across chunk edges. Line starts are kept as one bit per byte plus
// every 1024th start, so even a file of nothing but line feeds costs an
// eighth of its size, not eight bytes a line.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cr {

// Reads `bytes` at `offset` into `to`; returns how many could be read (fewer
// only at the end of the file or on an error).
using PreviewReader = std::function<size_t(uint64_t offset, uint8_t* to, size_t bytes)>;

// Reads from an open file with pread, retrying short reads; the bytes that
// cannot be read are zeros. Returns how many were read.
size_t ReadPreviewBytes(int fd, uint64_t offset, uint8_t* to, size_t bytes);
// A reader over an open file descriptor (not owned).
PreviewReader FdPreviewReader(int fd);

class LineIndex {
 public:
  static constexpr size_t kChunkBytes = 1 << 20;
  // The most bytes of one line the view draws.
  static constexpr size_t kMaxDrawnBytes = 1024;

  // Indexes `size` bytes read through `read`. Bytes that cannot be read
  // count as zeros. Returns false when the index cannot be allocated.
  bool Build(uint64_t size, const PreviewReader& read);

  uint64_t Size() const { return size_; }
  // At least 1 for any file (an empty file is one empty line).
  uint64_t LineCount() const { return lines_; }
  uint64_t LineStart(uint64_t line) const;
  // Where the line's bytes end: before its line feed; the last line ends at
  // the end of the file.
  uint64_t LineEnd(uint64_t line) const;

  // The line as drawn: without its line feed and a carriage return just
  // before it, at most kMaxDrawnBytes bytes, as Windows-1252 (the undefined
  // bytes become U+FFFD). The last line of a file that does not end with a
  // line feed is drawn whole.
  std::u16string LineText(uint64_t line, const PreviewReader& read) const;

 private:
  static constexpr uint64_t kSampleEvery = 1024;
  bool IsStart(uint64_t offset) const { return (bits_[offset >> 6] >> (offset & 63)) & 1; }

  uint64_t size_ = 0;
  uint64_t lines_ = 1;
  // One bit per offset 0..size: a line starts there.
  std::vector<uint64_t> bits_;
  // The start of every kSampleEvery-th line.
  std::vector<uint64_t> samples_{0};
};

// Windows-1252 text of bytes; the five undefined bytes become U+FFFD.
std::u16string DecodeCp1252(const uint8_t* data, size_t count);

}  // namespace cr
