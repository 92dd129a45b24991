/*
 * Implements the records that stand for files carved by content and for the folders of the RAW
 * views. Each record keeps its name, size, attributes and marks as fields, reports every time as
 * 0, and owns a run list holding one sector extent built from a start sector and a byte size.
 */
#include "engine/raw/raw_file_properties.h"

#include "workflow/scan/raw_file_info.h"

namespace cr {

CRAWDataRunList::CRAWDataRunList(int64_t start_sector, uint64_t size) {
  // Byte sizes round up to whole sectors: 1000 bytes gives (1000 + 511) / 512 = 2 sectors, 512
  // gives 1, and 0 gives 0.
  AppendRun(start_sector, static_cast<int64_t>((size + uint64_t{512} - 1) / uint64_t{512}));
}

CRAWFileProperties::CRAWFileProperties(const CRawFileInfo& info, std::u16string name)
    : name_(std::move(name)),
      size_(info.size),
      attributes_(kAttrArchive),
      runs_(std::make_unique<CRAWDataRunList>(static_cast<int64_t>(info.start_sector), info.size)) {}

std::unique_ptr<CRAWFileProperties> CRAWFileProperties::MakeFolder(std::u16string name) {
  // Built through the private default constructor, then each field a folder differs in is set; the
  // state keeps its default.
  std::unique_ptr<CRAWFileProperties> p(new CRAWFileProperties());
  p->name_ = std::move(name);
  p->size_ = 0;
  p->attributes_ = kAttrFolder;
  p->node_kind_ = 0x10;
  p->runs_ = std::make_unique<CRAWDataRunList>(-1, 0);
  return p;
}

int32_t CRAWFileProperties::GetNameLength() const { return static_cast<int32_t>(name_.size()); }
const char16_t* CRAWFileProperties::GetName() const { return name_.c_str(); }
uint64_t CRAWFileProperties::GetSize() const { return size_; }
uint16_t CRAWFileProperties::GetAttributes() const { return attributes_; }
FileTime* CRAWFileProperties::GetCreationTime(FileTime* out) const {
  *out = 0;
  return out;
}
FileTime* CRAWFileProperties::GetModificationTime(FileTime* out) const {
  *out = 0;
  return out;
}
FileTime* CRAWFileProperties::GetAccessTime(FileTime* out) const {
  *out = 0;
  return out;
}
uint8_t CRAWFileProperties::GetState() const { return state_; }
uint8_t CRAWFileProperties::GetCheckState() const { return check_state_; }
void CRAWFileProperties::SetCheckState(uint8_t state) { check_state_ = state; }
IDataRunList* CRAWFileProperties::GetDataRunList() const { return runs_.get(); }
int32_t CRAWFileProperties::GetValidFields() const { return kValidRaw; }
uint8_t CRAWFileProperties::GetRecordMark() const { return record_mark_; }
int32_t CRAWFileProperties::SetRecordMark(uint8_t mark) {
  // Always reports success.
  record_mark_ = mark;
  return 1;
}

}  // namespace cr
