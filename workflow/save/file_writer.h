#pragma once
// The file writer: copies one found file out of the scanned device into a
// file of the destination, reading it through FileContent
// (engine/filesystems/file_content.h), then restores its times and its
// read-only attribute.
//
// Linux form: targets are opened relative to an open folder with O_NOFOLLOW,
// so a link planted in the destination is never followed; the modification
// and access times are set before the read-only bit, so a read-only file
// keeps its times too; a zero time is never set; there is no creation time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/filesystems/file_content.h"
#include "engine/model/file_node.h"
#include "workflow/save/file_recover_callback.h"

namespace cr {

// Results of SaveFile and of the jobs (a distinct type from the result of a
// whole run, SaveRunStatus, so that neither can be read as the other).
enum class SaveResult : int32_t {
  kDone = 0,
  kFailed = 1,
  kStopped = 2,
};
inline constexpr SaveResult kSaveDone = SaveResult::kDone;
inline constexpr SaveResult kSaveFailed = SaveResult::kFailed;
inline constexpr SaveResult kSaveStopped = SaveResult::kStopped;

// Copy buffer: 64 KiB, 128 sectors.
inline constexpr uint32_t kSaveBufferBytes = 64 * 1024;
inline constexpr uint32_t kSaveBufferSectors = kSaveBufferBytes / kSectorSize;
// Largest resident value an NTFS record holds.
inline constexpr uint32_t kMaxResidentBytes = 4096;
// NTFS compressed files are copied only when a cluster has at most this many
// sectors (a compression unit of 16 clusters then fits the buffer).
inline constexpr int32_t kMaxCompressedSectorsPerCluster = 8;

// Most failed and incomplete paths a save keeps to show.
inline constexpr size_t kMaxListedPaths = 1000;

// What a save did, file by file. The jobs add these up.
struct SaveCounts {
  uint32_t files_saved = 0;    // files written whole
  uint32_t files_failed = 0;   // files that could not be created or written
  uint64_t bytes_saved = 0;    // sizes of the saved files
  uint64_t bytes_written = 0;  // every byte written, partial files included
  // Saved files whose extents covered less than their size: the rest was
  // written as zeros (and logged).
  uint32_t files_zero_filled = 0;
  // Saved files with zeros in place of data: unreadable sectors, a cut
  // medium or extents short of the size. Counted in files_saved too.
  uint32_t files_incomplete = 0;
  // Sectors that the source could not read: zeros were written in their
  // place and the save went on.
  uint64_t unreadable_sectors = 0;
  // Paths (relative to the destination) of the files that failed and of the
  // incomplete ones; the first kMaxListedPaths of each (all are logged).
  std::vector<std::string> failed_paths;
  std::vector<std::string> incomplete_paths;
  // The file a stop cut short, removed again so that no truncated file stays
  // under its real name (relative to the destination); empty when none.
  std::string unfinished_removed;

  void Add(const SaveCounts& other);
  void NoteFailed(const std::string& path);
  void NoteIncomplete(const std::string& path);
};

class FileWriter {
 public:
  // `callback` may be null. The device is not owned.
  FileWriter(IFileRecoverCallback* callback, IStorageDev* device);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Writes the data of `node` into the file `name` of the open folder
  // `folder_fd`, replacing what the file holds (it is created when missing;
  // a link of that name is refused). `name` must be one path component.
  // kSaveDone, kSaveFailed (the file is removed again) or kSaveStopped (a
  // stop leaves what was written).
  SaveResult SaveFile(CFileNode* node, int folder_fd, const std::string& name);
  // The same for a target path that the user named (single-file recovery).
  // A missing parent folder fails.
  SaveResult SaveFile(CFileNode* node, const std::filesystem::path& target);
  // Writes the data of `node` into the open descriptor `fd` (not closed, not
  // truncated), in order from the first byte with write() only, so a pipe or
  // a terminal works. Data only: no times, no mode. Encrypted NTFS files go
  // in their backup form as SaveFile writes them. kSaveDone, kSaveFailed
  // (nothing is removed: the caller owns the target) or kSaveStopped (the
  // callback's -1; the writer stops within one 64 KiB buffer).
  SaveResult WriteData(CFileNode* node, int fd);

  // What SaveFile did so far: files saved (written whole, times set) and
  // failed, bytes, zero-filled files, unreadable pieces. A stopped file is
  // neither saved nor failed.
  const SaveCounts& Counts() const { return counts_; }
  // Whether the last file SaveFile saved holds zeros in place of data it
  // could not read.
  bool LastFileIncomplete() const { return last_incomplete_; }

  // The name a file of the tree is saved under: `name`, or `name` + ".EFS"
  // for an encrypted NTFS file whose encryption metadata can be read (it is
  // then written in the raw encrypted-file backup form).
  std::string TargetName(CFileNode* node, const std::string& name);
  SaveCounts& MutableCounts() { return counts_; }

 private:
  // The file's content read through `content` up to `size` bytes.
  SaveResult CopyContent(int fd, FileContent& content, uint64_t size, const std::string& name);
  SaveResult WriteZeros(int fd, uint64_t bytes);
  // The end of a copy: counts and logs the sectors that could not be read
  // and fills the rest of a file its extents do not cover with zeros.
  SaveResult FinishCopy(int fd, uint64_t unreadable, uint64_t remaining, uint64_t size,
                        const std::string& name);
  SaveResult WritePiece(int fd, const uint8_t* data, uint64_t bytes);
  // The bytes of `data` as they go to the target: plain, or framed in the
  // blocks of the encrypted-file backup form.
  SaveResult WriteRaw(int fd, const uint8_t* data, uint64_t bytes);
  // Reads the encryption metadata of an encrypted file into `metadata`.
  EncryptionMetadata ReadEfsMetadata(CFileNode* node, std::vector<uint8_t>* metadata);
  // The checks and the callback's BeginFile before a file is written, and
  // the counts and callbacks after it was written whole.
  SaveResult BeginNode(CFileNode* node, IFileProperties** record);
  SaveResult FinishNode(IFileProperties* record);
  // `restore`: set the record's times and read-only bit on the target.
  SaveResult SaveOpenedFile(int fd, CFileNode* node, IFileProperties* record,
                         const std::string& name, bool restore);
  void RestoreTimesAndAttributes(int fd, IFileProperties* record, const std::string& name);

  // Fields in this order: the callback, the source device, and the content
  // of the current file, opened by BeginNode.
  IFileRecoverCallback* callback_;
  IStorageDev* device_;
  FileContent content_;

  SaveCounts counts_;
  bool last_incomplete_ = false;
  std::unique_ptr<uint8_t[]> buffer_;

  // Framing of the data of an encrypted file's backup form.
  struct EfsFraming {
    bool on = false;
    uint64_t left = 0;       // data bytes still to come
    uint64_t block_left = 0; // of the current block
    uint16_t block = 0;
  } efs_;
};

}  // namespace cr
