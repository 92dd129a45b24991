#pragma once
// File-name masks of search and find: a user's mask ("*.jpg", "abc",
// "IMG_??.*") turned into a regular expression over the whole name, matched
// with Boost.Regex over UTF-32 with ICU's case mapping (never the locale).
//
// Names and masks are UTF-16; a lone surrogate in either is read as U+FFFD,
// so a damaged name still matches "*" and "*.jpg". A mask whose expression
// does not compile, and a match that fails inside the library (for example
// one that would take too long), are "no match": nothing is thrown.
//
// Masks of the simple shapes (a literal run with "?" in it, with or without a
// "*" on either side or both; type lists of "*" + such runs) and, for names
// without any of the characters a "*" never spans, every mask of literals,
// "?" and "*" are decided without the expression, by a matcher that gives the
// same answers (tests/workflow/search and fuzz/search_mask compare them).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cr::search {

// What a trailing "?" of a name mask becomes: always a "*" (find), or only
// when the mask has no "." (search).
enum TrailingMode : int { kTrailingAlways = 1, kTrailingWithoutDot = 2 };

// Longest type list the search takes (characters).
inline constexpr std::size_t kTypeListMax = 1024;

// The characters no "*" or "?" stands for.
bool IsWildcardExcluded(char32_t c);

// A search mask: one or more characters, none of them \ / : " < > |.
bool IsValidSearchMask(std::u16string_view mask);
// A find name: only characters other than \ / : " < > | (empty is "*").
bool IsValidFindName(std::u16string_view name);

// The mask after the contains rule, the trailing "?" rule and the collapse of
// every "*"/"?" run holding a "*" (steps applied to names only).
std::u16string PrepareNameMask(std::u16string_view mask, bool whole_word, int trailing_mode);
// The expression of a name mask (the prepared mask with the special
// characters escaped and the wildcards written as character classes).
std::u16string NameMaskExpression(std::u16string_view mask, bool whole_word, int trailing_mode);
// The expression of a type list ("M;M;..."): one alternative per mask, each
// anchored at the end of the name after any run of name characters. The
// masks are escaped and their wildcards written as for names, so "*.c++"
// matches only names ending in ".c++" and "*.mp?" matches "x.mp3". An empty
// list stands for "*".
std::u16string TypeListExpression(std::u16string_view list);

// One compiled mask. Cheap to move; matching is const and thread-safe.
class CMaskMatcher {
 public:
  // A name mask (search: whole_word false, kTrailingWithoutDot; find: the
  // dialog's flags and kTrailingAlways).
  static CMaskMatcher ForName(std::u16string_view mask, bool case_sensitive, bool whole_word,
                              int trailing_mode);
  // A type list; always case-insensitive.
  static CMaskMatcher ForTypes(std::u16string_view list);

  CMaskMatcher();
  CMaskMatcher(CMaskMatcher&&) noexcept;
  CMaskMatcher& operator=(CMaskMatcher&&) noexcept;
  ~CMaskMatcher();

  // Whether the whole name matches.
  bool Matches(std::u16string_view name) const;
  // The same answer through the expression only (no direct matcher).
  bool MatchesByExpression(std::u16string_view name) const;
  // The direct matcher's answer: 1 match, 0 no match, -1 it cannot decide
  // (the expression must).
  int MatchesDirectly(std::u16string_view name) const;
  // Like MatchesByExpression, but tells apart a failure inside the library
  // (-1) from no match (0).
  int MatchesByExpressionChecked(std::u16string_view name) const;

  const std::u16string& Source() const { return source_; }
  const std::u16string& Expression() const { return expression_; }
  bool CaseSensitive() const { return case_sensitive_; }
  // False when the expression did not compile (nothing then matches).
  bool Compiled() const;

 private:
  struct CompiledExpression;
  // One alternative of the direct matcher: the segments between its stars
  // (one segment: no star). Items are code points, lower-cased when the
  // match ignores case, or a mark for "?".
  struct Alternative {
    std::vector<std::u32string> segments;
  };

  void Compile();

  std::u16string source_;
  std::u16string expression_;
  bool case_sensitive_ = false;
  bool direct_ = false;  // the alternatives below decide every name
  std::vector<Alternative> alternatives_;
  std::shared_ptr<const CompiledExpression> compiled_;
};

// UTF-16 -> UTF-32, lone surrogates read as U+FFFD.
std::u32string ToUtf32(std::u16string_view text);

}  // namespace cr::search
