#pragma once
// The content of a found file, read at any offset: the one way the program
// reads a file's bytes (saving, cat, preview and thumbnails all come here
// through the saver). Each file system of the table reads the files it keeps
// in its own way (NTFS: inside the record, compressed); every other file is
// its extents' clusters as they lie (FAT, exFAT, NTFS, carved files).
// What the medium cannot give is zeros, counted in sectors and noted in the
// device's map of unreadable sectors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "workflow/scan/file_content_reader.h"

namespace cr {

// One file opened for reading.
class FileContent {
 public:
  enum class Status {
    kOpen,     // Read gives the content
    kNoData,   // a folder; a file without a record, geometry or extent list, or
               // whose extents lead nowhere (no device, no cluster size)
    kRefused,  // its file system cannot read it (NTFS compression with clusters over 4 KiB)
  };

  FileContent() = default;
  FileContent(FileContent&&) = default;
  FileContent& operator=(FileContent&&) = default;

  // `node`'s content as read through `device` (the device its tree's
  // extents address).
  static FileContent Open(CFileNode* node, IStorageDev* device);

  Status status() const { return status_; }
  // The content's length: the file's size, unless WholeSectors lengthened it.
  uint64_t size() const { return size_; }
  // Reads on to the end of the file's last sector (the encrypted-file backup
  // form keeps whole sectors).
  void WholeSectors() { size_ = (size_ + kSectorSize - 1) / kSectorSize * kSectorSize; }
  // How many bytes from the start the file's data holds (at most size());
  // the rest is zeros in place of lost data.
  uint64_t DataBytes() const;

  // Up to `length` bytes at `offset` into `buffer`; zeros where the medium
  // cannot give them, and the sectors that could not be read added to
  // `*unreadable` (may be null). Returns the bytes given: `length` cut at
  // size(), or 0 when the content cannot be read at all.
  uint64_t Read(uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* unreadable = nullptr);

 private:
  Status status_ = Status::kNoData;
  uint64_t size_ = 0;
  std::unique_ptr<IFileContentReader> reader_;
};

// `length` bytes of `node`'s content at `offset` read through `device`, as
// FileContent::Read gives them (0 when the file has no content to read).
uint64_t ReadFileContent(IStorageDev* device, CFileNode* node, uint64_t offset, uint8_t* buffer,
                         uint64_t length, uint64_t* unreadable);

// The encryption metadata of an encrypted file, up to `capacity` bytes, from
// the file system that keeps it.
EncryptionMetadata ReadEncryptionMetadata(CFileNode* node, IStorageDev* device, size_t capacity,
                                          std::vector<uint8_t>* metadata);

// The reader of files that are their extents' clusters as they lie: sparse
// pieces are zeros, pieces whose place is lost are zeros counted as
// unreadable, and so is what lies past the medium's end.
std::unique_ptr<IFileContentReader> OpenExtentContent(const FileContentRequest& request);

}  // namespace cr
