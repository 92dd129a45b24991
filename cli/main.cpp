/*
 * Entry point of the command-line program. It logs the command line, answers --help and --version
 * itself, and strips --no-udisks from anywhere in the arguments. It then sets the UDisks2 policy
 * and hands the remaining arguments to the command whose name matches the first word. The commands
 * come from the registry that static registrars fill before main runs.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command.h"
#include "platform/udisks.h"
#include "supervisor/launcher.h"
#include "support/log.h"
#include "support/terminal_text.h"
#include "support/version.h"

namespace {

void PrintUsage(FILE* out) {
  // Sorts a copy, so the registry's own order, which dispatch uses, stays untouched.
  auto cmds = cr::cli::Commands();
  std::sort(cmds.begin(), cmds.end(),
            [](const auto& a, const auto& b) { return std::strcmp(a.name, b.name) < 0; });
  std::fputs("usage: cardrecovery-cli COMMAND [OPTIONS]\n\nCommands:\n", out);
  for (const auto& c : cmds) std::fprintf(out, "  %s\n", cr::cli::CommandHelp(c).c_str());
  std::fputs(
      "\nOptions:\n"
      "  --help         show this text\n"
      "  --version      show the version\n"
      "  --no-udisks    open disks only directly, never through UDisks2 (which opens\n"
      "                 disks the user may not read after polkit agreed)\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  cr::PrepareCommandLine();
  {
    std::string line = "cardrecovery-cli";
    for (int i = 1; i < argc; ++i) (line += ' ') += argv[i];
    cr::LogLevel2("%s", line.c_str());
  }
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("cardrecovery-cli %s\n", cr::ProgramVersion());
    return 0;
  }
  // Disks the user may not open are asked of UDisks2: quietly while listing,
  // with polkit's password prompt (pkttyagent on a terminal) when scanning.
  bool udisks = true;
  // remove_if moves the kept words forward, and argc becomes the new end minus argv, so no command
  // ever sees --no-udisks. cmd was copied earlier, so it is unaffected.
  argc = static_cast<int>(std::remove_if(argv + 1, argv + argc,
                                         [&](const char* a) {
                                           if (std::strcmp(a, "--no-udisks") != 0) return false;
                                           udisks = false;
                                           return true;
                                         }) -
                          argv);
  cr::platform::SetUdisksPolicy(
      {.enabled = udisks, .prompt = cmd != "devices", .terminal_agent = true});
  for (const auto& c : cr::cli::Commands()) {
    // The command receives argv starting at its own name, which becomes its argv[0].
    if (cmd == c.name) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "cardrecovery-cli: unknown command '%s'\n", cr::EscapeControls(cmd).c_str());
  PrintUsage(stderr);
  return 2;
}
