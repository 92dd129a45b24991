#include "supervisor/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/named_objects.h"
#include "platform/output_file.h"
#include "platform/shm_section.h"
#include "platform/sysfs.h"
#include "supervisor/crash_handler.h"
#include "support/log.h"

namespace cr {
namespace {

bool IsImageOrBlockDevice(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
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

// The real waits: the crash and restart events, the worker's end, and the
// launcher's own stop request, checked in slices so that each is seen at
// once without spinning.
class ProcessWaits : public ISupervisorWaits {
 public:
  ProcessWaits(pid_t child, NamedSemaphore& crash, NamedSemaphore& restart, CFMappingLog& log,
               int logFd)
      : child_(child), crash_(crash), restart_(restart), log_(log), logFd_(logFd) {}

  SupervisorEvent Wait(int timeoutMs) override {
    const int64_t until = NowMs() + timeoutMs;
    for (;;) {
      if (g_stopRequested) return SupervisorEvent::kStop;
      if (crash_.TryWait()) return SupervisorEvent::kCrash;
      if (restart_.TryWait()) return SupervisorEvent::kRestart;
      if (exited_ || Reaped()) {
        // A handler that ran has posted before the process died.
        if (crash_.TryWait()) return SupervisorEvent::kCrash;
        if (WIFSIGNALED(status_) && IsCrashSignal(WTERMSIG(status_))) {
          return SupervisorEvent::kChildKilled;
        }
        return SupervisorEvent::kChildExited;
      }
      const int64_t left = until - NowMs();
      if (left <= 0) return SupervisorEvent::kTimeout;
      const int slice = static_cast<int>(left < kSliceMs ? left : kSliceMs);
      if (crash_.IsOpen()) {
        if (crash_.TimedWait(slice) == NamedSemaphore::WaitResult::kSignalled) {
          return SupervisorEvent::kCrash;
        }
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
  NamedSemaphore& crash_;
  NamedSemaphore& restart_;
  CFMappingLog& log_;
  int logFd_;
  bool exited_ = false;
  int status_ = 0;
};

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
    } else if (argc == 3 && IsImageOrBlockDevice(argv[2])) {
      request.role = ProgramRole::kWorker;
      request.path = argv[2];
    }
    return request;
  }
  if (first == "-report") {
    if (argc == 2) request.role = ProgramRole::kReport;
    return request;
  }
  if (argc == 2 && !first.empty() && first[0] != '-' && IsImageOrBlockDevice(argv[1])) {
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
                   bool newSession) {
  // Everything exec needs is made before the fork.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (newSession) ::setsid();
    if (executable.find('/') == std::string::npos) {
      ::execvp(executable.c_str(), args.data());
    } else {
      ::execv(executable.c_str(), args.data());
    }
    ::_exit(127);
  }
  return pid;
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
  NamedSemaphore crash;
  NamedSemaphore restart;
  crash.OpenOrCreate(crashName);
  restart.OpenOrCreate(restartName);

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
    const pid_t child = StartProgram(config.executable, workerArgv, false);
    if (child < 0) break;
    ProcessWaits waits(child, crash, restart, log, logFd);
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
  crash.Close();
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
  setup.crashEventName = SharedObjectName(kCrashEventBase);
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
