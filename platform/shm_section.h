#pragma once
// A named POSIX shared-memory section (shm_open + mmap), shared between the
// processes of the program.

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

  // Creates the section (or takes over an existing one of that name), sizes
  // it to `size` bytes and maps it read-write. False on failure.
  bool Create(const std::string& name, size_t size);
  // Opens an existing section of at least `size` bytes and maps `size` bytes.
  // False when it does not exist or is smaller.
  bool OpenExisting(const std::string& name, size_t size);
  // Unmaps and closes; the name stays.
  void Close();

  uint8_t* data() const { return static_cast<uint8_t*>(view_); }
  size_t size() const { return size_; }
  bool IsMapped() const { return view_ != nullptr; }

  // Removes the name (a stale section of a crashed run); true when removed.
  static bool Unlink(const std::string& name);

 private:
  // Maps `size` bytes of the open section `fd` and keeps both; closes `fd`
  // when the mapping fails.
  bool Adopt(int fd, size_t size);

  int fd_ = -1;
  void* view_ = nullptr;
  size_t size_ = 0;
};

// Name of a shared object: "/" + base, or CR_SHM_PREFIX + "_" + base when that
// environment variable is set (parallel test runs use their own names), then
// "-" and the effective user id. Any '/' after the first character becomes
// '_'.
std::string SharedObjectName(const std::string& base);

}  // namespace cr
