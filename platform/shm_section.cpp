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
  // A few rounds: another process may create or remove the name between two
  // calls here.
  for (int round = 0; round < 4; ++round) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        shm_unlink(name.c_str());
        return false;
      }
      return Adopt(fd, size);
    }
    if (errno != EEXIST) return false;
    fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      // Not even openable: not ours. Remove it and make our own.
      if (shm_unlink(name.c_str()) != 0 && errno != ENOENT) return false;
      continue;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    if (!IsPrivateObject(st)) {
      close(fd);
      if (shm_unlink(name.c_str()) != 0 && errno != ENOENT) return false;
      continue;
    }
    // Our own stale section: only ever grow it. A section that another
    // process of ours already sized is left as it is.
    if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      return false;
    }
    return Adopt(fd, size);
  }
  return false;
}

bool SharedMemorySection::OpenExisting(const std::string& name, size_t size) {
  Close();
  if (size == 0) return false;
  const int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !IsPrivateObject(st) || static_cast<uint64_t>(st.st_size) < size) {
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

bool SharedMemorySection::RemoveIfForeign(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    // There but not openable by this user: certainly not ours.
    return errno != ENOENT && shm_unlink(name.c_str()) == 0;
  }
  struct stat st {};
  const bool foreign = fstat(fd, &st) != 0 || !IsPrivateObject(st);
  close(fd);
  return foreign && shm_unlink(name.c_str()) == 0;
}

bool IsPrivateObject(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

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
