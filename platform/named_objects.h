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
// The lock file is this user's, mode 0600: a regular file of that name that
// belongs to another user or that others may open (and so lock against us)
// is removed and made anew; a link or anything else at the name is refused.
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
// wait takes one signal. Only this user's private semaphores (mode 0600) are
// ever opened: one that another user created under the name, or one that
// others may open, is refused, so nobody else can signal what we wait on.
class NamedSemaphore {
 public:
  enum class WaitResult { kSignalled, kTimeout, kInterrupted, kFailed };

  NamedSemaphore() = default;
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;
  ~NamedSemaphore();

  // Opens the semaphore of that name ("/name" form), creating it with mode
  // 0600 and no signal when it does not exist. An existing one that is not
  // this user's private object is refused (false).
  bool OpenOrCreate(const std::string& name);
  // Creates the semaphore anew, exclusively (mode 0600, no signal): whatever
  // had the name before, stale or planted, is removed first. False when the
  // name cannot be freed (another user's semaphore that this user may not
  // remove) or the semaphore cannot be made.
  bool CreateFresh(const std::string& name);
  // Opens an existing semaphore only, under the same condition as
  // OpenOrCreate.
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
  // The file behind a named semaphore: glibc keeps "/name" as
  // /dev/shm/sem.name.
  static std::string BackingFile(const std::string& name);

 private:
  sem_t* sem_ = SEM_FAILED;
};

}  // namespace cr
