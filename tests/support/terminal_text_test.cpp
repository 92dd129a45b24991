/*
 * Tests EscapeControls, which makes names printable on a terminal by writing control characters as
 * backslash escapes, and EscapeJsonControls. Fixed cases cover each kind of byte and the UTF-16
 * overload. A random test checks that the output holds no raw control and that the local Unescape
 * turns it back into the exact input.
 */
#include "support/terminal_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace cr {
namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(EscapeControls, EachKindOfCharacter) {
  const EscapeCase cases[] = {
      {"plain name.jpg", "plain name.jpg"},
      {"", ""},
      {"a\\b", "a\\\\b"},
      {"a\\nb", "a\\\\nb"},                              // a backslash and an n stay two characters
      {"a\nb", "a\\nb"},
      {"a\r\n", "a\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J", "\\e[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"bel\a", "bel\\x07"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},                  // CSI as a C1 control
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u{80}\\u{9f}\xc2\xa0"},  // NBSP is no control
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\xb7"},
      {"\x9b" "1m", "\\x9b1m"},                          // a lone C1 byte (8-bit CSI)
      {"\xc2", "\\xc2"},                                 // cut sequence
      {"\xe6\x97", "\\xe6\\x97"},
      {"\xc0\x8a", "\\xc0\\x8a"},                        // overlong LF
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},      // above U+10FFFF
      {"\xff", "\\xff"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(EscapeControls(c.in), c.out) << c.in;
}

TEST(EscapeControls, Utf16Names) {
  // The UTF-16 form escapes the same way and writes other characters as UTF-8.
  EXPECT_EQ(EscapeControls(std::u16string(u"IMG\u001b[2J\u0007\r\n.JPG")), "IMG\\e[2J\\x07\\r\\n.JPG");
  EXPECT_EQ(EscapeControls(std::u16string(u"\u009b\u00e9")), "\\u{9b}\xc3\xa9");
  // An unpaired surrogate has no UTF-8 form, so it becomes U+FFFD rather than an escape.
  EXPECT_EQ(EscapeControls(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");  // unpaired surrogate
}

// Reads escaped text back; false when it is not the output of EscapeControls
// (an unknown escape or a raw control).
bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Raw C0 bytes and DEL never appear in escaped output, so seeing one means the text was not
    // made by EscapeControls.
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    // A backslash as the last character is an incomplete escape.
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\': *out += '\\'; break;
      case 't': *out += '\t'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 'e': *out += '\x1b'; break;
      case 'x': {
        // \x needs two more characters, and only lowercase hex is read, the form the escaper
        // writes.
        if (i + 2 >= text.size()) return false;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (text.compare(i, 2, "u{") != 0 || i + 4 >= text.size() || text[i + 4] != '}') return false;
        const int hi = hex(text[i + 2]), lo = hex(text[i + 3]);
        if (hi < 0 || lo < 0) return false;
        *out += '\xc2';
        *out += static_cast<char>(hi * 16 + lo);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Random bytes, weighted towards the awkward ones: the output never holds a
// raw control (C0, DEL, C1 as UTF-8) and always reads back to the input, so
// two different names never print alike.
TEST(EscapeControls, OutputIsSafeAndReadsBack) {
  // A fixed seed makes every run test the same inputs, so a failure can be repeated.
  std::mt19937 random(20261214);
  // The list mixes escape letters, braces, C0 and C1 pieces and parts of multi-byte UTF-8, so
  // random strings often form or break sequences.
  const std::string awkward = "\\\n\r\t\x1b\x07\x7f\xc2\x9b\x80\xe6\x97\xa5\xf0\x9f\xed\xa0xu{}";
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int length = static_cast<int>(random() % 12);
    // Lengths run from 0 to 11; each byte comes from that list or is any byte, half the time each.
    for (int i = 0; i < length; ++i) {
      in += random() % 2 ? awkward[random() % awkward.size()] : static_cast<char>(random() % 256);
    }
    const std::string out = EscapeControls(in);
    for (size_t i = 0; i < out.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(out[i]);
      ASSERT_FALSE(c < 0x20 || c == 0x7F) << "raw control in the output of " << ::testing::PrintToString(in);
      // C2 followed by 80 through 9F is a C1 control in UTF-8 and must not reach the terminal raw.
      if (c == 0xC2 && i + 1 < out.size()) {
        const unsigned char next = static_cast<unsigned char>(out[i + 1]);
        ASSERT_FALSE(next >= 0x80 && next <= 0x9F) << "raw C1 control for " << ::testing::PrintToString(in);
      }
    }
    std::string back;
    // An exact read-back shows that no two inputs share an output.
    ASSERT_TRUE(Unescape(out, &back)) << ::testing::PrintToString(out);
    ASSERT_EQ(back, in) << ::testing::PrintToString(out);
  }
}

TEST(EscapeJsonControls, OnlyDelAndC1Change) {
  const EscapeCase cases[] = {
      {R"({"name": "a\u001b[2J\n"})", R"({"name": "a\u001b[2J\n"})"},
      {"{\"name\": \"a\x7f" "b\"}", R"({"name": "a\u007fb"})"},
      {"[\"\xc2\x9b\xc2\x80\xc2\xa0\xc3\xa9\"]", "[\"\\u009b\\u0080\xc2\xa0\xc3\xa9\"]"},
      {"[\"\xe6\x97\xa5\"]", "[\"\xe6\x97\xa5\"]"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(EscapeJsonControls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cr
