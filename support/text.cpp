/*
 * Converts among UTF-8, UTF-16 and wchar_t text by decoding one code point at a time from the
 * source and encoding it into the target. The decoders advance a shared position index and turn
 * malformed input into U+FFFD. The encoders replace surrogates and values above U+10FFFF the same
 * way, so no conversion fails. The width of wchar_t, fixed at compile time, decides whether wide
 * text is read as UTF-16 or as UTF-32.
 */
#include "support/text.h"

#include <cstdint>

namespace cr {
namespace {

constexpr char32_t kReplacement32 = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form, so they are written as U+FFFD
  // (EF BF BD).
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement32;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Four bytes carry 21 bits; for example, U+1F600 gives F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement32;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // After the subtraction 20 bits are left, split 10 and 10: U+1F600 becomes F600, which gives
    // D83D DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Decodes one code point at `pos` and advances it. A malformed sequence
// yields U+FFFD and consumes its maximal subpart (at least one byte).
char32_t DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<uint8_t>(text[i]);
  };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int needed = 0;
  char32_t value = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // valid range of the second byte
  // C0 and C1 are left out because they could only start overlong two-byte forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    value = lead & 0x0F;
    // These bounds on the second byte reject overlong forms (E0 80..9F, F0 80..8F), encoded
    // surrogates (ED A0..BF) and values past U+10FFFF (F4 90..BF).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++pos;  // stray continuation byte, C0, C1 or F5..FF
    return kReplacement32;
  }
  ++pos;
  for (int i = 0; i < needed; ++i) {
    // A sequence cut off at the end of the text consumes the bytes accepted so far and gives one
    // U+FFFD.
    if (pos >= text.size()) return kReplacement32;
    const uint8_t b = byte(pos);
    // Only the first continuation byte has narrowed bounds. For example, E2 82 41 gives U+FFFD for
    // E2 82 and then 'A', because pos is left on 41.
    const uint8_t min = i == 0 ? lo : 0x80;
    const uint8_t max = i == 0 ? hi : 0xBF;
    if (b < min || b > max) return kReplacement32;  // b starts the next unit
    value = (value << 6) | (b & 0x3F);
    ++pos;
  }
  return value;
}

// Decodes one code point of UTF-16 at `pos` and advances it; an unpaired
// surrogate yields U+FFFD.
template <class Char>
char32_t DecodeUtf16(std::basic_string_view<Char> text, std::size_t& pos) {
  // The cast through char16_t keeps 16 bits, so the template reads wchar_t units the same way as
  // char16_t ones.
  const char32_t c = static_cast<char16_t>(text[pos++]);
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (pos < text.size()) {
      const char32_t d = static_cast<char16_t>(text[pos]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        ++pos;
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        return 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
      }
    }
    // A high surrogate with no low surrogate after it consumes only itself, so the unit that
    // follows is decoded on its own.
    return kReplacement32;
  }
  if (c >= 0xDC00 && c <= 0xDFFF) return kReplacement32;
  return c;
}

// True where wchar_t holds UTF-16 units; otherwise each wchar_t is read as one UTF-32 code point.
constexpr bool kWide16 = sizeof(wchar_t) == 2;

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so the input size is an upper bound.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) AppendUtf16(out, DecodeUtf8(text, pos));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // One UTF-16 unit can need up to three bytes, so this is only a starting capacity.
  out.reserve(text.size() + text.size() / 2);
  std::size_t pos = 0;
  while (pos < text.size()) AppendUtf8(out, DecodeUtf16(text, pos));
  return out;
}

std::string Utf16ToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  return Utf16ToUtf8(std::u16string_view(text, Utf16Length(text)));
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if constexpr (kWide16) {
      AppendUtf8(out, DecodeUtf16(text, pos));
    } else {
      // Each 32-bit unit is taken as a code point; AppendUtf8 turns surrogates and values past
      // U+10FFFF into U+FFFD.
      AppendUtf8(out, static_cast<char32_t>(text[pos++]));
    }
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  if constexpr (kWide16) {
    const std::u16string utf16 = Utf8ToUtf16(text);
    return std::wstring(utf16.begin(), utf16.end());
  } else {
    std::wstring out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Decoded code points are stored as they are, one per 32-bit wchar_t.
      out.push_back(static_cast<wchar_t>(DecodeUtf8(text, pos)));
    }
    return out;
  }
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if constexpr (kWide16) {
      // Decoding and then encoding again replaces an unpaired surrogate with U+FFFD instead of
      // copying it through.
      const char32_t c = DecodeUtf16(text, pos);
      std::u16string tmp;
      AppendUtf16(tmp, c);
      for (char16_t u : tmp) out.push_back(static_cast<wchar_t>(u));
    } else {
      out.push_back(static_cast<wchar_t>(DecodeUtf16(text, pos)));
    }
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if constexpr (kWide16) {
      AppendUtf16(out, DecodeUtf16(text, pos));
    } else {
      AppendUtf16(out, static_cast<char32_t>(text[pos++]));
    }
  }
  return out;
}

std::size_t Utf16Length(const char16_t* text) {
  if (text == nullptr) return 0;
  return std::char_traits<char16_t>::length(text);
}

std::u16string AsciiToLower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    // Only 'A'..'Z' change; 'É' (U+00C9), for example, stays as it is.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

// Folds each pair as it compares them, with no lowered copies; different sizes return false at
// once.
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace cr
