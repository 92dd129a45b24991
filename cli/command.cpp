/*
 * Keeps the process-wide list of registered commands and builds each command's help text: its own
 * lines, then an aligned option listing. Commands() returns a function-local static, so registrars
 * that run during static initialization find it already constructed. OptionHelp turns table rows
 * into indented lines whose help text starts at a fixed column.
 */
#include "cli/command.h"

#include <algorithm>

namespace cr::cli {

std::vector<CliCommand>& Commands() {
  static std::vector<CliCommand> commands;
  return commands;
}

std::string CommandHelp(const CliCommand& command) {
  std::string text = command.help;
  if (command.options != nullptr) text += OptionHelp(command.options().Views());
  return text;
}

namespace {

// Where a row's help starts: column 21, or two blanks after a longer name.
constexpr size_t kHelpColumn = 21;
constexpr char kIndent[] = "      ";

}  // namespace

std::string OptionHelp(const std::vector<OptionView>& rows) {
  std::string out;
  for (const OptionView& row : rows) {
    if (row.heading != nullptr) (out += "\n") += std::string(kIndent) + row.heading;
    std::string line = kIndent;
    if (row.short_name != 0) (line += '-') += std::string(1, row.short_name) + ", ";
    line += row.name;
    if (row.value != nullptr) (line += ' ') += row.value;
    // Pads a short row out to the help column, and otherwise adds two blanks. For example, "
    // -h, --help" is 16 characters and gets 5 blanks to reach column 21; a row of 20 or more
    // characters gets two blanks.
    line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ')
                                           : std::string(2, ' ');
    const std::string help = row.help;
    size_t start = 0;
    while (true) {
      // Each line of the help after the first starts at the help column. The loop stops at the end
      // of the text, so an empty help still prints the row once.
      const size_t end = std::min(help.find('\n', start), help.size());
      line += help.substr(start, end - start);
      (out += "\n") += line;
      if (end == help.size()) break;
      line = std::string(kHelpColumn, ' ');
      start = end + 1;
    }
  }
  return out;
}

}  // namespace cr::cli
