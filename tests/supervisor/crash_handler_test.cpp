/*
 * Tests the crash handler by having a forked child install it and crash for real in several ways;
 * the parent then reads what the child left behind. That is the signal it died by, one byte on the
 * crash-event pipe, and a text dump. The dump must name the signal, the program version, a
 * backtrace frame and the memory map, and DumpMarksMemoryProblem must flag only the allocation
 * failure. InstallCrashHandler comes first in the child; NextDumpPath is asked and the crash is
 * made only after it. Without a dump folder there is no dump path, and the child must still die by
 * its signal.
 */
#include "supervisor/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/named_objects.h"
#include "support/version.h"
#include "tests/common/process.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) { return test::ReadTextFile(p); }

// A CrashCase holds the kind passed to CrashForTest, the signal the child must die by, a function
// that some backtrace frame must name, and whether the dump must be marked as a memory problem.
struct CrashCase {
  const char* kind;
  int signal;
  const char* ourFunction;  // a frame the backtrace must name
  bool memory;
};

class CrashHandlerTest : public ::testing::TestWithParam<CrashCase> {};

// The handler runs in a child that crashes for real; the parent reads what it
// left behind.
TEST_P(CrashHandlerTest, WritesTheDumpThenPostsThenDiesByItsSignal) {
  const CrashCase& c = GetParam();
  const fs::path dir = fs::temp_directory_path() /
                       ("cr-crash-" + std::to_string(::getpid()) + "-" + c.kind);
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The crash event: the pipe the supervisor would pass down.
  int event[2];
  // The read end is non-blocking, so the one-byte read below returns at once instead of hanging
  // when nothing was posted.
  ASSERT_EQ(::pipe2(event, O_CLOEXEC | O_NONBLOCK), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CrashHandlerSetup setup;
    setup.dumpFolder = dir.string();
    // %d takes a counter that starts at 0, so the first dump is orvdump0.dmp. This is checked
    // before the crash, and the test checks afterwards that no orvdump1.dmp was written.
    setup.dumpName = "orvdump%d.dmp";
    setup.crashEventFd = event[1];
    // The exit codes 90, 91 and 92 tell which step went wrong. The parent reports them because the
    // child then exits instead of dying by a signal.
    if (!InstallCrashHandler(setup)) _exit(90);
    if (NextDumpPath() != (dir / "orvdump0.dmp").string()) _exit(91);
    CrashForTest(c.kind);
    _exit(92);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), c.signal);
  ::close(event[1]);
  char posted = 0;
  EXPECT_EQ(::read(event[0], &posted, 1), 1) << "the crash event was not signalled";
  ::close(event[0]);

  const std::string dump = ReadText(dir / "orvdump0.dmp");
  EXPECT_NE(dump.find("signal: " + std::to_string(c.signal) + " ("), std::string::npos) << dump.substr(0, 300);
  // Whoever reads a reported dump learns which build crashed.
  EXPECT_NE(dump.find(std::string("\nversion: ") + ProgramVersion() + "\n"), std::string::npos)
      << dump.substr(0, 300);
  EXPECT_NE(dump.find("\nbacktrace:\n"), std::string::npos);
  EXPECT_NE(dump.find(c.ourFunction), std::string::npos) << "no frame names " << c.ourFunction;
  EXPECT_NE(dump.find("\nmaps:\n"), std::string::npos);
  EXPECT_NE(dump.find("[stack]"), std::string::npos) << "the memory map is missing";
  EXPECT_EQ(DumpMarksMemoryProblem(dump), c.memory);
  EXPECT_FALSE(fs::exists(dir / "orvdump1.dmp"));
  fs::remove_all(dir);
}

// thread-segv must name the same frame as segv, and bad-alloc must end in SIGABRT and name
// CrashForTest itself. The stack kind must still produce a full dump.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrashHandlerTest,
    ::testing::Values(CrashCase{"segv", SIGSEGV, "CrashTestSegv", false},
                      CrashCase{"thread-segv", SIGSEGV, "CrashTestSegv", false},
                      CrashCase{"abort", SIGABRT, "CrashTestAbort", false},
                      CrashCase{"bad-alloc", SIGABRT, "CrashForTest", true},
                      CrashCase{"stack", SIGSEGV, "CrashTestRecurse", false}),
    [](const auto& info) {
      std::string n = info.param.kind;
      // Test names may not contain '-', so thread-segv becomes thread_segv, and so on.
      for (char& ch : n) if (ch == '-') ch = '_';
      return n;
    });

TEST(CrashHandler, WithoutAFolderItStillDiesByTheSignal) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallCrashHandler(CrashHandlerSetup{});
    // A setup with no folder must leave the dump path empty. The return value of the install is
    // not checked here.
    if (!NextDumpPath().empty()) _exit(91);
    CrashForTest("segv");
    _exit(92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// An unknown kind must return false without crashing, which lets this case run in the test process
// itself.
TEST(CrashHandler, UnknownTestKindDoesNothing) { EXPECT_FALSE(CrashForTest("nothing")); }

}  // namespace
}  // namespace cr
