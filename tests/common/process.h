#pragma once
// Runs a shell command line and collects what it prints on stdout.

#include <string>

namespace cr::test {

struct CommandResult {
  int exit_code = -1;  // -1 when the command did not exit normally
  std::string out;
};

CommandResult RunCommand(const std::string& command_line);

}  // namespace cr::test
