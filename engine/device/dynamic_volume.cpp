/*
 * Reads the volumes of dynamic disks. Simple, spanned, striped and RAID5 volumes map a volume
 * sector to a place in a member, and then to a disk sector through that member's volume_offset and
 * disk_start; a mirror reads from whichever of its plexes answers. Every read starts in StartRead,
 * which refuses runs beyond the volume, cuts runs at its end and zeroes the tail. A member without
 * a disk reads as zeros, but inside a plex a gap or a failed read answers false, so the mirror can
 * try another plex. The factories check member counts before building a device.
 */
#include "engine/device/dynamic_volume.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/device/dynamic_mount.h"
#include "engine/device/sector_reads.h"
#include "support/saturating.h"

namespace cr {
namespace {

// The disk sector of `count` sectors at `place` within a member's column or
// span; false when they do not lie wholly inside the member's area.
bool PlaceInMember(const DynamicMember& m, uint64_t place, uint64_t count, uint64_t* disk_sector) {
  // Both sums are checked for overflow. Take volume_offset 1000, size 500 and disk_start 2048:
  // place 1200 with count 10 lies inside and maps to disk sector 2248, while place 1495 with count
  // 10 ends past 1500 and fails.
  uint64_t area_end = 0, piece_end = 0;
  if (!CheckedAdd(m.volume_offset, m.size, &area_end)) return false;
  if (!CheckedAdd(place, count, &piece_end)) return false;
  if (place < m.volume_offset || piece_end > area_end) return false;
  return CheckedAdd(m.disk_start, place - m.volume_offset, disk_sector);
}

// Common start of every read: a run outside the volume fails, and a run
// that passes the end is cut there, the rest of the buffer zeroed. (Pieces
// that cannot be read are zeroed where they lie, so the caller's buffer
// holds zeros wherever no data was read.)
bool StartRead(void* buffer, uint64_t first, uint64_t* count, uint64_t size) {
  uint64_t bytes = 0;
  if (!CheckedMul(*count, kSectorSize, &bytes)) return false;
  // Each bound is checked alone before the sum. When first equals size, the cut is 0, the whole
  // buffer is zeroed, count becomes 0 and StartRead still answers true.
  if (first > size || *count > size) return false;
  if (first + *count > size) {
    // With size 100, first 98 and count 5, the cut is 2, the last three sectors of the buffer are
    // zeroed and count becomes 2.
    const uint64_t cut = size - first;
    std::memset(static_cast<uint8_t*>(buffer) + cut * kSectorSize, 0, bytes - cut * kSectorSize);
    *count = cut;
  }
  return true;
}

// out ^= in, over whole sectors.
void XorInto(uint8_t* out, const uint8_t* in, size_t bytes) {
  // Steps of eight bytes, which evenly divide every whole sector.
  for (size_t i = 0; i < bytes; i += sizeof(uint64_t)) {
    uint64_t a, b;
    std::memcpy(&a, out + i, sizeof a);
    std::memcpy(&b, in + i, sizeof b);
    a ^= b;
    std::memcpy(out + i, &a, sizeof a);
  }
}

class CDynamicVolumeBase : public IDynamicDevice {
 public:
  CDynamicVolumeBase(int32_t layout, VolumeDescription description, std::vector<DynamicMember> members,
                     bool plex)
      : members_(std::move(members)), description_(std::move(description)), layout_(layout), plex_(plex) {}

  uint64_t GetSectorCount() override { return description_.size; }
  int32_t GetVolumeLayout() override { return layout_; }
  int32_t GetFileSystemType() override { return description_.fs_kind; }
  const VolumeDescription& Description() const override { return description_; }

  void GetMembers(std::vector<DynamicMember*>& out) override {
    for (auto& m : members_) out.push_back(&m);
  }

  // Each of this volume's members must match one of the other's on all five fields. The other may
  // hold extra members, so the test runs one way only.
  bool IsSameVolume(IDynamicDevice* other) override {
    if (other == nullptr || other->GetVolumeLayout() != layout_) return false;
    std::vector<DynamicMember*> theirs;
    other->GetMembers(theirs);
    for (const auto& m : members_) {
      const bool found = std::any_of(theirs.begin(), theirs.end(), [&](const DynamicMember* t) {
        return t->size == m.size && t->disk_start == m.disk_start && t->volume_offset == m.volume_offset &&
               t->disk == m.disk && t->disk_id == m.disk_id;
      });
      if (!found) return false;
    }
    return true;
  }

  // Answers the mount point of the device-mapper volume, or empty when there is none.
  std::string GetDriveLetter() override {
    return FindDynamicVolumeMount(description_.group_name, description_.volume_name);
  }

 protected:
  // Reads a piece of a member. A missing member reads as zeros (the buffer
  // is already zeroed) and counts as read, unless the volume is a plex.
  bool ReadMember(const DynamicMember& m, uint8_t* out, uint64_t place, uint64_t count) {
    uint64_t sector = 0;
    // A piece outside the member's area fails even when the member has no disk.
    if (!PlaceInMember(m, place, count, &sector)) return false;
    if (m.disk == nullptr) {
      std::memset(out, 0, count * kSectorSize);
      return !plex_;
    }
    const bool ok = m.disk->ReadSectors(out, sector, count);
    if (!ok) std::memset(out, 0, count * kSectorSize);
    // A volume of its own takes what the member gave (zeros where it
    // could not be read) and goes on, so a scan sees the rest of the
    // volume; a plex reports the failure so that the mirror can take the
    // other copy.
    return ok || !plex_;
  }

  // Kept in the order the factory received them; spanned reads follow this order.
  std::vector<DynamicMember> members_;
  VolumeDescription description_;
  int32_t layout_;
  // Decides whether a missing or failed member ends the read (true) or reads as zeros (false).
  bool plex_;
};

class CSimpleVolumeDevice : public CDynamicVolumeBase {
 public:
  using CDynamicVolumeBase::CDynamicVolumeBase;

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (!StartRead(buffer, first, &count, description_.size)) return false;
    // The factory keeps only the one member with a disk, so front() always exists.
    const DynamicMember& m = members_.front();
    uint64_t sector = 0;
    // Volume sector first lies volume_offset sectors into the member's area.
    if (m.disk == nullptr || !PlaceInMember(m, m.volume_offset + first, count, &sector)) return false;
    if (m.disk->ReadSectors(buffer, sector, count)) return true;
    // Unlike ReadMember, a failed read is reported whatever the plex flag says, with the buffer
    // zeroed.
    std::memset(buffer, 0, count * kSectorSize);
    return false;
  }
};

class CSpannedVolumeDevice : public CDynamicVolumeBase {
 public:
  using CDynamicVolumeBase::CDynamicVolumeBase;

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (!StartRead(buffer, first, &count, description_.size)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t pos = first, left = count;
    // Members are visited once, in list order. A run that crosses into another member completes
    // only when that member comes later in the list.
    for (const auto& m : members_) {
      if (left == 0) break;
      uint64_t end = 0;
      if (!CheckedAdd(m.volume_offset, m.size, &end)) return false;
      // Members that do not contain pos are skipped; a pos that none contains leaves left nonzero.
      if (pos < m.volume_offset || pos >= end) continue;
      const uint64_t piece = std::min(end - pos, left);
      if (!ReadMember(m, out, pos, piece)) return false;
      pos += piece;
      out += piece * kSectorSize;
      left -= piece;
    }
    // A run that reaches a gap no member covers ends here.
    return left == 0;
  }
};

class CStripedVolumeDevice : public CDynamicVolumeBase {
 public:
  using CDynamicVolumeBase::CDynamicVolumeBase;

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (!StartRead(buffer, first, &count, description_.size)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    // n is at least 1, because the factory refuses a list with no member that has a disk.
    const uint64_t n = members_.size();
    const uint64_t s = kDynamicStripeSectors;
    uint64_t pos = first, left = count;
    while (left > 0) {
      // Units of s sectors go round the columns. With n = 3 and pos = 7s + 5, row is 2, column 1
      // and in_unit 5, so the piece starts at place 2s + 5 of member 1 and runs at most s - 5
      // sectors.
      const uint64_t row = pos / (s * n);
      const uint64_t column = (pos / s) % n;
      const uint64_t in_unit = pos % s;
      const uint64_t piece = std::min(s - in_unit, left);
      if (!ReadMember(members_[column], out, row * s + in_unit, piece)) return false;
      pos += piece;
      out += piece * kSectorSize;
      left -= piece;
    }
    return true;
  }
};

class CRaid5VolumeDevice : public CDynamicVolumeBase {
 public:
  using CDynamicVolumeBase::CDynamicVolumeBase;

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (!StartRead(buffer, first, &count, description_.size)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t n = members_.size();
    const uint64_t s = kDynamicStripeSectors;
    // Each row holds one parity unit and n - 1 data units; the factory requires at least two
    // members, which keeps this nonzero.
    const uint64_t data_per_row = (n - 1) * s;
    uint64_t pos = first, left = count;
    std::vector<uint8_t> scratch;  // for rebuilt pieces, made on the first
    while (left > 0) {
      const uint64_t row = pos / data_per_row;
      // Parity starts on the last column and moves one column left per row, and the data units
      // follow it round. With n = 3 and pos = 2s + 3: row 1, parity column 1, data_index 0, column
      // 2, place s + 3.
      const uint64_t parity = n - 1 - (row % n);
      const uint64_t data_index = (pos / s) % (n - 1);
      const uint64_t column = (parity + 1 + data_index) % n;
      const uint64_t in_unit = pos % s;
      const uint64_t piece = std::min(s - in_unit, left);
      const uint64_t place = row * s + in_unit;
      // A piece never crosses a unit, so one column serves it whole.
      if (!ReadColumn(column, out, place, piece, scratch)) return false;
      pos += piece;
      out += piece * kSectorSize;
      left -= piece;
    }
    return true;
  }

 private:
  // One piece of a column; when its member is absent or cannot be read, the
  // XOR of the same place on every other column.
  bool ReadColumn(uint64_t column, uint8_t* out, uint64_t place, uint64_t piece, std::vector<uint8_t>& other) {
    const DynamicMember& m = members_[column];
    uint64_t sector = 0;
    if (!PlaceInMember(m, place, piece, &sector)) return false;
    // The direct read comes first; only a missing or failing member is rebuilt.
    if (m.disk != nullptr && m.disk->ReadSectors(out, sector, piece)) return true;
    const size_t bytes = piece * kSectorSize;
    // Sized once to a full stripe unit, which holds any piece, since a piece never exceeds s
    // sectors.
    if (other.size() < bytes) other.resize(kDynamicStripeSectors * kSectorSize);
    std::memset(out, 0, bytes);
    // Starting from zeros, the XOR of every other column, parity included, gives the lost data.
    // The rebuild fails if any of them is missing or unreadable, so it can stand in for one column
    // only.
    for (uint64_t c = 0; c < members_.size(); ++c) {
      if (c == column) continue;
      const DynamicMember& o = members_[c];
      uint64_t at = 0;
      if (o.disk == nullptr || !PlaceInMember(o, place, piece, &at)) return false;
      if (!o.disk->ReadSectors(other.data(), at, piece)) return false;
      XorInto(out, other.data(), bytes);
    }
    return true;
  }
};

class CMirrorVolumeDevice : public IDynamicDevice {
 public:
  CMirrorVolumeDevice(int32_t layout, VolumeDescription description, std::unique_ptr<IDynamicDevice> plex1,
                      std::unique_ptr<IDynamicDevice> plex2)
      : description_(std::move(description)), layout_(layout) {
    // Null plexes are dropped, so plexes_ holds one or two devices; the factory refuses only when
    // both are null.
    if (plex1) plexes_.push_back(std::move(plex1));
    if (plex2) plexes_.push_back(std::move(plex2));
  }

  uint64_t GetSectorCount() override { return description_.size; }
  int32_t GetVolumeLayout() override { return layout_; }
  int32_t GetFileSystemType() override { return description_.fs_kind; }
  const VolumeDescription& Description() const override { return description_; }

  void GetMembers(std::vector<DynamicMember*>& out) override {
    for (auto& p : plexes_) p->GetMembers(out);
  }

  // The members of both plexes are compared together, against all the members the other volume
  // reports.
  bool IsSameVolume(IDynamicDevice* other) override {
    if (other == nullptr || other->GetVolumeLayout() != layout_) return false;
    std::vector<DynamicMember*> mine, theirs;
    GetMembers(mine);
    other->GetMembers(theirs);
    for (const DynamicMember* m : mine) {
      const bool found = std::any_of(theirs.begin(), theirs.end(), [&](const DynamicMember* t) {
        return t->size == m->size && t->disk_start == m->disk_start && t->volume_offset == m->volume_offset &&
               t->disk == m->disk && t->disk_id == m->disk_id;
      });
      if (!found) return false;
    }
    return true;
  }

  std::string GetDriveLetter() override {
    return FindDynamicVolumeMount(description_.group_name, description_.volume_name);
  }

  // Chunks of 63 sectors, each from the first plex that reads it whole, else
  // sector by sector from any plex. A sector no plex can read stays zeroed
  // and makes the answer false.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (!StartRead(buffer, first, &count, description_.size)) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    bool all = true;
    for (uint64_t done = 0; done < count;) {
      const uint64_t chunk = std::min(kMirrorChunkSectors, count - done);
      uint8_t* at = out + done * kSectorSize;
      // Each chunk's sector reads go through ReadFromAnyPlex. A nonzero count of lost sectors
      // turns the answer false, yet later chunks are still read.
      const uint64_t lost = ReadRunElseSectors(
          [this](uint8_t* to, uint64_t s, uint64_t n) { return ReadFromAnyPlex(to, s, n); }, at,
          first + done, chunk, chunk, [](uint64_t) {});
      all = all && lost == 0;
      done += chunk;
    }
    return all;
  }

 private:
  bool ReadFromAnyPlex(uint8_t* out, uint64_t first, uint64_t count) {
    for (auto& p : plexes_) {
      // Plexes are tried in order, and the first success answers true.
      if (p->ReadSectors(out, first, count)) return true;
    }
    return false;
  }

  std::vector<std::unique_ptr<IDynamicDevice>> plexes_;
  VolumeDescription description_;
  int32_t layout_;
};

// Counts the members whose disk is present; the factories use it to decide how many may be
// missing.
size_t MembersWithDisk(const std::vector<DynamicMember>& members) {
  return static_cast<size_t>(
      std::count_if(members.begin(), members.end(), [](const DynamicMember& m) { return m.disk != nullptr; }));
}

// Names longer than the limits are cut, and the device-mapper name for the mount lookup is then
// built from the cut names.
VolumeDescription Clipped(VolumeDescription d) {
  if (d.group_name.size() > VolumeDescription::kMaxGroupName) d.group_name.resize(VolumeDescription::kMaxGroupName);
  if (d.volume_name.size() > VolumeDescription::kMaxVolumeName) {
    d.volume_name.resize(VolumeDescription::kMaxVolumeName);
  }
  return d;
}

}  // namespace

const char* DynamicLayoutName(int32_t layout) {
  switch (layout) {
    case LayoutSimple: return "SIMPLE";
    case LayoutMirror: return "MIRROR";
    case LayoutSpanned: return "SPANNED";
    case LayoutStriped: return "STRIPPED";
    case LayoutRaid5: return "RAID5";
    default: return "UNKNOWN";
  }
}

std::unique_ptr<IDynamicDevice> CreateSimpleVolume(int32_t layout, const VolumeDescription& description,
                                                   const std::vector<DynamicMember>& members, bool plex) {
  // Needs exactly one member with a disk. Members without one are dropped, and a list with two or
  // more disks is refused.
  if (members.empty() || MembersWithDisk(members) != 1) return nullptr;
  // The one member with a disk is the volume.
  std::vector<DynamicMember> one;
  for (const auto& m : members) {
    if (m.disk != nullptr) one.push_back(m);
  }
  return std::make_unique<CSimpleVolumeDevice>(layout, Clipped(description), std::move(one), plex);
}

std::unique_ptr<IDynamicDevice> CreateSpannedVolume(int32_t layout, const VolumeDescription& description,
                                                    const std::vector<DynamicMember>& members, bool plex) {
  // At least one member must have a disk. The others stay in the list and read as zeros, or fail
  // inside a plex.
  if (MembersWithDisk(members) == 0) return nullptr;
  return std::make_unique<CSpannedVolumeDevice>(layout, Clipped(description), members, plex);
}

std::unique_ptr<IDynamicDevice> CreateStripedVolume(int32_t layout, const VolumeDescription& description,
                                                    const std::vector<DynamicMember>& members, bool plex) {
  if (MembersWithDisk(members) == 0) return nullptr;
  return std::make_unique<CStripedVolumeDevice>(layout, Clipped(description), members, plex);
}

std::unique_ptr<IDynamicDevice> CreateRaid5Volume(int32_t layout, const VolumeDescription& description,
                                                  const std::vector<DynamicMember>& members) {
  // One column has no parity to rebuild from (and no data per row).
  if (members.size() < 2) return nullptr;
  // At most one member may lack a disk, since a second gap leaves nothing to rebuild from; four
  // members need three disks. RAID5 is never built as a plex.
  if (MembersWithDisk(members) + 1 < members.size()) return nullptr;
  return std::make_unique<CRaid5VolumeDevice>(layout, Clipped(description), members, false);
}

std::unique_ptr<IDynamicDevice> CreateMirrorVolume(int32_t layout, const VolumeDescription& description,
                                                   std::unique_ptr<IDynamicDevice> plex1,
                                                   std::unique_ptr<IDynamicDevice> plex2) {
  // Either plex alone is enough to build the mirror.
  if (!plex1 && !plex2) return nullptr;
  return std::make_unique<CMirrorVolumeDevice>(layout, Clipped(description), std::move(plex1), std::move(plex2));
}

}  // namespace cr
