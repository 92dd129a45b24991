#pragma once
// Text conversions shared by every layer. Names of files and folders and the
// texts of the user interface are UTF-16 (`std::u16string`); the log, the
// command line and the Linux file system use UTF-8. Conversions never fail:
// an unpaired surrogate or a malformed UTF-8 sequence becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace cr {

inline constexpr char16_t kReplacementChar = 0xFFFD;

// UTF-8 -> UTF-16. Every malformed sequence (bad lead byte, missing or stray
// continuation byte, overlong form, surrogate code point, value above
// U+10FFFF) is replaced by one U+FFFD per maximal invalid subpart.
std::u16string Utf8ToUtf16(std::string_view text);

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD (EF BF BD).
std::string Utf16ToUtf8(std::u16string_view text);

// A NUL-terminated UTF-16 text (null gives an empty string).
std::string Utf16ToUtf8(const char16_t* text);

// Wide (wchar_t) text, as the wide-format log functions produce it: UTF-32 on
// Linux, UTF-16 where wchar_t has 16 bits. Invalid code points -> U+FFFD.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 <-> wchar_t text.
std::wstring Utf16ToWide(std::u16string_view text);
std::u16string WideToUtf16(std::wstring_view text);

// Characters before the terminating NUL (null gives 0).
std::size_t Utf16Length(const char16_t* text);

// ASCII-only case folding of UTF-16 text ('A'..'Z' -> 'a'..'z'); other
// characters are kept. Enough for file extensions and type names.
std::u16string AsciiToLower(std::u16string_view text);

// Case-insensitive equality for ASCII letters; other characters compare as
// they are.
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace cr
