#include "workflow/save/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/model/data_run_list.h"
#include "support/log.h"
#include "support/text.h"

namespace cr {

namespace {

constexpr int kTargetFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kTargetMode = 0666;  // narrowed by the umask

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
}

void SaveCounts::NoteFailed(const std::string& path) {
  if (failed_paths.size() < kMaxListedPaths) failed_paths.push_back(path);
}

void SaveCounts::NoteIncomplete(const std::string& path) {
  if (incomplete_paths.size() < kMaxListedPaths) incomplete_paths.push_back(path);
}

FileWriter::FileWriter(IFileRecoverCallback* callback, IStorageDev* device)
    : callback_(callback), device_(device), buffer_(new uint8_t[kSaveBufferBytes]) {}

FileWriter::~FileWriter() = default;

int32_t FileWriter::SaveFile(CFileNode* node, const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (name.empty() || name == "." || name == ".." || folder < 0) {
    if (folder >= 0) ::close(folder);
    ++counts_.files_failed;
    return kSaveFailed;
  }
  const int32_t result = SaveFile(node, folder, name);
  ::close(folder);
  return result;
}

int32_t FileWriter::SaveFile(CFileNode* node, int folder_fd, const std::string& name) {
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  int32_t spc = 0;
  uint64_t origin = 0;
  if (record == nullptr || record->IsFolder() || !node->GetClusterGeometry(&origin, &spc)) {
    ++counts_.files_failed;
    return kSaveFailed;
  }
  origin_sector_ = origin;
  sectors_per_cluster_ = spc > 0 ? static_cast<uint32_t>(spc) : 0;

  if (callback_ != nullptr &&
      callback_->BeginFile(record->GetNameView()) == kRecoverStop) {
    return kSaveStopped;
  }
  const uint16_t attributes = record->GetAttributes();
  if ((attributes & kAttrCompressed) != 0 && spc > kMaxCompressedSectorsPerCluster) {
    ++counts_.files_failed;
    return kSaveFailed;
  }

  int fd = ::openat(folder_fd, name.c_str(), kTargetFlags, kTargetMode);
  if (fd < 0) {
    // Whatever holds the name (a stale file, a link) goes, then once more.
    ::unlinkat(folder_fd, name.c_str(), 0);
    fd = ::openat(folder_fd, name.c_str(), kTargetFlags, kTargetMode);
  }
  if (fd < 0) {
    ++counts_.files_failed;
    return kSaveFailed;
  }
  last_incomplete_ = false;
  int32_t result = SaveOpenedFile(fd, node, record, name);
  if (::close(fd) != 0 && result == kSaveDone) result = kSaveFailed;
  if (result == kSaveFailed) {
    // Nothing that could not be written stays under the file's name (a full
    // destination would otherwise leave empty or cut files that look saved).
    ::unlinkat(folder_fd, name.c_str(), 0);
    ++counts_.files_failed;
  }
  if (result != kSaveDone) return result;

  ++counts_.files_saved;
  if (last_incomplete_) ++counts_.files_incomplete;
  counts_.bytes_saved += record->GetSize();
  if (callback_ != nullptr) {
    // Encrypted files written in their backup form round their data up to a
    // whole sector; that padding is taken back here (none for plain files).
    const int32_t rounding = 0;
    if (callback_->BytesUnwritten(rounding) == kRecoverStop) return kSaveStopped;
    if (callback_->FilesDone(1) == kRecoverStop) return kSaveStopped;
  }
  return kSaveDone;
}

int32_t FileWriter::SaveOpenedFile(int fd, CFileNode* node, IFileProperties* record,
                                   const std::string& name) {
  (void)node;
  const uint64_t size = record->GetSize();
  // Encrypted NTFS files (attribute 0x40 with EFS metadata in the record) are
  // written in the raw encrypted-file backup form; only the NTFS record can
  // give that metadata. A record without it is written as plain data, which
  // is what FAT records with the same bit need.
  IDataRunList* runs = record->GetDataRunList();
  int32_t result;
  if (runs == nullptr) {
    // No data at all: fine for an empty file only.
    result = size == 0 ? kSaveDone : kSaveFailed;
  } else if (runs->IsResident() != 0) {
    result = CopyResident(fd, record, runs, size);
  } else if ((record->GetAttributes() & kAttrCompressed) != 0) {
    result = CopyCompressed(fd, runs, size);
  } else {
    result = CopyExtents(fd, runs, size, name);
  }
  if (result != kSaveDone) return result;
  RestoreTimesAndAttributes(fd, record, name);
  return kSaveDone;
}

int32_t FileWriter::WritePiece(int fd, const uint8_t* data, uint64_t bytes) {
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
  if (callback_ != nullptr && callback_->BytesWritten(bytes) == kRecoverStop) {
    return kSaveStopped;
  }
  return kSaveDone;
}

int32_t FileWriter::WriteZeros(int fd, uint64_t bytes) {
  uint8_t* buf = buffer_.get();
  std::memset(buf, 0, kSaveBufferBytes);
  while (bytes > 0) {
    const uint64_t piece = std::min<uint64_t>(bytes, kSaveBufferBytes);
    const int32_t r = WritePiece(fd, buf, piece);
    if (r != kSaveDone) return r;
    bytes -= piece;
  }
  return kSaveDone;
}

int32_t FileWriter::CopyExtents(int fd, IDataRunList* runs, uint64_t size,
                                const std::string& name) {
  if (size == 0) return kSaveDone;
  if (device_ == nullptr || sectors_per_cluster_ == 0) return kSaveFailed;
  const uint64_t spc = sectors_per_cluster_;
  uint8_t* buf = buffer_.get();
  uint64_t remaining = size;
  uint64_t unreadable = 0;
  for (const Extent& extent : runs->GetRuns()) {
    if (remaining == 0) break;
    if (extent.length <= 0) continue;
    // Only the sectors the rest of the file needs: the last extent may cover
    // more than the file, and a damaged length must not make us read more.
    const uint64_t needed = remaining / kSectorSize + (remaining % kSectorSize != 0);
    const uint64_t length = static_cast<uint64_t>(extent.length);
    const uint64_t sectors = length > needed / spc ? needed : std::min(needed, length * spc);
    // A sparse piece (start -1) is never read: it is zeros. A start that does
    // not lead to a sector number (a damaged record) is written as zeros too.
    const bool sparse = extent.start < 0;
    bool addressable = !sparse;
    uint64_t first = 0;
    if (addressable) {
      const uint64_t start = static_cast<uint64_t>(extent.start);
      const uint64_t max = std::numeric_limits<uint64_t>::max();
      if (start > (max - origin_sector_) / spc ||
          origin_sector_ + start * spc > max - sectors) {
        addressable = false;
      } else {
        first = origin_sector_ + start * spc;
      }
    }
    for (uint64_t done = 0; done < sectors && remaining > 0;) {
      const uint64_t count = std::min<uint64_t>(kSaveBufferSectors, sectors - done);
      const uint64_t bytes = std::min<uint64_t>(count * kSectorSize, remaining);
      std::memset(buf, 0, count * kSectorSize);
      if (!sparse) {
        if (!addressable) {
          unreadable += (bytes + kSectorSize - 1) / kSectorSize;
        } else if (!device_->ReadSectors(buf, first + done, count)) {
          // Sector by sector: only what cannot be read stays zero, and the
          // save goes on.
          for (uint64_t k = 0; k * kSectorSize < bytes; ++k) {
            uint8_t* sector = buf + k * kSectorSize;
            if (!device_->ReadSectors(sector, first + done + k, 1)) {
              std::memset(sector, 0, kSectorSize);
              ++unreadable;
            }
          }
        }
      }
      const int32_t r = WritePiece(fd, buf, bytes);
      if (r != kSaveDone) {
        counts_.unreadable_sectors += unreadable;
        return r;
      }
      remaining -= bytes;
      done += count;
    }
  }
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
              static_cast<unsigned long long>(remaining),
              static_cast<unsigned long long>(size), name.c_str());
    ++counts_.files_zero_filled;
    return WriteZeros(fd, remaining);
  }
  return kSaveDone;
}

int32_t FileWriter::CopyResident(int fd, IFileProperties* record, IDataRunList* runs,
                                 uint64_t size) {
  (void)fd;
  (void)runs;
  (void)size;
  LogLevel2("resident file data cannot be read, :%s", NameOf(record).c_str());
  return kSaveFailed;
}

int32_t FileWriter::CopyCompressed(int fd, IDataRunList* runs, uint64_t size) {
  (void)fd;
  (void)runs;
  (void)size;
  LogLevel2("compressed file data cannot be read");
  return kSaveFailed;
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
