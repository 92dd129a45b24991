#include "platform/named_objects.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/shm_section.h"

namespace cr {

std::string RuntimeFolder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = (dir != nullptr && dir[0] == '/') ? dir : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::LockPath(const std::string& base) {
  // SharedObjectName starts with '/': it joins the folder as it is.
  return RuntimeFolder() + SharedObjectName(base) + ".lock";
}

InstanceLock::Result InstanceLock::Acquire(const std::string& base) {
  Release();
  path_ = LockPath(base);
  // A few rounds: another start may make the file between two calls here.
  for (int round = 0; round < 4; ++round) {
    // O_NOFOLLOW: a link planted at the name in a shared folder is refused
    // rather than followed. O_NONBLOCK: a FIFO planted there cannot hang us.
    int fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;
    }
    if (fd < 0) return Result::kFailed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Result::kFailed;
    }
    if (!IsPrivateObject(st)) {
      // Another user's file, or one that others could open and lock: it goes
      // and a private one of ours takes its place. Only the very file looked
      // at is removed, not one a concurrent start has just put there.
      struct stat now {};
      const bool same = ::lstat(path_.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
      ::close(fd);
      if (same && ::unlink(path_.c_str()) != 0 && errno != ENOENT) return Result::kFailed;
      continue;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err == EWOULDBLOCK ? Result::kHeldElsewhere : Result::kFailed;
    }
    fd_ = fd;
    return Result::kAcquired;
  }
  return Result::kFailed;
}

void InstanceLock::Release() {
  if (fd_ >= 0) {
    // The file stays: unlinking it would let a later process lock a new file
    // of the same name while another still holds the old one.
    ::close(fd_);
    fd_ = -1;
  }
}

NamedSemaphore::~NamedSemaphore() { Close(); }

namespace {

// Whether the semaphore of that name, when it exists, is this user's private
// object. The check and the open that follows cannot be raced: a file of ours
// in the sticky /dev/shm can be removed or replaced by nobody else.
bool SemaphoreMayBeOpened(const std::string& name) {
  struct stat st {};
  if (::lstat(NamedSemaphore::BackingFile(name).c_str(), &st) != 0) return errno == ENOENT;
  return IsPrivateObject(st);
}

}  // namespace

std::string NamedSemaphore::BackingFile(const std::string& name) {
  return "/dev/shm/sem." + (name.empty() || name[0] != '/' ? name : name.substr(1));
}

bool NamedSemaphore::OpenOrCreate(const std::string& name) {
  Close();
  for (int round = 0; round < 4; ++round) {
    sem_ = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem_ != SEM_FAILED) return true;
    if (errno != EEXIST) return false;
    if (!SemaphoreMayBeOpened(name)) return false;
    sem_ = ::sem_open(name.c_str(), 0);
    if (sem_ != SEM_FAILED) return true;
    if (errno != ENOENT) return false;  // removed meanwhile: try again
  }
  return false;
}

bool NamedSemaphore::CreateFresh(const std::string& name) {
  Close();
  for (int round = 0; round < 4; ++round) {
    if (::sem_unlink(name.c_str()) != 0 && errno != ENOENT) return false;
    sem_ = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (sem_ != SEM_FAILED) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

bool NamedSemaphore::OpenExisting(const std::string& name) {
  Close();
  if (!SemaphoreMayBeOpened(name)) return false;
  sem_ = ::sem_open(name.c_str(), 0);
  return sem_ != SEM_FAILED;
}

void NamedSemaphore::Close() {
  if (sem_ != SEM_FAILED) {
    ::sem_close(sem_);
    sem_ = SEM_FAILED;
  }
}

bool NamedSemaphore::Post() { return sem_ != SEM_FAILED && ::sem_post(sem_) == 0; }

bool NamedSemaphore::TryWait() {
  if (sem_ == SEM_FAILED) return false;
  while (::sem_trywait(sem_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

NamedSemaphore::WaitResult NamedSemaphore::TimedWait(int timeoutMs) {
  if (sem_ == SEM_FAILED) return WaitResult::kFailed;
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  if (timeoutMs < 0) timeoutMs = 0;
  until.tv_sec += timeoutMs / 1000;
  until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  if (::sem_timedwait(sem_, &until) == 0) return WaitResult::kSignalled;
  if (errno == ETIMEDOUT) return WaitResult::kTimeout;
  if (errno == EINTR) return WaitResult::kInterrupted;
  return WaitResult::kFailed;
}

bool NamedSemaphore::Unlink(const std::string& name) { return ::sem_unlink(name.c_str()) == 0; }

}  // namespace cr
