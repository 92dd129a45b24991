#include "workflow/save/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/filesystems/file_content.h"
#include "platform/output_file.h"
#include "support/log.h"
#include "support/text.h"
#include "workflow/save/efs_backup.h"

namespace cr {

namespace {

constexpr mode_t kTargetMode = 0666;  // narrowed by the umask

// The target opened for writing: never through a link, never a device node
// or pipe, and never a file the source is read from (whatever name leads to
// it: the saved file would overwrite the medium). -1 when it cannot be.
int OpenTarget(int folder_fd, const std::string& name) {
  platform::OutputFileOptions options;
  options.mode = kTargetMode;
  platform::OutputFile target = platform::OpenOutputFileAt(folder_fd, name, options);
  if (!target.ok() && target.refusal != platform::OutputRefusal::kSourceFile) {
    // Whatever else holds the name (a stale file, a link) goes, then once
    // more. A source file's name stays: it is the user's.
    ::unlinkat(folder_fd, name.c_str(), 0);
    target = platform::OpenOutputFileAt(folder_fd, name, options);
  }
  if (target.refusal == platform::OutputRefusal::kSourceFile) {
    LogLevel2("recover file fail, :%s is a file of the source", name.c_str());
  }
  return target.fd;
}

std::string NameOf(IFileProperties* record) {
  const int32_t length = record->GetNameLength();
  if (length <= 0) return {};
  return Utf16ToUtf8(std::u16string_view(record->GetName(), static_cast<size_t>(length)));
}

// A time for utimensat, or UTIME_OMIT when the record has none.
struct timespec TimeOrOmit(bool valid, FileTime time) {
  struct timespec ts {};
  if (!valid || time == 0) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  const UnixTimeSpec u = FileTimeToUnixTimeSpec(time);
  ts.tv_sec = static_cast<time_t>(u.seconds);
  ts.tv_nsec = static_cast<long>(u.nanoseconds);
  return ts;
}

}  // namespace

void SaveCounts::Add(const SaveCounts& other) {
  files_saved += other.files_saved;
  files_failed += other.files_failed;
  bytes_saved += other.bytes_saved;
  bytes_written += other.bytes_written;
  files_zero_filled += other.files_zero_filled;
  files_incomplete += other.files_incomplete;
  unreadable_sectors += other.unreadable_sectors;
  auto take = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const auto& path : from) {
      if (to.size() >= kMaxListedPaths) break;
      to.push_back(path);
    }
  };
  take(failed_paths, other.failed_paths);
  take(incomplete_paths, other.incomplete_paths);
  if (unfinished_removed.empty()) unfinished_removed = other.unfinished_removed;
}

void SaveCounts::NoteFailed(const std::string& path) {
  if (failed_paths.size() < kMaxListedPaths) failed_paths.push_back(path);
}

void SaveCounts::NoteIncomplete(const std::string& path) {
  if (incomplete_paths.size() < kMaxListedPaths) incomplete_paths.push_back(path);
}

FileWriter::FileWriter(IFileRecoverCallback* callback, IStorageDev* device)
    : callback_(callback), device_(device), buffer_(new uint8_t[kSaveBufferBytes]) {}

EncryptionMetadata FileWriter::ReadEfsMetadata(CFileNode* node, std::vector<uint8_t>* metadata) {
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  if (record == nullptr || (record->GetAttributes() & kAttrEncrypted) == 0)
    return EncryptionMetadata::kNone;
  return ReadEncryptionMetadata(node, device_, kEfsMaxMetadataBytes, metadata);
}

std::string FileWriter::TargetName(CFileNode* node, const std::string& name) {
  std::vector<uint8_t> metadata;
  return ReadEfsMetadata(node, &metadata) == EncryptionMetadata::kRead ? name + ".EFS" : name;
}

FileWriter::~FileWriter() = default;

SaveResult FileWriter::SaveFile(CFileNode* node, const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (name.empty() || name == "." || name == ".." || folder < 0) {
    if (folder >= 0) ::close(folder);
    ++counts_.files_failed;
    return kSaveFailed;
  }
  const SaveResult result = SaveFile(node, folder, name);
  ::close(folder);
  return result;
}

SaveResult FileWriter::BeginNode(CFileNode* node, IFileProperties** record_out) {
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  int32_t spc = 0;
  uint64_t origin = 0;
  if (record == nullptr || record->IsFolder() || !node->GetClusterGeometry(&origin, &spc)) {
    ++counts_.files_failed;
    return kSaveFailed;
  }

  if (callback_ != nullptr &&
      callback_->BeginFile(record->GetNameView()) == kRecoverStop) {
    return kSaveStopped;
  }
  // A file its file system cannot read (NTFS compression with large
  // clusters) fails before its target is made.
  content_ = FileContent::Open(node, device_);
  if (content_.status() == FileContent::Status::kRefused) {
    content_ = FileContent();
    ++counts_.files_failed;
    return kSaveFailed;
  }
  last_incomplete_ = false;
  efs_ = EfsFraming{};
  *record_out = record;
  return kSaveDone;
}

SaveResult FileWriter::FinishNode(IFileProperties* record) {
  ++counts_.files_saved;
  if (last_incomplete_) ++counts_.files_incomplete;
  counts_.bytes_saved += record->GetSize();
  if (callback_ != nullptr) {
    // Encrypted files written in their backup form round their data up to a
    // whole sector; that padding is taken back here (none for plain files).
    const uint64_t size = record->GetSize();
    const int32_t rounding =
        efs_.on ? static_cast<int32_t>((kSectorSize - size % kSectorSize) % kSectorSize) : 0;
    efs_ = EfsFraming{};
    if (callback_->BytesUnwritten(rounding) == kRecoverStop) return kSaveStopped;
    if (callback_->FilesDone(1) == kRecoverStop) return kSaveStopped;
  }
  return kSaveDone;
}

SaveResult FileWriter::SaveFile(CFileNode* node, int folder_fd, const std::string& name) {
  IFileProperties* record = nullptr;
  const SaveResult begun = BeginNode(node, &record);
  if (begun != kSaveDone) return begun;

  const int fd = OpenTarget(folder_fd, name);
  if (fd < 0) {
    ++counts_.files_failed;
    return kSaveFailed;
  }
  SaveResult result = SaveOpenedFile(fd, node, record, name, true);
  if (result != kSaveDone) efs_ = EfsFraming{};
  if (::close(fd) != 0 && result == kSaveDone) result = kSaveFailed;
  if (result == kSaveFailed) {
    // Nothing that could not be written stays under the file's name (a full
    // destination would otherwise leave empty or cut files that look saved).
    ::unlinkat(folder_fd, name.c_str(), 0);
    ++counts_.files_failed;
  }
  if (result != kSaveDone) return result;
  return FinishNode(record);
}

SaveResult FileWriter::WriteData(CFileNode* node, int fd) {
  IFileProperties* record = nullptr;
  const SaveResult begun = BeginNode(node, &record);
  if (begun != kSaveDone) return begun;
  if (fd < 0) {
    ++counts_.files_failed;
    return kSaveFailed;
  }
  const SaveResult result = SaveOpenedFile(fd, node, record, NameOf(record), false);
  if (result != kSaveDone) {
    efs_ = EfsFraming{};
    if (result == kSaveFailed) ++counts_.files_failed;
    return result;
  }
  return FinishNode(record);
}

SaveResult FileWriter::SaveOpenedFile(int fd, CFileNode* node, IFileProperties* record,
                                   const std::string& name, bool restore) {
  FileContent content = std::move(content_);
  content_ = FileContent();
  uint64_t size = record->GetSize();
  // Encrypted NTFS files (attribute 0x40 with EFS metadata in the record) are
  // written in the raw encrypted-file backup form, straight into the target;
  // only their file system can give that metadata. A record without it, or
  // whose metadata does not describe itself, is written as its stored bytes,
  // which is also what FAT records with the same bit need.
  std::vector<uint8_t> metadata;
  if ((record->GetAttributes() & kAttrEncrypted) != 0) {
    const EncryptionMetadata got = ReadEfsMetadata(node, &metadata);
    if (got == EncryptionMetadata::kRead) {
      const auto header = EfsFileHeader(static_cast<uint32_t>(metadata.size()));
      const auto stream = EfsStreamHeader();
      SaveResult r = WriteRaw(fd, header.data(), header.size());
      if (r == kSaveDone) r = WriteRaw(fd, metadata.data(), metadata.size());
      if (r == kSaveDone) r = WriteRaw(fd, stream.data(), stream.size());
      if (r != kSaveDone) return r;
      content.WholeSectors();
      size = content.size();
      efs_.on = true;
      efs_.left = size;
    } else if (got == EncryptionMetadata::kUnreadable) {
      LogLevel2("encryption metadata cannot be read, stored bytes saved, :%s", name.c_str());
    }
  }
  SaveResult result;
  if (content.status() != FileContent::Status::kOpen) {
    // No data at all: fine for an empty file only.
    result = size == 0 ? kSaveDone : kSaveFailed;
  } else {
    result = CopyContent(fd, content, size, name);
  }
  if (result != kSaveDone) return result;
  if (restore) RestoreTimesAndAttributes(fd, record, name);
  return kSaveDone;
}

SaveResult FileWriter::WritePiece(int fd, const uint8_t* data, uint64_t bytes) {
  if (!efs_.on) {
    const SaveResult r = WriteRaw(fd, data, bytes);
    if (r != kSaveDone) return r;
  } else {
    // Every 64 KiB of data goes behind a block header.
    for (uint64_t done = 0; done < bytes;) {
      if (efs_.block_left == 0) {
        const uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(kEfsBlockDataBytes, efs_.left));
        if (block == 0) break;  // nothing more belongs to the data
        const auto header = EfsBlockHeader(block, efs_.block++, efs_.left);
        const SaveResult r = WriteRaw(fd, header.data(), header.size());
        if (r != kSaveDone) return r;
        efs_.block_left = block;
      }
      const uint64_t take = std::min(bytes - done, efs_.block_left);
      const SaveResult r = WriteRaw(fd, data + done, take);
      if (r != kSaveDone) return r;
      done += take;
      efs_.block_left -= take;
      efs_.left -= take;
    }
  }
  if (callback_ != nullptr && callback_->BytesWritten(bytes) == kRecoverStop) {
    return kSaveStopped;
  }
  return kSaveDone;
}

SaveResult FileWriter::WriteRaw(int fd, const uint8_t* data, uint64_t bytes) {
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(bytes - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return kSaveFailed;
    }
    if (n == 0) return kSaveFailed;
    done += static_cast<uint64_t>(n);
  }
  counts_.bytes_written += bytes;
  return kSaveDone;
}

SaveResult FileWriter::FinishCopy(int fd, uint64_t unreadable, uint64_t remaining, uint64_t size,
                               const std::string& name) {
  counts_.unreadable_sectors += unreadable;
  if (unreadable > 0) {
    last_incomplete_ = true;
    LogLevel2("read source fail, %llu sectors written as zeros, :%s",
              static_cast<unsigned long long>(unreadable), name.c_str());
  }
  if (remaining > 0) {
    last_incomplete_ = true;
    // The extents cover less than the file's size: the rest is written as
    // zeros, so the file has its full size, and the shortfall is logged.
    LogLevel2("file data incomplete, %llu of %llu bytes written as zeros, :%s",
              static_cast<unsigned long long>(remaining), static_cast<unsigned long long>(size),
              name.c_str());
    ++counts_.files_zero_filled;
    return WriteZeros(fd, remaining);
  }
  return kSaveDone;
}

SaveResult FileWriter::WriteZeros(int fd, uint64_t bytes) {
  uint8_t* buf = buffer_.get();
  std::memset(buf, 0, kSaveBufferBytes);
  while (bytes > 0) {
    const uint64_t piece = std::min<uint64_t>(bytes, kSaveBufferBytes);
    const SaveResult r = WritePiece(fd, buf, piece);
    if (r != kSaveDone) return r;
    bytes -= piece;
  }
  return kSaveDone;
}

SaveResult FileWriter::CopyContent(int fd, FileContent& content, uint64_t size,
                                   const std::string& name) {
  if (size == 0) return kSaveDone;
  uint8_t* buf = buffer_.get();
  // What the file's data holds is read; the rest (extents that end short of
  // the size) is written as zeros by FinishCopy.
  const uint64_t data = content.DataBytes();
  uint64_t unreadable = 0;
  for (uint64_t at = 0; at < data;) {
    const uint64_t piece = std::min<uint64_t>(kSaveBufferBytes, data - at);
    if (content.Read(at, buf, piece, &unreadable) != piece) {
      counts_.unreadable_sectors += unreadable;
      return kSaveFailed;
    }
    const SaveResult r = WritePiece(fd, buf, piece);
    if (r != kSaveDone) {
      counts_.unreadable_sectors += unreadable;
      return r;
    }
    at += piece;
  }
  return FinishCopy(fd, unreadable, size - data, size, name);
}

void FileWriter::RestoreTimesAndAttributes(int fd, IFileProperties* record,
                                           const std::string& name) {
  const int32_t valid = record->GetValidFields();
  FileTime modified = 0;
  FileTime accessed = 0;
  record->GetModificationTime(&modified);
  record->GetAccessTime(&accessed);
  // [0] access, [1] modification. Linux keeps no creation time.
  struct timespec times[2] = {TimeOrOmit((valid & kValidAccessTime) != 0, accessed),
                              TimeOrOmit((valid & kValidModificationTime) != 0, modified)};
  if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) {
    // Times first: the read-only bit below must not keep them from being set.
    if (::futimens(fd, times) != 0) {
      LogLevel2("Set file time CreateFile fail: %d", errno);
    }
  }
  // Read-only clears the write bits; hidden, system and archive have no
  // Linux form.
  if ((record->GetAttributes() & kAttrReadOnly) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, st.st_mode & 07555) != 0) {
      LogLevel2("Set file attributes fail: %d, :%s", errno, name.c_str());
    }
  }
}

}  // namespace cr
