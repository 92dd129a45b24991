#pragma once
// Named objects shared by the program's processes: single-instance locks and
// the events the supervisor and the working instance signal each other with.
//
// Every name goes through SharedObjectName, so it carries CR_SHM_PREFIX (when
// set) and the user id.
#include <semaphore.h>

#include <string>

namespace cr {

// The folder for lock files: $XDG_RUNTIME_DIR when it is an absolute path,
// else /tmp.
std::string RuntimeFolder();

// A single-instance lock: flock on "<name>.lock" in the runtime folder. The
// lock goes with the process, so a killed holder never blocks the next start.
class InstanceLock {
 public:
  enum class Result {
    kAcquired,       // this process holds it now
    kHeldElsewhere,  // another process holds it
    kFailed,         // the lock file cannot be made or locked
  };

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // `base` is the object's fixed name (a GUID in braces).
  Result Acquire(const std::string& base);
  void Release();
  bool Held() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // The lock file's path for `base`.
  static std::string LockPath(const std::string& base);

 private:
  int fd_ = -1;
  std::string path_;
};

// A named POSIX semaphore used as an auto-reset event: Post signals it, a
// wait takes one signal.
class NamedSemaphore {
 public:
  enum class WaitResult { kSignalled, kTimeout, kInterrupted, kFailed };

  NamedSemaphore() = default;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;
  ~NamedSemaphore();

  // Opens the semaphore of that name ("/name" form), creating it with mode
  // 0600 and no signal when it does not exist.
  bool OpenOrCreate(const std::string& name);
  // Opens an existing semaphore only.
  bool OpenExisting(const std::string& name);
  void Close();
  bool IsOpen() const { return sem_ != SEM_FAILED; }

  // Async-signal-safe.
  bool Post();
  bool TryWait();
  // Waits at most `timeoutMs`; a signal delivered to the process ends the
  // wait early with kInterrupted.
  WaitResult TimedWait(int timeoutMs);

  static bool Unlink(const std::string& name);

 private:
  sem_t* sem_ = SEM_FAILED;
};

}  // namespace cr
