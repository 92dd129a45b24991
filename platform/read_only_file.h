#pragma once
// A medium or image file opened for reading only. Reads go through pread, so
// one file may be read from several threads without sharing a position.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cr::platform {

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile() { Close(); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;

  // Opens a regular file or a block device with O_RDONLY | O_CLOEXEC. Anything
  // else is refused (a folder with EISDIR, other kinds with ENODEV). On
  // failure Error() holds the errno value.
  bool Open(const std::string& path);
  // Takes over a descriptor that another process opened for us (UDisks2).
  // Kept only when it is a regular file or block device opened O_RDONLY;
  // otherwise it is closed, Error() says why (EACCES for a writable one) and
  // the result is false.
  bool Adopt(int fd);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Error() const { return error_; }
  int Fd() const { return fd_; }
  bool IsBlockDevice() const { return is_block_; }
  dev_t DeviceNumber() const { return rdev_; }  // st_rdev of a block device

  // Size in bytes: BLKGETSIZE64 for a block device, the file size otherwise.
  std::optional<uint64_t> Size() const;

  // Reads exactly `length` bytes at `offset`: short reads are continued,
  // EINTR is retried, and end of file (a read of 0) is a failure. Returns
  // the number of bytes read; `length` on success.
  size_t ReadAt(void* buffer, uint64_t offset, size_t length) const;

 private:
  int fd_ = -1;
  int error_ = 0;
  bool is_block_ = false;
  dev_t rdev_ = 0;
};

// The text of an errno value ("No such file or directory").
std::string ErrorText(int error);

}  // namespace cr::platform
