/*
 * Turns the attributes of one FILE record into a CNTFSFileProperties, rebuilds a size that has its
 * top bit set from the extents, and reads back from the medium the resident $DATA value and the
 * $LOGGED_UTILITY_STREAM of a file already in the tree. Names, times and DOS flags come from
 * $FILE_NAME and $STANDARD_INFORMATION, and the extent list comes from the unnamed $DATA
 * attributes. Both readers go through OpenNodeRecord, which rereads the record with its extension
 * records, so they work only for NTFS records that are not folders.
 */
#include "engine/ntfs/ntfs_file_properties.h"

#include <cstring>

#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_volume.h"

namespace cr {

CNTFSFileProperties::~CNTFSFileProperties() = default;

void CNTFSFileProperties::SetName(std::u16string_view name) {
  AssignName(name, static_cast<size_t>(kNtfsNameMax));
}

void CNTFSFileProperties::SetDataRunList(IDataRunList* runs) { runs_.reset(runs); }

CNTFSFileProperties* BuildNtfsFileProperties(uint64_t record_sector, RecordAttributeSet& set,
                                             uint64_t* parent) {
  if (!set.IsValid()) return nullptr;
  // Only the first two $FILE_NAME attributes are looked at. The second wins when it is in the
  // Win32 namespace, otherwise the first is used, and a name of zero length gives no record.
  NtfsFileName a, b;
  const bool has_a = ReadFileName(set.GetAttribute(kNtfsFileName, 0), &a);
  const bool has_b = ReadFileName(set.GetAttribute(kNtfsFileName, 1), &b);
  const NtfsFileName* chosen = nullptr;
  if (has_b && b.name_space == kNtfsNamespaceWin32) {
    chosen = &b;
  } else if (has_a) {
    chosen = &a;
  }
  if (chosen == nullptr || chosen->name_length == 0) return nullptr;

  // The parent comes from whichever name gives a record number of 5 or more, the second name
  // first. For example, a with parent 11 and b with parent 3 gives 11. When neither name
  // qualifies, the chosen name's parent stays.
  uint64_t parent_number = chosen->ParentNumber();
  if (has_b && b.ParentNumber() >= 5) {
    parent_number = b.ParentNumber();
  } else if (has_a && a.ParentNumber() >= 5) {
    parent_number = a.ParentNumber();
  }
  if (parent != nullptr) *parent = parent_number;

  auto* p = new CNTFSFileProperties();
  uint16_t attributes = 0;
  if (chosen->flags & kNtfsFileNameDirectory) attributes |= kAttrFolder;
  p->SetName(chosen->name);
  uint64_t size = chosen->data_size;
  FileTime creation = chosen->creation_time;
  FileTime modification = chosen->modification_time;
  FileTime access = chosen->access_time;

  // When readable, $STANDARD_INFORMATION replaces the name's times and adds only the read-only,
  // hidden, system and archive bits.
  NtfsStandardInformation si;
  if (ReadStandardInformation(set.GetAttribute(kNtfsStandardInformation, 0), &si)) {
    creation = si.creation_time;
    modification = si.modification_time;
    access = si.access_time;
    attributes |= static_cast<uint16_t>(si.dos_flags & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
  }
  p->SetTimes(creation, modification, access);
  p->SetRecordSector(record_sector);
  if (!set.IsInUse()) p->SetState(kStateDeleted);

  RunList runs;
  bool resident = false;
  // Named streams are skipped. The first resident unnamed $DATA ends the walk and supplies the
  // list, while each non-resident piece adds its runs at its own start VCN.
  for (int n = 0;; ++n) {
    size_t offset = 0;
    uint64_t sector = 0;
    const NtfsAttribute data = set.GetAttribute(kNtfsData, n, &offset, &sector);
    if (!data) break;
    if (data.NameLength() != 0) continue;
    if (data.Flags() & kNtfsAttrFlagCompressed) attributes |= kAttrCompressed;
    if (data.Flags() & kNtfsAttrFlagEncrypted) attributes |= kAttrEncrypted;
    if (data.IsResident()) {
      if (data.ResidentValue() == nullptr) break;
      p->SetDataRunList(MakeResidentRunList(data, offset, sector, &size));
      resident = true;
      break;
    }
    if (!data.HasNonResidentHeader()) continue;
    const size_t before = runs.size();
    DecodeRunList(data.Runs(), data.RunsBytes(), data.StartVcn(), &runs);
    // Only a piece starting at VCN 0 that yielded runs sets the size, and only upward or from
    // zero.
    if (data.StartVcn() == 0 && runs.size() > before) {
      if (size == 0 || size < data.DataSize()) size = data.DataSize();
    }
  }
  if (!resident) {
    // Pieces from extension records can arrive out of order, so the runs are sorted by VCN first.
    SortRunsByVcn(&runs);
    p->SetDataRunList(MakeNonResidentRunList(runs));
  }
  // A file flagged as both encrypted and compressed keeps only the encrypted bit, so
  // OpenNtfsContent never gives it a CompressedReader.
  if ((attributes & kAttrEncrypted) && (attributes & kAttrCompressed)) {
    attributes = static_cast<uint16_t>(attributes & ~kAttrCompressed);
  }
  p->SetSize(size);
  p->SetAttributes(attributes);
  return p;
}

void RepairSizeFromClusters(CNTFSFileProperties* p, uint32_t sectors_per_cluster) {
  // Only a size that is negative as int64 is replaced, with positive extent lengths times sectors
  // per cluster times sector bytes. For example, 10 clusters of 8 sectors give 80 sectors of
  // bytes. Resident lists are left alone.
  if (p == nullptr || static_cast<int64_t>(p->GetSize()) >= 0) return;
  IDataRunList* runs = p->GetDataRunList();
  if (runs == nullptr || runs->IsResident() != 0) return;
  uint64_t clusters = 0;
  for (const Extent& e : runs->GetRuns()) {
    if (e.length > 0) clusters += static_cast<uint64_t>(e.length);
  }
  p->SetSize(clusters * sectors_per_cluster * kSectorSize);
}

CNTFSFileProperties* MakeNamedFolder(std::u16string_view name, uint8_t state) {
  auto* p = new CNTFSFileProperties();
  p->SetName(name);
  p->SetAttributes(kAttrFolder);
  p->SetState(state);
  return p;
}

namespace {

// The record of a file node, read again with its extension records.
bool OpenNodeRecord(CFileNode* node, IStorageDev* device, RecordAttributeSet* set) {
  if (node == nullptr || device == nullptr || node->IsFileSystemRoot()) return false;
  auto* p = dynamic_cast<CNTFSFileProperties*>(node->GetRecord());
  if (p == nullptr || p->IsFolder()) return false;
  constexpr size_t kSectors = 16;
  std::vector<uint8_t> bytes(kSectors * kSectorSize, 0);
  // If the read fails, the buffer is still used when it begins with a FILE record header.
  if (!device->ReadSectors(bytes.data(), p->GetRecordSector(), kSectors)) {
    // A record near the device's end: what was read may still hold it.
    if (!IsFileRecordHeader(bytes.data(), bytes.size())) return false;
  }
  return set->Open(bytes.data(), bytes.size(), p->GetRecordSector(), device, p->GetExtensionRecords(),
                   p->GetRecordBytes());
}

}  // namespace

bool ReadResidentData(CFileNode* node, IStorageDev* device, uint8_t* buffer, size_t capacity,
                      size_t* bytes) {
  RecordAttributeSet set;
  if (!OpenNodeRecord(node, device, &set)) return false;
  // Only the first unnamed $DATA is tried. The result is false when that attribute is non-resident
  // or longer than capacity.
  for (int n = 0;; ++n) {
    const NtfsAttribute data = set.GetAttribute(kNtfsData, n);
    if (!data) return false;
    if (data.NameLength() != 0) continue;
    const uint8_t* value = data.IsResident() ? data.ResidentValue() : nullptr;
    if (value == nullptr || data.ValueLength() > capacity) return false;
    std::memcpy(buffer, value, data.ValueLength());
    if (bytes != nullptr) *bytes = data.ValueLength();
    return true;
  }
}

bool ReadEncryptionStream(CFileNode* node, IStorageDev* device, uint8_t* buffer, size_t capacity,
                          size_t* bytes) {
  RecordAttributeSet set;
  if (!OpenNodeRecord(node, device, &set)) return false;
  const NtfsAttribute stream = set.GetAttribute(kNtfsLoggedUtilityStream, 0);
  if (!stream) return false;
  uint64_t origin = 0;
  int32_t spc = 0;
  if (!node->GetClusterGeometry(&origin, &spc) || spc <= 0) return false;
  size_t got = 0;
  if (!ReadNonResidentValue(stream, device, origin, static_cast<uint32_t>(spc), buffer, capacity, &got)) {
    return false;
  }
  // The stream must describe itself. A resident stream has its first 4 bytes equal to the value
  // length and the next 4 bytes zero, while a non-resident stream has its first 8 bytes equal to
  // the data size.
  if (stream.IsResident()) {
    if (got < 8 || ReadLe32(buffer) != stream.ValueLength() || ReadLe32(buffer + 4) != 0) return false;
  } else {
    if (capacity < 8 || ReadLe64(buffer) != stream.DataSize()) return false;
  }
  if (bytes != nullptr) *bytes = got;
  return true;
}

}  // namespace cr
