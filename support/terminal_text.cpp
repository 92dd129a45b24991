/*
 * Escapes control characters and invalid UTF-8 in text bound for a terminal, and escapes DEL and
 * C1 controls in finished JSON. EscapeControls walks the bytes: ASCII goes through a switch, and
 * each byte of 0x80 or more is checked by ValidSequenceLength, which returns the length of a
 * well-formed sequence or 0. A bad byte is escaped alone and scanning resumes at the next byte.
 * The UTF-16 form converts to UTF-8 first and escapes the result.
 */
#include "support/terminal_text.h"

#include <cstdint>

#include "support/text.h"

namespace cr {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Length of the valid UTF-8 sequence at `pos` (2 to 4 bytes), 0 when the
// bytes there are not one. `pos` holds a byte >= 0x80.
size_t ValidSequenceLength(std::string_view text, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = at(pos);
  size_t needed = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Every continuation byte must lie inside the text: with size 3 and pos 1, a three-byte lead
  // needs bytes 2 and 3, and 1 + 2 >= 3 rejects it.
  if (pos + needed >= text.size()) return 0;
  for (size_t i = 1; i <= needed; ++i) {
    const uint8_t b = at(pos + i);
    // Only the second byte has a narrowed range; later ones may be anything in 0x80..0xBF.
    const uint8_t min = i == 1 ? lo : 0x80;
    const uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
  }
  return needed + 1;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const uint8_t b = static_cast<uint8_t>(text[pos]);
    if (b < 0x80) {
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        default:
          if (b < 0x20 || b == 0x7F) {
            AppendHexByte(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++pos;
      continue;
    }
    const size_t length = ValidSequenceLength(text, pos);
    if (length == 0) {
      AppendHexByte(out, b);
      ++pos;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    const uint8_t second = static_cast<uint8_t>(text[pos + 1]);
    if (b == 0xC2 && second <= 0x9F) {
      out += "\\u{";
      out += kHex[second >> 4];
      out += kHex[second & 0xF];
      out += '}';
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::string EscapeControls(std::u16string_view text) { return EscapeControls(Utf16ToUtf8(text)); }

std::string EscapeJsonControls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t pos = 0; pos < json.size(); ++pos) {
    const uint8_t b = static_cast<uint8_t>(json[pos]);
    if (b == 0x7F) {
      out += "\\u007f";
    } else if (b == 0xC2 && pos + 1 < json.size() && static_cast<uint8_t>(json[pos + 1]) >= 0x80 &&
               static_cast<uint8_t>(json[pos + 1]) <= 0x9F) {
      const uint8_t second = static_cast<uint8_t>(json[pos + 1]);
      out += "\\u00";
      out += kHex[second >> 4];
      out += kHex[second & 0xF];
      ++pos;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace cr
