#pragma once
// How a file system reads the content of the files it keeps in its own way
// (inside the file record, compressed): the reader a FileSystemModule opens
// for such a file. Files whose content is their extents' clusters as they
// lie need none; the shared extent reader (engine/filesystems/file_content.h)
// reads them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr {

class CFileNode;        // engine/model/file_node.h
class IFileProperties;  // engine/model/file_properties.h

// The content of one file, read at any byte offset.
class IFileContentReader {
 public:
  virtual ~IFileContentReader() = default;
  // `length` bytes of the content at `offset` into `buffer`, zeros where the
  // medium cannot give them and past the data the file holds; the sectors
  // that could not be read (or lie nowhere on the medium) are added to
  // `*unreadable`. False when the content cannot be read at all.
  virtual bool Read(uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* unreadable) = 0;
  // How many bytes from the start the file's data holds; zeros after them
  // stand in for data that is lost (the file is incomplete).
  virtual uint64_t DataBytes() const = 0;
};

// What a reader is opened on.
struct FileContentRequest {
  CFileNode* node = nullptr;
  IFileProperties* record = nullptr;  // the node's record, never a folder
  IStorageDev* device = nullptr;      // the device the tree's extents address
  uint64_t origin_sector = 0;         // the tree's cluster geometry
  uint32_t sectors_per_cluster = 0;
};

// What a file system tells of an encrypted file's metadata.
enum class EncryptionMetadata {
  kNone,        // not an encrypted file of this file system
  kRead,        // the metadata was read
  kUnreadable,  // an encrypted file of this file system whose metadata cannot be read
};

}  // namespace cr
