#include "workflow/save/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "engine/device/unreadable_sectors.h"
#include "engine/model/data_run_list.h"
#include "engine/ntfs/lznt1.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "platform/output_file.h"
#include "workflow/save/efs_backup.h"
#include "workflow/save/file_extents.h"
#include "support/log.h"
#include "support/text.h"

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

// An NTFS compression unit is 16 clusters.
constexpr uint64_t kCompressionUnitClusters = 16;

FileWriter::FileWriter(IFileRecoverCallback* callback, IStorageDev* device)
    : callback_(callback),
      device_(device),
      buffer_(new uint8_t[kSaveBufferBytes]),
      unit_(new uint8_t[kSaveBufferBytes]) {}

bool FileWriter::ReadEfsMetadata(CFileNode* node, std::vector<uint8_t>* metadata) {
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  if (record == nullptr || (record->GetAttributes() & kAttrEncrypted) == 0) return false;
  if (dynamic_cast<CNTFSFileProperties*>(record) == nullptr) return false;
  metadata->assign(kEfsMaxMetadataBytes, 0);
  size_t bytes = 0;
  if (!ReadEncryptionStream(node, device_, metadata->data(), metadata->size(), &bytes)) {
    metadata->clear();
    return false;
  }
  metadata->resize(bytes);
  return true;
}

std::string FileWriter::TargetName(CFileNode* node, const std::string& name) {
  std::vector<uint8_t> metadata;
  return ReadEfsMetadata(node, &metadata) ? name + ".EFS" : name;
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
  uint64_t size = record->GetSize();
  // Encrypted NTFS files (attribute 0x40 with EFS metadata in the record) are
  // written in the raw encrypted-file backup form, straight into the target;
  // only the NTFS record can give that metadata. A record without it, or
  // whose metadata does not describe itself, is written as its stored bytes,
  // which is also what FAT records with the same bit need.
  std::vector<uint8_t> metadata;
  if ((record->GetAttributes() & kAttrEncrypted) != 0) {
    if (ReadEfsMetadata(node, &metadata)) {
      const auto header = EfsFileHeader(static_cast<uint32_t>(metadata.size()));
      const auto stream = EfsStreamHeader();
      SaveResult r = WriteRaw(fd, header.data(), header.size());
      if (r == kSaveDone) r = WriteRaw(fd, metadata.data(), metadata.size());
      if (r == kSaveDone) r = WriteRaw(fd, stream.data(), stream.size());
      if (r != kSaveDone) return r;
      size = (size + kSectorSize - 1) / kSectorSize * kSectorSize;
      efs_.on = true;
      efs_.left = size;
    } else if (dynamic_cast<CNTFSFileProperties*>(record) != nullptr) {
      LogLevel2("encryption metadata cannot be read, stored bytes saved, :%s", name.c_str());
    }
  }
  IDataRunList* runs = record->GetDataRunList();
  SaveResult result;
  if (runs == nullptr) {
    // No data at all: fine for an empty file only.
    result = size == 0 ? kSaveDone : kSaveFailed;
  } else if (runs->IsResident() != 0) {
    result = CopyResident(fd, node, record, size);
  } else if ((record->GetAttributes() & kAttrCompressed) != 0) {
    result = CopyCompressed(fd, runs, size, name);
  } else {
    result = CopyExtents(fd, runs, size, name);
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

uint64_t FileWriter::ReadKeepingWhatCanBeRead(uint8_t* to, uint64_t first, uint64_t count, uint64_t needed) {
  if (needed > count) needed = count;
  // A device may answer a read that runs past its end with the part it
  // holds: what lies past the medium's end is zeros, and counted.
  const uint64_t medium_end = MediumEndSector(device_);
  const uint64_t held = first >= medium_end ? 0 : std::min(count, medium_end - first);
  if (held < count) {
    uint64_t missing = needed > held ? needed - held : 0;
    if (held > 0) missing += ReadKeepingWhatCanBeRead(to, first, held, std::min(needed, held));
    std::memset(to + held * kSectorSize, 0, (count - held) * kSectorSize);
    return missing;
  }
  if (device_->ReadSectors(to, first, count)) return 0;
  // Sector by sector: only what cannot be read stays zero, and the save goes
  // on.
  std::memset(to, 0, count * kSectorSize);
  uint64_t unreadable = 0;
  const uint64_t end = device_->GetSectorCount();
  for (uint64_t k = 0; k < needed; ++k) {
    uint8_t* sector = to + k * kSectorSize;
    if (!device_->ReadSectors(sector, first + k, 1)) {
      std::memset(sector, 0, kSectorSize);
      ++unreadable;
      // The medium's map of unreadable sectors learns it too (a sector past
      // the end is not the medium's).
      if (first + k < end) RecordUnreadable(device_, first + k, 1);
    }
  }
  return unreadable;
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

SaveResult FileWriter::CopyExtents(int fd, IDataRunList* runs, uint64_t size,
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
    // not lead to a sector number (a damaged record, a run whose cluster
    // number came out negative) is written as zeros too, and the file is
    // incomplete.
    const bool sparse = extent.start == kSparseExtentStart;
    bool addressable = !sparse;
    uint64_t first = 0;
    if (extent.start < 0) addressable = false;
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
        } else {
          // Only the sectors the file still needs count when they fail.
          unreadable += ReadKeepingWhatCanBeRead(buf, first + done, count, (bytes + kSectorSize - 1) / kSectorSize);
        }
      }
      const SaveResult r = WritePiece(fd, buf, bytes);
      if (r != kSaveDone) {
        counts_.unreadable_sectors += unreadable;
        return r;
      }
      remaining -= bytes;
      done += count;
    }
  }
  return FinishCopy(fd, unreadable, remaining, size, name);
}

SaveResult FileWriter::CopyResident(int fd, CFileNode* node, IFileProperties* record,
                                 uint64_t size) {
  uint8_t* buf = buffer_.get();
  size_t bytes = 0;
  std::memset(buf, 0, kMaxResidentBytes);
  if (!ReadResidentData(node, device_, buf, kMaxResidentBytes, &bytes)) {
    LogLevel2("resident file data cannot be read, :%s", NameOf(record).c_str());
    return kSaveFailed;
  }
  // The record's value is the file; a size rounded up for the backup form
  // of an encrypted file is made up with zeros.
  const uint64_t take = std::min<uint64_t>(bytes, size);
  SaveResult r = WritePiece(fd, buf, take);
  if (r == kSaveDone && size > take) r = WriteZeros(fd, size - take);
  return r;
}

SaveResult FileWriter::CopyCompressed(int fd, IDataRunList* runs, uint64_t size,
                                   const std::string& name) {
  if (size == 0) return kSaveDone;
  if (device_ == nullptr || sectors_per_cluster_ == 0 ||
      sectors_per_cluster_ > static_cast<uint32_t>(kMaxCompressedSectorsPerCluster)) {
    return kSaveFailed;
  }
  const uint64_t spc = sectors_per_cluster_;
  const uint64_t cluster_bytes = spc * kSectorSize;
  const uint64_t unit_bytes = kCompressionUnitClusters * cluster_bytes;
  const auto& extents = runs->GetRuns();
  size_t index = 0;
  uint64_t used = 0;  // clusters of extents[index] already taken
  uint64_t remaining = size;
  uint64_t unreadable = 0;
  struct Piece {
    int64_t start;  // kSparseExtentStart: sparse; another negative start: unplaceable
    uint64_t clusters;
  };
  auto is_sparse = [](const Piece& p) { return p.start == kSparseExtentStart; };
  std::vector<Piece> pieces;
  // Reads the clusters of a piece into `to`; the sectors that cannot be read
  // stay zero and are counted.
  auto read_piece = [&](const Piece& p, uint8_t* to) {
    if (p.start < 0) return p.clusters * spc;  // nowhere on the medium: zeros
    const uint64_t first = static_cast<uint64_t>(p.start);
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const uint64_t sectors = p.clusters * spc;
    if (first > (max - origin_sector_) / spc) return sectors;
    const uint64_t sector = origin_sector_ + first * spc;
    if (sector > max - sectors) return sectors;
    return ReadKeepingWhatCanBeRead(to, sector, sectors);
  };
  while (remaining > 0) {
    // The pieces of the next unit of 16 clusters.
    pieces.clear();
    uint64_t need = kCompressionUnitClusters;
    while (need > 0 && index < extents.size()) {
      const Extent& e = extents[index];
      const uint64_t length = e.length > 0 ? static_cast<uint64_t>(e.length) : 0;
      if (used >= length) {
        ++index;
        used = 0;
        continue;
      }
      const uint64_t take = std::min(need, length - used);
      // A start that cannot be advanced or placed (a damaged extent) is
      // zeros, and the file incomplete.
      int64_t start = e.start == kSparseExtentStart ? kSparseExtentStart : kUnplaceableExtentStart;
      if (e.start >= 0) {
        start = e.start > INT64_MAX - static_cast<int64_t>(used) ? INT64_MAX
                                                                  : e.start + static_cast<int64_t>(used);
      }
      pieces.push_back(Piece{start, take});
      used += take;
      need -= take;
    }
    if (pieces.empty()) break;
    const uint64_t covered = kCompressionUnitClusters - need;
    // The piece that completes a unit decides its kind: a real one makes it
    // stored as it is, a sparse one that covers the whole unit makes it a
    // hole, a sparse tail makes it compressed. An unfinished unit is stored.
    bool all_sparse = true;
    for (const Piece& p : pieces) all_sparse = all_sparse && is_sparse(p);
    const bool compressed = need == 0 && !all_sparse && is_sparse(pieces.back());
    uint8_t* out = unit_.get();
    std::memset(out, 0, unit_bytes);
    if (compressed) {
      uint8_t* in = buffer_.get();
      std::memset(in, 0, unit_bytes);
      uint64_t got = 0;
      for (const Piece& p : pieces) {
        if (is_sparse(p)) break;
        unreadable += read_piece(p, in + got);
        got += p.clusters * cluster_bytes;
      }
      if (in[0] == 0 && in[1] == 0) {
        std::memcpy(out, in, got);
      } else {
        DecodeCompressionUnit(in, got, out, unit_bytes);
      }
    } else {
      uint64_t at = 0;
      for (const Piece& p : pieces) {
        if (!is_sparse(p)) unreadable += read_piece(p, out + at);
        at += p.clusters * cluster_bytes;
      }
    }
    const uint64_t bytes = std::min(covered * cluster_bytes, remaining);
    const SaveResult r = WritePiece(fd, out, bytes);
    if (r != kSaveDone) {
      counts_.unreadable_sectors += unreadable;
      return r;
    }
    remaining -= bytes;
  }
  return FinishCopy(fd, unreadable, remaining, size, name);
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
