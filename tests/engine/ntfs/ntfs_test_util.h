#pragma once
// Hand-made NTFS FILE records for the tests: a builder that lays out the
// header, the attributes and the update sequence as a volume stores them.

#include <cstdint>
#include <string>
#include <vector>

namespace cr::test {

class RecordBuilder {
 public:
  explicit RecordBuilder(size_t size = 1024, uint16_t flags = 1);

  RecordBuilder& StandardInformation(uint32_t dos_flags, uint64_t created = 1, uint64_t modified = 2,
                                     uint64_t accessed = 3);
  RecordBuilder& FileName(uint64_t parent, const std::u16string& name, uint8_t name_space = 1,
                          uint32_t flags = 0, uint64_t data_size = 0);
  RecordBuilder& ResidentData(const std::vector<uint8_t>& value, const std::u16string& name = u"",
                              uint16_t attribute_flags = 0);
  RecordBuilder& NonResidentData(const std::vector<uint8_t>& runs, uint64_t data_size,
                                 uint64_t start_vcn = 0, uint16_t attribute_flags = 0,
                                 const std::u16string& name = u"", uint32_t type = 0x80);
  RecordBuilder& ResidentAttribute(uint32_t type, const std::vector<uint8_t>& value);
  RecordBuilder& Raw(const std::vector<uint8_t>& attribute);
  RecordBuilder& BaseReference(uint64_t reference);

  // The record with its end marker and the update sequence applied (USN 0x0101).
  std::vector<uint8_t> Build() const;
  // The same with the fixups not applied (what a view sees).
  std::vector<uint8_t> BuildPlain() const;

 private:
  size_t size_;
  uint16_t flags_;
  uint64_t base_ = 0;
  std::vector<uint8_t> attributes_;
};

void PutLe16(std::vector<uint8_t>& v, size_t at, uint16_t x);
void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x);
void PutLe64(std::vector<uint8_t>& v, size_t at, uint64_t x);

}  // namespace cr::test
