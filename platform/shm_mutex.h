#pragma once
// A named, process-shared, robust mutex: a pthread_mutex_t kept in a small
// companion shared-memory section. When a holder dies, the next taker gets
// the mutex (marked consistent again) instead of waiting for ever.

#include <string>

#include "platform/shm_section.h"

namespace cr {

enum class MutexLockResult {
  kLocked,      // taken
  kRecovered,   // taken; the previous holder died while holding it
  kTimeout,     // not taken within the time-out
  kFailed,      // no mutex, or it cannot be used any more
};

class RobustSharedMutex {
 public:
  RobustSharedMutex() = default;
  RobustSharedMutex(const RobustSharedMutex&) = delete;
  RobustSharedMutex& operator=(const RobustSharedMutex&) = delete;
  ~RobustSharedMutex();

  // Opens the mutex of that name, creating and initialising it when it does
  // not exist yet (not owned, mode 0600). A companion section that is not
  // this user's private object is removed and made anew, never used. False
  // on failure.
  bool OpenOrCreate(const std::string& name);
  void Close();
  bool IsOpen() const;

  // Waits at most `timeoutMs` milliseconds.
  MutexLockResult Lock(int timeoutMs);
  void Unlock();

  static bool Unlink(const std::string& name);

 private:
  SharedMemorySection section_;
};

}  // namespace cr
