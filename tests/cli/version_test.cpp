// --version prints the program's one version and nothing else, whatever the
// log and the crash handler do at start.

#include "support/version.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/cli_run.h"

namespace cr::test {
namespace {

TEST(CliVersion, PrintsTheProgramVersionAlone) {
  const CommandResult r = RunCommand(std::string(CR_CLI_PATH) + " --version 2>/dev/null");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string("cardrecovery-cli ") + ProgramVersion() + "\n");
}

}  // namespace
}  // namespace cr::test
