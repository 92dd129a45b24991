#pragma once
// File and folder names as the saver writes them. A name comes from the
// scanned medium, so it is made safe before it is used: it is never empty,
// never "." or "..", holds no "/" and no NUL, and fits in 255 bytes of UTF-8.
// Such a name is one path component: created relative to an open folder, it
// cannot lead outside that folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cr {

// Longest name the Linux file systems take, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The medium's UTF-16 name as one safe UTF-8 path component:
// - unpaired surrogates become U+FFFD;
// - "/" and NUL become "_";
// - an empty name becomes "_", "." becomes "_" and ".." becomes "__";
// - a name longer than kMaxNameBytes is shortened at a character boundary,
//   keeping its extension (when the extension itself is short).
std::string MakeSafeName(std::u16string_view name);

// The parts of a name split at its last ".": the extension keeps its dot; a
// name without a dot has an empty extension.
struct NameParts {
  std::string base;
  std::string extension;
};
NameParts SplitExtension(std::string_view name);

// base + "_%03d" + extension (000, 001, ... 999, 1000, ...), with the base
// shortened at a character boundary when the whole would pass kMaxNameBytes.
// Folders are numbered with `keep_extension` false (the whole name is the
// base).
std::string NumberedName(std::string_view safe_name, uint32_t number, bool keep_extension);

// `text` cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view text, std::size_t max_bytes);

}  // namespace cr
