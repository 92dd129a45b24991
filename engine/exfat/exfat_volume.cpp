/*
 * Mounts an exFAT volume and reads its directories into a tree of nodes. Mount checks the boot
 * sector and its checksum, takes the geometry, and sizes the root by walking its FAT chain. It
 * then reads the root through ReadDirectory, which also notes the bitmap, up-case and label
 * entries, and finally loads those tables. ReadDirectory parses a folder's 32-byte entries one
 * cluster at a time into a pending entry set, then moves each finished set into the volume's node
 * deque as a child. Two cluster sets record which clusters were already read, so later walks pass
 * over them. All device access goes through ReadExfatBytes, and FAT lookups go through a sector
 * window.
 */
#include "engine/exfat/exfat_volume.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>

#include "engine/model/file_properties.h"
#include "engine/model/fs_type.h"
#include "support/byte_order.h"

namespace cr {

namespace {

// Entries are parsed in steps of this size; a tail of a cluster shorter than one entry, left when
// the size limit cuts a cluster, is not parsed.
constexpr uint32_t kEntrySize = 32;
// Sectors the FAT window keeps (a chain walk rarely leaves them).
constexpr uint64_t kFatWindowSectors = 64;
// The attribute bits an exFAT entry can carry (read-only, hidden, system,
// directory, archive). The others are reserved; our records give 0x40 and
// 0x800 meanings of their own (encrypted, compressed).
constexpr uint16_t kAttributeMask = 0x37;
// Mount also requires the up-case length to be nonzero and even; this bound allows 65,535 two-byte
// entries.
constexpr uint32_t kMaxUpcaseBytes = 131070;

// Divides without forming a + b - 1, so it cannot overflow; e.g. CeilDiv(4097, 4096) = 2. `b` must
// be nonzero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The published boot-region checksum over `bytes` (sectors 0-10), skipping
// the volume flags and the percent-in-use fields of sector 0.
uint32_t BootChecksum(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    // The sum is rotated right by one bit before each byte is added; e.g. a sum of 3 becomes
    // 0x80000001 plus the byte.
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + bytes[i];
  }
  return sum;
}


// A pending entry set while a directory is read.
struct PendingSet {
  bool active = false;
  bool record = false;      // false: a live file left out, only counted down
  uint32_t left = 0;        // secondary entries still expected
  bool name_ended = false;  // a NUL ended the name
  ExfatNode node;
};

// A negative `increment_offset` means the entry has no 10-ms field, as for the access time, which
// therefore gets 0.
ExfatTime TimeAt(const uint8_t* e, int time_offset, int increment_offset, int utc_offset) {
  ExfatTime t;
  t.time = ReadLe16(e + time_offset);
  t.date = ReadLe16(e + time_offset + 2);
  t.increment = increment_offset >= 0 ? e[increment_offset] : 0;
  t.utc_offset = e[utc_offset];
  return t;
}

// Appends at the tail through last_child in constant time, so children keep the order in which
// their entries lie on disk.
void AppendNodeChild(ExfatNode* parent, ExfatNode* child) {
  child->parent = parent;
  child->next = nullptr;
  child->previous = parent->last_child;
  if (parent->last_child != nullptr) {
    parent->last_child->next = child;
  } else {
    parent->first_child = child;
  }
  parent->last_child = child;
}

// A node without a parent, such as the root, is left as it is; the node's own children stay
// attached to it.
void UnlinkNode(ExfatNode* node) {
  ExfatNode* parent = node->parent;
  if (parent == nullptr) return;
  if (node->previous != nullptr) node->previous->next = node->next;
  else parent->first_child = node->next;
  if (node->next != nullptr) node->next->previous = node->previous;
  else parent->last_child = node->previous;
  node->parent = node->next = node->previous = nullptr;
}

// Reads a run of whole clusters that starts at `first` (contiguous on disk)
// into `out`; false when it leaves the heap or the device.
bool ReadContiguous(ExfatVolume* v, uint32_t first, uint64_t bytes, std::vector<uint8_t>* out) {
  if (!v->InHeap(first)) return false;
  const uint64_t clusters = CeilDiv(bytes, v->cluster_size);
  // Keeps the run inside the heap; e.g. with 100 clusters, a run starting at 98 may cover at most
  // 4 clusters (98 to 101).
  if (clusters > uint64_t(v->cluster_count) + 2 - first) return false;
  const uint64_t offset = ExfatClusterOffset(*v, first);
  const uint64_t device_bytes = v->device->GetSectorCount() * kSectorSize;
  // Written as a subtraction so that offset + bytes cannot overflow.
  if (offset > device_bytes || bytes > device_bytes - offset) return false;
  // The buffer is exactly `bytes` long, not rounded up to whole clusters.
  out->assign(size_t(bytes), 0);
  return ReadExfatBytes(v, offset, bytes, out->data());
}

// ReadExfatDirectory with the label check of the mount: `label_too_long` is
// set when the root's label entry counts more than 15 characters.
ExfatDirectoryResult ReadDirectory(ExfatVolume* v, ExfatNode* dir, bool all_entries,
                                   bool* label_too_long) {
  ExfatDirectoryResult result;
  // A first cluster outside the heap yields read = false and leaves the node unflagged.
  if (!v->InHeap(dir->first_cluster)) return result;
  const bool deleted_dir = dir->IsDeleted();
  // The clusters this walk passes over: a deleted folder's claim may be
  // stale, so it yields to every folder read before it; a live folder only
  // to live ones (two live folders never share a cluster).
  const ExfatClusterSet& done = deleted_dir ? v->read_by_any : v->read_by_live;
  // A folder whose first cluster was already read is skipped without being flagged as read.
  if (done.Contains(dir->first_cluster)) return result;
  dir->flags |= kExfatNodeRead;
  // Scratch is sized at mount, so an unmounted volume reads nothing here.
  if (v->scratch.size() < v->cluster_size) return result;

  const bool is_root = dir == v->root;
  const bool contiguous = dir->IsContiguous();
  // The folder's claimed size, capped at the format limit, bounds the bytes parsed.
  const uint64_t limit = std::min(dir->size, kExfatMaxDirectoryBytes);
  PendingSet pending;

  auto discard = [&] { pending.active = false; };
  // The deque keeps the addresses of existing nodes, `dir` included, when it grows at the back, so
  // the tree pointers stay valid. Past kExfatMaxNodes a set still ends, but its node is dropped.
  auto complete = [&] {
    if (pending.record && v->nodes.size() < kExfatMaxNodes) {
      v->nodes.push_back(std::move(pending.node));
      ExfatNode* node = &v->nodes.back();
      AppendNodeChild(dir, node);
      if (node->IsDirectory()) ++result.subdirectories;
    }
    pending.active = false;
  };

  uint32_t cluster = dir->first_cluster;
  uint64_t bytes = 0;
  uint64_t steps = 0;
  const uint64_t heap_end = uint64_t(v->cluster_count) + 2;
  // A cluster of 0 means the chain ended or left the heap. The step bound stops a FAT loop even if
  // the done set does not.
  while (cluster != 0 && bytes < limit && steps < v->cluster_count) {
    if (done.Contains(cluster)) {
      // A chain that reaches a cluster read before (its own start, when it
      // loops) goes on as it went then: the walk ends.
      if (!contiguous) break;
      // A contiguous run goes on after the clusters read before; the set
      // pending across them is cut.
      const uint64_t left = CeilDiv(limit - bytes, v->cluster_size);
      const uint64_t end = std::min(heap_end, cluster + left);
      const uint64_t next = done.NextAbsent(cluster, end);
      bytes += (next - cluster) * v->cluster_size;
      steps += next - cluster;
      discard();
      // Every cluster still within the limit and the heap was read before, so nothing is left to
      // parse.
      if (next >= end) break;
      cluster = uint32_t(next);
      continue;
    }
    // A failed read ends the walk; clusters read before it still count, so result.read may already
    // be true.
    if (!ReadExfatBytes(v, ExfatClusterOffset(*v, cluster), v->cluster_size, v->scratch.data())) break;
    // Clusters are marked before they are parsed, so a later walk that reaches them passes over
    // them.
    v->read_by_any.Insert(cluster);
    if (!deleted_dir) v->read_by_live.Insert(cluster);
    ++v->directory_clusters_read;
    result.read = true;
    // The last cluster may be only partly inside the size limit.
    const uint64_t in_cluster = std::min<uint64_t>(v->cluster_size, limit - bytes);
    for (uint64_t at = 0; at + kEntrySize <= in_cluster; at += kEntrySize) {
      const uint8_t* e = v->scratch.data() + at;
      const uint8_t raw = e[0];
      if (raw == 0x00) {  // end of directory: the walk goes on (deleted sets may follow)
        discard();
        continue;
      }
      // Inside a deleted folder every entry counts as not in use, so each file set found there is
      // recorded as deleted.
      const bool in_use = (raw & 0x80) != 0 && !deleted_dir;
      const uint8_t code = raw & 0x7F;
      switch (code) {
        case 0x05: {  // file
          // A file entry inside a pending set ends that set; it then starts
          // a set of its own.
          discard();
          const uint32_t secondaries = e[1];
          // A set needs a stream entry and at least one name entry. With fewer secondaries no set
          // is started; the previous one was already dropped.
          if (secondaries < 2) break;
          const uint16_t attributes = ReadLe16(e + 4);
          pending = PendingSet{};
          pending.active = true;
          pending.left = secondaries;
          const bool folder = (attributes & kAttrFolder) != 0;
          // Live files that are not recorded are still tracked, so their secondary entries are
          // consumed rather than read as a stray set.
          pending.record = all_entries || folder || !in_use;
          if (pending.record) {
            ExfatNode& n = pending.node;
            // Keeps only the attribute bits of kAttributeMask; a file from a deleted entry or
            // folder also gets the deleted flag.
            n.flags = (attributes & kAttributeMask) | (in_use ? 0 : kExfatNodeDeleted);
            n.created = TimeAt(e, 8, 20, 22);
            n.modified = TimeAt(e, 12, 21, 23);
            n.accessed = TimeAt(e, 16, -1, 24);
            n.entry_cluster = cluster;
            n.entry_offset = uint32_t(at);
          }
          break;
        }
        case 0x40: {  // stream extension
          // The stream entry needs at least one name entry after it: with 2 secondaries, the
          // stream leaves 1, and the name then completes the set.
          if (!pending.active || pending.left < 2) {
            discard();
            break;
          }
          if (pending.record) {
            ExfatNode& n = pending.node;
            n.size = ReadLe64(e + 24);
            n.first_cluster = ReadLe32(e + 20);
            if (e[1] & 0x02) n.flags |= kExfatNodeContiguous;
            else n.flags &= ~kExfatNodeContiguous;
            // A folder whose size is not a whole number of clusters drops its set.
            if (n.IsDirectory() && n.size % v->cluster_size != 0) {
              discard();
              break;
            }
          }
          --pending.left;
          break;
        }
        case 0x41: {  // file name
          if (!pending.active) break;
          if (pending.record) {
            ExfatNode& n = pending.node;
            // Each name entry holds up to 15 UTF-16 units from byte 2 on. A NUL ends the name for
            // the rest of the set. Units beyond kExfatMaxName are dropped, but the entry still
            // counts toward the set.
            for (int i = 0; i < 15 && !pending.name_ended; ++i) {
              const char16_t c = char16_t(ReadLe16(e + 2 + 2 * i));
              if (c == 0) {
                pending.name_ended = true;
              } else if (n.name.size() < kExfatMaxName) {
                n.name.push_back(c);
              }
            }
          }
          // The last expected secondary completes the set; e.g. with 3 secondaries, the order is
          // stream, name, name, and the second name completes it.
          if (pending.left == 1) {
            complete();
          } else {
            --pending.left;
          }
          break;
        }
        case 0x01:  // allocation bitmap
        case 0x02:  // up-case table
        case 0x03:  // volume label
          // Deleted bitmap, up-case or label entries are passed over and do not end a pending set.
          if (!in_use) break;
          discard();
          // Only the root records these entries; in other folders they just end the pending set.
          // In the root, the first entry of each kind wins.
          if (!is_root) break;
          if (code == 0x01 && !v->has_bitmap) {
            v->has_bitmap = true;
            v->bitmap_first = ReadLe32(e + 20);
            v->bitmap_length = ReadLe64(e + 24);
          } else if (code == 0x02 && !v->has_upcase) {
            v->has_upcase = true;
            v->upcase_first = ReadLe32(e + 20);
            v->upcase_length = ReadLe64(e + 24);
          } else if (code == 0x03 && !v->has_label) {
            v->has_label = true;
            const uint8_t count = e[1];
            if (count > 15) {
              // The label stays empty; Mount fails on this flag.
              if (label_too_long != nullptr) *label_too_long = true;
              break;
            }
            for (int i = 0; i < count; ++i) {
              const char16_t c = char16_t(ReadLe16(e + 2 + 2 * i));
              if (c == 0) break;
              v->label.push_back(c);
            }
          }
          break;
        default:
          // An in-use entry of any other type ends the pending set, while a deleted one is passed
          // over.
          if (in_use) discard();
          break;
      }
    }
    bytes += v->cluster_size;
    ++steps;
    // Contiguous folders step to cluster + 1; others follow the FAT. Either way, 0 comes back once
    // the chain leaves the heap.
    cluster = ExfatNextCluster(v, cluster, contiguous);
  }
  return result;
}

}  // namespace

// Only the page slots are made, with no pages; e.g. 100,002 clusters need 4 slots of 32,768 bits
// each.
void ExfatClusterSet::Reset(uint64_t clusters) {
  clusters_ = clusters;
  pages_.clear();
  pages_.resize(size_t(CeilDiv(clusters, kPageBits)));
}

// Clusters out of range and clusters in pages never made read as absent.
bool ExfatClusterSet::Contains(uint64_t cluster) const {
  if (cluster >= clusters_) return false;
  const Page* page = pages_[size_t(cluster / kPageBits)].get();
  if (page == nullptr) return false;
  const uint64_t bit = cluster % kPageBits;
  return (page->words[bit / 64] >> (bit % 64)) & 1;
}

// The count grows only when a bit is newly set, so the full-page test in NextAbsent is exact.
void ExfatClusterSet::Insert(uint64_t cluster) {
  if (cluster >= clusters_) return;
  auto& page = pages_[size_t(cluster / kPageBits)];
  if (page == nullptr) page = std::make_unique<Page>();
  const uint64_t bit = cluster % kPageBits;
  uint64_t& word = page->words[bit / 64];
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((word & mask) == 0) {
    word |= mask;
    ++page->count;
  }
}

uint64_t ExfatClusterSet::NextAbsent(uint64_t from, uint64_t end) const {
  end = std::min(end, clusters_);
  uint64_t c = from;
  while (c < end) {
    const Page* page = pages_[size_t(c / kPageBits)].get();
    // A page never made holds no cluster, so c itself is absent.
    if (page == nullptr) return c;
    if (page->count == kPageBits) {  // a full page is passed at once
      c = (c / kPageBits + 1) * kPageBits;
      continue;
    }
    const uint64_t bit = c % kPageBits;
    // Bits below c in its word are forced to 1, so countr_one finds the first clear bit at or
    // after c. E.g. c = 70 masks the low 6 bits of word 1; if bits 6 and 7 are set and bit 8 is
    // clear, found = 70 - 6 + 8 = 72.
    const uint64_t word = page->words[bit / 64] | ((uint64_t{1} << (bit % 64)) - 1);
    if (word != ~uint64_t{0}) {
      const uint64_t found = c - bit % 64 + uint64_t(std::countr_one(word));
      return std::min(found, end);
    }
    c += 64 - bit % 64;
  }
  // When `from` is already at or past `end`, `from` itself is returned.
  return std::max(from, end);
}

// Counts only the pages made so far; empty slots cost no page.
uint64_t ExfatClusterSet::PageBytes() const {
  uint64_t n = 0;
  for (const auto& page : pages_) n += page != nullptr ? sizeof(Page) : 0;
  return n;
}

// Shifts by 0 to 3, saturating instead of overflowing; e.g. 4096-byte sectors and a length of 1000
// give 8000.
uint64_t ExfatVolume::VolumeSectors512() const {
  const uint32_t extra = sector_shift - 9;
  if (volume_length > (std::numeric_limits<uint64_t>::max() >> extra)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return volume_length << extra;
}

uint64_t ExfatClusterOffset(const ExfatVolume& v, uint32_t cluster) {
  // Heap clusters are numbered from 2; e.g. with heap_offset 2048, cluster_shift 3, sector_shift 9
  // and cluster 5: (3 << 3) + 2048 = 2072 sectors, which is byte 1,060,864. Callers keep the
  // cluster in the heap, since a cluster below 2 would wrap.
  const uint64_t sector = ((uint64_t(cluster) - 2) << v.cluster_shift) + v.heap_offset;
  return sector << v.sector_shift;
}

bool ReadExfatBytes(ExfatVolume* v, uint64_t offset, uint64_t length, void* buffer) {
  if (length == 0) return true;
  // The guard keeps offset + length from wrapping.
  if (v->device == nullptr || offset > std::numeric_limits<uint64_t>::max() - length) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  // Aligned reads bypass the cache and leave it untouched.
  if (offset % kSectorSize == 0) {
    const uint64_t first = offset / kSectorSize;
    const uint64_t whole = length / kSectorSize;
    const uint64_t rest = length % kSectorSize;
    if (whole != 0 && !v->device->ReadSectors(out, first, whole)) return false;
    if (rest != 0) {
      uint8_t sector[kSectorSize];
      if (!v->device->ReadSectors(sector, first + whole, 1)) return false;
      std::memcpy(out + whole * kSectorSize, sector, size_t(rest));
    }
    return true;
  }
  // Unaligned: through the 8-sector cache, piece by piece.
  constexpr uint64_t kCacheSectors = sizeof(v->cache) / kSectorSize;
  while (length != 0) {
    const uint64_t sector = offset / kSectorSize;
    if (v->cache_sectors == 0 || sector < v->cache_first ||
        sector >= v->cache_first + v->cache_sectors) {
      // The cache is emptied before the refill, so a failed read leaves it empty rather than
      // stale.
      v->cache_sectors = 0;
      const uint64_t device_sectors = v->device->GetSectorCount();
      if (sector >= device_sectors) return false;
      // Near the end of the device the cache holds fewer than 8 sectors.
      const uint64_t n = std::min(kCacheSectors, device_sectors - sector);
      if (!v->device->ReadSectors(v->cache, sector, n)) return false;
      v->cache_first = sector;
      v->cache_sectors = n;
    }
    const uint64_t cache_end = (v->cache_first + v->cache_sectors) * kSectorSize;
    const uint64_t take = std::min(length, cache_end - offset);
    std::memcpy(out, v->cache + (offset - v->cache_first * kSectorSize), size_t(take));
    out += take;
    offset += take;
    length -= take;
  }
  return true;
}

uint32_t ExfatFatEntry(ExfatVolume* v, uint32_t cluster) {
  // The FAT starts on a sector boundary and entries are 4-byte aligned, so an entry never
  // straddles a 512-byte sector; the window always holds it whole.
  const uint64_t offset = (v->fat_offset << v->sector_shift) + 4ull * cluster;
  const uint64_t sector = offset / kSectorSize;
  if (v->fat_window_sectors == 0 || sector < v->fat_window_first ||
      sector >= v->fat_window_first + v->fat_window_sectors) {
    v->fat_window_sectors = 0;
    const uint64_t device_sectors = v->device->GetSectorCount();
    // 0xFFFFFFFF lies outside the heap, so ExfatNextCluster turns it into an end of chain.
    if (sector >= device_sectors) return 0xFFFFFFFFu;
    if (v->fat_window.size() < kFatWindowSectors * kSectorSize) {
      v->fat_window.assign(kFatWindowSectors * kSectorSize, 0);
    }
    uint64_t n = std::min(kFatWindowSectors, device_sectors - sector);
    // If the whole window cannot be read, the single sector holding the entry is tried alone.
    if (!v->device->ReadSectors(v->fat_window.data(), sector, n)) {
      n = 1;
      if (!v->device->ReadSectors(v->fat_window.data(), sector, 1)) return 0xFFFFFFFFu;
    }
    v->fat_window_first = sector;
    v->fat_window_sectors = n;
  }
  return ReadLe32(v->fat_window.data() + (offset - v->fat_window_first * kSectorSize));
}

uint32_t ExfatNextCluster(ExfatVolume* v, uint32_t cluster, bool contiguous) {
  const uint64_t next = contiguous ? uint64_t(cluster) + 1 : ExfatFatEntry(v, cluster);
  // E.g. with 100 clusters, the step after cluster 101 gives 102, which is outside the heap, so
  // the result is 0.
  return v->InHeap(next) ? uint32_t(next) : 0;
}

ExfatDirectoryResult ReadExfatDirectoryOrThrow(ExfatVolume* volume, ExfatNode* node,
                                               bool all_entries) {
  return ReadDirectory(volume, node, all_entries, nullptr);
}

void UnlinkExfatNode(ExfatNode* node) { UnlinkNode(node); }

ExfatDirectoryResult ReadExfatDirectory(ExfatVolume* volume, ExfatNode* node, bool all_entries) {
  // On running out of memory the result is empty, but nodes already appended stay in the tree.
  try {
    return ReadDirectory(volume, node, all_entries, nullptr);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

namespace {

int32_t Mount(ExfatVolume* v, IStorageDev* device, bool load_bitmap, bool all_entries) {
  v->device = device;
  if (device == nullptr) return kExfatDamaged;
  {
    // Only the first 512 bytes are read here; the full boot region is read below once the sector
    // size is known.
    if (!device->ReadSectors(v->boot, 0, 1)) return kExfatDamaged;
    const uint8_t* b = v->boot;
    // Checks the file-system name, the revision bytes 104-105 and byte 110, the FAT count, which
    // must be 1.
    if (std::memcmp(b + 3, "EXFAT   ", 8) != 0 || b[104] != 0 || b[105] != 1 || b[110] != 1) {
      return kExfatDamaged;
    }
    const uint32_t sector_shift = b[108];
    const uint32_t cluster_shift = b[109];
    // Sectors are 512 to 4096 bytes and clusters at most 2^25 bytes.
    if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25) {
      return kExfatDamaged;
    }
    v->sector_shift = sector_shift;
    v->cluster_shift = cluster_shift;

    // Boot checksum: every word of sector 11 holds the checksum of 0-10.
    const size_t sector_size = size_t(1) << sector_shift;
    std::vector<uint8_t> region(12 * sector_size);
    if (!device->ReadSectors(region.data(), 0, region.size() / kSectorSize)) return kExfatDamaged;
    const uint32_t checksum = BootChecksum(region.data(), 11 * sector_size);
    // Every 4-byte word of sector 11 must equal the checksum of sectors 0-10.
    for (size_t i = 11 * sector_size; i < region.size(); i += 4) {
      if (ReadLe32(region.data() + i) != checksum) return kExfatDamaged;
    }

    v->volume_length = ReadLe64(b + 72);
    v->fat_offset = ReadLe32(b + 80);
    v->heap_offset = ReadLe32(b + 88);
    v->cluster_count = ReadLe32(b + 92);
    v->root_cluster = ReadLe32(b + 96);
    v->cluster_size = uint64_t(1) << (sector_shift + cluster_shift);
    // The heap lies inside the volume; the root starts in the heap.
    const uint64_t heap_sectors = uint64_t(v->cluster_count) << cluster_shift;
    // Compared by subtraction so the sum cannot overflow.
    if (v->heap_offset > v->volume_length || heap_sectors > v->volume_length - v->heap_offset) {
      return kExfatDamaged;
    }
    if (!v->InHeap(v->root_cluster)) return kExfatDamaged;

    // Files are read only from the clusters the device holds.
    const uint64_t device_sectors = device->GetSectorCount();
    const uint64_t heap_sector = v->HeapSector512();
    // Only whole clusters on the device count; e.g. 10,000 device sectors, a heap at sector 2,048
    // and 8 sectors per cluster give 995.
    v->device_clusters = device_sectors > heap_sector
                             ? std::min<uint64_t>(v->cluster_count, (device_sectors - heap_sector) /
                                                                        v->ClusterSectors512())
                             : 0;
    v->scratch.assign(size_t(v->cluster_size), 0);
    // Both sets are sized to cluster_count + 2, so cluster numbers index them directly.
    v->read_by_any.Reset(uint64_t(v->cluster_count) + 2);
    v->read_by_live.Reset(uint64_t(v->cluster_count) + 2);

    // The root: its size is the length of its chain.
    v->nodes.emplace_back();
    ExfatNode* root = &v->nodes.back();
    v->root = root;
    root->flags = kAttrFolder;
    root->first_cluster = v->root_cluster;
    uint64_t chain = 0;
    std::unordered_set<uint32_t> seen;
    // The seen set, the cluster count and the directory limit each end the walk, so a looping FAT
    // cannot hang it.
    for (uint32_t c = v->root_cluster; c != 0 && chain < v->cluster_count && seen.insert(c).second;
         c = ExfatNextCluster(v, c, false)) {
      ++chain;
      if (chain * v->cluster_size >= kExfatMaxDirectoryBytes) break;
    }
    root->size = chain * v->cluster_size;

    bool label_too_long = false;
    const ExfatDirectoryResult read = ReadDirectory(v, root, all_entries, &label_too_long);
    // The root must be readable, its label at most 15 characters, and both the bitmap and up-case
    // entries must be present.
    if (!read.read || label_too_long || !v->has_bitmap || !v->has_upcase) {
      return kExfatDamaged;
    }
    v->root_subdirectories = read.subdirectories;

    // Allocation bitmap: one bit per cluster, read whole from its first cluster.
    const uint64_t bitmap_bytes = CeilDiv(v->cluster_count, 8);
    // E.g. 100 clusters: 13 bytes are loaded, and the entry's length must be at least 13.
    const uint64_t bitmap_minimum = v->cluster_count > 2 ? CeilDiv(v->cluster_count - 2, 8) : 0;
    if (!v->InHeap(v->bitmap_first) || v->bitmap_length < bitmap_minimum) {
      return kExfatDamaged;
    }
    if (load_bitmap) {
      if (!ReadContiguous(v, v->bitmap_first, bitmap_bytes, &v->bitmap)) {
        return kExfatDamaged;
      }
    }
    // Up-case table.
    if (!v->InHeap(v->upcase_first) || v->upcase_length == 0 || v->upcase_length % 2 != 0 ||
        v->upcase_length > kMaxUpcaseBytes) {
      return kExfatDamaged;
    }
    std::vector<uint8_t> upcase;
    if (!ReadContiguous(v, v->upcase_first, v->upcase_length, &upcase)) {
      return kExfatDamaged;
    }
    v->upcase.resize(upcase.size() / 2);
    // Up-case entries are little-endian 16-bit units.
    for (size_t i = 0; i < v->upcase.size(); ++i) v->upcase[i] = ReadLe16(upcase.data() + 2 * i);
    return kExfatOk;
  }
}

}  // namespace

int32_t MountExfat(ExfatVolume* v, IStorageDev* device, bool load_bitmap, bool all_entries) {
  // Clearing first means a failed mount never keeps data from an earlier one.
  UnmountExfat(v);
  int32_t result;
  try {
    result = Mount(v, device, load_bitmap, all_entries);
  } catch (const std::bad_alloc&) {
    result = kExfatOutOfMemory;
  } catch (const std::length_error&) {
    result = kExfatOutOfMemory;
  }
  if (result != kExfatOk) UnmountExfat(v);
  return result;
}

// Assigning a default volume frees nodes, buffers and cluster sets; the device itself is left
// alone.
void UnmountExfat(ExfatVolume* v) { *v = ExfatVolume(); }

}  // namespace cr
