/*
 * Defines a test file system that lives in one boot sector and plugs it into the file-system
 * module table. The boot sector carries an eight-byte magic at offset 3, a 64-bit sector count at
 * 16, a 32-bit entry count at 24, a label at 32 and fixed entries from byte 64; each file's data
 * is one run of whole sectors counted from the boot sector. WriteFlatVolume lays such a volume
 * into a disk buffer and ReadBoot parses it back. The probe, the boot-sector builder, the scan
 * controller and the lost-partition probe all start from the same check of the magic and the
 * closing two bytes.
 */
#include "tests/workflow/app/flat_fs.h"

#include <array>
#include <cstring>
#include <memory>

#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"

namespace cr::test {

namespace {

// Only the first eight bytes are compared, so the array's trailing zero is never part of the
// check.
constexpr char kMagic[] = "FLATFS  ";
constexpr size_t kEntriesAt = 64;
// Each entry holds a name in bytes 0 to 19, its first sector at 20, its size at 24 and, in bit 0
// of byte 28, the deleted flag.
constexpr size_t kEntrySize = 32;

// Little-endian: the bytes 01 02 00 00 give 0x0201, that is 513.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Each byte becomes one UTF-16 unit. Reading stops at the first zero or after max bytes, so a name
// that fills all 20 bytes still ends at 20.
std::u16string Widen(const uint8_t* p, size_t max) {
  std::u16string out;
  for (size_t i = 0; i < max && p[i] != 0; ++i) out.push_back(char16_t(p[i]));
  return out;
}

struct Boot {
  uint64_t sectors = 0;
  std::u16string label;
  std::array<uint8_t, kSectorSize> bytes{};
  // The stored count is capped at kFlatMaxEntries, so the entry loop never reads more than that
  // many entries.
  uint32_t Count() const { return std::min<uint32_t>(Le32(bytes.data() + 24), kFlatMaxEntries); }
};

bool IsFlatBoot(const uint8_t* s) {
  return std::memcmp(s + 3, kMagic, 8) == 0 && s[510] == 0x55 && s[511] == 0xAA;
}

bool ReadBoot(IStorageDev* device, uint64_t first, Boot* boot) {
  // On failure, sectors and label keep their defaults.
  if (device == nullptr || !device->ReadSectors(boot->bytes.data(), first, 1) || !IsFlatBoot(boot->bytes.data())) {
    return false;
  }
  boot->sectors = Le64(boot->bytes.data() + 16);
  boot->label = Widen(boot->bytes.data() + 32, 32);
  return true;
}

// A file record with one extent of whole sectors.
class FlatFileProperties : public CMyFileProperties {
 public:
  FlatFileProperties(const MyFileFields& fields, uint32_t first_sector, uint64_t size) : CMyFileProperties(fields) {
    // The size rounds up to whole sectors; with a kSectorSize of 512, 4097 bytes take 9 sectors. A
    // zero size gets no run.
    if (size != 0) runs_.AppendRun(first_sector, static_cast<int64_t>((size + kSectorSize - 1) / kSectorSize));
  }
  IDataRunList* GetDataRunList() const override { return &runs_; }

 private:
  mutable IDataRunList runs_;
};

// "<ordinal + 1> FLAT", extents counted in sectors from the boot sector.
CFileSystemNode* BuildTree(IStorageDev* device, uint64_t first, int32_t ordinal, bool all_entries) {
  Boot boot;
  if (!ReadBoot(device, first, &boot)) return nullptr;
  MyFileFields root_fields;
  // Ordinal 0 gives the name "1 FLAT".
  for (char c : std::to_string(ordinal + 1) + " FLAT") root_fields.name.push_back(char16_t(c));
  root_fields.attributes = kAttrFolder;
  root_fields.valid_fields = kValidName | kValidAttributes;
  auto* root = new CFileSystemNode(new CMyFileProperties(root_fields));
  // One sector per cluster, starting at the boot sector, so the entries' sector numbers count from
  // there.
  root->SetClusterGeometry(first, 1);
  root->SetFileSystemType(KindCode(kFlatKind));
  if (!boot.label.empty()) root->SetVolumeLabel(boot.label.c_str(), static_cast<int32_t>(boot.label.size()));
  for (uint32_t i = 0; i < boot.Count(); ++i) {
    const uint8_t* e = boot.bytes.data() + kEntriesAt + i * kEntrySize;
    const bool deleted = (e[28] & 1) != 0;
    // With all_entries false, only deleted entries become nodes.
    if (!deleted && !all_entries) continue;
    MyFileFields f;
    f.name = Widen(e, 20);
    f.size = Le32(e + 24);
    f.state = deleted ? kStateDeleted : 0;
    f.valid_fields = kValidName | kValidSize | kValidAttributes | kValidState;
    root->AppendChild(new CFileNode(new FlatFileProperties(f, Le32(e + 20), f.size)));
  }
  root->RecountStatistics();
  return root;
}

bool Probe(IStorageDev* device, uint64_t first, FileSystemProbe* out) {
  Boot boot;
  if (!ReadBoot(device, first, &boot)) return false;
  out->kind = kFlatKind;
  out->size = boot.sectors;
  out->label = boot.label;
  return true;
}

CFileSystemNode* BuildFromBoot(const BootBuildRequest& r) {
  // Ordinal 0, so the root built from a boot sector is always named "1 FLAT".
  return BuildTree(r.device, r.first_sector, 0, r.all_entries);
}

class CFlatSearchedPartitionInfo : public CSearchedPartitionInfo {
 public:
  std::u16string label;
};

// Notes every boot sector the scan passes.
class CFlatSearchController : public IFileSystemSearchController {
 public:
  void SetDevice(IStorageDev* device) override { device_ = device; }
  void SetBlockSectors(int32_t) override {}
  // Clearing destroys the earlier results, so pointers handed out by GetSearchedPartitions do not
  // survive a new search.
  void BeginSearch() override { found_.clear(); }
  int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics*) override {
    // Each sector of the block is tried as a boot sector, and every hit becomes a found partition
    // that starts at that sector.
    for (uint64_t s = first; s < first + count; ++s) {
      Boot boot;
      if (!ReadBoot(device_, s, &boot)) continue;
      auto p = std::make_unique<CFlatSearchedPartitionInfo>();
      p->type_code = KindCode(kFlatKind);
      p->sectors_per_cluster = 1;
      p->partition_start_sector = s;
      p->data_start_sector = s;
      p->sector_count = boot.sectors;
      p->files_matched = boot.Count();
      p->label = boot.label;
      found_.push_back(std::move(p));
    }
    return 0;
  }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) override {
    for (auto& p : found_) out.push_back(p.get());
  }
  void SetRawFileSet(CRawFileSet*) override {}
  int32_t GetControllerKind() override { return 40; }
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev* device, int32_t ordinal,
                                      int32_t, int32_t, IDIRBuildCallback*) override {
    // Scan results list both live and deleted entries.
    return BuildTree(device, partition->partition_start_sector, ordinal, true);
  }
  bool CanBuildFileSystem(int32_t type_code) override { return type_code == KindCode(kFlatKind); }

 private:
  IStorageDev* device_ = nullptr;
  std::vector<std::unique_ptr<CFlatSearchedPartitionInfo>> found_;
};

class CPartitionFlatSearchController : public CPartitionProbeBase {
 public:
  bool ProbeSector(const uint8_t* sector, uint64_t position, LostPartitionResult* result) override {
    if (device_ == nullptr || !IsFlatBoot(sector)) return false;
    // The partition's length comes from the boot sector's count, fitted by FitLostPartitionCount
    // against the position and the device size.
    FillLostPartition(result, device_, position,
                      FitLostPartitionCount(Le64(sector + 16), position, device_sectors_), KindCode(kFlatKind),
                      Widen(sector + 32, 32));
    return true;
  }
};

bool FoundLabel(const CSearchedPartitionInfo& partition, IStorageDev*, std::u16string* label) {
  // Only partitions found by CFlatSearchController carry a label; any other kind returns false.
  const auto* flat = dynamic_cast<const CFlatSearchedPartitionInfo*>(&partition);
  if (flat == nullptr) return false;
  *label = flat->label;
  return true;
}

FileSystemModule MakeModule() {
  FileSystemModule m;
  m.id = "flat";
  m.kinds = {{kFlatKind, "FLAT"}};
  m.probe = Probe;
  m.build_from_boot = BuildFromBoot;
  m.make_scan_controller = [] { return std::unique_ptr<IFileSystemSearchController>(new CFlatSearchController); };
  m.scan_order = 10;
  m.make_lost_probe = [] {
    return std::unique_ptr<IPartitionFileSystemSearchController>(new CPartitionFlatSearchController);
  };
  m.found_label = FoundLabel;
  return m;
}

}  // namespace

const FileSystemModule& FlatFileSystemModule() {
  // Built once, on the first call, and shared by every later call.
  static const FileSystemModule module = MakeModule();
  return module;
}

void WriteFlatVolume(std::vector<uint8_t>& disk, uint64_t first_sector, uint64_t sectors, const std::string& label,
                     const std::vector<FlatEntry>& entries) {
  // The buffer grows to hold the whole volume and never shrinks; for example, first sector 2048
  // with 100 sectors needs 2148 sectors.
  const size_t end = (first_sector + sectors) * kSectorSize;
  if (disk.size() < end) disk.resize(end, 0);
  uint8_t* boot = disk.data() + first_sector * kSectorSize;
  std::memset(boot, 0, kSectorSize);
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  std::memcpy(boot + 3, kMagic, 8);
  Put64(boot + 16, sectors);
  // The count stored here and the loop below share the same cap, so the two never disagree.
  Put32(boot + 24, static_cast<uint32_t>(std::min(entries.size(), kFlatMaxEntries)));
  std::memcpy(boot + 32, label.data(), std::min<size_t>(label.size(), 32));
  for (size_t i = 0; i < entries.size() && i < kFlatMaxEntries; ++i) {
    const FlatEntry& f = entries[i];
    uint8_t* e = boot + kEntriesAt + i * kEntrySize;
    // Names longer than 20 bytes are cut. Shorter ones end on the zeroed bytes left by the memset.
    std::memcpy(e, f.name.data(), std::min<size_t>(f.name.size(), 20));
    Put32(e + 20, f.first_sector);
    Put32(e + 24, static_cast<uint32_t>(f.data.size()));
    e[28] = f.deleted ? 1 : 0;
    // The data go to the sector the entry names, counted from the boot sector, which is where
    // FlatFileProperties points its run when the volume is read back.
    std::memcpy(disk.data() + (first_sector + f.first_sector) * kSectorSize, f.data.data(), f.data.size());
  }
  boot[510] = 0x55;
  boot[511] = 0xAA;
}

}  // namespace cr::test
