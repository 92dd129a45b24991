#include <cstdio>
#include <cstring>
#include <string>

namespace {

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: cardrecovery-cli COMMAND [OPTIONS]\n"
      "\n"
      "Commands:\n"
      "  devices        list the physical disks that can be scanned\n"
      "\n"
      "Options:\n"
      "  --help         show this text\n"
      "  --version      show the version\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") {
    PrintUsage(stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("cardrecovery-cli %s\n", CR_VERSION);
    return 0;
  }
  std::fprintf(stderr, "cardrecovery-cli: unknown command '%s'\n", cmd.c_str());
  PrintUsage(stderr);
  return 2;
}
