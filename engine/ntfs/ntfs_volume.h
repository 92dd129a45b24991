#pragma once
// NTFS vocabulary: FILE records (master file table entries) and INDX records
// (folder index blocks) in raw byte buffers, their update-sequence fixups, the
// attributes of a record, the boot sector and the table of system files.
//
// Every routine works on bytes that may belong to someone else (the scan's
// shared buffer): it reads and writes nothing outside the `available` bytes
// the caller names, and a check that applies the fixups puts the buffer back
// to its on-disk bytes before it returns. No routine writes to a device.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/byte_order.h"
#include "support/file_time.h"

namespace cr {

// Attribute types the system acts on.
inline constexpr uint32_t kNtfsStandardInformation = 0x10;
inline constexpr uint32_t kNtfsAttributeList = 0x20;
inline constexpr uint32_t kNtfsFileName = 0x30;
inline constexpr uint32_t kNtfsVolumeName = 0x60;
inline constexpr uint32_t kNtfsData = 0x80;
inline constexpr uint32_t kNtfsIndexAllocation = 0xA0;
inline constexpr uint32_t kNtfsLoggedUtilityStream = 0x100;
inline constexpr uint32_t kNtfsAttributeEnd = 0xFFFFFFFFu;

// Attribute flags.
inline constexpr uint16_t kNtfsAttrFlagCompressed = 0x0001;
inline constexpr uint16_t kNtfsAttrFlagEncrypted = 0x4000;
inline constexpr uint16_t kNtfsAttrFlagSparse = 0x8000;

// FILE record flags (offset 22).
inline constexpr uint16_t kNtfsRecordInUse = 0x0001;
inline constexpr uint16_t kNtfsRecordDirectory = 0x0002;

// A record found by the scan, or an extension record, is 1024 bytes; the
// attribute walk of such a record stops 8 bytes before its end.
inline constexpr size_t kNtfsRecordBytes = 1024;
inline constexpr size_t kNtfsAttributeWalkEnd = 1016;
// The largest record the whole-MFT reader steps by.
inline constexpr size_t kNtfsMaxRecordBytes = 4096;
// The update sequence covers at most 15 sectors.
inline constexpr uint16_t kNtfsMaxUpdateSequenceCount = 16;

// Headers of the two attribute forms.
inline constexpr uint32_t kNtfsResidentHeader = 24;
inline constexpr uint32_t kNtfsNonResidentHeader = 64;

// The 48-bit record number of a file reference.
inline constexpr uint64_t RecordNumberOf(uint64_t reference) {
  return reference & 0x0000FFFFFFFFFFFFull;
}

// --- record checks and fixups ---------------------------------------------

bool IsFileRecordHeader(const uint8_t* buffer, size_t available);
bool IsIndexRecordHeader(const uint8_t* buffer, size_t available);

// The bytes a FILE record spans: 1024, or the sectors its update sequence
// covers when that is more; never more than `available`.
size_t FileRecordSpan(const uint8_t* record, size_t available);
// Where an attribute walk of the record stops (8 bytes before its span).
size_t AttributeWalkEnd(const uint8_t* record, size_t available);

// The fixups over the sectors the update sequence covers (count - 1 sectors,
// each fully inside `available`; a count the bytes cannot hold verifies
// nothing and fails).
bool VerifyFixups(const uint8_t* record, size_t available);
// False, and nothing changed, when VerifyFixups fails.
bool ApplyFixups(uint8_t* record, size_t available);
void UndoFixups(uint8_t* record, size_t available);

// Header, fixups (applied when they verify, undone before returning) and
// every attribute up to the end marker. The buffer is returned unchanged.
bool ValidateFileRecord(uint8_t* buffer, size_t available);

// The INDX entry checks on a block with its fixups applied.
bool ValidateIndexEntries(const uint8_t* block, size_t available);

// --- attributes -----------------------------------------------------------

// One attribute inside a record: a pointer to its first byte and its length
// field, which the lookup has checked to lie inside the record.
struct NtfsAttribute {
  const uint8_t* data = nullptr;
  uint32_t length = 0;

  explicit operator bool() const { return data != nullptr; }
  uint32_t Type() const { return ReadLe32(data); }
  bool IsResident() const { return data[8] == 0; }
  uint8_t NameLength() const { return data[9]; }
  uint16_t Flags() const { return ReadLe16(data + 12); }

  // Resident form (length >= 24).
  uint32_t ValueLength() const { return ReadLe32(data + 16); }
  uint16_t ValueOffset() const { return ReadLe16(data + 20); }
  // The value when it lies inside the attribute, else null.
  const uint8_t* ResidentValue() const;

  // Non-resident form (length >= 64).
  bool HasNonResidentHeader() const { return !IsResident() && length >= kNtfsNonResidentHeader; }
  uint64_t StartVcn() const { return ReadLe64(data + 16); }
  uint64_t LastVcn() const { return ReadLe64(data + 24); }
  uint16_t RunsOffset() const { return ReadLe16(data + 32); }
  uint64_t AllocatedSize() const { return ReadLe64(data + 40); }
  uint64_t DataSize() const { return ReadLe64(data + 48); }
  uint64_t InitializedSize() const { return ReadLe64(data + 56); }
  // The run bytes inside the attribute (none when the offset passes it).
  const uint8_t* Runs() const;
  size_t RunsBytes() const;
};

// The n-th (0-based) attribute of `type`, walking from the first-attribute
// offset to the end marker, a zero length or the walk end. An attribute that
// would pass the record, or is shorter than 16 bytes, ends the walk.
NtfsAttribute FindAttribute(const uint8_t* record, size_t available, uint32_t type, int n);
// Attributes of `type`; this walk does not stop at the end marker, only at a
// zero length, at the walk end or where an attribute would pass the record.
int CountAttributes(const uint8_t* record, size_t available, uint32_t type);

// A $FILE_NAME value read from its attribute.
struct NtfsFileName {
  uint64_t parent = 0;  // full reference (48-bit number, 16-bit sequence)
  FileTime creation_time = 0;
  FileTime modification_time = 0;
  FileTime change_time = 0;
  FileTime access_time = 0;
  uint64_t allocated_size = 0;
  uint64_t data_size = 0;
  uint32_t flags = 0;
  uint8_t name_length = 0;
  uint8_t name_space = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS, 4 above
  std::u16string name;

  uint64_t ParentNumber() const { return RecordNumberOf(parent); }
};
inline constexpr uint32_t kNtfsFileNameDirectory = 0x10000000;
inline constexpr uint8_t kNtfsNamespacePosix = 0;
inline constexpr uint8_t kNtfsNamespaceWin32 = 1;

// False when the attribute is not a resident $FILE_NAME whose name lies
// inside it.
bool ReadFileName(const NtfsAttribute& attribute, NtfsFileName* out);

// The folder a record's names place it in: the second $FILE_NAME's parent
// (the long name, when the short one comes first), else the first's; false
// when neither names the root folder (record 5) or one past it.
bool FileNameParent(const uint8_t* record, size_t available, uint64_t* parent);

// $STANDARD_INFORMATION fields (used only when the attribute reaches the DOS
// flags and its length covers value offset + 40).
struct NtfsStandardInformation {
  FileTime creation_time = 0;
  FileTime modification_time = 0;
  FileTime access_time = 0;
  uint32_t dos_flags = 0;
};
bool ReadStandardInformation(const NtfsAttribute& attribute, NtfsStandardInformation* out);

// --- record view ----------------------------------------------------------

// A scoped view over one FILE record in a caller's buffer. Open validates the
// record; a valid view keeps the pointer (or a private copy of the record's
// span) and applies the fixups when they verify. Close (also on destruction)
// undoes exactly what was applied and frees the copy.
class FileRecordView {
 public:
  FileRecordView() = default;
  ~FileRecordView() { Close(); }
  FileRecordView(const FileRecordView&) = delete;
  FileRecordView& operator=(const FileRecordView&) = delete;

  bool Open(uint8_t* buffer, size_t size, bool copy);
  bool IsValid() const { return record_ != nullptr; }
  void Close();

  uint8_t* Record() const { return record_; }
  size_t Size() const { return size_; }
  bool OwnsCopy() const { return copy_ != nullptr; }
  bool FixupsApplied() const { return fixups_applied_; }

 private:
  uint8_t* record_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> copy_;  // the copy record_ points into, when asked for
  bool fixups_applied_ = false;
};

// --- defaults and the boot sector ------------------------------------------

inline constexpr size_t kDefaultAttrDefBytes = 2560;
// The $AttrDef contents of a newly formatted volume.
const std::array<uint8_t, kDefaultAttrDefBytes>& DefaultAttrDefImage();

// Identifier, bytes per sector, sectors per cluster, the zero fields and the
// signature of an NTFS boot sector (512 bytes).
bool IsNtfsBootSector(const uint8_t* sector);

struct NtfsBootInfo {
  uint32_t sectors_per_cluster = 0;
  uint64_t sector_count = 0;  // low 32 bits of the volume's sector count
  uint64_t mft_cluster = 0;
  uint64_t mirror_cluster = 0;
  int64_t record_bytes = 0;   // from the byte at 64; 0 when it means nothing
  uint64_t serial = 0;
};
NtfsBootInfo ReadNtfsBootInfo(const uint8_t* sector);
// The record size the whole-MFT reader accepts: a power of two from 1024 to
// 4096 bytes, else 0.
uint32_t UsableRecordBytes(const NtfsBootInfo& boot);

// --- system files ----------------------------------------------------------

// The row of the system-file table named `name`, or nullopt.
std::optional<int64_t> SystemFileNumberOfName(std::u16string_view name);
// A valid FILE record whose $STANDARD_INFORMATION has the hidden and system
// flags and whose first $FILE_NAME is exactly `name`. The buffer is returned
// unchanged.
bool IsSystemFile(uint8_t* record, size_t available, std::u16string_view name);
// The table number of the record's first $FILE_NAME; -1 when the record is
// not valid, is an extension record, has no $FILE_NAME or another name.
int64_t SystemFileNumber(uint8_t* record, size_t available);
// Whether the record is any system file of the table (name and the hidden and
// system flags). The buffer is returned unchanged.
bool IsAnySystemFile(uint8_t* record, size_t available);

}  // namespace cr
