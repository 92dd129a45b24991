#include "supervisor/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <typeinfo>

#include "platform/source_files.h"
#include "support/test_hooks.h"
#include "support/version.h"

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer our handler, not the sanitizer's, must see the
// crash signals, or a crash would end without dump or report.
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }
#endif

namespace cr {
namespace {

// Everything the handler needs is prepared here before any crash: the signal
// handler must not allocate, lock or format through the C library.
struct Prepared {
  char dumpPrefix[4096] = {};  // path up to the counter (or the whole path)
  char dumpSuffix[256] = {};   // after the counter
  bool counted = false;
  bool hasDump = false;
  int crashEventFd = -1;
  char stderrProgram[256] = {};
  char logPath[4096] = {};
  char exceptionType[256] = {};  // set by the terminate handler
  volatile sig_atomic_t memoryProblem = 0;
  volatile sig_atomic_t counter = 0;
  volatile sig_atomic_t inHandler = 0;
};

Prepared g;
bool g_altStackReady = false;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void CopyText(char* to, size_t capacity, const std::string& text) {
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// --- async-signal-safe output ------------------------------------------------

void Put(int fd, const char* text, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (w == 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

void Put(int fd, const char* text) { Put(fd, text, std::strlen(text)); }

void PutDecimal(int fd, long long value) {
  char buf[24];
  char* p = buf + sizeof buf;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *--p = '-';
  Put(fd, p, static_cast<size_t>(buf + sizeof buf - p));
}

void PutHex(int fd, uint64_t value) {
  char buf[18];
  buf[0] = '0';
  buf[1] = 'x';
  for (int i = 0; i < 16; ++i) {
    const unsigned nibble = static_cast<unsigned>(value >> (60 - 4 * i)) & 0xF;
    buf[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
  }
  Put(fd, buf, sizeof buf);
}

// Builds the dump path into `out` (capacity 4096 + 256 + 24).
void DumpPath(char* out, size_t capacity, int counter) {
  size_t n = 0;
  auto append = [&](const char* s) {
    while (*s != '\0' && n + 1 < capacity) out[n++] = *s++;
  };
  append(g.dumpPrefix);
  if (g.counted) {
    char buf[24];
    char* p = buf + sizeof buf;
    *--p = '\0';
    unsigned v = static_cast<unsigned>(counter);
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    append(p);
    append(g.dumpSuffix);
  }
  out[n] = '\0';
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void PutRegisters(int fd, const void* context) {
  if (context == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  Put(fd, "registers:\n");
#if defined(__x86_64__)
  struct Reg {
    const char* name;
    int index;
  };
  static const Reg regs[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
      {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
      {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
      {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL},
  };
  for (const Reg& r : regs) {
    Put(fd, "  ");
    Put(fd, r.name);
    Put(fd, " ");
    PutHex(fd, static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index]));
    Put(fd, "\n");
  }
#elif defined(__aarch64__)
  Put(fd, "  pc ");
  PutHex(fd, uc->uc_mcontext.pc);
  Put(fd, "\n  sp ");
  PutHex(fd, uc->uc_mcontext.sp);
  Put(fd, "\n");
  for (int i = 0; i < 31; ++i) {
    Put(fd, "  x");
    PutDecimal(fd, i);
    Put(fd, " ");
    PutHex(fd, uc->uc_mcontext.regs[i]);
    Put(fd, "\n");
  }
#else
  Put(fd, "  (not recorded on this processor)\n");
#endif
}

void CopyMaps(int fd) {
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(maps, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Put(fd, buf, static_cast<size_t>(n));
  }
  ::close(maps);
}

void WriteDump(int fd, int sig, const siginfo_t* info, const void* context) {
  Put(fd, "cardrecovery crash dump\nversion: ");
  Put(fd, ProgramVersion());
  Put(fd, "\nsignal: ");
  PutDecimal(fd, sig);
  Put(fd, " (");
  Put(fd, SignalName(sig));
  Put(fd, ")\nfault address: ");
  PutHex(fd, info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  Put(fd, "\nprocess: ");
  PutDecimal(fd, ::getpid());
  Put(fd, "\n");
  if (g.exceptionType[0] != '\0') {
    Put(fd, "uncaught exception: ");
    Put(fd, g.exceptionType);
    Put(fd, "\n");
  }
  if (g.memoryProblem) {
    Put(fd, kDumpMemoryMarker);
    Put(fd, "\n");
  }
  PutRegisters(fd, context);
  Put(fd, "backtrace:\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  Put(fd, "maps:\n");
  CopyMaps(fd);
}

// Opens the dump for writing with async-signal-safe calls only: never
// through a link, only a private regular file with no other name that is no
// source being read; emptied only then. -1 when it must not be written.
int OpenDumpFile(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  platform::FileIdentity id;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    if (!platform::IsSourceFileSignalSafe(id) && ::ftruncate(fd, 0) == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

void OnCrashSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (g.inHandler == 0) {
    g.inHandler = 1;
    char path[4096 + 256 + 24] = {};
    if (g.hasDump) {
      const int counter = g.counter;
      g.counter = counter + 1;
      DumpPath(path, sizeof path, counter);
      const int fd = OpenDumpFile(path);
      if (fd >= 0) {
        WriteDump(fd, sig, info, context);
        ::fsync(fd);
        ::close(fd);
      } else {
        path[0] = '\0';
      }
    }
    // Only now, with the dump on disk, may the supervisor act on the crash.
    if (g.crashEventFd >= 0) {
      // write() is async-signal-safe; the pipe does not block (a full pipe
      // already holds a crash event).
      const char crashed = 'C';
      while (::write(g.crashEventFd, &crashed, 1) < 0 && errno == EINTR) {
      }
    }
    if (g.stderrProgram[0] != '\0') {
      Put(2, g.stderrProgram);
      Put(2, ": crashed (signal ");
      PutDecimal(2, sig);
      Put(2, "); log: ");
      Put(2, g.logPath[0] != '\0' ? g.logPath : "none");
      Put(2, "; dump: ");
      Put(2, path[0] != '\0' ? path : "none");
      Put(2, "\n");
    }
  }
  // Die by the signal itself: the default action, raised again. A fault
  // returns to the faulting instruction and raises it once more.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
  errno = savedErrno;
}

void OnTerminate() {
  // Records what was thrown, for the dump, then ends through SIGABRT.
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      g.memoryProblem = 1;
      CopyText(g.exceptionType, sizeof g.exceptionType, "std::bad_alloc");
    } catch (const std::exception& e) {
      CopyText(g.exceptionType, sizeof g.exceptionType, typeid(e).name());
    } catch (...) {
      CopyText(g.exceptionType, sizeof g.exceptionType, "unknown");
    }
  }
  std::abort();
}

bool PrepareAltStack() {
  if (g_altStackReady) return true;
  // A stack overflow leaves no stack for the handler: it runs on its own.
  constexpr size_t kAltStackSize = 256 * 1024;
  static void* altStack = std::malloc(kAltStackSize);
  if (altStack == nullptr) return false;
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  g_altStackReady = ::sigaltstack(&ss, nullptr) == 0;
  return g_altStackReady;
}

[[gnu::noinline]] void ThrowBadAlloc() { throw std::bad_alloc(); }

[[gnu::noinline]] void ThrowThroughNoexcept(void (*thrower)()) noexcept { thrower(); }

}  // namespace

// The test crashes have names of their own, exported, so that a dump's
// backtrace shows them.
[[gnu::noinline]] void CrashTestSegv() {
  // An unmapped address near zero, not null itself: the undefined-behaviour
  // sanitizer would stop a null store before it faults.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Raised rather than std::abort(): a call that never returns would leave a
// return address past the function's end, which names the next function.
[[gnu::noinline]] void CrashTestAbort() {
  ::raise(SIGABRT);
  std::abort();
}

// Recurses until the stack is gone; the limit only keeps the compiler from
// calling it endless.
[[gnu::noinline]] unsigned CrashTestRecurse(unsigned depth) {
  volatile char pad[4096];
  pad[depth % sizeof pad] = static_cast<char>(depth);
  if (depth == 0xFFFFFFFFu) return 0;
  return CrashTestRecurse(depth + 1) + static_cast<unsigned>(pad[(depth * 7) % sizeof pad]);
}

bool InstallCrashHandler(const CrashHandlerSetup& setup) {
  // Paths.
  g.hasDump = !setup.dumpFolder.empty() && !setup.dumpName.empty();
  g.counted = false;
  if (g.hasDump) {
    std::string folder = setup.dumpFolder;
    if (folder.back() != '/') folder += '/';
    const size_t mark = setup.dumpName.find("%d");
    if (mark == std::string::npos) {
      CopyText(g.dumpPrefix, sizeof g.dumpPrefix, folder + setup.dumpName);
      g.dumpSuffix[0] = '\0';
    } else {
      g.counted = true;
      CopyText(g.dumpPrefix, sizeof g.dumpPrefix, folder + setup.dumpName.substr(0, mark));
      CopyText(g.dumpSuffix, sizeof g.dumpSuffix, setup.dumpName.substr(mark + 2));
    }
  }
  g.crashEventFd = setup.crashEventFd;
  CopyText(g.stderrProgram, sizeof g.stderrProgram, setup.stderrProgram);
  CopyText(g.logPath, sizeof g.logPath, setup.logPath);

  // backtrace() loads the unwinder on its first call, which allocates: do it
  // now, not in the handler.
  void* frames[4];
  ::backtrace(frames, 4);

  const bool altStack = PrepareAltStack();
  struct sigaction sa {};
  sa.sa_sigaction = OnCrashSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | (altStack ? SA_ONSTACK : 0);
  bool ok = true;
  for (int sig : kSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  std::set_terminate(OnTerminate);
  return ok;
}

std::string NextDumpPath() {
  if (!g.hasDump) return {};
  char path[4096 + 256 + 24];
  DumpPath(path, sizeof path, g.counter);
  return path;
}

bool DumpMarksMemoryProblem(const std::string& dumpText) {
  return dumpText.find(std::string("\n") + kDumpMemoryMarker + "\n") != std::string::npos;
}

void CrashIfAskedForTest() {
  static const char* kind = TestHookValue("CR_TEST_CRASH");
  if (kind != nullptr) CrashForTest(kind);
}

bool CrashForTest(const std::string& kind) {
  if (kind == "segv") {
    CrashTestSegv();
  } else if (kind == "thread-segv") {
    std::thread([] { CrashTestSegv(); }).join();
  } else if (kind == "abort") {
    CrashTestAbort();
  } else if (kind == "bad-alloc") {
    // Thrown rather than provoked: a huge allocation under the address
    // sanitizer aborts before any exception exists. Leaving a noexcept
    // function ends in the terminate handler whatever the callers catch.
    ThrowThroughNoexcept(&ThrowBadAlloc);
  } else if (kind == "stack") {
    static volatile unsigned sink = 0;
    sink = CrashTestRecurse(0);
    (void)sink;
  } else {
    return false;
  }
  return false;
}

}  // namespace cr
