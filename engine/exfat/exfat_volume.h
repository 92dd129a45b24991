#pragma once
// A small read-only exFAT reader: mounts a volume given as a device window
// that starts at the volume's first sector, reads its directories (deleted
// entry sets included) into nodes; exfat_tree.h turns them into a directory
// tree and exfat_file_properties.h into records. Nothing is ever written.
//
// Every cluster chain stops at a cluster outside the cluster heap and after
// as many steps as the heap has clusters, so a damaged FAT can neither loop
// nor address clusters that do not exist. Folders are walked from explicit
// stacks (the depth of a folder chain costs no call stack). Every cluster
// read as directory data is remembered, so no cluster is parsed twice by
// folders of one kind: a deleted folder's walk passes over clusters any walk
// has read, a live folder's over those a live folder has read (a live folder
// is never cut short by the stale claim of a deleted one). Each heap cluster
// is thus read at most twice in a build, whatever the folders claim.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "support/file_time.h"

namespace cr {

// Results of MountExfat.
inline constexpr int32_t kExfatOk = 0;
inline constexpr int32_t kExfatDamaged = -5;       // not exFAT, or damaged
inline constexpr int32_t kExfatOutOfMemory = -12;

// Longest name kept (UTF-16 characters); longer names are cut.
inline constexpr size_t kExfatMaxName = 255;
// Longest folder read (the format's limit); the rest of a folder that claims
// more is left alone.
inline constexpr uint64_t kExfatMaxDirectoryBytes = 256ull << 20;
// Most nodes one build keeps (as the FAT lists).
inline constexpr size_t kExfatMaxNodes = 2'000'000;

// Own flags of a node, above the entry's 16 attribute bits.
inline constexpr uint32_t kExfatNodeContiguous = 0x10000;  // no FAT chain
inline constexpr uint32_t kExfatNodeRead = 0x20000;        // directory already read
inline constexpr uint32_t kExfatNodeDeleted = 0x40000;

// One timestamp of an entry: the DOS date and time pair, the 10-ms increment
// (0..199) and the UTC-offset byte (bit 7 valid, bits 0-6 a signed count of
// 15-minute units).
struct ExfatTime {
  uint16_t date = 0;
  uint16_t time = 0;
  uint8_t increment = 0;
  uint8_t utc_offset = 0;
};

// One file or directory as read.
struct ExfatNode {
  ExfatNode* parent = nullptr;
  ExfatNode* first_child = nullptr;
  ExfatNode* last_child = nullptr;
  ExfatNode* next = nullptr;
  ExfatNode* previous = nullptr;
  uint32_t first_cluster = 0;
  uint32_t flags = 0;  // attribute bits | kExfatNode* flags
  uint64_t size = 0;
  ExfatTime created, modified, accessed;
  uint32_t entry_cluster = 0;  // where the entry set lies
  uint32_t entry_offset = 0;
  std::u16string name;

  bool IsDirectory() const { return (flags & 0x10) != 0; }
  bool IsDeleted() const { return (flags & kExfatNodeDeleted) != 0; }
  bool IsContiguous() const { return (flags & kExfatNodeContiguous) != 0; }
};

// A set of cluster numbers, one bit each, kept in pages of 32,768 clusters
// that are made when a cluster in them is first added: a build that reads a
// few folders holds a few KiB, and no build holds more than one bit per
// cluster of the heap.
class ExfatClusterSet {
 public:
  // Empties the set and sizes it for clusters 0 .. `clusters` - 1.
  void Reset(uint64_t clusters);
  bool Contains(uint64_t cluster) const;
  // Clusters outside the size given to Reset are ignored.
  void Insert(uint64_t cluster);
  // The first cluster in [from, end) that is not in the set; `end` when
  // every one is.
  uint64_t NextAbsent(uint64_t from, uint64_t end) const;
  // Bytes held by the pages made so far.
  uint64_t PageBytes() const;

 private:
  static constexpr uint64_t kPageBits = uint64_t{1} << 15;
  struct Page {
    uint64_t count = 0;
    uint64_t words[kPageBits / 64] = {};
  };
  uint64_t clusters_ = 0;
  std::vector<std::unique_ptr<Page>> pages_;
};

// The mounted volume. Owns its nodes; the device is not owned.
struct ExfatVolume {
  IStorageDev* device = nullptr;
  uint8_t boot[512] = {};
  // Geometry from the boot sector.
  uint32_t sector_shift = 9;          // bytes per exFAT sector = 2^shift (9..12)
  uint32_t cluster_shift = 0;         // sectors per cluster = 2^shift
  uint64_t volume_length = 0;         // exFAT sectors
  uint64_t fat_offset = 0;            // exFAT sectors
  uint64_t heap_offset = 0;           // exFAT sectors
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint64_t cluster_size = 0;          // bytes
  uint64_t device_clusters = 0;       // clusters of the heap the device holds whole
  // One-cluster scratch buffer for directory reads.
  std::vector<uint8_t> scratch;
  // 8-sector read cache for unaligned reads.
  uint8_t cache[8 * kSectorSize] = {};
  uint64_t cache_first = 0;
  uint64_t cache_sectors = 0;         // 0: empty
  // FAT window: consecutive FAT sectors kept for chain walks.
  std::vector<uint8_t> fat_window;
  uint64_t fat_window_first = 0;      // device sector
  uint64_t fat_window_sectors = 0;    // 0: empty
  // Loaded tables.
  std::vector<uint8_t> bitmap;        // ceil(cluster count / 8) bytes; bit i: cluster i + 2
  std::vector<uint16_t> upcase;
  std::u16string label;               // at most 15 characters
  bool has_bitmap = false;
  bool has_upcase = false;
  bool has_label = false;
  uint32_t bitmap_first = 0;          // from the root's bitmap entry
  uint64_t bitmap_length = 0;
  uint32_t upcase_first = 0;          // from the root's up-case entry
  uint64_t upcase_length = 0;
  uint32_t root_subdirectories = 0;   // folders the mount's root read found
  // Nodes; the root is the first.
  std::deque<ExfatNode> nodes;
  ExfatNode* root = nullptr;
  // Clusters read as directory data in this build: by any folder's walk,
  // and by the walks of live folders (the root's included).
  ExfatClusterSet read_by_any;
  ExfatClusterSet read_by_live;
  // Directory-read counters (for the tests and the benchmark).
  uint64_t directory_clusters_read = 0;

  // Volume length in 512-byte sectors (saturated).
  uint64_t VolumeSectors512() const;
  // Cluster heap offset in 512-byte sectors.
  uint64_t HeapSector512() const { return heap_offset << (sector_shift - 9); }
  // 512-byte sectors per cluster.
  uint64_t ClusterSectors512() const { return cluster_size / kSectorSize; }
  bool InHeap(uint64_t cluster) const { return cluster >= 2 && cluster < uint64_t(cluster_count) + 2; }
};

// Mounts the volume at sector 0 of `device`: checks the boot sector and its
// checksum, reads the root directory (its folders and deleted files, or with
// `all_entries` its live files too) and loads the allocation bitmap (unless
// `load_bitmap` is off: the probe needs only the volume's length and label),
// the up-case table and the label. 0, -5 (not exFAT or damaged) or -12 (out
// of memory). On failure the volume holds nothing.
int32_t MountExfat(ExfatVolume* volume, IStorageDev* device, bool load_bitmap = true,
                   bool all_entries = false);
// Frees everything. Writes nothing.
void UnmountExfat(ExfatVolume* volume);

// Reads `length` bytes at byte `offset` of the device. Aligned runs go to the
// device at once; an unaligned offset is served from the 8-sector cache (piece
// by piece when longer); an aligned run with a partial last sector reads that
// sector into a scratch sector. False when any needed sector cannot be read.
bool ReadExfatBytes(ExfatVolume* volume, uint64_t offset, uint64_t length, void* buffer);

// Byte offset of a cluster on the device.
uint64_t ExfatClusterOffset(const ExfatVolume& volume, uint32_t cluster);
// The FAT entry of a cluster; 0xFFFFFFFF when it cannot be read.
uint32_t ExfatFatEntry(ExfatVolume* volume, uint32_t cluster);
// The cluster after `cluster` in a node's data (contiguous: the next one;
// else the FAT entry); 0 when the chain ends or leaves the heap.
uint32_t ExfatNextCluster(ExfatVolume* volume, uint32_t cluster, bool contiguous);

// What a directory read found.
struct ExfatDirectoryResult {
  uint32_t subdirectories = 0;  // folders appended
  bool read = false;            // false: nothing could be read
};

// Reads directory `node` and appends its entries (every folder; deleted files;
// live files too when `all_entries`) as children in directory order. Reading
// the root (the node the volume mounted) also notes the bitmap, up-case and
// label entries. Clusters already read in this mount are not read again: a
// deleted folder passes over those any folder read, a live folder over those
// a live folder read. A folder whose first cluster is such a cluster is not
// read at all; further on, a walk along a FAT chain ends at one (the rest of
// on it is the same chain) and a contiguous walk skips to the next
// cluster not yet read.
ExfatDirectoryResult ReadExfatDirectory(ExfatVolume* volume, ExfatNode* node, bool all_entries);

// ReadExfatDirectory for a build that stops on running out of memory:
// std::bad_alloc is let through.
ExfatDirectoryResult ReadExfatDirectoryOrThrow(ExfatVolume* volume, ExfatNode* node,
                                               bool all_entries);

// Takes `node` out of its parent's child list (its own children stay).
void UnlinkExfatNode(ExfatNode* node);

}  // namespace cr
