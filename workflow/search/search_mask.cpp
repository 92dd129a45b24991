#include "workflow/search/search_mask.h"

#include <unicode/uchar.h>

#include <boost/regex/icu.hpp>

#include <exception>

namespace cr::search {

namespace {

// "*" of a name mask: any run of the characters a file name may hold, with
// the asterisk and question mark written as escapes so that the later
// replacements never see them.
constexpr char16_t kAnyRun[] = u"[^/\\x2A\\x3F:\"<>|]*";
// "?": one such character.
constexpr char16_t kAnyOne[] = u"[^/\\x2A\\x3F:\"<>|]{1}";

// An item of the direct matcher standing for "?".
constexpr char32_t kAnyItem = 0xFFFFFFFFu;

bool IsPathCharacter(char16_t c) {
  return c == u'\\' || c == u'/' || c == u':' || c == u'"' || c == u'<' || c == u'>' || c == u'|';
}

// The special characters of an expression and their escapes.
const char16_t* EscapeOf(char16_t c) {
  switch (c) {
    case u'[': return u"\\x5B";
    case u']': return u"\\x5D";
    case u'{': return u"\\x7B";
    case u'}': return u"\\x7D";
    case u'(': return u"\\x28";
    case u')': return u"\\x29";
    case u'+': return u"\\x2B";
    case u'|': return u"\\x7C";
    case u'^': return u"\\x5E";
    case u'$': return u"\\x24";
    case u'-': return u"\\x2D";
    case u'.': return u"\\x2e";
    default: return nullptr;
  }
}

// Escapes the special characters and writes the wildcards as classes.
void AppendEscapedWithWildcards(std::u16string_view mask, std::u16string* out) {
  for (char16_t c : mask) {
    if (c == u'*') {
      out->append(kAnyRun);
    } else if (c == u'?') {
      out->append(kAnyOne);
    } else if (const char16_t* e = EscapeOf(c)) {
      out->append(e);
    } else {
      out->push_back(c);
    }
  }
}

// IsWildcardExcluded for an ASCII character, from two bit masks.
constexpr uint64_t kExcludedLow = (1ull << 0x22) | (1ull << 0x2A) | (1ull << 0x2F) | (1ull << 0x3A) |
                                  (1ull << 0x3C) | (1ull << 0x3E) | (1ull << 0x3F);
constexpr uint64_t kExcludedHigh = 1ull << (0x7C - 64);
inline bool ExcludedAscii(char16_t c) {
  return c < 64 ? ((kExcludedLow >> c) & 1) != 0 : ((kExcludedHigh >> (c - 64)) & 1) != 0;
}

char32_t Lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

}  // namespace

bool IsWildcardExcluded(char32_t c) {
  return c == U'/' || c == U'*' || c == U'?' || c == U':' || c == U'"' || c == U'<' || c == U'>' || c == U'|';
}

bool IsValidFindName(std::u16string_view name) {
  for (char16_t c : name)
    if (IsPathCharacter(c)) return false;
  return true;
}

bool IsValidSearchMask(std::u16string_view mask) { return !mask.empty() && IsValidFindName(mask); }

std::u32string ToUtf32(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::u16string PrepareNameMask(std::u16string_view mask, bool whole_word, int trailing_mode) {
  std::u16string m(mask);
  // A mask without "*" finds the text anywhere in the name; a leading "?"
  // keeps the name's start fixed.
  if (m.find(u'*') == std::u16string::npos && !whole_word) {
    if (m.empty() || m.front() != u'?') m.insert(m.begin(), u'*');
    m.push_back(u'*');
  }
  if (!m.empty() && m.back() == u'?') {
    if (trailing_mode == kTrailingAlways ||
        (trailing_mode == kTrailingWithoutDot && m.find(u'.') == std::u16string::npos)) {
      m.back() = u'*';
    }
  }
  // Runs of "*" and "?" holding a "*" become one "*", as the replacement of
  // "(\*+\?+)|(\?+\*+)|(\*+)" leaves them: from a "*", the stars and the
  // question marks after them; from a "?", the question marks and the stars
  // after them, when there are any. Stars that end up side by side are one.
  std::u16string out;
  out.reserve(m.size());
  size_t i = 0;
  auto star = [&] {
    if (out.empty() || out.back() != u'*') out.push_back(u'*');
  };
  while (i < m.size()) {
    if (m[i] == u'*') {
      while (i < m.size() && m[i] == u'*') ++i;
      while (i < m.size() && m[i] == u'?') ++i;
      star();
    } else if (m[i] == u'?') {
      size_t j = i;
      while (j < m.size() && m[j] == u'?') ++j;
      if (j < m.size() && m[j] == u'*') {
        while (j < m.size() && m[j] == u'*') ++j;
        star();
      } else {
        out.append(m, i, j - i);
      }
      i = j;
    } else {
      out.push_back(m[i++]);
    }
  }
  return out;
}

std::u16string NameMaskExpression(std::u16string_view mask, bool whole_word, int trailing_mode) {
  std::u16string out;
  AppendEscapedWithWildcards(PrepareNameMask(mask, whole_word, trailing_mode), &out);
  return out;
}

namespace {

std::vector<std::u16string_view> SplitTypeList(std::u16string_view list) {
  std::vector<std::u16string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t semi = list.find(u';', start);
    parts.push_back(list.substr(start, semi == std::u16string_view::npos ? std::u16string_view::npos : semi - start));
    if (semi == std::u16string_view::npos) break;
    start = semi + 1;
  }
  return parts;
}

}  // namespace

std::u16string TypeListExpression(std::u16string_view list) {
  if (list.empty()) list = u"*";
  std::u16string out;
  bool first = true;
  for (std::u16string_view part : SplitTypeList(list)) {
    out.append(first ? u"(" : u"|(");
    first = false;
    out.append(kAnyRun);
    AppendEscapedWithWildcards(part, &out);
    out.append(u"$)");
  }
  return out;
}

struct CMaskMatcher::CompiledExpression {
  boost::u32regex regex;
};

CMaskMatcher::CMaskMatcher() = default;
CMaskMatcher::CMaskMatcher(CMaskMatcher&&) noexcept = default;
CMaskMatcher& CMaskMatcher::operator=(CMaskMatcher&&) noexcept = default;
CMaskMatcher::~CMaskMatcher() = default;

namespace {

// Splits a mask ("*" and "?" wildcards, every other character literal) into
// the literal segments between its stars. A run of stars and question marks
// means the same as its question marks followed by one star, so the question
// marks go to the segment before the star.
std::vector<std::u32string> SplitSegments(const std::u32string& items, bool lower) {
  std::vector<std::u32string> segments(1);
  size_t i = 0;
  while (i < items.size()) {
    if (items[i] == U'*' || items[i] == U'?') {
      bool star = false;
      while (i < items.size() && (items[i] == U'*' || items[i] == U'?')) {
        if (items[i] == U'*') {
          star = true;
        } else {
          segments.back().push_back(kAnyItem);
        }
        ++i;
      }
      if (star) segments.emplace_back();
    } else {
      segments.back().push_back(lower ? Lower(items[i]) : items[i]);
      ++i;
    }
  }
  return segments;
}

}  // namespace

CMaskMatcher CMaskMatcher::ForName(std::u16string_view mask, bool case_sensitive, bool whole_word,
                                   int trailing_mode) {
  CMaskMatcher m;
  m.source_ = mask;
  m.case_sensitive_ = case_sensitive;
  m.expression_ = NameMaskExpression(mask, whole_word, trailing_mode);
  m.Compile();
  const std::u16string prepared = PrepareNameMask(mask, whole_word, trailing_mode);
  // A backslash means something in the expression: only it decides then.
  m.direct_ = prepared.find(u'\\') == std::u16string::npos;
  if (m.direct_) m.alternatives_.push_back({SplitSegments(ToUtf32(prepared), !case_sensitive)});
  return m;
}

CMaskMatcher CMaskMatcher::ForTypes(std::u16string_view list) {
  CMaskMatcher m;
  m.source_ = list;
  m.case_sensitive_ = false;
  m.expression_ = TypeListExpression(list);
  m.Compile();
  m.direct_ = list.find(u'\\') == std::u16string_view::npos;
  if (m.direct_) {
    for (std::u16string_view part : SplitTypeList(list.empty() ? std::u16string_view(u"*") : list)) {
      m.alternatives_.push_back({SplitSegments(U"*" + ToUtf32(part), true)});
    }
  }
  return m;
}

void CMaskMatcher::Compile() {
  compiled_.reset();
  try {
    const std::u32string pattern = ToUtf32(expression_);
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (!case_sensitive_) flags = flags | boost::regex_constants::icase;
    auto c = std::make_shared<CompiledExpression>();
    c->regex = boost::make_u32regex(pattern.begin(), pattern.end(), flags);
    compiled_ = std::move(c);
  } catch (...) {
    // Nothing matches an expression that does not compile.
  }
}

bool CMaskMatcher::Compiled() const { return compiled_ != nullptr; }

int CMaskMatcher::MatchesByExpressionChecked(std::u16string_view name) const {
  if (!compiled_) return 0;
  try {
    const std::u32string text = ToUtf32(name);
    return boost::u32regex_match(text.begin(), text.end(), compiled_->regex) ? 1 : 0;
  } catch (...) {
    return -1;
  }
}

bool CMaskMatcher::MatchesByExpression(std::u16string_view name) const {
  return MatchesByExpressionChecked(name) == 1;
}

namespace {

// Whether a segment matches the name at `at` (the name already lower-cased
// when the match ignores case).
bool SegmentAt(const std::u32string& segment, const char32_t* name, size_t at) {
  for (size_t k = 0; k < segment.size(); ++k) {
    const char32_t want = segment[k];
    if (want != kAnyItem && want != name[at + k]) return false;
  }
  return true;
}

}  // namespace

int CMaskMatcher::MatchesDirectly(std::u16string_view name) const {
  if (!direct_ || !compiled_) return -1;
  // The name as code points (lower-cased for a case-insensitive mask), and
  // whether it holds a character no wildcard stands for.
  thread_local std::u32string text;
  text.resize(name.size());
  char32_t* out = text.data();
  bool excluded = false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c < 0x80) {
      // ASCII, the usual case: ICU's lower case of it is plain ASCII's.
      excluded |= ExcludedAscii(c);
      *out++ = (!case_sensitive_ && c >= u'A' && c <= u'Z') ? char32_t(c + 0x20) : char32_t(c);
      continue;
    }
    char32_t cp = c;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      cp = 0xFFFD;
    }
    *out++ = case_sensitive_ ? cp : Lower(cp);
  }
  text.resize(static_cast<size_t>(out - text.data()));
  const size_t n = text.size();
  const char32_t* t = text.data();
  for (const Alternative& a : alternatives_) {
    const auto& segs = a.segments;
    if (segs.size() == 1) {
      // No star: the whole name, item by item; "?" never stands for an
      // excluded character.
      const std::u32string& s = segs[0];
      if (s.size() != n) continue;
      bool ok = true;
      for (size_t k = 0; k < n && ok; ++k) {
        ok = s[k] == kAnyItem ? !IsWildcardExcluded(t[k]) : s[k] == t[k];
      }
      if (ok) return 1;
      continue;
    }
    // With a star, a name holding an excluded character is left to the
    // expression: where its stars may stand then depends on more than the
    // leftmost places.
    if (excluded) return -1;
    const std::u32string& prefix = segs.front();
    const std::u32string& suffix = segs.back();
    if (prefix.size() + suffix.size() > n) continue;
    if (!SegmentAt(prefix, t, 0) || !SegmentAt(suffix, t, n - suffix.size())) continue;
    // The middle segments at their leftmost places, in order: for literals
    // and "?" between stars that any character may fill, that decides.
    size_t pos = prefix.size();
    const size_t end = n - suffix.size();
    bool ok = true;
    for (size_t k = 1; k + 1 < segs.size() && ok; ++k) {
      const std::u32string& s = segs[k];
      if (s.empty()) continue;
      ok = false;
      for (size_t at = pos; at + s.size() <= end; ++at) {
        if (SegmentAt(s, t, at)) {
          pos = at + s.size();
          ok = true;
          break;
        }
      }
    }
    if (ok) return 1;
  }
  return 0;
}

bool CMaskMatcher::Matches(std::u16string_view name) const {
  const int direct = MatchesDirectly(name);
  if (direct >= 0) return direct == 1;
  return MatchesByExpression(name);
}

}  // namespace cr::search
