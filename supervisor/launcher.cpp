#include "supervisor/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named_objects.h"
#include "platform/output_file.h"
#include "platform/shm_section.h"
#include "platform/sysfs.h"
#include "supervisor/crash_handler.h"
#include "support/log.h"

namespace cr {
namespace {

// A path to open in the window. Whether it can be opened is the window's to
// say (a missing file, a folder, an empty image): the user sees why there.
bool IsPathArgument(const char* path) {
  return path != nullptr && path[0] != '\0' && path[0] != '-';
}

bool IsCrashSignal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGABRT;
}

int64_t NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

volatile sig_atomic_t g_stopRequested = 0;

void OnStopSignal(int) { g_stopRequested = 1; }

// The real waits: the crash event (the worker's pipe), the restart event,
// the worker's end, and the launcher's own stop request, checked in slices so
// that each is seen at once without spinning.
class ProcessWaits : public ISupervisorWaits {
 public:
  ProcessWaits(pid_t child, int crashFd, NamedSemaphore& restart, CFMappingLog& log, int logFd)
      : child_(child), crashFd_(crashFd), restart_(restart), log_(log), logFd_(logFd) {}

  SupervisorEvent Wait(int timeoutMs) override {
    const int64_t until = NowMs() + timeoutMs;
    for (;;) {
      if (g_stopRequested) return SupervisorEvent::kStop;
      if (CrashSignalled()) return SupervisorEvent::kCrash;
      if (restart_.TryWait()) return SupervisorEvent::kRestart;
      if (exited_ || Reaped()) {
        // A handler that ran has written its byte before the process died.
        if (CrashSignalled()) return SupervisorEvent::kCrash;
        if (WIFSIGNALED(status_) && IsCrashSignal(WTERMSIG(status_))) {
          return SupervisorEvent::kChildKilled;
        }
        return SupervisorEvent::kChildExited;
      }
      const int64_t left = until - NowMs();
      if (left <= 0) return SupervisorEvent::kTimeout;
      const int slice = static_cast<int>(left < kSliceMs ? left : kSliceMs);
      if (crashFd_ >= 0 && !pipeClosed_) {
        // Readable: a crash byte, or the worker's end closed (it ended).
        pollfd p{crashFd_, POLLIN, 0};
        ::poll(&p, 1, slice);
      } else {
        timespec ts{slice / 1000, static_cast<long>(slice % 1000) * 1000000L};
        ::nanosleep(&ts, nullptr);
      }
    }
  }

  void SaveLog() override {
    if (log_.GetUsedLength() > 0 && logFd_ >= 0) log_.SaveAsFile(logFd_);
  }

  bool ChildGone() const { return exited_; }
  int Status() const { return status_; }

 private:
  static constexpr int kSliceMs = 100;

  // Takes what the pipe holds (it does not block); true when the worker's
  // crash handler wrote to it.
  bool CrashSignalled() {
    if (crashFd_ < 0) return false;
    char bytes[64];
    for (;;) {
      const ssize_t n = ::read(crashFd_, bytes, sizeof bytes);
      if (n > 0) return true;
      if (n == 0) pipeClosed_ = true;  // no writer left: only the end remains
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool Reaped() {
    int status = 0;
    const pid_t r = ::waitpid(child_, &status, WNOHANG);
    if (r == child_) {
      exited_ = true;
      status_ = status;
      return true;
    }
    if (r < 0 && errno == ECHILD) {
      exited_ = true;
      return true;
    }
    return false;
  }

  pid_t child_;
  int crashFd_;
  NamedSemaphore& restart_;
  CFMappingLog& log_;
  int logFd_;
  bool exited_ = false;
  bool pipeClosed_ = false;
  int status_ = 0;
};

// The crash event of one working instance: a pipe whose read end the
// launcher keeps and whose write end (at 3 or above, not blocking) goes to
// the worker. Both close-on-exec here: only the worker's start keeps its end.
struct CrashPipe {
  int readFd = -1;
  int writeFd = -1;

  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    readFd = fds[0];
    writeFd = fds[1];
    if (writeFd < 3) {
      writeFd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
      ::close(fds[1]);
    }
    if (writeFd < 0) {
      Close();
      return false;
    }
    return true;
  }
  void CloseWriteEnd() {
    if (writeFd >= 0) ::close(writeFd);
    writeFd = -1;
  }
  void Close() {
    CloseWriteEnd();
    if (readFd >= 0) ::close(readFd);
    readFd = -1;
  }
  ~CrashPipe() { Close(); }
};

// The environment of a started program: ours without CR_CRASH_FD, plus that
// variable when a descriptor is passed.
std::vector<std::string> ChildEnvironment(int passFd) {
  std::vector<std::string> env;
  const std::string key = std::string(kCrashEventFdVariable) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, key.c_str(), key.size()) != 0) env.emplace_back(*e);
  }
  if (passFd >= 0) env.push_back(key + std::to_string(passFd));
  return env;
}

void RemoveNames(const std::string& crashName, const std::string& restartName) {
  RemoveStaleLogObjects();
  NamedSemaphore::Unlink(crashName);
  NamedSemaphore::Unlink(restartName);
}

}  // namespace

RoleRequest ParseRole(int argc, char** argv) {
  RoleRequest request;
  if (argc < 2) {
    request.role = ProgramRole::kLauncher;
    return request;
  }
  const std::string first = argv[1];
  if (first == "-run") {
    if (argc == 2) {
      request.role = ProgramRole::kWorker;
    } else if (argc == 3 && IsPathArgument(argv[2])) {
      request.role = ProgramRole::kWorker;
      request.path = argv[2];
    }
    return request;
  }
  if (first == "-report") {
    if (argc == 2) request.role = ProgramRole::kReport;
    return request;
  }
  if (argc == 2 && IsPathArgument(argv[1])) {
    request.role = ProgramRole::kLauncher;
    request.path = first;
  }
  return request;
}

bool NeedsRightsWarning(uid_t effectiveUid, const std::vector<DiskAccess>& disks) {
  if (effectiveUid == 0) return false;
  for (const DiskAccess& d : disks) {
    if (d.openError == EACCES || d.openError == EPERM) return true;
  }
  return false;
}

std::vector<DiskAccess> ProbeDiskAccess() {
  std::vector<DiskAccess> out;
  for (const platform::BlockDiskInfo& disk : platform::ListWholeDisks()) {
    DiskAccess access;
    access.path = disk.dev_path;
    const int fd = ::open(disk.dev_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      access.openError = errno;
    } else {
      ::close(fd);
    }
    out.push_back(std::move(access));
  }
  return out;
}

ChildOutcome SupervisorStateMachine::WatchChild(ISupervisorWaits& waits) {
  bool firstWait = true;
  for (;;) {
    const SupervisorEvent event = waits.Wait(kWaitMs);
    waits.SaveLog();
    switch (event) {
      case SupervisorEvent::kTimeout:
        break;
      case SupervisorEvent::kCrash:
        // A crash event seen on the first wait after a restart is forgiven
        // once: it may be the replaced instance's.
        if (restartPending_ && firstWait) {
          restartPending_ = false;
          break;
        }
        return ChildOutcome::kReport;
      case SupervisorEvent::kChildKilled:
        return ChildOutcome::kReport;
      case SupervisorEvent::kChildExited:
        return ChildOutcome::kEnded;
      case SupervisorEvent::kRestart:
        restartPending_ = true;
        return ChildOutcome::kRestart;
      case SupervisorEvent::kStop:
        return ChildOutcome::kStopped;
    }
    firstWait = false;
  }
}

pid_t StartProgram(const std::string& executable, const std::vector<std::string>& argv,
                   bool newSession, int passFd) {
  // Everything exec needs is made before the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (passFd >= 0 && passFd < 3) return -1;
  std::vector<std::string> envText = ChildEnvironment(passFd);
  std::vector<char*> env;
  env.reserve(envText.size() + 1);
  for (std::string& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (newSession) ::setsid();
    // The passed descriptor survives the exec; every other one of ours is
    // close-on-exec.
    if (passFd >= 0 && ::fcntl(passFd, F_SETFD, 0) != 0) ::_exit(127);
    if (executable.find('/') == std::string::npos) {
      ::execvpe(executable.c_str(), args.data(), env.data());
    } else {
      ::execve(executable.c_str(), args.data(), env.data());
    }
    ::_exit(127);
  }
  return pid;
}

int TakeCrashEventFd() {
  const char* text = std::getenv(kCrashEventFdVariable);
  int fd = -1;
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno == 0 && *end == '\0' && value >= 3 && value <= 1 << 20) fd = static_cast<int>(value);
  }
  ::unsetenv(kCrashEventFdVariable);
  if (fd < 0) return -1;
  // Only the write end of a pipe is taken: a number that names anything else
  // (a file, a socket, nothing) is left alone.
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

int ReapChild(pid_t pid, int timeoutMs) {
  int status = 0;
  const int64_t until = NowMs() + timeoutMs;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    if (NowMs() >= until) break;
    timespec ts{0, 20 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int RunLauncher(const LauncherConfig& config) {
  const auto warn = [&](const std::string& text) {
    if (config.warn) config.warn(text);
  };
  const std::vector<DiskAccess> disks =
      config.probeDisks ? config.probeDisks() : ProbeDiskAccess();
  if (NeedsRightsWarning(::geteuid(), disks)) warn(kNeedRightsText);

  std::vector<std::string> workerArgv{config.argv0};
  workerArgv.insert(workerArgv.end(), config.workerArgs.begin(), config.workerArgs.end());

  InstanceLock lock;
  const InstanceLock::Result locked = lock.Acquire(kSupervisorLockBase);
  if (locked == InstanceLock::Result::kHeldElsewhere) {
    warn(kAlreadyRunningText);
    return 0;
  }
  const std::string crashName = SharedObjectName(kCrashEventBase);
  const std::string restartName = SharedObjectName(kRestartEventBase);
  if (locked != InstanceLock::Result::kAcquired) {
    // No lock at all: supervise anyway, but never remove names another
    // launcher may be using.
  } else {
    RemoveNames(crashName, restartName);
  }

  CFMappingLog log(false);
  const std::string folder = GetStateFolder();
  int logFd = -1;
  if (!folder.empty()) {
    // Created anew when the launcher starts, appended to at every save, so
    // after a crash the file holds the whole run.
    // Private, never through a link, never a file with other names.
    platform::OutputFileOptions options;
    options.append = true;
    options.single_link = true;
    logFd = platform::OpenOutputFile(folder + "/" + kSupervisorLogName, options).fd;
  }
  // The restart event is made anew, private to this user: a semaphore that
  // was there before (a killed run's, or one planted by somebody else) is
  // never waited on. Without the lock another launcher may own the name, so
  // only an existing semaphore of ours is shared then.
  NamedSemaphore restart;
  if (locked == InstanceLock::Result::kAcquired) {
    restart.CreateFresh(restartName);
  } else {
    restart.OpenOrCreate(restartName);
  }

  struct sigaction stop {};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no restart: a signal ends the current wait at once
  g_stopRequested = 0;
  ::sigaction(SIGINT, &stop, &oldInt);
  ::sigaction(SIGTERM, &stop, &oldTerm);

  SupervisorStateMachine machine;
  bool report = false;
  for (;;) {
    // Without a pipe the worker runs all the same: a crash is then seen by
    // the signal it died of.
    CrashPipe crash;
    const bool crashEvent = crash.Open();
    const pid_t child = StartProgram(config.executable, workerArgv, false, crash.writeFd);
    crash.CloseWriteEnd();
    if (child < 0) break;
    ProcessWaits waits(child, crashEvent ? crash.readFd : -1, restart, log, logFd);
    const ChildOutcome outcome = machine.WatchChild(waits);
    if (outcome == ChildOutcome::kRestart) {
      // One working instance at a time: the old one goes before the new one
      // starts, or the new one would find its lock taken.
      if (!waits.ChildGone()) {
        ::kill(child, SIGTERM);
        ReapChild(child, config.reapTimeoutMs);
      }
      waits.SaveLog();
      continue;
    }
    if (outcome == ChildOutcome::kStopped && !waits.ChildGone()) ::kill(child, SIGTERM);
    if (!waits.ChildGone()) ReapChild(child, config.reapTimeoutMs);
    waits.SaveLog();
    report = outcome == ChildOutcome::kReport;
    break;
  }

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  if (logFd >= 0) ::close(logFd);
  restart.Close();
  if (report) {
    const pid_t reporter =
        StartProgram(config.executable, {config.argv0, std::string("-report")}, true);
    (void)reporter;  // it outlives the launcher; init reaps it
  }
  if (locked == InstanceLock::Result::kAcquired) RemoveNames(crashName, restartName);
  return 0;
}

bool PrepareWorker(const std::function<void(const std::string&)>& warn) {
  SelectLog("", 2, kLogKindMapping);
  static InstanceLock workerLock;
  if (workerLock.Acquire(kWorkerLockBase) == InstanceLock::Result::kHeldElsewhere) {
    if (warn) warn(kAlreadyRunningText);
    return false;
  }
  CrashHandlerSetup setup;
  setup.dumpFolder = GetStateFolder();
  setup.dumpName = kWorkerDumpName;
  setup.crashEventFd = TakeCrashEventFd();
  InstallCrashHandler(setup);
  return true;
}

void PrepareCommandLine() {
  CrashHandlerSetup setup;
  setup.dumpFolder = GetStateFolder();
  setup.dumpName = "cardrecovery-cli.dmp";
  setup.stderrProgram = "cardrecovery-cli";
  setup.logPath = setup.dumpFolder.empty() ? std::string() : setup.dumpFolder + "/DefaultLog.log";
  InstallCrashHandler(setup);
}

}  // namespace cr
