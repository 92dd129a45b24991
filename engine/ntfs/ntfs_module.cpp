/*
 * Describes NTFS to the file-system table and to the lost-partition search. MakeModule wires the
 * probe, boot classifier, tree builder, scan controller, label reader and content readers into one
 * FileSystemModule, which is built once on the first call of NtfsFileSystemModule. ProbeSector
 * accepts a boot sector only after ruling out the backup copy of a volume, requiring 1024-byte
 * records, and finding the first four MFT records intact in the MFT or its mirror.
 */
#include "engine/ntfs/ntfs_module.h"

#include <array>
#include <limits>
#include <vector>

#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_content.h"
#include "engine/ntfs/ntfs_scan.h"
#include "engine/ntfs/ntfs_tree.h"
#include "engine/ntfs/ntfs_volume.h"
#include "support/byte_order.h"

namespace cr {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// On overflow these yield the maximum value, which FirstFourRecordsIntact refuses and for which
// ProbeSector reads no label.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t SatMul(uint64_t a, uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
// An NTFS boot sector at the first sector: its sector count, and the label of
// the $Volume record found through the $MFT cluster.
bool ProbeNtfs(IStorageDev* device, uint64_t first_sector, FileSystemProbe* out) {
  std::array<uint8_t, kSectorSize> boot{};
  if (!device->ReadSectors(boot.data(), first_sector, 1) || !IsNtfsBootSector(boot.data())) return false;
  const NtfsBootInfo info = ReadNtfsBootInfo(boot.data());
  out->kind = FsKind::Ntfs;
  out->size = info.sector_count;
  out->label.clear();
  const uint32_t record_bytes = UsableRecordBytes(info);
  // An MFT cluster beyond int64 range is passed as -1, so ClusterSector can answer with no sector.
  // The label is read with a record length of 2 sectors when the boot data gives no usable size.
  const uint64_t mft = ClusterSector(
      info.mft_cluster > kMaxI64 ? -1 : static_cast<int64_t>(info.mft_cluster), first_sector,
      info.sectors_per_cluster);
  if (mft != kNoSector) {
    auto label = ReadVolumeLabel(device, mft, record_bytes != 0 ? record_bytes / kSectorSize : 2);
    if (label) out->label = std::move(*label);
  }
  return true;
}

// The volume's sectors and the backup boot sector after them.
bool ClassifyNtfs(const uint8_t* sector, FsKind* kind, uint64_t* size) {
  if (!IsNtfsBootSector(sector)) return false;
  *kind = FsKind::Ntfs;
  *size = ReadNtfsBootInfo(sector).sector_count + 1;
  return true;
}

CFileSystemNode* BuildNtfs(const BootBuildRequest& r) {
  return BuildTreeFromBootSector(r.device, r.first_sector, r.callback);
}

bool NtfsLabel(const CSearchedPartitionInfo& partition, IStorageDev* device, std::u16string* label) {
  const auto* ntfs = dynamic_cast<const CSearchedNTFSPartitionInfo*>(&partition);
  if (ntfs == nullptr) return false;
  label->clear();
  if (ntfs->mft_record_sector != kNtfsUnset && device != nullptr) {
    *label = ReadVolumeLabel(device, ntfs->mft_record_sector).value_or(std::u16string());
  }
  return true;
}

bool IsNtfsText(const uint8_t* sector) {
  // The eight bytes from offset 3 are compared after folding lower-case letters to upper case, so
  // a lower-case "ntfs    " also passes.
  static const char kText[] = "NTFS    ";
  for (int i = 0; i < 8; ++i) {
    char c = static_cast<char>(sector[3 + i]);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kText[i]) return false;
  }
  return true;
}

bool IsNtfsBoot(const uint8_t* sector) { return IsNtfsText(sector) && IsNtfsBootSector(sector); }

// The four records at `first` are $MFT, $MFTMirr, $LogFile and $Volume.
bool FirstFourRecordsIntact(IStorageDev* device, uint64_t first) {
  constexpr size_t kRecord = 1024;
  std::vector<uint8_t> records(4 * kRecord);
  // The four records are read in one call. Each must validate and carry the system file number
  // equal to its position, 0 to 3.
  if (first == kMax || !device->ReadSectors(records.data(), first, 4 * kRecord / kSectorSize)) return false;
  for (int i = 0; i < 4; ++i) {
    uint8_t* record = records.data() + i * kRecord;
    if (!ValidateFileRecord(record, kRecord)) return false;
    if (SystemFileNumber(record, kRecord) != i) return false;
  }
  return true;
}

FileSystemModule MakeModule() {
  FileSystemModule m;
  m.id = "ntfs";
  m.kinds = {{FsKind::Ntfs, "NTFS"}};
  m.probe = ProbeNtfs;
  m.classify_boot_sector = ClassifyNtfs;
  m.build_from_boot = BuildNtfs;
  m.make_scan_controller = [] { return std::unique_ptr<IFileSystemSearchController>(new CNTFSSearchController); };
  m.scan_order = 1;
  m.make_lost_probe = [] {
    return std::unique_ptr<IPartitionFileSystemSearchController>(new CPartitionNTFSSearchController);
  };
  m.lost_trailing_sectors = 1;
  m.found_label = NtfsLabel;
  m.rebase_onto_found = true;
  m.open_content = OpenNtfsContent;
  m.read_encryption_metadata = ReadNtfsEncryptionMetadata;
  return m;
}

}  // namespace

const FileSystemModule& NtfsFileSystemModule() {
  static const FileSystemModule module = MakeModule();
  return module;
}

bool CPartitionNTFSSearchController::ProbeSector(const uint8_t* sector, uint64_t position,
                                                 LostPartitionResult* result) {
  if (device_ == nullptr || !IsNtfsBoot(sector)) return false;
  // Fields are read at fixed offsets: the total at 40 (low 32 bits only), the MFT and mirror
  // clusters at 48 and 56, the serial at 72, and sectors per cluster at byte 13.
  const uint64_t total = ReadLe32(sector + 40);
  const uint64_t serial = ReadLe64(sector + 72);
  const uint64_t mft_cluster = ReadLe64(sector + 48);
  const uint64_t mirror_cluster = ReadLe64(sector + 56);
  const uint64_t spc = sector[13];

  // The backup copy at the end of an intact volume is not a partition of its own.
  if (total != 0 && position >= total) {
    uint8_t first[kSectorSize];
    if (device_->ReadSectors(first, position - total, 1) && IsNtfsBoot(first) && ReadLe32(first + 40) == total &&
        ReadLe64(first + 72) == serial && ReadLe64(first + 48) == mft_cluster) {
      return false;
    }
  }

  // Only 1024-byte records: the byte at 64 is 0 (the default), -10, or a
  // cluster count that makes 1024.
  const int8_t v = static_cast<int8_t>(sector[64]);
  // Worked values: 0 gives 1024, -10 gives 1 << 10 = 1024, a value below -31 gives 0, and a
  // positive value multiplies sector bytes by sectors per cluster. Anything other than 1024 is
  // refused.
  const uint64_t record_bytes = v == 0 ? 1024 : v < 0 ? (v >= -31 ? uint64_t{1} << -v : 0) : uint64_t(v) * kSectorSize * spc;
  if (record_bytes != 1024) return false;

  const uint64_t mft_sector = SatAdd(position, SatMul(mft_cluster, spc));
  const uint64_t mirror_sector = SatAdd(position, SatMul(mirror_cluster, spc));
  // Either copy is enough. A sector that saturated to the maximum fails its check.
  if (!FirstFourRecordsIntact(device_, mft_sector) && !FirstFourRecordsIntact(device_, mirror_sector)) return false;

  std::u16string label;
  if (mft_sector != kMax) {
    if (auto text = ReadVolumeLabel(device_, mft_sector, 2)) label = *text;
  }
  // The sector count is fitted from the boot total, the position and the device's size.
  FillLostPartition(result, device_, position, FitLostPartitionCount(total, position, device_sectors_), kFsNtfs,
                    std::move(label));
  return true;
}

}  // namespace cr
