/*
 * Indexes the line starts of a file read through a PreviewReader, and returns single lines decoded
 * for drawing. Build scans the file once, setting one bit per line start and keeping every
 * kSampleEvery-th start. LineStart jumps to the nearest sample and counts set bits from there;
 * LineEnd and LineText build on LineStart. Build must run first, and the reader given to LineText
 * must read the same file.
 */
#include "workflow/preview/line_index.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "workflow/preview/hex_rows.h"

namespace cr {

size_t ReadPreviewBytes(int fd, uint64_t offset, uint8_t* to, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd, to + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::memset(to + done, 0, bytes - done);
  return done;
}

PreviewReader FdPreviewReader(int fd) {
  return [fd](uint64_t offset, uint8_t* to, size_t bytes) { return ReadPreviewBytes(fd, offset, to, bytes); };
}

bool LineIndex::Build(uint64_t size, const PreviewReader& read) {
  size_ = size;
  lines_ = 1;
  samples_.assign(1, 0);
  bits_.clear();
  std::unique_ptr<uint8_t[]> chunk;
  try {
    // size / 64 + 1 words hold bits for offsets 0..size, so a start right after a final line feed,
    // at offset size, still has a bit.
    bits_.assign(size / 64 + 1, 0);
    chunk.reset(new uint8_t[kChunkBytes]);
  } catch (const std::bad_alloc&) {
    bits_.clear();
    bits_.shrink_to_fit();
    size_ = 0;
    bits_.assign(1, 0);
    return false;
  }
  bits_[0] = 1;  // line 0 starts at 0
  // Before the first byte there is nothing: a line feed there ends an
  // (empty) line.
  uint8_t previous = 0;
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size - at));
    const size_t got = read(at, chunk.get(), want);
    if (got < want) std::memset(chunk.get() + got, 0, want - got);
    for (size_t i = 0; i < want; ++i) {
      const uint8_t b = chunk[i];
      if (b == 0x0A && previous < 0x80) {
        const uint64_t start = at + i + 1;
        bits_[start >> 6] |= uint64_t{1} << (start & 63);
        // lines_ is the number of the line starting here, so samples_[k] holds the start of line
        // k*1024: the 1024th line feed pushes samples_[1].
        if (lines_ % kSampleEvery == 0) samples_.push_back(start);
        ++lines_;
      }
      previous = b;
    }
    at += want;
  }
  return true;
}

uint64_t LineIndex::LineStart(uint64_t line) const {
  if (line == 0) return 0;
  if (line >= lines_) return size_;
  uint64_t at = samples_[line / kSampleEvery];
  uint64_t left = line % kSampleEvery;  // starts still to pass after `at`
  if (left == 0) return at;
  // The left-th set bit after `at`.
  uint64_t word = at >> 6;
  // Clears bits 0..at&63 so counting starts after `at`; when at&63 is 63, the shift wraps to 0 and
  // the mask clears the whole word.
  uint64_t bits = bits_[word] & ~((uint64_t{2} << (at & 63)) - 1);
  for (;;) {
    const auto count = static_cast<uint64_t>(std::popcount(bits));
    if (count >= left) {
      // Each bits &= bits - 1 clears the lowest set bit, so after left - 1 rounds the lowest
      // remaining bit is the left-th start.
      for (uint64_t k = 1; k < left; ++k) bits &= bits - 1;
      return (word << 6) + static_cast<uint64_t>(std::countr_zero(bits));
    }
    left -= count;
    if (++word >= bits_.size()) return size_;
    bits = bits_[word];
  }
}

uint64_t LineIndex::LineEnd(uint64_t line) const {
  if (line + 1 >= lines_) return size_;
  return LineStart(line + 1) - 1;
}

std::u16string LineIndex::LineText(uint64_t line, const PreviewReader& read) const {
  if (line >= lines_) return {};
  const uint64_t start = LineStart(line);
  const bool last = line + 1 >= lines_;
  const uint64_t length = LineEnd(line) - start;
  // One byte more than is drawn, to see a carriage return at the end.
  uint8_t bytes[kMaxDrawnBytes + 1];
  // For a line longer than 1025 bytes, take differs from length and no ending is stripped; the
  // text is cut to 1024 bytes anyway.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(length, sizeof bytes));
  const size_t got = read(start, bytes, take);
  if (got < take) std::memset(bytes + got, 0, take - got);
  size_t drawn = take;
  if (take == length) {
    // A line feed follows every line but the last; the last may still end
    // with one that did not end it.
    bool line_feed = !last;
    if (last && drawn > 0 && bytes[drawn - 1] == 0x0A) {
      --drawn;
      line_feed = true;
    }
    // Example: a line "ab\r" before its line feed has length 3 and is drawn as "ab".
    if (line_feed && drawn > 0 && bytes[drawn - 1] == 0x0D) --drawn;
  }
  return DecodeCp1252(bytes, std::min(drawn, kMaxDrawnBytes));
}

std::u16string DecodeCp1252(const uint8_t* data, size_t count) {
  std::u16string text(count, u' ');
  for (size_t i = 0; i < count; ++i) {
    const char16_t c = Cp1252ToUnicode(data[i]);
    text[i] = (c == 0 && data[i] != 0) ? char16_t{0xFFFD} : c;
  }
  return text;
}

}  // namespace cr
