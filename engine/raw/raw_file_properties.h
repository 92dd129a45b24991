#pragma once
// The file record of a carved file or of a RAW folder, and its extent list:
// one run of 512-byte sectors counted from the device start.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/model/data_run_list.h"
#include "engine/model/file_properties.h"

namespace cr {

class CRawFileInfo;

class CRAWDataRunList : public IDataRunList {
 public:
  // One extent {start_sector, ceil(size / 512)}; a folder passes start -1 and
  // size 0, which gives the extent {-1, 0}.
  CRAWDataRunList(int64_t start_sector, uint64_t size);
};

class CRAWFileProperties : public IFileProperties {
 public:
  // A carved file: size and extent from the info, attributes 0x20.
  CRAWFileProperties(const CRawFileInfo& info, std::u16string name);
  // A folder: size 0, attributes 0x10, the extent {-1, 0}.
  static std::unique_ptr<CRAWFileProperties> MakeFolder(std::u16string name);

  int32_t GetNameLength() const override;
  const char16_t* GetName() const override;
  uint64_t GetSize() const override;
  uint16_t GetAttributes() const override;
  FileTime* GetCreationTime(FileTime* out) const override;
  FileTime* GetModificationTime(FileTime* out) const override;
  FileTime* GetAccessTime(FileTime* out) const override;
  // kStateRaw: carved by content (a folder standing for a partition in a
  // filtered view takes the partition root's state instead).
  uint8_t GetState() const override;
  uint8_t GetCheckState() const override;
  void SetCheckState(uint8_t state) override;
  IDataRunList* GetDataRunList() const override;
  // 0x1C7: no time is valid.
  int32_t GetValidFields() const override;
  uint8_t GetRecordMark() const override;
  int32_t SetRecordMark(uint8_t mark) override;

  void SetName(std::u16string name) { name_ = std::move(name); }
  void SetState(uint8_t state) { state_ = state; }
  uint8_t GetNodeKind() const { return node_kind_; }

 private:
  CRAWFileProperties() = default;

  std::u16string name_;
  uint64_t size_ = 0;
  uint16_t attributes_ = kAttrArchive;
  uint8_t check_state_ = 0;
  uint8_t node_kind_ = 0;  // 0x10 for folders
  uint8_t record_mark_ = 0;
  uint8_t state_ = kStateRaw;
  std::unique_ptr<CRAWDataRunList> runs_;
};

}  // namespace cr
