#pragma once
// A named POSIX shared-memory section (shm_open + mmap), shared between the
// processes of the program.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cr {

class SharedMemorySection {
 public:
  SharedMemorySection() = default;
  SharedMemorySection(const SharedMemorySection&) = delete;
  SharedMemorySection& operator=(const SharedMemorySection&) = delete;
  SharedMemorySection(SharedMemorySection&& other) noexcept;
  SharedMemorySection& operator=(SharedMemorySection&& other) noexcept;
  ~SharedMemorySection();

  // Creates the section exclusively (mode 0600), sizes it to `size` bytes
  // and maps it read-write. A section of that name that is this user's and
  // private (a stale one of a killed run) is taken over; one of another user,
  // or one that others may open, is removed and made anew, and when it cannot
  // be removed the call fails: such a section is never used. False on failure.
  bool Create(const std::string& name, size_t size);
  // Opens an existing section of at least `size` bytes and maps `size` bytes.
  // False when it does not exist, is smaller, or is not this user's private
  // object (IsPrivateObject).
  bool OpenExisting(const std::string& name, size_t size);
  // Unmaps and closes; the name stays.
  void Close();

  uint8_t* data() const { return static_cast<uint8_t*>(view_); }
  size_t size() const { return size_; }
  bool IsMapped() const { return view_ != nullptr; }

  // Removes the name (a stale section of a crashed run); true when removed.
  static bool Unlink(const std::string& name);
  // Removes the section of that name when it is there and not this user's
  // private object; true when one was removed.
  static bool RemoveIfForeign(const std::string& name);

 private:
  // Maps `size` bytes of the open section `fd` and keeps both; closes `fd`
  // when the mapping fails.
  bool Adopt(int fd, size_t size);

  int fd_ = -1;
  void* view_ = nullptr;
  size_t size_ = 0;
};

// Whether a shared object (a section, a semaphore's file, a lock file) may be
// trusted: a regular file of the effective user that no one else may open
// (no group or other permission bits). /dev/shm and /tmp are shared by every
// user: an object another user planted under a predictable name, or one left
// open to others, could be read, written or signalled by them.
bool IsPrivateObject(const struct stat& st);

// Name of a shared object: "/" + base, or CR_SHM_PREFIX + "_" + base when that
// environment variable is set (parallel test runs use their own names), then
// "-" and the effective user id. Any '/' after the first character becomes
// '_'.
std::string SharedObjectName(const std::string& base);

}  // namespace cr
