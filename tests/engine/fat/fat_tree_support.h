#pragma once
// Helpers shared by the FAT rebuild tests: running the FAT scan over a whole
// device, indexing a built tree by folder path, reading a file through its
// extents, and writing small FAT16 media by hand.

#include <fnmatch.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/fat/fat_scan.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr::test {

// Runs the FAT scan controller over every sector of `device`.
inline std::unique_ptr<CFATSearchController> ScanFat(IStorageDev& device, CRawFileSet* raw,
                                                     std::vector<CSearchedPartitionInfo*>* found) {
  auto controller = std::make_unique<CFATSearchController>();
  controller->SetDevice(&device);
  controller->SetBlockSectors(1000);
  controller->SetRawFileSet(raw);
  controller->BeginSearch();
  SearchStatistics stats;
  const uint64_t total = device.GetSectorCount();
  for (uint64_t first = 0; first < total; first += 1000) {
    controller->SearchBlock(first, std::min<uint64_t>(1000, total - first), &stats);
  }
  controller->EndSearch();
  controller->GetSearchedPartitions(*found);
  return controller;
}

// The candidate that starts at `start` with the best boot score, or null.
inline CFATSearchedPartitionInfo* PickCandidate(const std::vector<CSearchedPartitionInfo*>& found,
                                                uint64_t start) {
  CFATSearchedPartitionInfo* best = nullptr;
  for (CSearchedPartitionInfo* p : found) {
    auto* fat = dynamic_cast<CFATSearchedPartitionInfo*>(p);
    if (fat == nullptr || fat->partition_start_sector != start) continue;
    if (best == nullptr || fat->boot_score > best->boot_score) best = fat;
  }
  return best;
}

struct IndexedNode {
  std::string folder;  // "/" or "/A/B": the names of the folders above, below the root
  std::string name;
  CFileNode* node;
};

inline std::string NodeName(const CFileNode* n) { return Utf16ToUtf8(n->GetRecord()->GetName()); }

// Every node below `root` with its folder path.
inline std::vector<IndexedNode> IndexTree(CFileNode* root) {
  std::vector<IndexedNode> out;
  std::deque<std::pair<CFileNode*, std::string>> queue{{root, ""}};
  while (!queue.empty()) {
    auto [node, path] = queue.front();
    queue.pop_front();
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      out.push_back({path.empty() ? "/" : path, NodeName(c), c});
      queue.emplace_back(c, path + "/" + NodeName(c));
    }
  }
  return out;
}

// Nodes named `name` whose folder matches `pattern` ("DIR*" style wildcards).
inline std::vector<CFileNode*> FindNodes(const std::vector<IndexedNode>& index,
                                         const std::string& pattern, const std::string& name) {
  std::vector<CFileNode*> out;
  for (const IndexedNode& n : index) {
    if (n.name == name && fnmatch(pattern.c_str(), n.folder.c_str(), FNM_PATHNAME) == 0) {
      out.push_back(n.node);
    }
  }
  return out;
}

// The bytes of a file read through its extents, cut to its size.
inline bool ReadThroughExtents(IStorageDev& device, CFileNode* node, std::vector<uint8_t>* out) {
  uint64_t origin = 0;
  int32_t spc = 0;
  if (!node->GetClusterGeometry(&origin, &spc) || spc <= 0) return false;
  const uint64_t size = node->GetRecord()->GetSize();
  out->clear();
  IDataRunList* list = node->GetRecord()->GetDataRunList();
  if (list == nullptr) return size == 0;
  for (const Extent& e : list->GetRuns()) {
    if (out->size() >= size) break;
    const uint64_t sectors = uint64_t(e.length) * uint64_t(spc);
    std::vector<uint8_t> piece(sectors * kSectorSize);
    if (!device.ReadSectors(piece.data(), origin + uint64_t(e.start) * uint64_t(spc), sectors)) {
      return false;
    }
    out->insert(out->end(), piece.begin(), piece.end());
  }
  if (out->size() < size) return false;
  out->resize(size);
  return true;
}

// ---------------------------------------------------------------------------
// Hand-made FAT16 (or FAT12) media: 1 reserved sector, two FAT copies of 12
// sectors, a fixed root directory of 32 sectors, 1-sector clusters.
struct SmallFat16 {
  static constexpr uint32_t kReserved = 1;
  static constexpr uint32_t kFatSize = 12;
  static constexpr uint32_t kRootSectors = 32;
  static constexpr uint64_t kRootSector = kReserved + 2 * kFatSize;   // 25
  static constexpr uint64_t kDataStart = kRootSector + kRootSectors;  // 57
  static constexpr uint64_t kTotal16 = 4200;  // 4143 clusters: FAT16
  static constexpr uint64_t kTotal12 = 2000;  // 1943 clusters: FAT12

  bool fat12;
  uint64_t total;
  MemoryDevice dev;

  explicit SmallFat16(bool is_fat12 = false)
      : fat12(is_fat12), total(is_fat12 ? kTotal12 : kTotal16), dev(total) {
    // Both FAT copies start like a FAT table of their width.
    for (uint32_t copy = 0; copy < 2; ++copy) {
      uint8_t* f = dev.Sector(kReserved + copy * kFatSize);
      f[0] = 0xF8;
      f[1] = f[2] = 0xFF;
      if (!fat12) f[3] = 0xFF;
    }
  }

  static uint64_t ClusterSector(uint32_t c) { return kDataStart + (c - 2); }

  void WriteBootSector() {
    uint8_t* b = dev.Sector(0);
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    b[0x0B] = 0x00;
    b[0x0C] = 0x02;
    b[0x0D] = 1;  // sectors per cluster
    b[0x0E] = kReserved;
    b[0x10] = 2;
    const uint16_t root_entries = kRootSectors * 16;
    b[0x11] = root_entries & 0xFF;
    b[0x12] = root_entries >> 8;
    b[0x13] = total & 0xFF;
    b[0x14] = total >> 8;
    b[0x15] = 0xF8;
    b[0x16] = kFatSize;
    std::memcpy(b + 0x36, fat12 ? "FAT12   " : "FAT16   ", 8);
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
  }

  // Sets the link of `cluster` in both FAT copies (0xFFFF: end of chain).
  void Link(uint32_t cluster, uint16_t next) {
    for (uint32_t copy = 0; copy < 2; ++copy) {
      uint8_t* f = dev.Sector(kReserved + copy * kFatSize);
      if (!fat12) {
        f[cluster * 2] = next & 0xFF;
        f[cluster * 2 + 1] = next >> 8;
        continue;
      }
      const uint16_t v = next & 0xFFF;
      uint8_t* w = f + cluster * 3 / 2;
      if (cluster & 1) {
        w[0] = uint8_t((w[0] & 0x0F) | ((v & 0x0F) << 4));
        w[1] = uint8_t(v >> 4);
      } else {
        w[0] = uint8_t(v & 0xFF);
        w[1] = uint8_t((w[1] & 0xF0) | (v >> 8));
      }
    }
  }

  // A 32-byte short entry. `name` is 11 bytes, blank padded ("FILE    TXT").
  static std::vector<uint8_t> Entry(const char* name, uint8_t attributes, uint32_t cluster,
                                    uint32_t size, uint16_t write_date = 0x5A21,
                                    uint16_t write_time = 0) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name, 11);
    e[0x0B] = attributes;
    e[0x10] = 0x21;  // creation date 2025-01-01
    e[0x11] = 0x5A;
    e[0x14] = (cluster >> 16) & 0xFF;
    e[0x15] = (cluster >> 24) & 0xFF;
    e[0x16] = write_time & 0xFF;
    e[0x17] = write_time >> 8;
    e[0x18] = write_date & 0xFF;
    e[0x19] = write_date >> 8;
    e[0x1A] = cluster & 0xFF;
    e[0x1B] = (cluster >> 8) & 0xFF;
    for (int i = 0; i < 4; ++i) e[0x1C + i] = (size >> (8 * i)) & 0xFF;
    return e;
  }
  static std::vector<uint8_t> Folder(const char* name, uint32_t cluster) {
    return Entry(name, 0x10, cluster, 0);
  }
  static std::vector<uint8_t> Deleted(std::vector<uint8_t> e) {
    e[0] = 0xE5;
    return e;
  }

  // Writes entries from the start of a sector.
  void WriteEntries(uint64_t sector, const std::vector<std::vector<uint8_t>>& entries) {
    uint8_t* p = dev.Sector(sector);
    for (const auto& e : entries) {
      std::memcpy(p, e.data(), 32);
      p += 32;
    }
  }
  // A directory cluster: "." naming `own`, ".." naming `parent`, then entries.
  void WriteDirectory(uint32_t own, uint32_t parent,
                      std::vector<std::vector<uint8_t>> entries) {
    entries.insert(entries.begin(), {Entry(".          ", 0x10, own, 0),
                                     Entry("..         ", 0x10, parent, 0)});
    WriteEntries(ClusterSector(own), entries);
  }
  void WriteRoot(const std::vector<std::vector<uint8_t>>& entries) {
    WriteEntries(kRootSector, entries);
  }

  // The candidate a scan would report: boot sector seen (root directory
  // readable) or not, FAT copies usable or not.
  CFATSearchedPartitionInfo Candidate(bool boot, bool use_fat) const {
    CFATSearchedPartitionInfo p;
    p.type_code = fat12 ? 0 : 1;
    p.sectors_per_cluster = 1;
    p.data_start_sector = kDataStart;
    p.partition_start_sector = 0;
    p.sector_count = total;
    p.reserved_sectors = kReserved;
    p.fat_size = kFatSize;
    p.root = kRootSectors;
    p.flags = (boot ? kFatFlagBoot16 : 0) | (use_fat ? kFatFlagUseFirstCopy : 0);
    return p;
  }
};

// The directory-sector map for first sectors of directories at `clusters`
// (own cluster from ".", parent from "..") as the scan records them.
inline void RecordDirectory(FatDirectorySectorMap& map, uint32_t own, uint32_t parent) {
  map[SmallFat16::ClusterSector(own)] = FatDirectorySector{own, parent};
}
inline void RecordPart(FatDirectorySectorMap& map, uint32_t cluster) {
  map[SmallFat16::ClusterSector(cluster)] = FatDirectorySector{};
}

}  // namespace cr::test
