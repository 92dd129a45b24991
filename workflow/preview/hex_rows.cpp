/*
 * Turns file bytes into the three text columns of a hex view row, and places those columns from a
 * character width. Bytes become characters through Windows-1252, with control bytes replaced, so
 * each byte yields exactly one character.
 */
#include "workflow/preview/hex_rows.h"

#include <cstdio>

namespace cr {

namespace {

// 0x80..0x9F of Windows-1252; 0 where the code page defines nothing.
constexpr char16_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

}  // namespace

char16_t Cp1252ToUnicode(uint8_t byte) {
  // Only 0x80..0x9F differ from Latin-1, so the table has 32 entries indexed from 0x80, and every
  // other byte is its own code point.
  if (byte >= 0x80 && byte < 0xA0) return kHigh[byte - 0x80];
  return static_cast<char16_t>(byte);
}

char16_t HexViewChar(uint8_t byte) {
  if (byte < 0x1E) return u'.';
  if (byte == 0x1E) return 0x25B2;
  if (byte == 0x1F) return 0x25BC;
  if (byte == 0x7F) return 0x2302;
  const char16_t c = Cp1252ToUnicode(byte);
  return c == 0 ? u'.' : c;
}

std::string HexOffsetText(uint64_t offset) {
  char text[24];
  // Example: offset 0x1230 gives "00001230"; the 24-byte buffer holds the 16 digits of any 64-bit
  // offset.
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(offset));
  return text;
}

std::string HexBytesText(const uint8_t* data, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 3 + 1);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0xF];
    text += ' ';
    // Example: bytes 01 AB give "01 AB "; a full row of 16 bytes gives 49 characters.
    if (i == 7) text += ' ';
  }
  return text;
}

std::u16string HexCharsText(const uint8_t* data, size_t count) {
  std::u16string text(count, u' ');
  for (size_t i = 0; i < count; ++i) text[i] = HexViewChar(data[i]);
  return text;
}

// Example: 17 bytes give 2 rows, 16 give 1, and 0 give none.
uint64_t HexRowCount(uint64_t size) { return size / kHexRowBytes + (size % kHexRowBytes != 0 ? 1 : 0); }

HexColumns HexColumnsFor(int char_width) {
  HexColumns c;
  c.offset_x = 0;
  c.bytes_x = 8 * char_width + 24;
  c.chars_x = 56 * char_width + 48;
  // Example: with char_width 8 the bytes start at 88, the characters at 496, and the width is 624.
  c.width = 72 * char_width + 48;
  return c;
}

}  // namespace cr
