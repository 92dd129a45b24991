/*
 * Builds NTFS FILE records byte by byte for the tests. Each attribute method lays out one
 * attribute with a resident or non-resident header and appends its bytes through Raw, so
 * attributes land in the order they are added and calls chain on the returned builder. BuildPlain
 * puts that buffer into a zero-filled record of the chosen size, adding the header, the end marker
 * and the first update sequence word. Build then moves each sector's last two bytes into the
 * update sequence array. The PutLe helpers write little-endian values into an existing vector at a
 * given offset and never grow it.
 */
#include "tests/engine/ntfs/ntfs_test_util.h"

namespace cr::test {

void PutLe16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
void PutLe64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
  for (int i = 0; i < 8; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

namespace {

// Rounds up to a multiple of 8, so 21 gives 24 and 24 stays 24. Attribute starts and lengths in
// these records are kept on 8-byte boundaries.
size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// Lays out a resident attribute as a 24-byte header, then the UTF-16 name, then the value at the
// next 8-byte boundary, with the whole padded to 8. For an empty name and a 3-byte value, the
// value sits at 24 and the attribute is 32 bytes.
std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value, const std::u16string& name,
                              uint16_t flags) {
  const size_t name_at = 24;
  const size_t value_at = Align8(name_at + 2 * name.size());
  std::vector<uint8_t> a(Align8(value_at + value.size()), 0);
  PutLe32(a, 0, type);
  PutLe32(a, 4, static_cast<uint32_t>(a.size()));
  // Byte 8 is 0 here and 1 in NonResidentData; it tells a reader which header shape follows.
  a[8] = 0;
  // The name length counts UTF-16 units and is cut to 8 bits.
  a[9] = static_cast<uint8_t>(name.size());
  PutLe16(a, 10, static_cast<uint16_t>(name_at));
  PutLe16(a, 12, flags);
  PutLe32(a, 16, static_cast<uint32_t>(value.size()));
  PutLe16(a, 20, static_cast<uint16_t>(value_at));
  for (size_t i = 0; i < name.size(); ++i) PutLe16(a, name_at + 2 * i, name[i]);
  for (size_t i = 0; i < value.size(); ++i) a[value_at + i] = value[i];
  return a;
}

}  // namespace

RecordBuilder::RecordBuilder(size_t size, uint16_t flags) : size_(size), flags_(flags) {}

RecordBuilder& RecordBuilder::Raw(const std::vector<uint8_t>& attribute) {
  attributes_.insert(attributes_.end(), attribute.begin(), attribute.end());
  return *this;
}

RecordBuilder& RecordBuilder::ResidentAttribute(uint32_t type, const std::vector<uint8_t>& value) {
  return Raw(Resident(type, value, u"", 0));
}

RecordBuilder& RecordBuilder::StandardInformation(uint32_t dos_flags, uint64_t created, uint64_t modified,
                                                  uint64_t accessed) {
  // The value is 48 bytes: four 64-bit times, then the flags at 32. Offset 16 also gets the
  // modified time, so the two middle stamps are equal.
  std::vector<uint8_t> v(48, 0);
  PutLe64(v, 0, created);
  PutLe64(v, 8, modified);
  PutLe64(v, 16, modified);
  PutLe64(v, 24, accessed);
  PutLe32(v, 32, dos_flags);
  return Raw(Resident(0x10, v, u"", 0));
}

RecordBuilder& RecordBuilder::FileName(uint64_t parent, const std::u16string& name, uint8_t name_space,
                                       uint32_t flags, uint64_t data_size) {
  // The value is 66 fixed bytes plus the name. For u"a.txt" that is 76 bytes, and Resident pads it
  // to a 104-byte attribute (24 + 76 = 100, rounded up to 104).
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  PutLe64(v, 0, parent);
  // The four timestamps get the fixed values 11 to 14, whatever the caller passes.
  PutLe64(v, 8, 11);
  PutLe64(v, 16, 12);
  PutLe64(v, 24, 13);
  PutLe64(v, 32, 14);
  PutLe64(v, 40, data_size);
  PutLe64(v, 48, data_size);
  PutLe32(v, 56, flags);
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = name_space;
  for (size_t i = 0; i < name.size(); ++i) PutLe16(v, 66 + 2 * i, name[i]);
  return Raw(Resident(0x30, v, u"", 0));
}

RecordBuilder& RecordBuilder::ResidentData(const std::vector<uint8_t>& value, const std::u16string& name,
                                           uint16_t attribute_flags) {
  return Raw(Resident(0x80, value, name, attribute_flags));
}

RecordBuilder& RecordBuilder::NonResidentData(const std::vector<uint8_t>& runs, uint64_t data_size,
                                              uint64_t start_vcn, uint16_t attribute_flags,
                                              const std::u16string& name, uint32_t type) {
  const size_t name_at = 64;
  const size_t runs_at = Align8(name_at + 2 * name.size());
  std::vector<uint8_t> a(Align8(runs_at + runs.size() + 1), 0);
  PutLe32(a, 0, type);
  PutLe32(a, 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  a[9] = static_cast<uint8_t>(name.size());
  PutLe16(a, 10, static_cast<uint16_t>(name_at));
  PutLe16(a, 12, attribute_flags);
  // The attribute's first and last VCN are both start_vcn, whatever the runs cover.
  PutLe64(a, 16, start_vcn);
  PutLe64(a, 24, start_vcn);
  PutLe16(a, 32, static_cast<uint16_t>(runs_at));
  // The allocated size is data_size rounded up to 4096: 5000 gives 8192, 8192 stays, and 0 stays
  // 0. Offset 90 reserves one byte past the runs, so a zero byte always follows them.
  PutLe64(a, 40, (data_size + 4095) / 4096 * 4096);
  PutLe64(a, 48, data_size);
  PutLe64(a, 56, data_size);
  for (size_t i = 0; i < name.size(); ++i) PutLe16(a, name_at + 2 * i, name[i]);
  for (size_t i = 0; i < runs.size(); ++i) a[runs_at + i] = runs[i];
  return Raw(a);
}

RecordBuilder& RecordBuilder::BaseReference(uint64_t reference) {
  base_ = reference;
  return *this;
}

// The record is size_ bytes and zero-filled, with the attributes copied from the first 8-aligned
// offset after the update sequence array.
std::vector<uint8_t> RecordBuilder::BuildPlain() const {
  std::vector<uint8_t> r(size_, 0);
  r[0] = 'F';
  r[1] = 'I';
  r[2] = 'L';
  r[3] = 'E';
  // The count is one update sequence word plus one per 512-byte sector, so 1024 bytes give 3.
  const uint16_t count = static_cast<uint16_t>(size_ / 512 + 1);
  PutLe16(r, 4, 48);
  PutLe16(r, 6, count);
  PutLe16(r, 16, 1);
  PutLe16(r, 18, 1);
  // The first attribute offset for 1024 bytes is 48 + 2 * 3 = 54, aligned to 56. The tests' fixed
  // offset 56 relies on this.
  const size_t first = Align8(48 + 2 * count);
  PutLe16(r, 20, static_cast<uint16_t>(first));
  PutLe16(r, 22, flags_);
  // Bytes in use include the 8-byte end marker.
  PutLe32(r, 24, static_cast<uint32_t>(first + attributes_.size() + 8));
  PutLe32(r, 28, static_cast<uint32_t>(size_));
  PutLe64(r, 32, base_);
  // Attribute bytes that would pass size_ are dropped, and the end marker is written only if its 8
  // bytes still fit.
  for (size_t i = 0; i < attributes_.size() && first + i < size_; ++i) r[first + i] = attributes_[i];
  const size_t end = first + attributes_.size();
  if (end + 8 <= size_) {
    PutLe32(r, end, 0xFFFFFFFFu);
  }
  // The first array word gets USN 0x0101; BuildPlain leaves each sector's last word as it was.
  PutLe16(r, 48, 0x0101);
  return r;
}

std::vector<uint8_t> RecordBuilder::Build() const {
  std::vector<uint8_t> r = BuildPlain();
  const uint16_t count = static_cast<uint16_t>(size_ / 512 + 1);
  // For 1024 bytes the loop covers sectors 0 and 1. Bytes 510-511 move to offsets 50-51 and bytes
  // 1022-1023 to 52-53, and each spot is overwritten with 0x0101.
  for (size_t k = 0; k + 1 < count; ++k) {
    r[48 + 2 * (k + 1)] = r[512 * k + 510];
    r[48 + 2 * (k + 1) + 1] = r[512 * k + 511];
    PutLe16(r, 512 * k + 510, 0x0101);
  }
  return r;
}

}  // namespace cr::test
