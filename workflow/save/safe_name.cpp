/*
 * Turns a medium's UTF-16 name into one UTF-8 path component and builds numbered variants of it
 * for name clashes. MakeSafeName converts the name, replaces "/" and NUL, maps empty, "." and
 * "..", then shortens it through Shorten. Shorten and NumberedName both cut through CutUtf8, which
 * never splits a character, and keep a short extension after the cut.
 */
#include "workflow/save/safe_name.h"

#include <cstdio>

#include "support/text.h"

namespace cr {

namespace {

// An extension longer than this is treated as part of the name when a long
// name must be shortened.
constexpr std::size_t kMaxKeptExtension = 32;

// The extension is kept only when it is non-empty, at most 32 bytes and shorter than max_bytes, so
// the base always keeps at least one byte of the budget.
std::string Shorten(const std::string& name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  NameParts parts = SplitExtension(name);
  if (!parts.extension.empty() && parts.extension.size() <= kMaxKeptExtension &&
      parts.extension.size() < max_bytes) {
    return CutUtf8(parts.base, max_bytes - parts.extension.size()) + parts.extension;
  }
  return CutUtf8(name, max_bytes);
}

}  // namespace

std::string CutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[max_bytes] is the first byte dropped; if it is a continuation byte, stepping back drops
  // the whole partial character. For example, "aé" (61 C3 A9) cut to 2 gives "a".
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

NameParts SplitExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string MakeSafeName(std::u16string_view name) {
  std::string text = Utf16ToUtf8(name);
  for (char& c : text) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (text.empty() || text == ".") return "_";
  if (text == "..") return "__";
  return Shorten(text, kMaxNameBytes);
}

std::string NumberedName(std::string_view safe_name, uint32_t number, bool keep_extension) {
  char suffix[16];
  // "%03u" pads to three digits but prints more for larger numbers; 16 bytes hold "_" and all ten
  // digits of a uint32_t.
  std::snprintf(suffix, sizeof suffix, "_%03u", number);
  NameParts parts = keep_extension ? SplitExtension(safe_name)
                                   : NameParts{std::string(safe_name), {}};
  const std::size_t suffix_len = std::char_traits<char>::length(suffix);
  // For example, a 250-byte base, "_007" and ".txt" make 258 bytes, so the base is cut to 247.
  if (parts.base.size() + suffix_len + parts.extension.size() > kMaxNameBytes) {
    if (parts.extension.size() + suffix_len >= kMaxNameBytes) {
      // An absurdly long extension: number the whole, shortened name.
      parts.base = CutUtf8(std::string(safe_name), kMaxNameBytes - suffix_len);
      parts.extension.clear();
    } else {
      parts.base = CutUtf8(parts.base, kMaxNameBytes - suffix_len - parts.extension.size());
    }
  }
  return parts.base + suffix + parts.extension;
}

}  // namespace cr
