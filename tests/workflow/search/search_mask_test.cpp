// Masks of search and find: what the expression matches, how masks are
// prepared, and that the direct matcher answers as the expression does.

#include <gtest/gtest.h>

#include <boost/regex.hpp>

#include <random>
#include <string>

#include "support/text.h"
#include "workflow/search/search_mask.h"

namespace cr::search {
namespace {

struct NameCase {
  const char* mask;
  bool case_sensitive;
  bool whole_word;
  int mode;
  const char* name;
  bool match;
};

std::string Describe(const NameCase& c) {
  return std::string("mask \"") + c.mask + "\" name \"" + c.name + "\"" + (c.case_sensitive ? " case" : "") +
         (c.whole_word ? " word" : "") + " mode " + std::to_string(c.mode);
}

constexpr int kSearch = kTrailingWithoutDot;
constexpr int kFind = kTrailingAlways;

const NameCase kNameCases[] = {
    // A mask without a star finds its text anywhere...
    {"abc", false, false, kSearch, "xabcx.txt", true},
    {"abc", false, false, kSearch, "ab", false},
    // ...but a leading "?" keeps the start fixed.
    {"?bc", false, false, kSearch, "abc1", true},
    {"?bc", false, false, kSearch, "xabc", false},
    {"*.jpg", false, false, kSearch, "IMG.JPG", true},
    {"*.jpg", true, false, kSearch, "IMG.JPG", false},
    {"*.jpg", true, false, kSearch, "img.jpg", true},
    {"*.jpg", false, false, kSearch, "img.jpg.txt", false},
    {"*.jpg", false, false, kSearch, ".jpg", true},
    // Special characters are themselves.
    {"a[1]+b", false, false, kSearch, "xa[1]+b.txt", true},
    {"a[1]+b", false, false, kSearch, "a1b", false},
    {"a[1]+b", false, false, kSearch, "a11b", false},
    {"(x)", false, false, kSearch, "f(x).c", true},
    {"a.c", false, false, kSearch, "abc", false},
    {"a.c", false, false, kSearch, "a.c", true},
    {"^$", false, false, kSearch, "x^$y", true},
    {"{2}", false, false, kSearch, "a{2}", true},
    {"a-z", false, false, kSearch, "b", false},
    {"a|b", false, false, kSearch, "a", false},
    // Letters beyond ASCII, both cases.
    {"\xC3\x89t\xC3\xA9*", false, false, kSearch, "\xC3\xA9T\xC3\x89.txt", true},
    {"\xC3\xA9*", true, false, kSearch, "\xC3\x89t\xC3\xA9.txt", false},
    {"\xC3\x89*", true, false, kSearch, "\xC3\x89t\xC3\xA9.txt", true},
    {"\xC3\xA9", false, false, kSearch, "caf\xC3\x89", true},
    {"\xCE\xA3", false, false, kSearch, "\xCF\x83", true},
    // Whole word: the name itself.
    {"abc", false, true, kFind, "abc", true},
    {"abc", false, true, kFind, "xabc", false},
    {"abc", false, true, kFind, "ABC", true},
    {"abc", true, true, kFind, "ABC", false},
    // A trailing "?": searching keeps it when the mask has a dot.
    {"*.mp?", false, false, kSearch, "x.mp3", true},
    {"*.mp?", false, false, kSearch, "x.mp", false},
    {"*.mp?", false, false, kSearch, "x.mp34", false},
    {"*ab?", false, false, kSearch, "xabcd", true},
    // Find always makes it a star.
    {"*.mp?", false, false, kFind, "x.mp", true},
    {"*.mp?", false, false, kFind, "x.mp34", true},
    // Runs of wildcards holding a star.
    {"a?*b", false, true, kSearch, "ab", true},
    {"*?*?*?", false, false, kSearch, "a", true},
    {"*?*?*?", false, false, kSearch, "", true},
    {"?*?", false, true, kSearch, "a", true},
    {"?*?x", false, true, kSearch, "x", false},
    {"?*?x", false, true, kSearch, "ax", true},
    {"??x", false, true, kSearch, "abx", true},
    {"??x", false, true, kSearch, "abcx", false},
    // A trailing "?" without a dot in the mask is a star when searching.
    {"??", false, true, kSearch, "abc", true},
    // A star never spans the characters a name cannot hold.
    {"*", false, false, kSearch, "a:b", false},
    {"*", false, false, kSearch, "a?b", false},
    {"a*b", false, true, kSearch, "a/b", false},
    {"*", false, false, kSearch, "", true},
    {"a*b*c", false, true, kSearch, "abbbc", true},
    {"a*b*c", false, true, kSearch, "acb", false},
    {"*b*b*", false, false, kSearch, "abxbx", true},
    {"*b*b*", false, false, kSearch, "abx", false},
};

TEST(SearchMask, NameCases) {
  for (const NameCase& c : kNameCases) {
    const CMaskMatcher m = CMaskMatcher::ForName(Utf8ToUtf16(c.mask), c.case_sensitive, c.whole_word, c.mode);
    const std::u16string name = Utf8ToUtf16(c.name);
    EXPECT_EQ(m.Matches(name), c.match) << Describe(c);
    EXPECT_EQ(m.MatchesByExpression(name), c.match) << Describe(c) << " (expression)";
    const int direct = m.MatchesDirectly(name);
    if (direct >= 0) {
      EXPECT_EQ(direct == 1, c.match) << Describe(c) << " (direct)";
    }
  }
}

TEST(SearchMask, PreparedMasks) {
  struct Case {
    const char16_t* mask;
    bool whole_word;
    int mode;
    const char16_t* prepared;
  } cases[] = {
      {u"abc", false, kSearch, u"*abc*"},
      {u"?bc", false, kSearch, u"?bc*"},
      {u"abc", true, kSearch, u"abc"},
      {u"*.mp?", false, kSearch, u"*.mp?"},
      {u"*mp?", false, kSearch, u"*mp*"},
      {u"*.mp?", false, kFind, u"*.mp*"},
      {u"*?*?*?", false, kSearch, u"*"},
      {u"?*?", true, kFind, u"*"},
      {u"a?*?b", true, kSearch, u"a*?b"},
      {u"**a***", false, kSearch, u"*a*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepareNameMask(c.mask, c.whole_word, c.mode), c.prepared) << Utf16ToUtf8(c.mask);
  }
  EXPECT_EQ(NameMaskExpression(u"*.jpg", false, kSearch), u"[^/\\x2A\\x3F:\"<>|]*\\x2ejpg");
  EXPECT_EQ(NameMaskExpression(u"a?", true, kFind), u"a[^/\\x2A\\x3F:\"<>|]*");
  EXPECT_EQ(NameMaskExpression(u"[]{}()+|^$-.", true, kFind),
            u"\\x5B\\x5D\\x7B\\x7D\\x28\\x29\\x2B\\x7C\\x5E\\x24\\x2D\\x2e");
}

// The collapse of wildcard runs leaves what replacing the pattern
// "(\*+\?+)|(\?+\*+)|(\*+)" by "*" leaves, with stars side by side merged.
TEST(SearchMask, CollapseAgreesWithThePattern) {
  const boost::regex pattern(R"((\*+\?+)|(\?+\*+)|(\*+))");
  std::mt19937 rng(7);
  const char alphabet[] = "*?a.";
  for (int n = 0; n < 20000; ++n) {
    std::string mask;
    const int len = static_cast<int>(rng() % 10);
    for (int i = 0; i < len; ++i) mask.push_back(alphabet[rng() % 4]);
    std::string expected = boost::regex_replace(mask, pattern, "*");
    std::string merged;
    for (char ch : expected)
      if (!(ch == '*' && !merged.empty() && merged.back() == '*')) merged.push_back(ch);
    // whole word and mode 0: only the collapse applies.
    EXPECT_EQ(Utf16ToUtf8(PrepareNameMask(Utf8ToUtf16(mask), true, 0)), merged) << mask;
  }
}

TEST(SearchMask, ValidMasks) {
  EXPECT_TRUE(IsValidSearchMask(u"*.jpg"));
  EXPECT_TRUE(IsValidSearchMask(u"a b"));
  EXPECT_FALSE(IsValidSearchMask(u""));
  for (const char16_t* bad : {u"a\\b", u"a/b", u"c:", u"\"x\"", u"<", u">", u"a|b"}) {
    EXPECT_FALSE(IsValidSearchMask(bad)) << Utf16ToUtf8(bad);
    EXPECT_FALSE(IsValidFindName(bad)) << Utf16ToUtf8(bad);
  }
  EXPECT_TRUE(IsValidFindName(u""));
  EXPECT_TRUE(IsValidFindName(u"*?"));
}

struct TypeCase {
  const char* list;
  const char* name;
  bool match;
};

const TypeCase kTypeCases[] = {
    {"*.jpg", "a.JPG", true},
    {"*.jpg;*.jpeg", "a.jpeg", true},
    {"*.jpg;*.jpeg", "a.jpg.txt", false},
    // Every special character is itself, in types as in names.
    {"*.c++", "x.c++", true},
    {"*.c++", "x.c", false},
    {"*.c++", "x.cc", false},
    {"*.mp?", "x.mp3", true},
    {"*.mp?", "x.mp", false},
    {"*.mp?", "x.mp34", false},
    {"*.(x)", "a.(x)", true},
    {"*.[ab]", "a.a", false},
    {"*.[ab]", "a.[ab]", true},
    {"*.a|b", "x.a", false},
    // Every part is anchored at the end; a part without a star still finds
    // names that end with it.
    {"jpg", "photo.jpg", true},
    {"jpg", "jpg.x", false},
    {"", "anything", true},
    {"*", "", true},
    {"*.jpg;", "x.txt", true},
    {"*.x;*.y;*.z", "a.Z", true},
    {"*.x*", "a.xyz", true},
    {"*.x*", "a.y", false},
    {"*\xC3\xA9", "x\xC3\x89", true},
};

TEST(SearchMask, TypeCases) {
  for (const TypeCase& c : kTypeCases) {
    const CMaskMatcher m = CMaskMatcher::ForTypes(Utf8ToUtf16(c.list));
    const std::u16string name = Utf8ToUtf16(c.name);
    EXPECT_EQ(m.Matches(name), c.match) << c.list << " / " << c.name;
    EXPECT_EQ(m.MatchesByExpression(name), c.match) << c.list << " / " << c.name << " (expression)";
  }
  EXPECT_EQ(TypeListExpression(u"*.jpg;*.c++"),
            u"([^/\\x2A\\x3F:\"<>|]*[^/\\x2A\\x3F:\"<>|]*\\x2ejpg$)|([^/\\x2A\\x3F:\"<>|]*[^/\\x2A\\x3F:\"<>|]*"
            u"\\x2ec\\x2B\\x2B$)");
}

// A mask that does not compile, and names with lone surrogates.
TEST(SearchMask, BrokenInput) {
  // A backslash is refused by both dialogs; the matcher still never throws.
  const CMaskMatcher trailing = CMaskMatcher::ForName(u"abc\\", false, true, kSearch);
  EXPECT_FALSE(trailing.Compiled());
  EXPECT_FALSE(trailing.Matches(u"abc\\"));
  const CMaskMatcher digit = CMaskMatcher::ForName(u"\\d", false, true, kSearch);
  EXPECT_TRUE(digit.Matches(u"7"));
  EXPECT_FALSE(CMaskMatcher::ForTypes(u"*\\").Matches(u"x"));
  // A lone surrogate reads as U+FFFD: the name still matches "*.jpg".
  const std::u16string broken = std::u16string(u"a") + char16_t(0xD800) + u".jpg";
  const CMaskMatcher jpg = CMaskMatcher::ForName(u"*.jpg", false, false, kSearch);
  EXPECT_TRUE(jpg.Matches(broken));
  EXPECT_TRUE(jpg.MatchesByExpression(broken));
  const CMaskMatcher fffd = CMaskMatcher::ForName(u"a\uFFFD.jpg", false, true, kSearch);
  EXPECT_TRUE(fffd.Matches(broken));
  // A character beyond the BMP is one "?".
  EXPECT_TRUE(CMaskMatcher::ForName(u"a?b", false, true, kSearch).Matches(u"a\U0001F600b"));
  EXPECT_TRUE(CMaskMatcher::ForName(u"a?b", false, true, kSearch).MatchesByExpression(u"a\U0001F600b"));
}

// Wildcard-heavy masks and long type lists end quickly with no match.
TEST(SearchMask, HeavyMasksDoNotHang) {
  std::u16string stars;
  while (stars.size() < kTypeListMax) stars += u"*?";
  const CMaskMatcher types = CMaskMatcher::ForTypes(stars);
  const CMaskMatcher name = CMaskMatcher::ForName(stars + u"x", false, true, kSearch);
  std::u16string many_a;
  for (int i = 0; i < 60; ++i) many_a += u"*a";
  const CMaskMatcher backtrack = CMaskMatcher::ForName(many_a + u"b", false, true, kSearch);
  const std::u16string long_name(255, u'a');
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(types.Matches(u"photo.jpg"));
    EXPECT_FALSE(types.Matches(long_name));
    EXPECT_FALSE(name.Matches(long_name));
    EXPECT_FALSE(backtrack.Matches(long_name));
  }
  EXPECT_TRUE(CMaskMatcher::ForName(u"*?*?*?", false, false, kSearch).Matches(u"abc"));
}

// Random masks and names: wherever the direct matcher decides, the
// expression agrees.
TEST(SearchMask, DirectMatcherAgreesWithTheExpression) {
  std::mt19937 rng(19);
  const char16_t alphabet[] = {u'a', u'A', u'b', u'.', u'*', u'?', u'*', u'?', u'+', u'[',
                               u'\u00E9', u'\u00C9', u':', u' ', u'-', u'$'};
  const int size = sizeof alphabet / sizeof alphabet[0];
  int decided = 0;
  for (int n = 0; n < 4000; ++n) {
    std::u16string mask, types;
    for (int i = rng() % 7; i >= 0; --i) mask.push_back(alphabet[rng() % size]);
    for (int i = rng() % 9; i >= 0; --i) types.push_back(rng() % 5 == 0 ? u';' : alphabet[rng() % size]);
    const bool case_sensitive = rng() % 2 != 0;
    const bool whole_word = rng() % 2 != 0;
    const int mode = 1 + static_cast<int>(rng() % 2);
    const CMaskMatcher m = CMaskMatcher::ForName(mask, case_sensitive, whole_word, mode);
    const CMaskMatcher t = CMaskMatcher::ForTypes(types);
    for (int k = 0; k < 20; ++k) {
      std::u16string name;
      for (int i = rng() % 8; i > 0; --i) {
        char16_t c = alphabet[rng() % size];
        if (c == u'*' || c == u'?' || c == u':') c = u'x';
        name.push_back(c);
      }
      for (const CMaskMatcher* matcher : {&m, &t}) {
        const int direct = matcher->MatchesDirectly(name);
        const int expression = matcher->MatchesByExpressionChecked(name);
        if (direct < 0 || expression < 0) continue;
        ++decided;
        ASSERT_EQ(direct, expression) << "mask \"" << Utf16ToUtf8(matcher->Source()) << "\" name \""
                                      << Utf16ToUtf8(name) << "\"";
      }
    }
  }
  EXPECT_GT(decided, 100000);
}

}  // namespace
}  // namespace cr::search
