#include "platform/shm_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace cr {

SharedMemorySection::SharedMemorySection(SharedMemorySection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedMemorySection& SharedMemorySection::operator=(SharedMemorySection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMemorySection::~SharedMemorySection() { Close(); }

void SharedMemorySection::Close() {
  if (view_ != nullptr) munmap(view_, size_);
  if (fd_ >= 0) close(fd_);
  view_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

namespace {

void* MapShared(int fd, size_t size) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

}  // namespace

bool SharedMemorySection::Create(const std::string& name, size_t size) {
  Close();
  if (size == 0) return false;
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // Only ever grow: a smaller, stale section of that name is enlarged, a
  // section that another process already sized is left as it is.
  if (fstat(fd, &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    close(fd);
    return false;
  }
  return Adopt(fd, size);
}

bool SharedMemorySection::OpenExisting(const std::string& name, size_t size) {
  Close();
  if (size == 0) return false;
  const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) {
    close(fd);
    return false;
  }
  return Adopt(fd, size);
}

bool SharedMemorySection::Adopt(int fd, size_t size) {
  void* view = MapShared(fd, size);
  if (view == nullptr) {
    close(fd);
    return false;
  }
  fd_ = fd;
  view_ = view;
  size_ = size;
  return true;
}

bool SharedMemorySection::Unlink(const std::string& name) { return shm_unlink(name.c_str()) == 0; }

std::string SharedObjectName(const std::string& base) {
  std::string name;
  const char* prefix = std::getenv("CR_SHM_PREFIX");
  if (prefix != nullptr && *prefix != '\0') {
    name = prefix;
    if (name.front() != '/') name.insert(name.begin(), '/');
    name += '_';
    name += base;
  } else {
    name = "/" + base;
  }
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '/') name[i] = '_';
  }
  // /dev/shm, /tmp and the runtime folder may be shared by every user of the
  // machine: the user id keeps one user's run from taking or blocking
  // another's objects.
  name += '-';
  name += std::to_string(::geteuid());
  return name;
}

}  // namespace cr
