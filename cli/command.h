#pragma once
// Subcommands of cardrecovery-cli. Each command lives in its own source file
// and registers itself with a static CliCommandRegistrar:
//
//   static int RunDevices(int argc, char** argv);   // argv[0] is the command name
//   static cr::cli::CliCommandRegistrar reg{"devices", "devices  list the physical disks", RunDevices};
//
// Exit codes: 0 success, 1 failure, 2 usage error. Errors go to stderr as one
// line that names the path and the reason.

#include <vector>

namespace cr::cli {

struct CliCommand {
  const char* name;
  const char* help;  // one or more lines for --help, without a trailing newline
  int (*run)(int argc, char** argv);
};

std::vector<CliCommand>& Commands();

struct CliCommandRegistrar {
  CliCommandRegistrar(const char* name, const char* help, int (*run)(int, char**)) {
    Commands().push_back({name, help, run});
  }
};

}  // namespace cr::cli
