#include "engine/model/file_properties.h"

#include <algorithm>

namespace cr {

IFileProperties::~IFileProperties() = default;

std::u16string_view IFileProperties::GetNameView() const {
  const char16_t* name = GetName();
  const int32_t length = GetNameLength();
  if (name == nullptr || length <= 0) return {};
  return std::u16string_view(name, static_cast<std::size_t>(length));
}

CMyFileProperties::CMyFileProperties(const MyFileFields& fields) {
  Assign(fields);
}

void CMyFileProperties::Assign(const MyFileFields& fields) {
  fields_ = fields;
  if (fields_.name.size() > static_cast<std::size_t>(kMyFileNameMax)) {
    fields_.name.resize(kMyFileNameMax);
  }
  // The name ends at its first NUL, as a fixed buffer would.
  const std::size_t nul = fields_.name.find(u'\0');
  if (nul != std::u16string::npos) fields_.name.resize(nul);
}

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

uint8_t CMyFileProperties::GetRecordMark() const {
  return static_cast<uint8_t>(fields_.record_mark);
}

int32_t CMyFileProperties::SetRecordMark(uint8_t mark) {
  const int32_t previous = fields_.record_mark;
  fields_.record_mark = mark;
  return previous;
}

}  // namespace cr
