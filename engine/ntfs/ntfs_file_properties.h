#pragma once
// The NTFS file record: how a FILE record's attributes become a name, a size,
// attributes, times, a state and an extent list, and the two readers saving
// needs for NTFS files (data kept inside the record, encryption metadata).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"

namespace cr {

class RecordAttributeSet;

// Longest name an NTFS record keeps (characters).
inline constexpr int32_t kNtfsNameMax = 260;

class CNTFSFileProperties : public CFileSystemFileProperties {
 public:
  CNTFSFileProperties() = default;
  ~CNTFSFileProperties() override;

  uint64_t GetRecordSector() const { return record_sector_; }
  void SetRecordSector(uint64_t sector) { record_sector_ = sector; }
  const std::vector<uint64_t>* GetExtensionRecords() const { return extensions_.get(); }
  void SetExtensionRecords(std::unique_ptr<std::vector<uint64_t>> list) { extensions_ = std::move(list); }
  // The size FILE records of this volume have (extension records are read
  // with it).
  uint32_t GetRecordBytes() const { return record_bytes_; }
  void SetRecordBytes(uint32_t bytes) { record_bytes_ = bytes; }

  void SetName(std::u16string_view name);
  void SetDataRunList(IDataRunList* runs);

 private:
  uint64_t record_sector_ = 0;
  std::unique_ptr<std::vector<uint64_t>> extensions_;
  uint32_t record_bytes_ = 1024;
};

// The record of the file whose FILE record is at `record_sector`, from its
// attribute set; null when it has no usable $FILE_NAME. `parent` gets the
// parent folder's record number.
CNTFSFileProperties* BuildNtfsFileProperties(uint64_t record_sector, RecordAttributeSet& set,
                                             uint64_t* parent);
// A size with its top bit set becomes the clusters of the extents in bytes.
void RepairSizeFromClusters(CNTFSFileProperties* properties, uint32_t sectors_per_cluster);
// A folder record with only a name, attribute 10h and a state.
CNTFSFileProperties* MakeNamedFolder(std::u16string_view name, uint8_t state);

// The value of the file's first unnamed $DATA when it is kept inside the
// record and fits `capacity`.
bool ReadResidentData(CFileNode* node, IStorageDev* device, uint8_t* buffer, size_t capacity,
                      size_t* bytes);
// The file's encryption metadata ($LOGGED_UTILITY_STREAM) when it describes
// itself (its first 8 bytes, or 4 and 4 zero bytes when resident, give its
// length).
bool ReadEncryptionStream(CFileNode* node, IStorageDev* device, uint8_t* buffer, size_t capacity,
                          size_t* bytes);

}  // namespace cr
