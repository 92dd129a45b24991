#pragma once
// The file record every directory tree node carries: name, size, attributes,
// times, state, check state and extents of one found file or folder.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/file_time.h"

namespace cr {

class IDataRunList;

// Attribute word (GetAttributes): the FAT bits as stored on disk plus the
// compressed and encrypted bits, for every file system.
inline constexpr uint16_t kAttrReadOnly = 0x01;
inline constexpr uint16_t kAttrHidden = 0x02;
inline constexpr uint16_t kAttrSystem = 0x04;
inline constexpr uint16_t kAttrVolumeLabel = 0x08;
inline constexpr uint16_t kAttrFolder = 0x10;
inline constexpr uint16_t kAttrArchive = 0x20;
inline constexpr uint16_t kAttrEncrypted = 0x40;
inline constexpr uint16_t kAttrCompressed = 0x800;

// State flags (GetState).
inline constexpr uint8_t kStateDeleted = 0x01;    // "Deleted file/folder"
inline constexpr uint8_t kStateLikeRaw = 0x02;    // shown like a RAW file
inline constexpr uint8_t kStateLost = 0x08;       // "Unknown(Lost) folder"
inline constexpr uint8_t kStateRaw = 0x10;        // carved by content
inline constexpr uint8_t kStateSynthetic = 0x20;  // "DIR%d" folder of the FAT rebuild

// Check states (GetCheckState / SetCheckState). kCheckToggle is only an
// argument of CFileSystemNode::SetCheckState.
inline constexpr uint8_t kUnchecked = 0;
inline constexpr uint8_t kPartlyChecked = 1;  // folders only
inline constexpr uint8_t kChecked = 2;
inline constexpr uint8_t kCheckToggle = 3;

// Valid-fields mask (GetValidFields): which fields carry real values.
inline constexpr int32_t kValidName = 0x01;
inline constexpr int32_t kValidSize = 0x02;
inline constexpr int32_t kValidAttributes = 0x04;
inline constexpr int32_t kValidCreationTime = 0x08;
inline constexpr int32_t kValidModificationTime = 0x10;
inline constexpr int32_t kValidAccessTime = 0x20;
inline constexpr int32_t kValidState = 0x40;
inline constexpr int32_t kValidAllFileSystem = 0xFF;  // FAT and NTFS records
inline constexpr int32_t kValidRaw = 0x1C7;           // RAW records: no times

// A found file's record. Abstract; the record owns its name and extent list.
class IFileProperties {
 public:
  IFileProperties() = default;
  IFileProperties(const IFileProperties&) = delete;
  IFileProperties& operator=(const IFileProperties&) = delete;

  // slot 0
  virtual ~IFileProperties();
  // slot 1: characters in the name, without the terminator.
  virtual int32_t GetNameLength() const = 0;
  // slot 2: NUL-terminated UTF-16 name, owned by the record (never null).
  virtual const char16_t* GetName() const = 0;
  // slot 3: size in bytes.
  virtual uint64_t GetSize() const = 0;
  // slot 4: attribute word (kAttr*).
  virtual uint16_t GetAttributes() const = 0;
  // slots 5-7: fill the out argument and return it.
  virtual FileTime* GetCreationTime(FileTime* out) const = 0;
  virtual FileTime* GetModificationTime(FileTime* out) const = 0;
  virtual FileTime* GetAccessTime(FileTime* out) const = 0;
  // slot 8: state flags (kState*).
  virtual uint8_t GetState() const = 0;
  // slot 9: kUnchecked, kPartlyChecked or kChecked.
  virtual uint8_t GetCheckState() const = 0;
  // slot 10
  virtual void SetCheckState(uint8_t state) = 0;
  // slot 11: the extent list owned by the record, or null (folders,
  // synthetic records).
  virtual IDataRunList* GetDataRunList() const = 0;
  // slot 12: kValid* mask.
  virtual int32_t GetValidFields() const = 0;
  // slot 13
  virtual uint8_t GetRecordMark() const = 0;
  // slot 14: stores the mark; 1 or the previous mark (callers ignore it).
  virtual int32_t SetRecordMark(uint8_t mark) = 0;

  // Non-virtual conveniences.
  bool IsFolder() const { return (GetAttributes() & kAttrFolder) != 0; }
  std::u16string_view GetNameView() const;
};

// What the records of every file system (FAT, exFAT, NTFS) hold alike: the
// name, size, attributes, times, state, check state and record mark, and the
// extent list the record owns. Every field carries a real value
// (kValidAllFileSystem). The file systems add their own fields and setters.
class CFileSystemFileProperties : public IFileProperties {
 public:
  CFileSystemFileProperties();
  ~CFileSystemFileProperties() override;

  // IFileProperties, in slot order.
  int32_t GetNameLength() const override { return static_cast<int32_t>(name_.size()); }
  const char16_t* GetName() const override { return name_.c_str(); }
  uint64_t GetSize() const override { return size_; }
  uint16_t GetAttributes() const override { return attributes_; }
  FileTime* GetCreationTime(FileTime* out) const override {
    *out = creation_time_;
    return out;
  }
  FileTime* GetModificationTime(FileTime* out) const override {
    *out = modification_time_;
    return out;
  }
  FileTime* GetAccessTime(FileTime* out) const override {
    *out = access_time_;
    return out;
  }
  uint8_t GetState() const override { return state_; }
  uint8_t GetCheckState() const override { return check_state_; }
  void SetCheckState(uint8_t state) override { check_state_ = state; }
  IDataRunList* GetDataRunList() const override { return runs_.get(); }
  int32_t GetValidFields() const override { return kValidAllFileSystem; }
  uint8_t GetRecordMark() const override { return record_mark_; }
  // Returns the previous mark.
  int32_t SetRecordMark(uint8_t mark) override;

  // Non-virtual setters of the shared fields.
  void SetSize(uint64_t size) { size_ = size; }
  void SetAttributes(uint16_t attributes) { attributes_ = attributes; }
  void SetCreationTime(FileTime t) { creation_time_ = t; }
  void SetModificationTime(FileTime t) { modification_time_ = t; }
  void SetAccessTime(FileTime t) { access_time_ = t; }
  void SetTimes(FileTime creation, FileTime modification, FileTime access);
  void ClearTimes() { creation_time_ = modification_time_ = access_time_ = 0; }
  void SetState(uint8_t state) { state_ = state; }

  FileTime CreationTime() const { return creation_time_; }
  FileTime ModificationTime() const { return modification_time_; }
  FileTime AccessTime() const { return access_time_; }
  const std::u16string& Name() const { return name_; }

 protected:
  // The name, cut to `max_length` characters.
  void AssignName(std::u16string_view name, size_t max_length);
  // Every shared field of `source` except the name and the extent list, which
  // are left empty.
  void CopySharedFields(const CFileSystemFileProperties& source);

  std::u16string name_;
  uint64_t size_ = 0;
  uint16_t attributes_ = 0;
  FileTime creation_time_ = 0;
  FileTime modification_time_ = 0;
  FileTime access_time_ = 0;
  uint8_t state_ = 0;
  uint8_t check_state_ = 0;
  uint8_t record_mark_ = 0;
  std::unique_ptr<IDataRunList> runs_;
};

// Longest name a CMyFileProperties keeps (characters, without terminator).
inline constexpr int32_t kMyFileNameMax = 259;

// Every field of a CMyFileProperties, copied in as one block.
struct MyFileFields {
  std::u16string name;       // cut to kMyFileNameMax characters
  uint64_t size = 0;
  uint16_t attributes = 0;
  FileTime creation_time = 0;
  FileTime modification_time = 0;
  FileTime access_time = 0;
  uint16_t state = 0;        // GetState answers the low byte
  uint8_t check_state = 0;
  int32_t record_mark = 0;
  int32_t valid_fields = 0;
};

// A self-contained record for synthetic nodes (the "Root" node that wraps a
// whole device view). It has no extent list.
class CMyFileProperties : public IFileProperties {
 public:
  CMyFileProperties() = default;
  explicit CMyFileProperties(const MyFileFields& fields);

  // Replaces every field.
  void Assign(const MyFileFields& fields);

  // The "Root" record: name "Root", attributes 0x10, every other field 0
  // (the valid-fields mask included).
  static CMyFileProperties* MakeRoot();

  int32_t GetNameLength() const override;
  const char16_t* GetName() const override;
  uint64_t GetSize() const override;
  uint16_t GetAttributes() const override;
  FileTime* GetCreationTime(FileTime* out) const override;
  FileTime* GetModificationTime(FileTime* out) const override;
  FileTime* GetAccessTime(FileTime* out) const override;
  uint8_t GetState() const override;
  uint8_t GetCheckState() const override;
  void SetCheckState(uint8_t state) override;
  IDataRunList* GetDataRunList() const override;
  int32_t GetValidFields() const override;
  uint8_t GetRecordMark() const override;
  // Returns the previous mark.
  int32_t SetRecordMark(uint8_t mark) override;

 private:
  MyFileFields fields_;
};

}  // namespace cr
