#include "platform/shm_mutex.h"

#include <pthread.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>
#include <thread>

namespace cr {
namespace {

// Layout of the companion section. `ready` is set once the creator has
// initialised the mutex; openers wait for it.
struct MutexBlock {
  std::atomic<uint32_t> ready;
  uint32_t reserved;
  pthread_mutex_t mutex;
};

constexpr uint32_t kReadyMagic = 0x4D585244;  // "DRXM"
constexpr auto kInitWait = std::chrono::milliseconds(1000);

static_assert(std::atomic<uint32_t>::is_always_lock_free);

MutexBlock* BlockOf(const SharedMemorySection& section) {
  return reinterpret_cast<MutexBlock*>(section.data());
}

bool InitMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

}  // namespace

RobustSharedMutex::~RobustSharedMutex() { Close(); }

void RobustSharedMutex::Close() { section_.Close(); }

bool RobustSharedMutex::IsOpen() const {
  return section_.IsMapped() && BlockOf(section_)->ready.load(std::memory_order_acquire) == kReadyMagic;
}

bool RobustSharedMutex::OpenOrCreate(const std::string& name) {
  Close();
  const size_t size = sizeof(MutexBlock);
  const auto deadline = std::chrono::steady_clock::now() + kInitWait;
  int removals = 0;
  for (;;) {
    // Exactly one process creates and initialises the mutex.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
      close(fd);
      if (ok) ok = section_.OpenExisting(name, size);
      if (ok) {
        MutexBlock* block = BlockOf(section_);
        ok = InitMutex(&block->mutex);
        if (ok) block->ready.store(kReadyMagic, std::memory_order_release);
      }
      if (!ok) {
        Close();
        shm_unlink(name.c_str());
      }
      return ok;
    }
    if (errno != EEXIST) return false;
    // A mutex another user planted (or one others may open) is never used:
    // it goes, and ours is made in its place.
    if (removals < 4 && SharedMemorySection::RemoveIfForeign(name)) {
      ++removals;
      continue;
    }
    // Another process of ours made it: wait until it is sized and initialised.
    if (section_.OpenExisting(name, size) &&
        BlockOf(section_)->ready.load(std::memory_order_acquire) == kReadyMagic) {
      return true;
    }
    section_.Close();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

MutexLockResult RobustSharedMutex::Lock(int timeoutMs) {
  if (!IsOpen()) return MutexLockResult::kFailed;
  timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long ms = timeoutMs < 0 ? 0 : timeoutMs;
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  pthread_mutex_t* mutex = &BlockOf(section_)->mutex;
  const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
  switch (rc) {
    case 0:
      return MutexLockResult::kLocked;
    case EOWNERDEAD:
      // The holder died inside its critical section; take the mutex over.
      if (pthread_mutex_consistent(mutex) == 0) return MutexLockResult::kRecovered;
      pthread_mutex_unlock(mutex);
      return MutexLockResult::kFailed;
    case ETIMEDOUT:
      return MutexLockResult::kTimeout;
    default:
      return MutexLockResult::kFailed;
  }
}

void RobustSharedMutex::Unlock() {
  if (section_.IsMapped()) pthread_mutex_unlock(&BlockOf(section_)->mutex);
}

bool RobustSharedMutex::Unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

}  // namespace cr
