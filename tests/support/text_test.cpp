/*
 * Tests the conversions between UTF-8, UTF-16 and wide strings, and the ASCII case helpers.
 * Malformed input is replaced with U+FFFD instead of failing, valid text round-trips through each
 * pair of forms, and case folding touches only A to Z.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cr {
namespace {

struct Utf8Case {
  const char* what;
  std::string utf8;
  std::u16string utf16;
};

// Malformed input becomes one U+FFFD per maximal invalid subpart; the byte
// that broke a sequence starts the next one.
TEST(Utf8ToUtf16, DecodesValidAndReplacesMalformedSequences) {
  // For example, an unfinished four-byte sequence followed by a valid two-byte one gives one
  // U+FFFD for the three leading bytes, then the two-byte character.
  const std::vector<Utf8Case> cases = {
      {"empty", "", u""},
      {"ascii", "DCIM/IMG_0001.JPG", u"DCIM/IMG_0001.JPG"},
      {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
      {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"four-byte becomes a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"overlong C0 AF", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong E0 80 AF", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD"},
      {"FF byte", "x\xFFy", u"x\uFFFDy"},
      {"truncated at end", "ab\xE2\x82", u"ab\uFFFD"},
      {"truncated before ascii", "\xE2\x82" "A", u"\uFFFD" "A"},
      {"truncated four-byte then valid", "\xF0\x9F\x98\xC3\xA9",
       u"\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.what;
  }
}

struct Utf16Case {
  const char* what;
  std::u16string utf16;
  std::string utf8;
};

TEST(Utf16ToUtf8, EncodesPairsAndReplacesUnpairedSurrogates) {
  // Unpaired surrogates of either kind each become U+FFFD; in two highs then low, the first high
  // is unpaired and the second pairs with the low.
  const std::vector<Utf16Case> cases = {
      {"empty", u"", ""},
      {"ascii", u"Raw Files", "Raw Files"},
      {"bmp", u"\u00E9\u65E5\uFFFF", "\xC3\xA9\xE6\x97\xA5\xEF\xBF\xBF"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high at end", std::u16string{u'a', char16_t(0xD83D)},
       "a\xEF\xBF\xBD"},
      {"lone low", std::u16string{char16_t(0xDE00), u'b'}, "\xEF\xBF\xBD" "b"},
      {"reversed pair",
       std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high then ordinary",
       std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx"},
      {"two highs then low",
       std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.what;
  }
}

TEST(TextConversion, RoundTripsEveryCodePoint) {
  std::u16string all;
  // Every BMP code point is included, and above U+FFFF a step of 97 keeps the string short while
  // still reaching the upper planes.
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x10000 ? 1 : 97)) {
    // Surrogate values are skipped, since alone they are not characters and would not round-trip.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      all.push_back(static_cast<char16_t>(c));
    } else {
      // Splits a code point above the BMP into a surrogate pair: for U+1F600, 0xF600 >> 10 gives
      // high 0xD83D and 0xF600 & 0x3FF gives low 0xDE00.
      all.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  const std::string utf8 = Utf16ToUtf8(all);
  EXPECT_EQ(Utf8ToUtf16(utf8), all);
  // The wide forms are checked from UTF-16 and from UTF-8, so each wide path runs in both
  // directions.
  EXPECT_EQ(WideToUtf16(Utf16ToWide(all)), all);
  EXPECT_EQ(WideToUtf8(Utf8ToWide(utf8)), utf8);
}

TEST(TextConversion, NullTerminatedAndWideForms) {
  // A null pointer gives empty text and length 0 instead of being read.
  EXPECT_EQ(Utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(Utf16ToUtf8(u"abc\u00E9"), "abc\xC3\xA9");
  EXPECT_EQ(Utf16Length(nullptr), 0u);
  EXPECT_EQ(Utf16Length(u"FILE001.JPG"), 11u);

  EXPECT_EQ(WideToUtf8(L"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  // Only a four-byte wchar_t can hold a lone surrogate or a value above U+10FFFF; each becomes
  // U+FFFD.
  if constexpr (sizeof(wchar_t) == 4) {
    // An out-of-range or surrogate wide character is not passed through.
    const std::wstring bad{static_cast<wchar_t>(0xD800),
                           static_cast<wchar_t>(0x110000), L'k'};
    EXPECT_EQ(WideToUtf8(bad), "\xEF\xBF\xBD\xEF\xBF\xBDk");
    EXPECT_EQ(WideToUtf16(bad), u"\uFFFD\uFFFDk");
  }
  // A truncated sequence at the end gives one replacement character.
  EXPECT_EQ(Utf8ToWide("\xE2\x82"), L"\uFFFD");
}

TEST(TextCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiToLower(u"IMG_0001.JPG \u00C9"), u"img_0001.jpg \u00C9");
  EXPECT_TRUE(EqualsIgnoreAsciiCase(u"JpG", u"jpg"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase(u"jpg", u"jpeg"));
  // Non-ASCII capitals are not folded.
  EXPECT_FALSE(EqualsIgnoreAsciiCase(u"\u00C9", u"\u00E9"));
  // '[' and '{' differ only in the bit that sets ASCII letters' case, so folding on that bit alone
  // would wrongly match them.
  EXPECT_FALSE(EqualsIgnoreAsciiCase(u"[", u"{"));  // not letters: no folding
}

}  // namespace
}  // namespace cr
