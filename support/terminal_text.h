#pragma once
// Text from a medium (file, folder and volume names, labels), from sysfs or
// from the command line, made safe to print on a terminal: control characters
// never reach it as they are, so a name can neither drive the terminal (ESC
// sequences, BEL) nor forge lines or columns (CR, LF, TAB) of a listing.
//
// The escapes, chosen so that every output reads back to one text:
//   \\                 a backslash
//   \t \n \r \e        TAB, LF, CR, ESC
//   \xNN               any other C0 control (U+0000..U+001F), DEL (0x7F), and
//                      each byte that is not part of valid UTF-8
//   \u{NN}             a C1 control (U+0080..U+009F)
// Every other character, printable ASCII and valid UTF-8 alike, is kept.

#include <string>
#include <string_view>

namespace cr {

// UTF-8 (or any bytes) in, escaped UTF-8 out.
std::string EscapeControls(std::string_view text);
// UTF-16 (a name as the file systems keep it) in, escaped UTF-8 out; an
// unpaired surrogate becomes U+FFFD as in Utf16ToUtf8.
std::string EscapeControls(std::u16string_view text);

// A JSON text (as a JSON writer made it: valid UTF-8, the characters below
// U+0020 already escaped inside strings) with DEL and the C1 controls escaped
// as well, as \u007f and \u0080..\u009f. These can only stand inside strings,
// so the document means the same and parses to the same values.
std::string EscapeJsonControls(std::string_view json);

}  // namespace cr
