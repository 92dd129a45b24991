/*
 * Turns a device's partition table into a PartitionList. AnalyzePartitionTable checks sector 0 in
 * a fixed order: a dynamic-disk marker adds nothing, a protective record leads to the GUID entry
 * array, and anything else is read as a master boot record. ReadMbrPartitions first offers sector
 * 0 itself as a whole-medium file system, then walks the four primary entries and descends into
 * extended chains. Two sets are shared across all chains of one disk: `visited` (boot-record
 * sectors already read) and `listed_firsts` (first sectors already listed). Every table entry ends
 * in AppendProbed, which lets the file-system probe set kind, label and length and opens a
 * CPartitionDevice window.
 */
#include "engine/partition/partition_table.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

#include "engine/device/volume_devices.h"
#include "engine/filesystems/file_systems.h"
#include "support/byte_order.h"

namespace cr {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Upper bound for any sector count that is kept; larger counts are dropped or treated as "to the
// end of the device".
constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

constexpr uint8_t kTypeExtended = 0x05;
constexpr uint8_t kTypeExtendedLba = 0x0F;
constexpr uint8_t kTypeDynamic = 0x42;
constexpr uint8_t kTypeGptProtective = 0xEE;

constexpr size_t kTableOffset = 446;
constexpr size_t kGptFirstEntrySector = 2;
constexpr size_t kGptEntrySectors = 32;
constexpr size_t kGptEntrySize = 128;
// With 512-byte sectors this is 32 * 512 / 128 = 128 entries.
constexpr size_t kGptEntries = kGptEntrySectors * kSectorSize / kGptEntrySize;

// One 16-byte entry of a master or extended boot record.
struct PartitionEntry {
  uint8_t status;
  uint8_t chs_first[3];
  uint8_t type;
  uint8_t chs_last[3];
  uint32_t first_sector;  // relative to a base
  uint32_t sector_count;
};
static_assert(sizeof(PartitionEntry) == 16);

// `index` is 0..3; entry i starts at byte 446 + 16 * i, so index 2 reads bytes 478..493 with its
// first sector at 486. Both 32-bit fields are little endian.
PartitionEntry EntryAt(const uint8_t* sector, int index) {
  const uint8_t* p = sector + kTableOffset + 16 * index;
  PartitionEntry e{};
  e.status = p[0];
  std::memcpy(e.chs_first, p + 1, 3);
  e.type = p[4];
  std::memcpy(e.chs_last, p + 5, 3);
  e.first_sector = ReadLe32(p + 8);
  e.sector_count = ReadLe32(p + 12);
  return e;
}

// Every field must be zero; an entry of type 0 with any other byte set counts as a partition and
// is handed on.
bool IsEmpty(const PartitionEntry& e) {
  return e.status == 0 && e.type == 0 && e.first_sector == 0 && e.sector_count == 0 &&
         e.chs_first[0] == 0 && e.chs_first[1] == 0 && e.chs_first[2] == 0 &&
         e.chs_last[0] == 0 && e.chs_last[1] == 0 && e.chs_last[2] == 0;
}

bool IsExtended(const PartitionEntry& e) {
  return e.type == kTypeExtended || e.type == kTypeExtendedLba;
}

bool HasSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// A sector counts as a partition table when it carries the signature and all
// four status bytes are 00h or 80h.
bool IsTableSector(const uint8_t* sector) {
  if (!HasSignature(sector)) return false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t status = sector[kTableOffset + 16 * i];
    if (status != 0x00 && status != 0x80) return false;
  }
  return true;
}

bool ReadSector(IStorageDev* device, uint64_t sector, std::array<uint8_t, kSectorSize>& out) {
  // The buffer is zeroed before each read, so its contents never depend on what an earlier use
  // left in it.
  out.fill(0);
  return device->ReadSectors(out.data(), sector, 1);
}

std::u16string Clip(std::u16string text, size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

// Appends a partition of `count` sectors at `first` after probing it: the
// file system's own size replaces the count when it is not 0 and ends before
// the device does. `count` must already lie inside the device.
void AppendProbed(IStorageDev* device, PartitionList& list, uint64_t first, uint64_t count,
                  uint64_t device_sectors) {
  // When the probe fails, the partition is still listed with the table's count and the default
  // kind and empty label.
  FileSystemProbeResult probe;
  auto info = std::make_unique<PartitionInfo>();
  if (CPartitionTableAnalyze::ProbeFileSystem(probe, device, first)) {
    // Example: device 1000 sectors, first 100, table count 900. A file-system size of 800 gives
    // count 800; a size of 950 is not below 900, so 900 stays. The subtraction relies on first <
    // device_sectors, which every caller checks.
    if (probe.size != 0 && probe.size < device_sectors - first) count = probe.size;
    info->fs_kind = probe.kind;
    // The probe's label is already at most 127 characters; the partition keeps at most 99.
    info->volume_label = Clip(probe.label, PartitionInfo::kMaxLabel);
  }
  if (count == 0 || count > kMaxI64) return;
  info->first_sector = first;
  info->sector_count = count;
  info->device = std::make_unique<CPartitionDevice>(device, first, count);
  list.push_back(std::move(info));
}

// A partition from an MBR or EBR entry relative to `base`. Entries whose
// sector arithmetic wraps are dropped; entries that reach past the end of the
// device are cut there; entries that start at or past the end are dropped.
void MakeMbrPartition(IStorageDev* device, PartitionList& list, const PartitionEntry& e,
                      uint64_t base, uint64_t device_sectors) {
  // Both checks guard the 64-bit additions before they are made, so a wrapping sum is dropped
  // instead of producing a small sector number.
  if (base > kMaxU64 - e.first_sector) return;
  const uint64_t first = base + e.first_sector;
  uint64_t count = e.sector_count;
  if (first > kMaxU64 - count) return;
  if (first >= device_sectors) return;
  // Example: base 2048 plus entry start 63 gives first 2111. On a 3000-sector device a count of
  // 1000 reaches 3111, so it is cut to 889. A count of 0 also means "to the end".
  if (first + count > device_sectors || count == 0) count = device_sectors - first;
  AppendProbed(device, list, first, count, device_sectors);
}

// Follows one chain of extended boot records that starts at the outermost
// extended start S. Links inside the chain are relative to S, partitions to
// the record that holds them. A record that was visited before (or the master
// boot record itself) is not read again, and a record whose entry repeats a
// partition already listed ends there.
void ReadExtendedChain(IStorageDev* device, PartitionList& list, uint64_t start,
                       uint64_t device_sectors, std::set<uint64_t>& visited,
                       std::set<uint64_t>& listed_firsts) {
  // An explicit stack of records, each keeping its four entries and the index of the next one. A
  // long chain therefore grows this vector and not the call stack.
  struct Frame {
    uint64_t sector;
    std::array<PartitionEntry, 4> entries;
    int next;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint64_t sector) {
    // The cap counts every sector in `visited`, including sector 0 and the records of earlier
    // chains of the same disk.
    if (visited.size() >= CPartitionTableAnalyze::kMaxExtendedBootRecords) return;
    // A sector that was already entered ends the descent, so a chain that loops back on itself
    // stops.
    if (!visited.insert(sector).second) return;
    std::array<uint8_t, kSectorSize> buf;
    // An unreadable record, or one that fails the table check, silently ends that branch.
    if (!ReadSector(device, sector, buf) || !IsTableSector(buf.data())) return;
    Frame f{sector, {}, 0};
    for (int i = 0; i < 4; ++i) f.entries[i] = EntryAt(buf.data(), i);
    stack.push_back(f);
  };
  enter(start);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= 4) {
      stack.pop_back();
      continue;
    }
    // The entry and the record's sector are copied out before `enter` runs, because push_back may
    // reallocate the stack and invalidate `f`.
    const PartitionEntry e = f.entries[f.next++];
    const uint64_t ebr = f.sector;
    if (IsEmpty(e)) continue;
    // A first sector that is already listed drops the whole record, so its remaining entries are
    // skipped as well.
    if (ebr <= kMaxU64 - e.first_sector && listed_firsts.count(ebr + e.first_sector)) {
      stack.pop_back();  // a repeated chain
      continue;
    }
    if (e.type == kTypeDynamic) continue;
    if (IsExtended(e)) {
      // Links are relative to the outermost extended start, not to the record holding them.
      if (start <= kMaxU64 - e.first_sector) enter(start + e.first_sector);  // may grow the stack
      continue;
    }
    const size_t before = list.size();
    // Partition entries, by contrast, are relative to the record that holds them.
    MakeMbrPartition(device, list, e, ebr, device_sectors);
    if (list.size() > before) listed_firsts.insert(list.back()->first_sector);
  }
}

struct KnownGptType {
  const char* guid;
  const char* name;
};

// Compared as text against GuidToText's upper-case output; the lookup scans in this order and
// returns the first match.
constexpr KnownGptType kKnownGptTypes[] = {
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFIsystem partition"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot partition"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved partition"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "LDM metadata partition"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "LDM data partition"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery enviroment partition"},
    {"37AFFC90-EF7D-4E96-91C3-2D7AE055B174", "IBM GPFS partition"},
    {"75894C1E-3AEB-11D3-B7C1-7B03A0000000", "HP-UX data partition"},
    {"E2A1E728-32E3-11D6-A682-7B03A0000000", "HP-UX service partition"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Linux data partition"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID partition"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap partition"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "LVM partition"},
    {"8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved"},
    {"83BD6B9D-7F41-11DC-BE0B-001560B84F0F", "FreeBSD boot partition"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD data partition"},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", "FreeBSD swap partition"},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", "UFS partition"},
    {"516E7CB8-6ECF-11D6-8FF8-00022D09712B", "Vinum volume manager partition"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", "ZFS partition"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "HFS partition"},
    {"55465300-0000-11AA-AA11-00306543ECAC", "Apple UFS"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "ZFS"},
    {"52414944-0000-11AA-AA11-00306543ECAC", "Apple RAID"},
    {"52414944-5F4F-11AA-AA11-00306543ECAC", "Apple RAID offline"},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple boot"},
    {"4C616265-6C00-11AA-AA11-00306543ECAC", "Apple label"},
    {"5265636F-7665-11AA-AA11-00306543ECAC", "Apple TV recovery"},
    {"6A82CB45-1DD2-11B2-99A6-080020736631", "Solaris boot partition"},
    {"6A85CF4D-1DD2-11B2-99A6-080020736631", "Solaris root"},
    {"6A87C46F-1DD2-11B2-99A6-080020736631", "Solaris swap"},
    {"6A8B642B-1DD2-11B2-99A6-080020736631", "Solaris backup"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "Solaris /usr"},
    {"6A8EF2E9-1DD2-11B2-99A6-080020736631", "Solaris /var"},
    {"6A90BA39-1DD2-11B2-99A6-080020736631", "Soalris /home"},
    {"6A9283A5-1DD2-11B2-99A6-080020736631", "Solaris alternate sector"},
    {"6A945A3B-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A9630D1-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A980767-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A96237F-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"6A8D2AC7-1DD2-11B2-99A6-080020736631", "Solaris reserved"},
    {"49F48D32-B10E-11DC-B99B-0019D1879648", "NetBSD swap"},
    {"49F48D5A-B10E-11DC-B99B-0019D1879648", "NetBSD FFS"},
    {"49F48D82-B10E-11DC-B99B-0019D1879648", "NetBSD LFS"},
    {"49F48DAA-B10E-11DC-B99B-0019D1879648", "NetBSD RAID"},
    {"2DB519C4-B10F-11DC-B99B-0019D1879648", "NetBSD Concatenated partition"},
    {"2DB519EC-B10F-11DC-B99B-0019D1879648", "NetBSD encrypted"},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel"},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS rootfs"},
    {"2E0A753D-9E48-43B0-8337-B15192CB1B5E", "ChromeOS reserved"},
};

}  // namespace

// Example: stored bytes 33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF give
// "00112233-4455-6677-8899-AABBCCDDEEFF". The last eight bytes are printed in stored order. The
// buffer holds 36 characters plus the terminator.
std::string GuidToText(const uint8_t* g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(ReadLe32(g)), static_cast<unsigned>(ReadLe16(g + 4)),
                static_cast<unsigned>(ReadLe16(g + 6)), g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return text;
}

// The null result is what ReadGptPartitions uses to skip every entry whose type is not listed.
const char* FindGptPartitionType(const uint8_t* type_guid) {
  const std::string text = GuidToText(type_guid);
  for (const auto& known : kKnownGptTypes) {
    if (text == known.guid) return known.name;
  }
  return nullptr;
}

int32_t CPartitionTableAnalyze::AnalyzePartitionTable(IStorageDev* device, PartitionList& list) {
  // The dynamic check comes first, so a sector 0 that carries both 42h and EEh is treated as
  // dynamic and the list is returned unchanged.
  if (IsDynamicDisk(device)) return static_cast<int32_t>(list.size());
  if (IsGptProtective(device)) return ReadGptPartitions(device, list);
  return ReadMbrPartitions(device, list);
}

bool CPartitionTableAnalyze::IsDynamicDisk(IStorageDev* device) {
  std::array<uint8_t, kSectorSize> s;
  if (!ReadSector(device, 0, s)) return false;
  for (int i = 0; i < 4; ++i) {
    // Reads the type byte (offset 4 of each entry) without looking at the signature or the status
    // bytes.
    if (s[kTableOffset + 16 * i + 4] == kTypeDynamic) return true;
  }
  return false;
}

bool CPartitionTableAnalyze::IsGptProtective(IStorageDev* device) {
  std::array<uint8_t, kSectorSize> s;
  if (!ReadSector(device, 0, s)) return false;
  // Only entry 0's type byte, at offset 450, is compared.
  return HasSignature(s.data()) && s[kTableOffset + 4] == kTypeGptProtective;
}

int32_t CPartitionTableAnalyze::ReadMbrPartitions(IStorageDev* device, PartitionList& list) {
  const uint64_t device_sectors = device->GetSectorCount();

  // A medium formatted without a partition table carries its file system in
  // sector 0.
  FileSystemProbeResult whole;
  if (ProbeFileSystem(whole, device, 0)) {
    uint64_t count = whole.size;
    // A size of 0, or one larger than the device, becomes the device's length; first_sector keeps
    // its default of 0.
    if (count > device_sectors || count == 0) count = device_sectors;
    if (count != 0 && count <= kMaxI64) {
      auto info = std::make_unique<PartitionInfo>();
      info->sector_count = count;
      info->fs_kind = whole.kind;
      info->volume_label = Clip(whole.label, PartitionInfo::kMaxLabel);
      info->device = std::make_unique<CPartitionDevice>(device, 0, count);
      list.push_back(std::move(info));
    }
  }

  std::array<uint8_t, kSectorSize> mbr;
  // A medium with no valid table keeps only the whole-medium find, if there was one.
  if (!ReadSector(device, 0, mbr) || !IsTableSector(mbr.data())) {
    return static_cast<int32_t>(list.size());
  }
  std::set<uint64_t> listed_firsts;
  // Seeded with whatever the list already holds, so an extended chain that repeats one of those
  // partitions ends there.
  for (const auto& p : list) listed_firsts.insert(p->first_sector);
  std::set<uint64_t> visited{0};  // the master boot record is never an EBR
  for (int i = 0; i < 4; ++i) {
    const PartitionEntry e = EntryAt(mbr.data(), i);
    if (IsEmpty(e) || e.type == kTypeDynamic) continue;
    if (IsExtended(e)) {
      // The MBR entry's start is absolute and becomes the chain's outermost start S. All extended
      // entries of the MBR share the two sets.
      ReadExtendedChain(device, list, e.first_sector, device_sectors, visited, listed_firsts);
    } else {
      const size_t before = list.size();
      MakeMbrPartition(device, list, e, 0, device_sectors);
      if (list.size() > before) listed_firsts.insert(list.back()->first_sector);
    }
  }
  return static_cast<int32_t>(list.size());
}

int32_t CPartitionTableAnalyze::ReadGptPartitions(IStorageDev* device, PartitionList& list) {
  std::vector<uint8_t> entries(kGptEntrySectors * kSectorSize, 0);
  // The entry array is read in one call from fixed sector 2 on; a failed read leaves the list
  // unchanged.
  if (!device->ReadSectors(entries.data(), kGptFirstEntrySector, kGptEntrySectors)) {
    return static_cast<int32_t>(list.size());
  }
  const uint64_t device_sectors = device->GetSectorCount();
  for (size_t i = 0; i < kGptEntries; ++i) {
    const uint8_t* e = entries.data() + i * kGptEntrySize;
    if (!FindGptPartitionType(e)) continue;
    // First and last sectors are inclusive: first 2048 and last 4095 give a count of 2048. On a
    // 3000-sector device that count is cut to 952.
    const uint64_t first = ReadLe64(e + 32);
    const uint64_t last = ReadLe64(e + 40);
    if (last == kMaxU64) continue;  // last + 1 wraps
    // last < first, or a count that does not fit a signed 64-bit value, is no
    // length at all: the partition then runs to the end of the device.
    const bool has_count = last >= first && last - first + 1 <= kMaxI64;
    uint64_t count = has_count ? last - first + 1 : 0;
    if (first >= device_sectors) continue;
    if (!has_count || count > device_sectors - first) count = device_sectors - first;
    AppendProbed(device, list, first, count, device_sectors);
  }
  return static_cast<int32_t>(list.size());
}

bool CPartitionTableAnalyze::ProbeFileSystem(FileSystemProbeResult& result, IStorageDev* device,
                                             uint64_t first_sector) {
  FileSystemProbe probe;
  // On failure `result` is not written; on success the probe's kind is mapped to the partition
  // kind codes.
  if (!ProbeFileSystemAt(device, first_sector, &probe)) return false;
  result.kind = KindCode(probe.kind);
  result.size = probe.size;
  result.label = Clip(std::move(probe.label), FileSystemProbeResult::kMaxLabel);
  return true;
}

}  // namespace cr
