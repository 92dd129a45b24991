#pragma once
// The crash handler of the working instance and of the command line.
//
// Prepared once at start (paths built, the crash event opened, an alternate
// signal stack for stack overflows, the unwinder loaded), it catches SIGSEGV,
// SIGBUS, SIGILL, SIGFPE and SIGABRT and an uncaught C++ exception. In the
// signal handler it uses only async-signal-safe calls: it writes a text dump
// (signal, fault address, registers, raw return addresses, the memory map),
// then signals the crash event (one byte written to the pipe the supervisor
// passed down), then lets the signal kill the process, so the process still
// ends by its signal. The dump is complete before anybody is told about the
// crash.
#include <string>

namespace cr {

struct CrashHandlerSetup {
  // Folder of the dump; empty: no dump is written.
  std::string dumpFolder;
  // File name of the dump. A "%d" in it is replaced by a counter of this
  // process's crashes, 0 first.
  std::string dumpName;
  // The crash event: the write end of a pipe whose other end only the
  // supervisor holds; one byte is written to it after the dump. -1: none.
  // Nobody else can open an inherited pipe, so no other user can fake a crash.
  int crashEventFd = -1;
  // When not empty, this line is written to stderr after the dump:
  // "<program>: crashed (signal N); log: <logPath>; dump: <dump path>".
  std::string stderrProgram;
  std::string logPath;
};

// Installs (or re-installs with new settings) the handler. False when the
// signal handlers could not be set.
bool InstallCrashHandler(const CrashHandlerSetup& setup);

// The path of the dump that the next crash writes ("" without a folder).
std::string NextDumpPath();

// Markers in a dump's text, for whoever reads it afterwards.
inline constexpr const char* kDumpMemoryMarker = "memory problem: yes";
bool DumpMarksMemoryProblem(const std::string& dumpText);

// Crashes this process in the way named: "segv", "thread-segv", "abort",
// "bad-alloc" (an uncaught std::bad_alloc), "stack" (a stack overflow).
// Returns false, without crashing, for any other text.
bool CrashForTest(const std::string& kind);
void CrashTestSegv();
void CrashTestAbort();
unsigned CrashTestRecurse(unsigned depth);

// Applies CR_TEST_CRASH (read once) when it is set and the build has test
// hooks (support/test_hooks.h); a package build ignores it.
void CrashIfAskedForTest();

}  // namespace cr
