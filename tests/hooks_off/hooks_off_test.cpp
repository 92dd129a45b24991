// A build without test hooks (a package build) ignores the switches that let
// the tests drive the programs. This program links support/test_hooks.cpp
// compiled without CR_TEST_HOOKS in place of the library's copy, so the
// crash handler and the prompter below are the shipped code paths.

#include <gtest/gtest.h>

#include <cstdlib>

#include "supervisor/crash_handler.h"
#include "support/test_hooks.h"
#include "ui/file_prompter.h"

namespace cr {
namespace {

TEST(TestHooksOff, EverySwitchIsIgnored) {
  ASSERT_FALSE(TestHooksCompiledIn());
  const struct {
    const char* name;
    const char* value;
  } switches[] = {{"CR_TEST_CRASH", "segv"}, {"CR_TEST_PROMPTER", "/tmp/cr-hooks-off-prompts"},
                  {"CR_CLI_INTERRUPT_IN", "scan"}};
  for (const auto& s : switches) {
    ::setenv(s.name, s.value, 1);
    EXPECT_EQ(TestHookValue(s.name), nullptr) << s.name;
  }
  // With hooks this would end the process with SIGSEGV.
  CrashIfAskedForTest();
  // With hooks this would read the answers from the file and log every box
  // beside it.
  EXPECT_EQ(ui::InstallFilePrompterFromEnvironment(), nullptr);
  for (const auto& s : switches) ::unsetenv(s.name);
}

}  // namespace
}  // namespace cr
