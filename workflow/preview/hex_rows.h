#pragma once
// The rows of the preview's hex view as text: the offset, the sixteen bytes
// in hexadecimal and the same bytes as characters, and where each column
// starts in units of the view's font.

#include <cstddef>
#include <cstdint>
#include <string>

namespace cr {

inline constexpr size_t kHexRowBytes = 16;

// The header row's two texts.
inline constexpr char kHexHeaderOffset[] = "  OFFSET";
inline constexpr char kHexHeaderBytes[] = " 0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F";

// Windows-1252: the character of a byte; 0 for the five bytes the code page
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D). Bytes below 0x80 map to
// themselves, 0xA0 and above to Latin-1.
char16_t Cp1252ToUnicode(uint8_t byte);

// The character column's character of a byte: "." for bytes below 0x1E and
// for the undefined bytes, the glyphs U+25B2, U+25BC and U+2302 for 0x1E,
// 0x1F and 0x7F, otherwise Windows-1252. One character per byte, so the
// column stays aligned.
char16_t HexViewChar(uint8_t byte);

// "%08X" of a row's offset (wider past 4 GiB).
std::string HexOffsetText(uint64_t offset);
// "%02X " for every byte, with one more blank after the eighth.
std::string HexBytesText(const uint8_t* data, size_t count);
// HexViewChar of every byte.
std::u16string HexCharsText(const uint8_t* data, size_t count);

// Data rows of a file: its size divided by 16, rounded up.
uint64_t HexRowCount(uint64_t size);

// Where the columns start and how wide the drawing is, from the width of
// "M" in the view's font.
struct HexColumns {
  int offset_x = 0;
  int bytes_x = 0;  // 8 cw + 24
  int chars_x = 0;  // 56 cw + 48
  int width = 0;    // 72 cw + 48
};
HexColumns HexColumnsFor(int char_width);

}  // namespace cr
