#pragma once
// How the commands print a --json document.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/terminal_text.h"

namespace cr::cli {

// Prints `doc` indented by two, then a line end. Strings are escaped as JSON
// escapes them (RFC 8259: \", \\, \n, \t, \u001b ... for every character
// below U+0020), and DEL and the C1 controls (U+0080..U+009F) as \u007f and
// \u0080..\u009f as well, so that no control character from a name reaches a
// terminal; text that is not valid UTF-8 becomes U+FFFD.
inline void PrintJson(const nlohmann::json& doc) {
  const std::string text =
      EscapeJsonControls(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace cr::cli
