#pragma once
// Runs the cardrecovery-cli of this build (CR_CLI_PATH, set for the targets
// that drive it) with a shell fragment of arguments; quote paths with Quote.

#include <string>

#include "tests/common/process.h"

#ifndef CR_CLI_PATH
#error "CR_CLI_PATH names the cardrecovery-cli under test"
#endif

namespace cr::test {

// What it prints on stdout and stderr together.
inline CommandResult RunCli(const std::string& args) {
  return RunCommand(std::string(CR_CLI_PATH) + " " + args + " 2>&1");
}

// What it prints on stdout; stderr is dropped.
inline CommandResult RunCliStdout(const std::string& args) {
  return RunCommand(std::string(CR_CLI_PATH) + " " + args + " 2>/dev/null");
}

}  // namespace cr::test
