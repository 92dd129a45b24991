#pragma once
// Which files this process reads as media, so that nothing it writes ever
// lands on one of them.
//
// Every device that reads a file or a block device (an image, a disk, each
// segment of an evidence file, each extent of a split virtual disk, each
// member disk of a dynamic volume) registers what it opened for as long as it
// is open. A file counts as the same when it is the same inode of the same
// file system, whatever name, symbolic link or hard link leads to it; two
// device nodes of one block device count as the same too.
//
// The register is process-wide: writers of reports, logs, dumps and saved
// files ask IsSourceFile before they create, truncate or write anything.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace cr::platform {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;      // the device number of a block device node
  bool block = false;  // a block device node
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names, symbolic links followed; none when it
// does not exist or cannot be asked.
std::optional<FileIdentity> IdentityOfPath(const std::string& path);
// The identity of an open descriptor.
std::optional<FileIdentity> IdentityOfDescriptor(int fd);
// One file under two names: the same inode of the same file system, or two
// nodes of the same block device.
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// True when `id` is a file or device some open source of this process reads.
bool IsSourceFile(const FileIdentity& id);
// The same for what `path` names (links followed); false when it does not
// exist.
bool IsSourceFile(const std::string& path);
// The same, without locks or allocation: for a signal handler. When more
// files are open than its fixed table holds it answers true (the caller then
// leaves the file alone).
bool IsSourceFileSignalSafe(const FileIdentity& id);

// What one device has registered; unregistered again when it is destroyed.
// A file registered twice (two devices on one image) stays a source until
// both are gone.
class SourceFileRegistration {
 public:
  SourceFileRegistration() = default;
  ~SourceFileRegistration();
  SourceFileRegistration(const SourceFileRegistration&) = delete;
  SourceFileRegistration& operator=(const SourceFileRegistration&) = delete;
  SourceFileRegistration(SourceFileRegistration&& other) noexcept;
  SourceFileRegistration& operator=(SourceFileRegistration&& other) noexcept;

  void Add(const FileIdentity& id);
  // False when the descriptor or path cannot be asked (nothing added).
  bool AddDescriptor(int fd);
  bool AddPath(const std::string& path);
  // Unregisters everything this registration holds.
  void Clear();
  const std::vector<FileIdentity>& Files() const { return files_; }

 private:
  std::vector<FileIdentity> files_;
};

}  // namespace cr::platform
