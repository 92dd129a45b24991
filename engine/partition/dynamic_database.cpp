#include "engine/partition/dynamic_database.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "engine/filesystems/file_systems.h"
#include "engine/partition/partition_table.h"
#include "support/saturating.h"
#include "support/text.h"
#include "support/byte_order.h"

namespace cr {
namespace {

constexpr size_t kSlot = 128;
constexpr size_t kFirstData = 104;   // data bytes a first fragment carries
constexpr size_t kLaterData = 112;   // data bytes each later fragment carries
constexpr size_t kRecordHead = 24;   // bytes before a record's data

constexpr uint8_t kRecComponent = 0x32;
constexpr uint8_t kRecPartition = 0x33;
constexpr uint8_t kRecDiskText = 0x34;
constexpr uint8_t kRecDiskBinary = 0x44;
constexpr uint8_t kRecVolume = 0x51;

constexpr uint64_t kAllOnes = ~uint64_t{0};

// A text field of fixed size that may lack its terminator.
std::string FixedText(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool SameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// 16 bytes in stored order as lower-case 8-4-4-4-12 text.
std::string GuidBytesText(const uint8_t* g) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[0],
                g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

struct PrivateHeader {
  std::string disk_id;     // GUID text, at most 64 characters
  std::string group_name;  // at most 32 characters
  uint64_t logical_start = 0;
  uint64_t config_start = 0;
};

PrivateHeader ParsePrivateHeader(const uint8_t* h) {
  PrivateHeader p;
  p.disk_id = FixedText(h + 48, 64);
  p.group_name = FixedText(h + 240, 32);
  p.logical_start = ReadBe64(h + 283);
  p.config_start = ReadBe64(h + 299);
  return p;
}

// Reads the fields of one reassembled record, never past its end. A field
// that does not fit marks the reader failed; the record is then dropped.
class FieldReader {
 public:
  FieldReader(const std::vector<uint8_t>& record, size_t from) : data_(record), pos_(from) {}

  bool ok() const { return ok_; }
  size_t Left() const { return ok_ && pos_ < data_.size() ? data_.size() - pos_ : 0; }

  void Skip(size_t n) {
    if (Left() < n) ok_ = false;
    else pos_ += n;
  }
  uint8_t Byte() {
    if (Left() < 1) {
      ok_ = false;
      return 0;
    }
    return data_[pos_++];
  }
  uint64_t Fixed64() {
    if (Left() < 8) {
      ok_ = false;
      return 0;
    }
    const uint64_t v = ReadBe64(&data_[pos_]);
    pos_ += 8;
    return v;
  }
  void Bytes(uint8_t* out, size_t n) {
    if (Left() < n) {
      ok_ = false;
      std::memset(out, 0, n);
      return;
    }
    std::memcpy(out, &data_[pos_], n);
    pos_ += n;
  }
  // A length byte and that many big-endian bytes; a length of 0, over 64 or
  // over what is left reads as all ones and takes the length byte only.
  uint64_t Number() {
    const uint8_t len = Byte();
    if (!ok_) return 0;
    if (len == 0 || len > 64 || len > Left()) return kAllOnes;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += len;
    return v;
  }
  // A length byte and that many characters, kept up to `max`; a length of 0
  // or over what is left gives an empty text and takes the length byte only.
  std::string Text(size_t max = 255) {
    const uint8_t len = Byte();
    if (!ok_ || len == 0 || len > Left()) return {};
    std::string t(reinterpret_cast<const char*>(&data_[pos_]), std::min<size_t>(len, max));
    pos_ += len;
    return t;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t pos_;
  bool ok_ = true;
};

struct VolumeRec {
  uint64_t id = 0;
  std::string name;
  uint8_t volume_type = 0;
  uint64_t size = 0;
  uint8_t partition_type = 0;
  uint8_t guid[16] = {};
  std::vector<size_t> components;  // indexes, head first
};
struct ComponentRec {
  uint64_t id = 0;
  uint8_t type = 0;
  uint64_t parent = 0;
  std::vector<size_t> partitions;  // indexes, head first
  bool linked = false;
};
struct PartitionRec {
  uint64_t id = 0;
  uint64_t start = 0;
  uint64_t volume_offset = 0;
  uint64_t size = 0;
  uint64_t parent = 0;
  uint64_t disk = 0;
  int32_t index = 0;
  std::optional<size_t> disk_record;
  bool linked = false;
};
struct DiskRec {
  uint64_t id = 0;
  std::string disk_id;  // GUID text
};

struct Database {
  std::vector<VolumeRec> volumes;
  std::vector<ComponentRec> components;
  std::vector<PartitionRec> partitions;
  std::vector<DiskRec> disks;
};

void ParseRecord(const std::vector<uint8_t>& rec, Database& db) {
  const uint8_t flags = rec[18];
  const uint8_t type = rec[19];
  FieldReader r(rec, kRecordHead);
  switch (type) {
    case kRecVolume: {
      VolumeRec v;
      v.id = r.Number();
      v.name = r.Text(128);
      r.Text(128);       // "gen" or "raid5"
      r.Text();          // a text Windows fills with "8000000000000000", else one zero byte
      r.Skip(14);        // volume state
      v.volume_type = r.Byte();
      r.Skip(1);
      r.Byte();          // volume number
      r.Skip(3);
      r.Byte();          // flags
      r.Number();        // number of components
      r.Skip(16);
      v.size = r.Number();
      r.Skip(4);
      v.partition_type = r.Byte();
      r.Bytes(v.guid, 16);
      if (r.ok()) db.volumes.push_back(std::move(v));
      break;
    }
    case kRecComponent: {
      ComponentRec c;
      c.id = r.Number();
      r.Text();  // name
      r.Text();  // state
      c.type = r.Byte();
      r.Skip(4);
      r.Number();  // number of partitions
      r.Skip(16);
      c.parent = r.Number();
      if (flags == 0x10) {
        r.Skip(1);
        r.Number();  // stripe size: the layouts use 128 sectors
        r.Number();  // number of columns
      }
      if (r.ok()) db.components.push_back(std::move(c));
      break;
    }
    case kRecPartition: {
      PartitionRec p;
      p.id = r.Number();
      r.Text();  // name
      r.Skip(12);
      p.start = r.Fixed64();
      p.volume_offset = r.Fixed64();
      p.size = r.Number();
      p.parent = r.Number();
      p.disk = r.Number();
      if (flags == 0x08 || flags == 0x48) p.index = static_cast<int32_t>(r.Number());
      if (r.ok()) db.partitions.push_back(std::move(p));
      break;
    }
    case kRecDiskText: {
      DiskRec d;
      d.id = r.Number();
      r.Text();  // name
      d.disk_id = r.Text(64);
      r.Text();  // last device name
      if (r.ok()) db.disks.push_back(std::move(d));
      break;
    }
    case kRecDiskBinary: {
      DiskRec d;
      d.id = r.Number();
      r.Text();  // name
      uint8_t raw[16];
      r.Bytes(raw, 16);
      // The GUID in its stored byte order, the way the private header
      // writes it as text.
      d.disk_id = GuidBytesText(raw);
      if (r.ok()) db.disks.push_back(std::move(d));
      break;
    }
    default:
      break;
  }
}

// Splits the area into records, reassembles those of several fragments and
// parses them, in record order.
Database ReadRecords(const std::vector<uint8_t>& area) {
  struct Later {
    uint16_t number;
    size_t slot;
  };
  struct First {
    size_t slot;
    uint16_t count;
    uint32_t group;
    uint64_t length;
  };
  std::vector<First> firsts;
  std::unordered_map<uint32_t, std::vector<Later>> later;  // by group, in slot order
  const size_t slots = area.size() / kSlot;
  for (size_t i = 0; i < slots; ++i) {
    const uint8_t* s = &area[i * kSlot];
    if (std::memcmp(s, "VBLK", 4) != 0) continue;
    const uint32_t group = ReadBe32(s + 8);
    const uint16_t number = ReadBe16(s + 12);
    const uint16_t count = ReadBe16(s + 14);
    if (group == 0) continue;
    if (count != 0 && number == 0) {
      const uint64_t length = ReadBe32(s + 20);
      // A record is never longer than its fragments carry.
      const uint64_t room = kFirstData + uint64_t(count - 1) * kLaterData;
      if (length > room) continue;
      firsts.push_back({i, count, group, length});
    } else if (count > 1 && number != 0) {
      later[group].push_back({number, i});
    }
  }
  Database db;
  std::unordered_map<uint32_t, bool> group_taken;
  std::vector<uint8_t> rec;
  for (const First& f : firsts) {
    if (f.count > 1) {
      // A group's fragments belong to its first record, and a record needs
      // as many of them as it says it has: so the records of an area never
      // hold more than the area.
      bool& taken = group_taken[f.group];
      if (taken) continue;
      taken = true;
      auto it = later.find(f.group);
      if (it == later.end() || it->second.size() < size_t(f.count) - 1) continue;
    }
    rec.assign(kRecordHead + f.length, 0);
    size_t have = std::min<size_t>(kSlot, rec.size());
    std::memcpy(rec.data(), &area[f.slot * kSlot], have);
    if (f.count > 1) {
      // Fragments 1, 2, ... taken in slot order: one that comes before its
      // predecessor is never reached, and the record is dropped.
      uint16_t expected = 1;
      for (const Later& l : later[f.group]) {
        if (have >= rec.size()) break;
        if (l.number != expected) continue;
        const size_t n = std::min(kLaterData, rec.size() - have);
        std::memcpy(&rec[have], &area[l.slot * kSlot + 16], n);
        have += n;
        ++expected;
      }
      if (have < rec.size() || expected != f.count) continue;
    }
    ParseRecord(rec, db);
  }
  return db;
}

// Links partitions to components and components to volumes through indexes
// by object id: a component joins the first volume with its parent id, a
// partition the first component; each goes to the head of the list.
void Link(Database& db) {
  std::unordered_map<uint64_t, size_t> volume_by_id, component_by_id, disk_by_id;
  for (size_t i = 0; i < db.volumes.size(); ++i) volume_by_id.emplace(db.volumes[i].id, i);
  for (size_t i = 0; i < db.components.size(); ++i) component_by_id.emplace(db.components[i].id, i);
  for (size_t i = 0; i < db.disks.size(); ++i) disk_by_id.emplace(db.disks[i].id, i);
  for (size_t i = 0; i < db.components.size(); ++i) {
    auto v = volume_by_id.find(db.components[i].parent);
    if (v == volume_by_id.end()) continue;
    db.volumes[v->second].components.push_back(i);
  }
  for (size_t i = 0; i < db.partitions.size(); ++i) {
    PartitionRec& p = db.partitions[i];
    auto c = component_by_id.find(p.parent);
    if (c == component_by_id.end()) continue;
    db.components[c->second].partitions.push_back(i);
    auto d = disk_by_id.find(p.disk);
    if (d != disk_by_id.end()) p.disk_record = d->second;
  }
  // Head first: the newest link leads.
  for (auto& v : db.volumes) std::reverse(v.components.begin(), v.components.end());
  for (auto& c : db.components) std::reverse(c.partitions.begin(), c.partitions.end());
}

struct KnownDisk {
  IStorageDev* device;
  PrivateHeader header;
};

// The kind and size a volume's boot sector tells (FAT, NTFS); the kind stays
// as it was when no file system knows the sector.
bool ReadBootKind(IStorageDev* disk, uint64_t sector, int32_t* kind, uint64_t* fs_size) {
  std::array<uint8_t, 4 * kSectorSize> boot{};
  if (disk == nullptr || !disk->ReadSectors(boot.data(), sector, 1)) return false;
  for (const FileSystemModule* fs : FileSystems()) {
    FsKind told = FsKind::None;
    uint64_t size = 0;
    if (fs->classify_boot_sector != nullptr && fs->classify_boot_sector(boot.data(), &told, &size)) {
      *kind = KindCode(told);
      *fs_size = size;
      return true;
    }
  }
  *fs_size = 0;
  return true;
}

class VolumeBuilder {
 public:
  VolumeBuilder(const Database& db, const PrivateHeader& header, const std::vector<KnownDisk>& known)
      : db_(db), header_(header), known_(known) {}

  // The members of a component, sorted by volume offset, then partition
  // index; false when a sum overflows.
  bool Members(const ComponentRec& c, std::vector<DynamicMember>* out, std::vector<std::string>* missing) {
    for (size_t pi : c.partitions) {
      const PartitionRec& p = db_.partitions[pi];
      DynamicMember m;
      m.partition_index = p.index;
      m.disk_id = db_.disks[*p.disk_record].disk_id;
      m.volume_offset = p.volume_offset;
      m.size = p.size;
      for (const KnownDisk& k : known_) {
        if (SameTextNoCase(k.header.disk_id, m.disk_id)) {
          m.disk = k.device;
          if (!CheckedAdd(p.start, k.header.logical_start, &m.disk_start)) return false;
          break;
        }
      }
      if (m.disk == nullptr && missing) missing->push_back(m.disk_id);
      out->push_back(std::move(m));
    }
    std::stable_sort(out->begin(), out->end(), [](const DynamicMember& a, const DynamicMember& b) {
      if (a.volume_offset != b.volume_offset) return a.volume_offset < b.volume_offset;
      return a.partition_index < b.partition_index;
    });
    return true;
  }

  static bool Qualifies(const Database& db, const VolumeRec& v) {
    if (v.volume_type != 3 && v.volume_type != 4) return false;
    if (v.components.empty()) return false;
    for (size_t ci : v.components) {
      const ComponentRec& c = db.components[ci];
      if (c.type < 1 || c.type > 3 || c.partitions.empty()) return false;
      for (size_t pi : c.partitions) {
        if (!db.partitions[pi].disk_record) return false;
      }
    }
    return true;
  }

  // The device of one qualifying volume; null when it cannot be built.
  std::unique_ptr<IDynamicDevice> Build(const VolumeRec& v, int32_t* layout_out, std::vector<std::string>* missing) {
    VolumeDescription d;
    d.group_name = header_.group_name;
    d.volume_name = v.name;
    d.fs_kind = FileSystemKindOfPartitionType(v.partition_type);
    d.size = v.size;
    std::vector<DynamicMember> list1, list2;
    const ComponentRec& c1 = db_.components[v.components[0]];
    if (!Members(c1, &list1, missing)) return nullptr;
    const ComponentRec* c2 = v.components.size() > 1 ? &db_.components[v.components[1]] : nullptr;
    if (c2 && !Members(*c2, &list2, missing)) return nullptr;

    int32_t layout = 0;
    if (v.volume_type == 4) {
      layout = LayoutRaid5;
    } else if (c2) {
      layout = LayoutMirror;
    } else if (c1.type == 1) {
      layout = LayoutStriped;
    } else if (c1.type == 2) {
      layout = list1.size() < 2 ? LayoutSimple : LayoutSpanned;
    } else {
      layout = LayoutRaid5;
    }
    *layout_out = layout;

    if (!Size(layout, list1, &d)) return nullptr;

    switch (layout) {
      case LayoutSimple: return CreateSimpleVolume(layout, d, list1);
      case LayoutSpanned: return CreateSpannedVolume(layout, d, list1);
      case LayoutStriped: return CreateStripedVolume(layout, d, list1);
      case LayoutRaid5: return CreateRaid5Volume(layout, d, list1);
      default: break;
    }
    return CreateMirrorVolume(layout, d, Plex(c1, list1, d), Plex(*c2, list2, d));
  }

 private:
  static std::unique_ptr<IDynamicDevice> Plex(const ComponentRec& c, const std::vector<DynamicMember>& members,
                                              const VolumeDescription& d) {
    if (c.type == 1) return CreateStripedVolume(LayoutMirror, d, members, true);
    if (c.type == 2) {
      return members.size() < 2 ? CreateSimpleVolume(LayoutMirror, d, members, true)
                                : CreateSpannedVolume(LayoutMirror, d, members, true);
    }
    return nullptr;
  }

  // The kind from the first member's boot sector, and the size: the members'
  // sum (RAID-5: times (N - 1) / N) when every member's disk is there and
  // large enough, else the file system's own size, else the record's.
  static bool Size(int32_t layout, const std::vector<DynamicMember>& members, VolumeDescription* d) {
    int32_t kind = d->fs_kind;
    uint64_t fs_size = 0;
    const DynamicMember& first = members.front();
    const bool boot_read = ReadBootKind(first.disk, first.disk_start, &kind, &fs_size);
    if (boot_read && kind != kFsNone) d->fs_kind = kind;
    bool all = true;
    for (const auto& m : members) {
      if (m.disk == nullptr || m.disk->GetSectorCount() < m.size) all = false;
    }
    if (all) {
      uint64_t sum = 0;
      for (const auto& m : members) {
        if (!CheckedAdd(sum, m.size, &sum)) return false;
      }
      if (layout == LayoutRaid5) {
        const uint64_t n = members.size();
        uint64_t times = 0;
        if (!CheckedMul(sum, n - 1, &times)) return false;
        sum = times / n;
      }
      d->size = sum;
    } else if (boot_read && fs_size != 0) {
      d->size = fs_size;
    }
    return true;
  }

  const Database& db_;
  const PrivateHeader& header_;
  const std::vector<KnownDisk>& known_;
};

std::u16string Widen(const char* text) {
  std::u16string w;
  for (const char* p = text; *p; ++p) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return w;
}

}  // namespace

int32_t FileSystemKindOfPartitionType(uint8_t type) {
  switch (type) {
    case 0x01: case 0x11: return kFsFat12;
    case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16: case 0x1E: return kFsFat16;
    case 0x0B: case 0x0C: case 0x1B: return kFsFat32;
    case 0x07: case 0x17: return kFsNtfs;
    default: return kFsNone;
  }
}

bool FindPrivateHeader(IStorageDev* disk, uint8_t* header) {
  const uint64_t sectors = disk->GetSectorCount();
  const uint64_t places[] = {sectors > 0 ? sectors - 1 : 0, 6, 2081};
  for (uint64_t place : places) {
    std::array<uint8_t, kSectorSize> sector{};
    if (place >= sectors || !disk->ReadSectors(sector.data(), place, 1)) continue;
    if (std::memcmp(sector.data(), "PRIVHEAD", 8) != 0) continue;
    std::memcpy(header, sector.data(), kSectorSize);
    return true;
  }
  return false;
}

bool IsLdmDisk(IStorageDev* device) {
  std::array<uint8_t, kSectorSize> sector{};
  if (!device->ReadSectors(sector.data(), 2, 1)) return false;
  static const char16_t kName[] = u"LDM metadata partition";
  uint8_t expected[64] = {};
  for (size_t i = 0; kName[i] != 0; ++i) {
    expected[2 * i] = static_cast<uint8_t>(kName[i] & 0xFF);
    expected[2 * i + 1] = static_cast<uint8_t>(kName[i] >> 8);
  }
  if (std::memcmp(sector.data() + 56, expected, sizeof expected) == 0) return true;
  if (!device->ReadSectors(sector.data(), 0, 1)) return false;
  for (int i = 0; i < 4; ++i) {
    if (sector[446 + 16 * i + 4] == 0x42) return true;
  }
  return false;
}

int32_t ReadDynamicVolumes(const std::vector<IStorageDev*>& disks, DynamicVolumeList& records,
                           std::vector<UnbuiltDynamicVolume>* unbuilt) {
  std::vector<KnownDisk> known;
  for (IStorageDev* disk : disks) {
    uint8_t h[kSectorSize];
    if (disk != nullptr && FindPrivateHeader(disk, h)) known.push_back({disk, ParsePrivateHeader(h)});
  }
  const size_t before = records.size();
  std::vector<std::pair<std::string, std::string>> reported;  // group, volume GUID
  for (const KnownDisk& k : known) {
    const uint64_t sectors = k.device->GetSectorCount();
    uint64_t count = kLdmDatabaseSectors;
    if (k.header.config_start <= sectors && sectors - k.header.config_start >= 2 &&
        sectors - k.header.config_start - 2 <= kLdmDatabaseSectors) {
      count = sectors - k.header.config_start - 2;
    }
    if (count == 0) continue;
    std::vector<uint8_t> area(count * kSectorSize, 0);
    if (!k.device->ReadSectors(area.data(), k.header.config_start, count)) continue;
    Database db = ReadRecords(area);
    Link(db);

    VolumeBuilder builder(db, k.header, known);
    for (const VolumeRec& v : db.volumes) {
      if (!VolumeBuilder::Qualifies(db, v)) continue;
      int32_t layout = 0;
      std::vector<std::string> missing;
      std::unique_ptr<IDynamicDevice> device = builder.Build(v, &layout, &missing);
      const std::string guid = GuidBytesText(v.guid);
      if (!device) {
        if (unbuilt && std::find(reported.begin(), reported.end(), std::make_pair(k.header.group_name, guid)) ==
                           reported.end()) {
          reported.emplace_back(k.header.group_name, guid);
          unbuilt->push_back({v.name, guid, DynamicLayoutName(layout), missing});
        }
        continue;
      }
      const bool repeated = std::any_of(records.begin(), records.end(), [&](const auto& r) {
        return r->device.get() == device.get() || (r->device && r->device->IsSameVolume(device.get()));
      });
      if (repeated) continue;

      auto record = std::make_unique<DynamicVolumeRecord>();
      record->size = device->GetSectorCount();
      record->layout_name = Widen(DynamicLayoutName(device->GetVolumeLayout()));
      std::vector<DynamicMember*> members;
      device->GetMembers(members);
      const bool all_dynamic = std::all_of(members.begin(), members.end(), [](const DynamicMember* m) {
        return m->disk == nullptr || IsLdmDisk(m->disk);
      });
      if (all_dynamic) record->mount_point = device->GetDriveLetter();
      record->fs_kind = device->GetFileSystemType();
      FileSystemProbeResult probe;
      if (CPartitionTableAnalyze::ProbeFileSystem(probe, device.get(), 0)) {
        record->fs_kind = probe.kind;
        if (probe.kind <= 3) {
          record->label = probe.label.substr(0, DynamicVolumeRecord::kMaxLabel);
        }
      }
      record->name = v.name;
      record->guid = guid;
      record->group = k.header.group_name;
      record->device = std::move(device);
      records.push_back(std::move(record));
    }
  }
  // A volume that one disk could not build may have been built from
  // another's copy of the database.
  if (unbuilt) {
    std::erase_if(*unbuilt, [&](const UnbuiltDynamicVolume& u) {
      return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r->guid == u.guid; });
    });
  }
  return static_cast<int32_t>(records.size() - before);
}

int32_t ReadDynamicVolumes(const DiskList& disks, DynamicVolumeList& records,
                           std::vector<UnbuiltDynamicVolume>* unbuilt) {
  std::vector<IStorageDev*> raw;
  for (const auto& d : disks) raw.push_back(d.get());
  return ReadDynamicVolumes(raw, records, unbuilt);
}

}  // namespace cr
