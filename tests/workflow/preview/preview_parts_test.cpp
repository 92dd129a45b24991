// The widget-free parts of the preview: which files can be previewed, the
// loading dialog's size text, the hex view's rows and the text view's lines.

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "workflow/preview/hex_rows.h"
#include "workflow/preview/line_index.h"
#include "workflow/preview/preview_checks.h"

namespace cr {
namespace {

// Attribute bits the checks read: folder and encrypted cause refusals, while read-only stands for
// a bit that still leaves a file previewable.
constexpr uint16_t kFolder = 0x10, kEncrypted = 0x40, kReadOnly = 0x01;
// Valid-field masks: kNoAttributes clears 0x04 and kNoSize clears 0x02; the carved record's 0x1C7
// keeps both bits, so its size is still tested.
constexpr int32_t kAllValid = 0xFF, kNoAttributes = 0xFF & ~0x04, kNoSize = 0xFF & ~0x02;

// Each fact is record present, size, attributes and valid mask. The cases fix the order: no record
// or size 0 comes first even for a folder, then folder, then encrypted, then too big; the limit is
// 83,886,080 bytes, so exactly 80 MiB passes and one byte more is refused.
TEST(PreviewChecks, RefusalsInTheirOrder) {
  const struct {
    const char* what;
    PreviewFacts facts;
    PreviewRefusal expected;
  } cases[] = {
      {"no record", {false, 100, 0, kAllValid}, PreviewRefusal::kCannotPreview},
      {"size 0", {true, 0, 0, kAllValid}, PreviewRefusal::kCannotPreview},
      {"size 0 folder", {true, 0, kFolder, kAllValid}, PreviewRefusal::kCannotPreview},
      {"plain file", {true, 1, kReadOnly, kAllValid}, PreviewRefusal::kPreviewable},
      {"folder", {true, 10, kFolder, kAllValid}, PreviewRefusal::kDirectory},
      {"encrypted folder", {true, 10, kFolder | kEncrypted, kAllValid}, PreviewRefusal::kDirectory},
      {"encrypted", {true, 10, kEncrypted, kAllValid}, PreviewRefusal::kEncrypted},
      {"encrypted and too big", {true, kMaxPreviewBytes + 1, kEncrypted, kAllValid}, PreviewRefusal::kEncrypted},
      {"exactly 80 MiB", {true, 83886080, 0, kAllValid}, PreviewRefusal::kPreviewable},
      {"one byte more", {true, 83886081, 0, kAllValid}, PreviewRefusal::kTooBig},
      {"one byte more, no size bit", {true, 83886081, 0, kNoSize}, PreviewRefusal::kPreviewable},
      // Without the attributes bit neither the attribute nor the size test
      // applies.
      {"folder, no attributes bit", {true, 10, kFolder, kNoAttributes}, PreviewRefusal::kPreviewable},
      {"encrypted, no attributes bit", {true, 10, kEncrypted, kNoAttributes}, PreviewRefusal::kPreviewable},
      {"too big, no attributes bit", {true, 1ull << 40, 0, kNoAttributes}, PreviewRefusal::kPreviewable},
      {"carved record", {true, 83886081, 0, 0x1C7}, PreviewRefusal::kTooBig},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPreview(c.facts), c.expected) << c.what;

  EXPECT_STREQ(PreviewRefusalText(PreviewRefusal::kCannotPreview), "Cannot preview this file.");
  EXPECT_STREQ(PreviewRefusalText(PreviewRefusal::kDirectory), "Cannot preview directory.");
  EXPECT_STREQ(PreviewRefusalText(PreviewRefusal::kEncrypted), "Cannot preview encrypted file.");
  EXPECT_STREQ(PreviewRefusalText(PreviewRefusal::kTooBig), "The file is too big to preview. (Max size: 80M)");
  EXPECT_STREQ(PreviewRefusalText(PreviewRefusal::kPreviewable), "");
}

// Under 1024 the count is whole; above that it is divided by 1024 per unit and shown with two
// decimals. The unit follows the byte count, so 1,048,575 stays in KBs and rounds to 1024.00; GBs
// is the last unit, so UINT64_MAX shows 2^34 GBs.
TEST(PreviewChecks, TransferSizeText) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1.00 KBs"},
      {1536, "1.50 KBs"},
      {(1 << 20) - 1, "1024.00 KBs"},
      {1 << 20, "1.00 MBs"},
      {83886080, "80.00 MBs"},
      {(1ull << 30) - 1, "1024.00 MBs"},
      {1ull << 30, "1.00 GBs"},
      {11ull << 29, "5.50 GBs"},
      {UINT64_MAX, "17179869184.00 GBs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTransferSize(c.bytes), c.text) << c.bytes;
}

// Each of the 256 bytes must map to one printable UTF-16 unit so that it fills one column;
// printable ASCII and bytes from 0xA0 up map to the same code point.
TEST(HexRows, EveryByteIsOneCharacterOfTheFixedTable) {
  for (int b = 0; b < 256; ++b) {
    const char16_t c = HexViewChar(static_cast<uint8_t>(b));
    EXPECT_NE(c, 0) << b;
    // Never a surrogate or a control character: one column per byte.
    EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF) << b;
    EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << b;
    if (b < 0x1E) {
      EXPECT_EQ(c, u'.') << b;
    }
    if ((b >= 0x20 && b < 0x7F) || b >= 0xA0) {
      EXPECT_EQ(c, char16_t(b)) << b;
    }
  }
  const struct {
    uint8_t byte;
    char16_t c;
  } cases[] = {
      {0x00, u'.'},   {0x0A, u'.'},   {0x1D, u'.'},   {0x1E, 0x25B2}, {0x1F, 0x25BC}, {0x20, u' '},
      {0x7E, u'~'},   {0x7F, 0x2302}, {0x80, 0x20AC}, {0x81, u'.'},   {0x8A, 0x0160}, {0x8D, u'.'},
      {0x8F, u'.'},   {0x90, u'.'},   {0x91, 0x2018}, {0x99, 0x2122}, {0x9D, u'.'},   {0x9F, 0x0178},
      {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
  };
  // 0x1E, 0x1F and 0x7F get symbols rather than '.', and 0x80 to 0x9F follow Windows-1252 where it
  // defines a character and show '.' where it does not.
  for (const auto& c : cases) EXPECT_EQ(HexViewChar(c.byte), c.c) << int(c.byte);
  // The undefined bytes stay undefined in the plain table.
  for (uint8_t b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(Cp1252ToUnicode(b), 0) << int(b);
}

// Each byte is two upper-case hex digits and a space, with one more space after the eighth, so a
// full row is 16 × 3 + 1 = 49 characters and a row of exactly 8 bytes ends in two spaces.
TEST(HexRows, RowTexts) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
  EXPECT_EQ(HexBytesText(bytes, 16), "41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50 ");
  EXPECT_EQ(HexBytesText(bytes, 3), "41 42 43 ");
  EXPECT_EQ(HexBytesText(bytes, 8), "41 42 43 44 45 46 47 48  ");
  EXPECT_EQ(HexBytesText(bytes, 0), "");
  EXPECT_EQ(HexCharsText(bytes, 16), u"ABCDEFGHIJKLMNOP");
  const uint8_t mixed[] = {0x00, 0x1E, 0x7F, 0x80, 0x81, 0xE9};
  EXPECT_EQ(HexCharsText(mixed, sizeof mixed), u".\u25B2\u2302\u20AC.\u00E9");
  // The header's digits stand over the second digit of each byte.
  const std::string header = kHexHeaderBytes;
  const std::string row = HexBytesText(bytes, 16);
  for (size_t i = 0; i < 16; ++i) {
    // The column of byte i is three per byte plus one past the gap: byte 9 starts at 28, and the
    // header's '9' stands at 29.
    const size_t at = i * 3 + (i >= 8 ? 1 : 0);
    EXPECT_EQ(header[at + 1], "0123456789ABCDEF"[i]) << i;
    EXPECT_EQ(row.substr(at, 2), HexBytesText(bytes + i, 1).substr(0, 2)) << i;
  }

  // Offsets are padded to eight upper-case hex digits and grow past 32 bits rather than wrap.
  EXPECT_EQ(HexOffsetText(0), "00000000");
  EXPECT_EQ(HexOffsetText(0x4FFFFF0), "04FFFFF0");
  EXPECT_EQ(HexOffsetText(0xFFFFFFF0), "FFFFFFF0");
  EXPECT_EQ(HexOffsetText(0x100000000), "100000000");

  // The byte count is divided by 16 and rounded up: 17 bytes need 2 rows, 80 MiB needs 5,242,880.
  EXPECT_EQ(HexRowCount(0), 0u);
  EXPECT_EQ(HexRowCount(1), 1u);
  EXPECT_EQ(HexRowCount(16), 1u);
  EXPECT_EQ(HexRowCount(17), 2u);
  EXPECT_EQ(HexRowCount(83886080), 5242880u);

  const HexColumns c = HexColumnsFor(7);
  EXPECT_EQ(c.bytes_x, 80);
  EXPECT_EQ(c.chars_x, 440);
  EXPECT_EQ(c.width, 552);
}

// A file in memory, read in any pieces; remembers the reads.
struct MemoryFile {
  std::string data;
  // Offset and length of each read call, in call order, so tests can check the chunking.
  std::vector<std::pair<uint64_t, size_t>> reads;
  size_t readable = SIZE_MAX;  // bytes from this offset on cannot be read

  // The reader captures this, so the MemoryFile must outlive it; it copies until the requested
  // length, the end of data or the readable limit and returns the count copied.
  PreviewReader Reader() {
    return [this](uint64_t offset, uint8_t* to, size_t bytes) {
      reads.emplace_back(offset, bytes);
      size_t n = 0;
      while (n < bytes && offset + n < data.size() && offset + n < readable) {
        to[n] = static_cast<uint8_t>(data[offset + n]);
        ++n;
      }
      return n;
    };
  }
};

std::vector<std::u16string> Lines(MemoryFile& file) {
  LineIndex index;
  EXPECT_TRUE(index.Build(file.data.size(), file.Reader()));
  std::vector<std::u16string> lines;
  for (uint64_t i = 0; i < index.LineCount(); ++i) lines.push_back(index.LineText(i, file.Reader()));
  return lines;
}

// The cases fix these rules: a line feed ends a line and a final one leaves an empty last line; a
// CR is dropped only right before a line feed; a line feed right after a byte of 0x80 or above
// does not end the line; an undefined byte shows as U+FFFD; a line shows at most 1024 characters,
// cut before the CR test, so 1024 'x' then CR shows just the 'x's.
TEST(LineIndex, LinesAsDrawn) {
  const std::u16string x1024(1024, u'x');
  const struct {
    const char* what;
    std::string data;
    std::vector<std::u16string> lines;
  } cases[] = {
      {"empty", "", {u""}},
      {"no line feed: one line, drawn whole", "abc", {u"abc"}},
      {"one byte", "z", {u"z"}},
      {"final line feed", "a\nbc\n", {u"a", u"bc", u""}},
      {"no final line feed: the last line whole", "a\nbc", {u"a", u"bc"}},
      {"line feed first", "\nq", {u"", u"q"}},
      {"only line feeds", "\n\n", {u"", u"", u""}},
      {"CR LF", "a\r\nb\r\n", {u"a", u"b", u""}},
      {"CR LF, no final", "a\r\nb\r", {u"a", u"b\r"}},
      {"lone CR stays", "a\rb\nc", {u"a\rb", u"c"}},
      {"0x0A after 0x80 or above does not end a line", "\xE9\nx\x7F\ny", {u"\u00E9\nx\u007F", u"y"}},
      {"0x0A after 0x80 at the end", "x\x81\n", {u"x\uFFFD"}},
      {"Windows-1252", "\x80\x99\xFF!\n", {u"\u20AC\u2122\u00FF!", u""}},
      {"long line cut at 1024", std::string(3000, 'x') + "\nend", {x1024, u"end"}},
      {"1024 and CR LF", std::string(1024, 'x') + "\r\n", {x1024, u""}},
      {"1023 and CR LF", std::string(1023, 'x') + "\r\n", {std::u16string(1023, u'x'), u""}},
      {"1025 with CR before LF", std::string(1025, 'x') + "\r\n", {x1024, u""}},
      {"1024 and a last CR", std::string(1024, 'x') + "\r", {x1024}},
  };
  for (const auto& c : cases) {
    MemoryFile file{c.data, {}};
    EXPECT_EQ(Lines(file), c.lines) << c.what;
  }
}

TEST(LineIndex, ChunkEdgesKeepTheRule) {
  const size_t edge = LineIndex::kChunkBytes;
  // A byte of 0x80 or above as the previous chunk's last byte, the line
  // feed as the next chunk's first: no new line.
  MemoryFile high{std::string(edge - 1, 'a') + "\xE9\nb\nc", {}};
  LineIndex index;
  ASSERT_TRUE(index.Build(high.data.size(), high.Reader()));
  EXPECT_EQ(index.LineCount(), 2u);
  EXPECT_EQ(index.LineStart(1), edge + 3);
  // Read in 1 MiB chunks, in order.
  ASSERT_EQ(high.reads.size(), 2u);
  EXPECT_EQ(high.reads[0], std::make_pair(uint64_t{0}, edge));
  // The second read asks only for the 4 bytes that remain, not a whole chunk.
  EXPECT_EQ(high.reads[1], std::make_pair(uint64_t{edge}, size_t{4}));

  MemoryFile low{std::string(edge, 'a') + "\nb", {}};
  ASSERT_TRUE(index.Build(low.data.size(), low.Reader()));
  EXPECT_EQ(index.LineCount(), 2u);
  EXPECT_EQ(index.LineStart(1), edge + 1);
  EXPECT_EQ(index.LineText(1, low.Reader()), u"b");

  // A line feed as a chunk's last byte.
  MemoryFile last{std::string(edge - 1, 'a') + "\n" + "b", {}};
  ASSERT_TRUE(index.Build(last.data.size(), last.Reader()));
  EXPECT_EQ(index.LineCount(), 2u);
  EXPECT_EQ(index.LineStart(1), edge);
}

// Seeded random text over three chunks; a start is recorded after each line feed whose previous
// byte is below 0x80, and empty lines count because previous is reset to the line feed.
TEST(LineIndex, StartsOfManyLinesAgreeWithAPlainScan) {
  std::mt19937 random(7);
  std::string data;
  std::vector<uint64_t> starts{0};
  uint8_t previous = 0;
  while (data.size() < 3 * LineIndex::kChunkBytes) {
    // Mostly short lines, some empty, a few long, some high bytes.
    const int kind = static_cast<int>(random() % 20);
    // One kind in 20 makes a line of 5,000 to 74,999 bytes, three make empty lines and the rest up
    // to 89 bytes; about one byte in seven is 0x80 or above.
    const size_t length = kind == 0 ? 5000 + random() % 70000 : kind < 4 ? 0 : random() % 90;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t b = static_cast<uint8_t>(random() % 7 == 0 ? 0x80 + random() % 128 : 'a' + random() % 26);
      data += static_cast<char>(b);
      previous = b;
    }
    data += '\n';
    if (previous < 0x80) starts.push_back(data.size());
    previous = '\n';
  }
  MemoryFile file{data, {}};
  LineIndex index;
  ASSERT_TRUE(index.Build(data.size(), file.Reader()));
  ASSERT_EQ(index.LineCount(), starts.size());
  for (uint64_t i = 0; i < starts.size(); ++i) ASSERT_EQ(index.LineStart(i), starts[i]) << i;
  // One past the last line, LineStart gives the file size.
  EXPECT_EQ(index.LineStart(starts.size()), data.size());

  // Nothing but line feeds: every offset starts a line.
  MemoryFile feeds{std::string(5000, '\n'), {}};
  ASSERT_TRUE(index.Build(5000, feeds.Reader()));
  ASSERT_EQ(index.LineCount(), 5001u);
  for (uint64_t i = 0; i <= 5000; ++i) ASSERT_EQ(index.LineStart(i), i);
}

TEST(LineIndex, UnreadableBytesCountAsZeros) {
  MemoryFile file{"ab\ncd\nef\n", {}, 4};
  LineIndex index;
  ASSERT_TRUE(index.Build(file.data.size(), file.Reader()));
  // Only the line feed at 2 was read; the rest are zeros: one long last line.
  EXPECT_EQ(index.LineCount(), 2u);
  EXPECT_EQ(index.LineText(1, file.Reader()), std::u16string(u"c") + std::u16string(5, u'\0'));
}

TEST(LineIndex, ReadsAnOpenFile) {
  char path[] = "/tmp/cr_line_index_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string text = "first\r\nsecond\nthird";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  LineIndex index;
  ASSERT_TRUE(index.Build(text.size(), FdPreviewReader(fd)));
  ASSERT_EQ(index.LineCount(), 3u);
  EXPECT_EQ(index.LineText(0, FdPreviewReader(fd)), u"first");
  EXPECT_EQ(index.LineText(2, FdPreviewReader(fd)), u"third");
  // Past the end: zeros, and the count of what was there.
  uint8_t buffer[8];
  std::memset(buffer, 0xAA, sizeof buffer);
  // Eight bytes from 2 before the end copy "rd", zero the other six despite the 0xAA fill, and
  // return 2.
  EXPECT_EQ(ReadPreviewBytes(fd, text.size() - 2, buffer, sizeof buffer), 2u);
  EXPECT_EQ(buffer[1], 'd');
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[7], 0);
  ::close(fd);
}

}  // namespace
}  // namespace cr
