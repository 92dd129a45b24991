#pragma once
// The program's three roles and the supervisor ("launcher") that keeps the
// working instance's log on disk and starts the crash report after a crash.
//
// The launcher is started by the user. It takes the supervisor lock, creates
// the shared log block and the restart event, starts the working instance
// ("-run") and waits on it, saving the log every five seconds. When the
// working instance crashes, the launcher saves the log once more and starts
// "-report" in a session of its own, without waiting for it.
//
// The crash event is no named object: it is a pipe the launcher makes for
// each working instance and passes down across fork and exec (its number in
// CR_CRASH_FD). Nobody but the launcher and its worker holds either end, so
// no other process, let alone another user, can make the launcher end the
// working instance and start the report.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace cr {

// Fixed names of the shared objects (each goes through SharedObjectName).
inline constexpr const char* kSupervisorLockBase = "{3E9A51C2-7D04-4B8F-A6E3-19C0F25B7D48}";
inline constexpr const char* kWorkerLockBase = "{C61F08B3-2A9E-4D75-B13C-8E4F7A0D92E6}";
// The crash event's former semaphore name, only removed as a stale name.
inline constexpr const char* kCrashEventBase = "{8D2B6E17-F35A-4C09-9E81-4A7C3D0B56F2}";
inline constexpr const char* kRestartEventBase = "{05F7C9A4-6E1B-4D3A-8F29-B7E04C15A8D3}";

// Files in the state folder.
inline constexpr const char* kSupervisorLogName = "orvlog.log";
inline constexpr const char* kWorkerDumpName = "orvdump%d.dmp";
inline constexpr const char* kFirstDumpName = "orvdump0.dmp";

inline constexpr const char* kAlreadyRunningText = "This program is already running!";
inline constexpr const char* kNeedRightsText = "You must have administrator rights to run this program.";

// The role a command line asks for.
enum class ProgramRole { kLauncher, kWorker, kReport, kInvalid };
struct RoleRequest {
  ProgramRole role = ProgramRole::kInvalid;
  std::string path;  // an image or block device to open, or ""
};
// argv[1]: none → launcher; "-run" [PATH] → worker; "-report" → report; a
// path (anything not starting with "-") → launcher with that path, which the
// window opens and, when it cannot, says why; anything else is invalid.
RoleRequest ParseRole(int argc, char** argv);

// --- the rights check --------------------------------------------------------

struct DiskAccess {
  std::string path;
  int openError = 0;  // errno of opening it for reading, 0 when it opened
};
// True when the user should be told that disks need administrator rights:
// not root, and at least one disk refused for lack of permission.
bool NeedsRightsWarning(uid_t effectiveUid, const std::vector<DiskAccess>& disks);
// The machine's whole disks with the result of opening each for reading.
std::vector<DiskAccess> ProbeDiskAccess();

// --- the wait loop -----------------------------------------------------------

enum class SupervisorEvent {
  kTimeout,        // nothing happened within the wait
  kChildExited,    // the working instance ended
  kChildKilled,    // it died by a crash signal without signalling the crash event
  kCrash,          // the crash event
  kRestart,        // the restart event
  kStop,           // the launcher was asked to end (SIGINT, SIGTERM)
};

class ISupervisorWaits {
 public:
  virtual ~ISupervisorWaits() = default;
  virtual SupervisorEvent Wait(int timeoutMs) = 0;
  // Saves what the shared log holds (nothing when it is empty).
  virtual void SaveLog() = 0;
};

enum class ChildOutcome { kEnded, kReport, kRestart, kStopped };

// The decisions of the wait loop, one working instance at a time. The
// restart-pending flag survives into the next instance's first wait.
class SupervisorStateMachine {
 public:
  static constexpr int kWaitMs = 5000;
  ChildOutcome WatchChild(ISupervisorWaits& waits);
  bool RestartPending() const { return restartPending_; }

 private:
  bool restartPending_ = false;
};

// --- processes ---------------------------------------------------------------

struct LauncherConfig {
  // The program to start for the other roles, and the arguments for the
  // working instance ("-run", maybe a path).
  std::string executable = "/proc/self/exe";
  std::string argv0 = "cardrecovery";
  std::vector<std::string> workerArgs{"-run"};
  // Shows a warning box (the already-running and rights messages).
  std::function<void(const std::string& text)> warn;
  // Disk access for the rights check; null: ProbeDiskAccess.
  std::function<std::vector<DiskAccess>()> probeDisks;
  // How long the launcher waits for a crashed or stopped worker to go.
  int reapTimeoutMs = 5000;
};

// Runs the launcher role; returns the process's exit code. Every failure
// short of the lock degrades to running the worker without supervision.
int RunLauncher(const LauncherConfig& config);

// The environment variable that hands the crash event's descriptor to the
// working instance.
inline constexpr const char* kCrashEventFdVariable = "CR_CRASH_FD";

// Starts `executable` (looked up on PATH when it has no '/') with the
// arguments; -1 on failure. With `newSession`
// the child runs in a session of its own (the report outlives the launcher).
// `passFd` (>= 3), when given, stays open in the child and its number goes
// in CR_CRASH_FD; without it no child sees CR_CRASH_FD.
pid_t StartProgram(const std::string& executable, const std::vector<std::string>& argv,
                   bool newSession, int passFd = -1);

// The working instance's end of the crash event: the descriptor CR_CRASH_FD
// names when it is the write end of a pipe, made close-on-exec so that no
// program the worker starts holds it; -1 otherwise. The variable is removed
// from the environment either way.
int TakeCrashEventFd();

// Waits at most `timeoutMs` for `pid` to end, then kills it and reaps it.
// Returns the wait status.
int ReapChild(pid_t pid, int timeoutMs);

// The worker's start: log into the shared block (level 2 and up), the worker
// lock, the crash handler writing "orvdump%d.dmp" and posting the crash
// event. False (after `warn` with the already-running text) when another
// working instance holds the lock; the worker should then end.
bool PrepareWorker(const std::function<void(const std::string&)>& warn);

// The CLI's crash handler: dump "cardrecovery-cli.dmp" in the state folder
// and a line on stderr; the log stays the plain "DefaultLog.log".
void PrepareCommandLine();

}  // namespace cr
