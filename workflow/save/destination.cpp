#include "workflow/save/destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <system_error>
#include <vector>

#include "engine/device/disk_dev.h"
#include "engine/device/dynamic_volume.h"
#include "engine/partition/dynamic_source.h"
#include "engine/device/volume_devices.h"
#include "platform/source_files.h"
#include "support/log.h"
#include "support/text.h"
#include "workflow/save/file_writer.h"

namespace cr {

namespace fs = std::filesystem;

namespace {

// The write test inside an existing folder: true when a file can be created
// and deleted there. A file of the test's name that is already there is
// left alone; the folder is then asked whether it may be written.
bool WriteTest(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = false;
  const int fd = ::openat(dir, kWriteTestFileName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    ok = ::unlinkat(dir, kWriteTestFileName, 0) == 0;
  } else if (errno == EEXIST) {
    ok = ::faccessat(dir, ".", W_OK, AT_EACCESS) == 0;
  }
  ::close(dir);
  return ok;
}

}  // namespace

int32_t ValidateDestination(std::string_view path) {
  const std::string typed(path);
  if (typed.empty()) return kDestNoFolder;
  // Linux takes any byte but NUL in a path; "..", "." and hidden folders are
  // ordinary. Only what no file system takes is refused: a name longer
  // than NAME_MAX bytes, a path longer than PATH_MAX.
  if (typed.find('\0') != std::string::npos) return kDestInvalidSymbol;
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(typed), ec);
  if (ec) return kDestInvalidPath;
  if (absolute.native().size() >= PATH_MAX) return kDestPathTooLong;
  for (const fs::path& part : absolute) {
    if (part.native().size() > NAME_MAX) return kDestPathTooLong;
  }

  // The volume under the path (its nearest existing folder).
  const fs::path existing = platform::NearestExistingFolder(absolute);
  if (!existing.empty()) {
    struct statvfs sv {};
    if (::statvfs(existing.c_str(), &sv) != 0) {
      if (errno == ENOMEDIUM) return kDestNoDisk;
      if (errno == EIO || errno == ENXIO || errno == ENODEV) return kDestNotReady;
    }
  }

  // The write test, only when the folder exists as typed.
  struct stat st {};
  if (::stat(absolute.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!WriteTest(absolute)) return kDestNotWritable;
  }
  return kDestValid;
}

namespace {

SaveSource FromExtents(const SourceExtents& extents) {
  SaveSource source;
  if (extents.size() == 1) {
    source.path = extents.front().path;
    source.first_sector = extents.front().first;
    source.sector_count = extents.front().count;
    return source;
  }
  for (const SourceExtent& x : extents) source.parts.push_back({x.path, x.first, x.count});
  return source;
}

void Flatten(const SaveSource& source, SourceExtents* out) {
  if (!source.parts.empty()) {
    for (const SaveSource& part : source.parts) Flatten(part, out);
    return;
  }
  if (!source.path.empty()) out->push_back({source.path, source.first_sector, source.sector_count});
}

}  // namespace

SaveSource SaveSourceOf(IStorageDev* device) { return FromExtents(SourceExtentsOfDevice(device)); }

SaveSource SaveSourceOf(IStorageDev* device, RecoveryMode mode, const DeviceEntry* entry) {
  return FromExtents(ScannedSourceExtents(device, mode, entry));
}

bool IsOnSourceDevice(const SaveSource& source, const fs::path& destination,
                      const fs::path& root) {
  SourceExtents extents;
  Flatten(source, &extents);
  return IsPathOnSource(extents, destination, root);
}

CFileNode* FindFileTooLargeForFat(CFileNode* top) {
  if (top == nullptr) return nullptr;
  // Depth first in child order: the stack holds the children still to visit
  // in reverse order, so the next one is always at its back.
  std::vector<CFileNode*> pending;
  auto push_children = [&pending](CFileNode* node) {
    const size_t at = pending.size();
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      pending.push_back(c);
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(at), pending.end());
  };
  push_children(top);
  while (!pending.empty()) {
    CFileNode* node = pending.back();
    pending.pop_back();
    IFileProperties* record = node->GetRecord();
    if (record == nullptr || record->GetCheckState() == kUnchecked) continue;
    if (record->IsFolder()) {
      push_children(node);
    } else if (record->GetSize() >= kFatMaxFileSize) {
      return node;
    }
  }
  return nullptr;
}

DestinationCheckResult CheckDestination(CFileSystemNode* root, const SaveSource& source,
                                        const fs::path& destination,
                                        const ConfirmFunction& confirm_on_source,
                                        const fs::path& system_root) {
  DestinationCheckResult result;
  auto fail = [&result](DestinationCheck check, std::u16string message) {
    result.check = check;
    result.message = std::move(message);
    return result;
  };

  result.code = ValidateDestination(destination.string());
  if (result.code != kDestValid) {
    return fail(DestinationCheck::kInvalidPath, DestinationCheckMessage(result.code));
  }
  std::error_code ec;
  result.folder = destination.is_absolute() ? destination : fs::absolute(destination, ec);
  if (ec || !fs::is_directory(result.folder, ec)) {
    return fail(DestinationCheck::kFolderMissing, kMsgDestinationMissing);
  }

  if (IsOnSourceDevice(source, result.folder, system_root)) {
    result.on_source = true;
    if (!confirm_on_source || !confirm_on_source(kMsgOnSourceQuestion)) {
      return fail(DestinationCheck::kOnSourceRefused, kMsgOnSourceQuestion);
    }
  }

  TreeStatistics statistics;
  if (root != nullptr) root->GetStatistics(&statistics);
  result.volume = platform::QueryDestinationVolume(result.folder, system_root);

  // Encrypted NTFS files are written in their raw backup form, which any
  // destination holds: there is no check for them here.
  if ((result.volume.fs_code == platform::kDestFsFat16 ||
       result.volume.fs_code == platform::kDestFsFat32) &&
      FindFileTooLargeForFat(root) != nullptr) {
    return fail(DestinationCheck::kFileTooLargeForFat, kMsgFatFileTooLarge);
  }
  // A failed query counts as no free space.
  const uint64_t free_bytes = result.volume.ok ? result.volume.free_bytes : 0;
  if (free_bytes < statistics.selected_size) {
    return fail(DestinationCheck::kNotEnoughSpace, kMsgNotEnoughSpace);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Single-file recovery

namespace {

// Whether the file `target` (lstat) is one the source is read from: the
// image file itself, a segment or extent of a container, a member disk of a
// spanned source, under any name (a hard link included).
bool IsSourceFile(const SaveSource& source, const struct stat& target) {
  platform::FileIdentity id;
  id.dev = target.st_dev;
  id.ino = target.st_ino;
  if (platform::IsSourceFile(id)) return true;
  for (const SaveSource& part : source.parts) {
    if (IsSourceFile(part, target)) return true;
  }
  struct stat st {};
  return !source.path.empty() && ::stat(source.path.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
         st.st_ino == target.st_ino;
}

}  // namespace

SingleFileCheckResult DecideSingleFile(uint64_t file_size, bool on_source,
                                       const platform::DestinationVolume& volume,
                                       const ConfirmFunction& confirm_on_source) {
  SingleFileCheckResult result;
  result.volume = volume;
  auto fail = [&result](SingleFileCheck check, std::u16string message) {
    result.check = check;
    result.message = std::move(message);
    return result;
  };
  if (on_source) {
    result.on_source = true;
    if (!confirm_on_source || !confirm_on_source(kMsgOnSourceQuestion)) {
      return fail(SingleFileCheck::kOnSourceRefused, kMsgOnSourceQuestion);
    }
  }
  // No check for encrypted files: on Linux the writer puts an encrypted NTFS
  // file in its raw backup form, a plain file that any destination holds
  // (there is no encrypted-file import to need NTFS for).
  if (file_size >= kFatMaxFileSize && (volume.fs_code == platform::kDestFsFat16 ||
                                       volume.fs_code == platform::kDestFsFat32)) {
    return fail(SingleFileCheck::kFileTooLargeForFat, kMsgFatFileTooLarge);
  }
  if (!volume.ok) {
    LogLevel2("free space of the destination cannot be read, errno %d", volume.error);
  }
  const uint64_t free_bytes = volume.ok ? volume.free_bytes : 0;
  if (free_bytes < file_size) {
    return fail(SingleFileCheck::kNotEnoughSpace, kMsgNotEnoughSpace);
  }
  return result;
}

SingleFileCheckResult CheckSingleFileTarget(CFileNode* node, const SaveSource& source,
                                            const fs::path& target,
                                            const ConfirmFunction& confirm_on_source,
                                            const fs::path& system_root) {
  SingleFileCheckResult result;
  auto fail = [&result](SingleFileCheck check, int32_t code, std::u16string message) {
    result.check = check;
    result.code = code;
    result.message = std::move(message);
    return result;
  };
  std::error_code ec;
  const fs::path absolute = target.empty() ? fs::path() : fs::absolute(target, ec);
  const std::string name = absolute.filename().string();
  if (target.empty() || ec || name.empty() || name == "." || name == "..") {
    const int32_t code = target.empty() ? kDestNoFolder : kDestInvalidPath;
    return fail(SingleFileCheck::kInvalidPath, code, DestinationCheckMessage(code));
  }
  result.target = absolute;
  const fs::path folder = absolute.parent_path();
  int32_t code = ValidateDestination(folder.string());
  if (code == kDestValid && name.size() > NAME_MAX) code = kDestPathTooLong;
  if (code == kDestValid && absolute.native().size() >= PATH_MAX) code = kDestPathTooLong;
  if (code != kDestValid) {
    return fail(SingleFileCheck::kInvalidPath, code, DestinationCheckMessage(code));
  }
  if (!fs::is_directory(folder, ec)) {
    return fail(SingleFileCheck::kFolderMissing, 0, kMsgDestinationMissing);
  }
  // An existing target is replaced only when it is a plain file: never a
  // folder, a link, a device node or a pipe (the writer would remove or
  // write through them), and never the image being read.
  struct stat existing {};
  if (::lstat(absolute.c_str(), &existing) == 0) {
    // A source file under this name or behind a link at it is said as such.
    struct stat followed {};
    if (IsSourceFile(source, existing) ||
        (::stat(absolute.c_str(), &followed) == 0 && IsSourceFile(source, followed))) {
      return fail(SingleFileCheck::kTargetIsSource, 0, kMsgTargetIsSource);
    }
    if (!S_ISREG(existing.st_mode)) {
      return fail(SingleFileCheck::kInvalidPath, kDestInvalidPath,
                  DestinationCheckMessage(kDestInvalidPath));
    }
  }

  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  const uint64_t size = record != nullptr ? record->GetSize() : 0;
  const bool on_source = IsOnSourceDevice(source, folder, system_root);
  SingleFileCheckResult decided =
      DecideSingleFile(size, on_source, platform::QueryDestinationVolume(folder, system_root),
                       confirm_on_source);
  decided.target = absolute;
  return decided;
}

SingleFileEnd EndSingleFileSave(SaveResult job_result, const fs::path& target) {
  SingleFileEnd end;
  end.result = job_result;
  if (job_result == kSaveDone) {
    // A read-only record made the file read-only; the file the user named
    // is left as an ordinary one.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
      ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
    }
    if (fd >= 0) ::close(fd);
    end.ending = SingleFileEnding::kCompleted;
    return end;
  }
  end.ending = job_result == kSaveStopped ? SingleFileEnding::kStopped : SingleFileEnding::kFailed;
  // unlink never follows a link and never takes a folder: whatever took the
  // name in the meantime stays, and the user is told.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    end.error = errno;
    end.ending = SingleFileEnding::kDeleteFailed;
    LogLevel2("delete unfinished file : %s, Error code:%d", target.c_str(), end.error);
  }
  return end;
}

}  // namespace cr
