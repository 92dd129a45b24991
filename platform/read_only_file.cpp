/*
 * Keeps one descriptor for a regular file or block device that is open for reading only. Open gets
 * it from a path and Adopt takes it over from a caller. Both check its kind through fstat before
 * keeping it and record whether it is a block device, with its device number. Size and ReadAt then
 * use that descriptor, and Close releases it; Open, Adopt and the destructor all call Close first.
 */
#include "platform/read_only_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace cr::platform {

// The source is left at fd -1, so its destructor closes nothing; the other fields are only copied.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      is_block_(other.is_block_),
      rdev_(other.rdev_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    is_block_ = other.is_block_;
    rdev_ = other.rdev_;
  }
  return *this;
}

bool ReadOnlyFile::Open(const std::string& path) {
  Close();
  // Close leaves error_ as it was, so it is reset here; a refused open then overwrites it.
  error_ = 0;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  // A folder opens without error with O_RDONLY, so its kind is caught only by the fstat
  // afterwards.
  if (S_ISDIR(st.st_mode)) {
    error_ = EISDIR;
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error_ = ENODEV;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  is_block_ = S_ISBLK(st.st_mode);
  rdev_ = is_block_ ? st.st_rdev : 0;
  return true;
}

bool ReadOnlyFile::Adopt(int fd) {
  Close();
  error_ = 0;
  // A negative descriptor has nothing to close, so this only records EBADF.
  if (fd < 0) {
    error_ = EBADF;
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  if (flags < 0 || ::fstat(fd, &st) != 0) {
    error_ = errno;
    ::close(fd);
    return false;
  }
  // Media are only ever read: a descriptor that could write is not kept.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    error_ = EACCES;
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    error_ = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  is_block_ = S_ISBLK(st.st_mode);
  rdev_ = is_block_ ? st.st_rdev : 0;
  return true;
}

void ReadOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  is_block_ = false;
  rdev_ = 0;
}

std::optional<uint64_t> ReadOnlyFile::Size() const {
  if (fd_ < 0) return std::nullopt;
  if (is_block_) {
    uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return std::nullopt;
    return bytes;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

size_t ReadOnlyFile::ReadAt(void* buffer, uint64_t offset, size_t length) const {
  if (fd_ < 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    uint64_t pos = offset + done;
    // pread takes a signed off_t, so a position past INT64_MAX ends the read short instead of
    // wrapping to a negative offset.
    if (pos > static_cast<uint64_t>(INT64_MAX)) break;
    ssize_t got = ::pread(fd_, out + done, length - done, static_cast<off_t>(pos));
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) break;  // end of the medium: the caller sees a failed read
    done += static_cast<size_t>(got);
  }
  return done;
}

std::string ErrorText(int error) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static one).
  const char* text = ::strerror_r(error, buf, sizeof buf);
  // A null text falls back to the number, such as "error 5" for 5.
  return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

}  // namespace cr::platform
