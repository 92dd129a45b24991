#pragma once
// Subcommands of cardrecovery-cli. Each command lives in its own source file
// and registers itself with a static CliCommandRegistrar:
//
//   static int RunDevices(int argc, char** argv);   // argv[0] is the command name
//   static cr::cli::CliCommandRegistrar reg{"devices", "devices  list the physical disks",
//   RunDevices,
//                                           DevicesOptions};
//
// The last argument, when given, returns the command's option table
// (cli/options.h): the help shows one line per option below the command's
// own text.
//
// Exit codes: 0 success, 1 failure, 2 usage error. Errors go to stderr as one
// line that names the path and the reason.

#include <string>
#include <vector>

#include "cli/options.h"

namespace cr::cli {

struct CliCommand {
  const char* name;
  const char* help;  // one or more lines for --help, without a trailing newline
  int (*run)(int argc, char** argv);
  const OptionTable& (*options)() = nullptr;  // null: the command has no table
};

std::vector<CliCommand>& Commands();

// The command's text in the program's --help: its own lines, then one line
// per option of its table.
std::string CommandHelp(const CliCommand& command);

struct CliCommandRegistrar {
  CliCommandRegistrar(const char* name, const char* help, int (*run)(int, char**),
                      const OptionTable& (*options)() = nullptr) {
    Commands().push_back({name, help, run, options});
  }
};

}  // namespace cr::cli
