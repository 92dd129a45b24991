/*
 * Implements the two concrete file records. CMyFileProperties keeps every field in one
 * MyFileFields block that Assign copies in and normalises. CFileSystemFileProperties supplies the
 * record-mark swap and the name, time and copy helpers that its file-system subclasses call.
 * Getters answer straight from the stored fields. The time getters of CMyFileProperties accept a
 * null out pointer and then return null. Both SetRecordMark implementations return the previous
 * mark rather than a status.
 */
#include "engine/model/file_properties.h"

#include <algorithm>

#include "engine/model/data_run_list.h"

namespace cr {

IFileProperties::~IFileProperties() = default;

// A null name or a length of zero or less gives an empty view, so callers never have to check the
// pointer.
std::u16string_view IFileProperties::GetNameView() const {
  const char16_t* name = GetName();
  const int32_t length = GetNameLength();
  if (name == nullptr || length <= 0) return {};
  return std::u16string_view(name, static_cast<std::size_t>(length));
}

CMyFileProperties::CMyFileProperties(const MyFileFields& fields) {
  Assign(fields);
}

// The name is truncated to kMyFileNameMax before the NUL search, so the stored length never
// exceeds 259. Example: the name u"ab\0cd" is stored as u"ab", and GetNameLength then answers 2.
void CMyFileProperties::Assign(const MyFileFields& fields) {
  fields_ = fields;
  if (fields_.name.size() > static_cast<std::size_t>(kMyFileNameMax)) {
    fields_.name.resize(kMyFileNameMax);
  }
  // The name ends at its first NUL, as a fixed buffer would.
  const std::size_t nul = fields_.name.find(u'\0');
  if (nul != std::u16string::npos) fields_.name.resize(nul);
}

// The caller owns the returned record. A tree that holds it releases it through DisposeTree.
CMyFileProperties* CMyFileProperties::MakeRoot() {
  MyFileFields fields;
  fields.name = u"Root";
  fields.attributes = kAttrFolder;
  return new CMyFileProperties(fields);
}

int32_t CMyFileProperties::GetNameLength() const {
  return static_cast<int32_t>(fields_.name.size());
}

const char16_t* CMyFileProperties::GetName() const {
  return fields_.name.c_str();
}

uint64_t CMyFileProperties::GetSize() const { return fields_.size; }

uint16_t CMyFileProperties::GetAttributes() const { return fields_.attributes; }

FileTime* CMyFileProperties::GetCreationTime(FileTime* out) const {
  if (out != nullptr) *out = fields_.creation_time;
  return out;
}

FileTime* CMyFileProperties::GetModificationTime(FileTime* out) const {
  if (out != nullptr) *out = fields_.modification_time;
  return out;
}

FileTime* CMyFileProperties::GetAccessTime(FileTime* out) const {
  if (out != nullptr) *out = fields_.access_time;
  return out;
}

// Only the low byte of the 16-bit state word is answered: a stored state of 0x0121 reads as 0x21.
uint8_t CMyFileProperties::GetState() const {
  return static_cast<uint8_t>(fields_.state & 0xFF);
}

uint8_t CMyFileProperties::GetCheckState() const { return fields_.check_state; }

void CMyFileProperties::SetCheckState(uint8_t state) {
  fields_.check_state = state;
}

IDataRunList* CMyFileProperties::GetDataRunList() const { return nullptr; }

int32_t CMyFileProperties::GetValidFields() const {
  return fields_.valid_fields;
}

// The stored mark is 32 bits wide, so a value above 255 that came in through Assign reads back
// here as its low byte.
uint8_t CMyFileProperties::GetRecordMark() const {
  return static_cast<uint8_t>(fields_.record_mark);
}

int32_t CMyFileProperties::SetRecordMark(uint8_t mark) {
  // The whole 32-bit previous value is returned, not just its low byte.
  const int32_t previous = fields_.record_mark;
  fields_.record_mark = mark;
  return previous;
}

// ------------------------------------------------------------ file-system records

CFileSystemFileProperties::CFileSystemFileProperties() = default;
CFileSystemFileProperties::~CFileSystemFileProperties() = default;

int32_t CFileSystemFileProperties::SetRecordMark(uint8_t mark) {
  const uint8_t previous = record_mark_;
  record_mark_ = mark;
  return previous;
}

void CFileSystemFileProperties::SetTimes(FileTime creation, FileTime modification,
                                         FileTime access) {
  creation_time_ = creation;
  modification_time_ = modification;
  access_time_ = access;
}

// substr clamps to the view's length, so a max_length larger than the name keeps the whole name.
void CFileSystemFileProperties::AssignName(std::u16string_view name, size_t max_length) {
  name_.assign(name.substr(0, max_length));
}

// Resetting runs_ destroys the extent list this record owned, and no list is taken from the
// source. The copy therefore starts with no extents and an empty name until the subclass assigns
// them.
void CFileSystemFileProperties::CopySharedFields(const CFileSystemFileProperties& source) {
  name_.clear();
  runs_.reset();
  size_ = source.size_;
  attributes_ = source.attributes_;
  creation_time_ = source.creation_time_;
  modification_time_ = source.modification_time_;
  access_time_ = source.access_time_;
  state_ = source.state_;
  check_state_ = source.check_state_;
  record_mark_ = source.record_mark_;
}

}  // namespace cr
