// Fuzzes the exFAT reader over small whole volumes: the boot region is kept
// valid (name, revision, one FAT, 512-byte sectors, a geometry that fits the
// input, and the checksum sector recomputed), everything else - FAT, bitmap,
// up-case table, directories, file data - is the input as it comes. Each
// image goes through the mount, both tree builds (deleted files only and
// every entry), the partition probe and the scan controller. Every tree must
// be sound: each node listed once under the parent it names, every extent
// inside the heap, nothing larger than the volume allows.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/exfat/exfat_scan.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/partition/partition_table.h"
#include "fuzz/exfat_tree_check.h"
#include "fuzz/fuzz_device.h"

namespace {

using namespace cr;

constexpr size_t kMaxImageBytes = 512 << 10;
constexpr uint64_t kFatOffset = 24;

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

// Brings the boot sector's geometry into a range the volume can hold and
// writes the checksum sector. The image has at least 32 sectors.
void KeepBootRegionValid(std::vector<uint8_t>& image) {
  uint8_t* b = image.data();
  const uint64_t sectors = image.size() / kSectorSize;
  std::memcpy(b + 3, "EXFAT   ", 8);
  b[104] = 0;
  b[105] = 1;
  b[108] = 9;
  b[109] = b[109] % 5;  // 512 bytes to 8 KiB clusters
  b[110] = 1;
  const uint64_t cluster_sectors = uint64_t(1) << b[109];
  Put64(b + 72, sectors);
  Put32(b + 80, uint32_t(kFatOffset));
  uint32_t heap = Get32(b + 88);
  if (heap <= kFatOffset || heap >= sectors) heap = uint32_t(kFatOffset + 1 + heap % 8);
  if (heap >= sectors) heap = uint32_t(sectors - 1);
  Put32(b + 88, heap);
  const uint64_t room = (sectors - heap) / cluster_sectors;
  uint32_t count = Get32(b + 92);
  if (count > room || count == 0) count = uint32_t(room);
  Put32(b + 92, count);
  uint32_t sum = 0;
  for (size_t i = 0; i < 11 * kSectorSize; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + image[i];
  }
  for (size_t i = 11 * kSectorSize; i < 12 * kSectorSize; i += 4) Put32(image.data() + i, sum);
}

void CheckTree(CFileSystemNode* root, IStorageDev* device) {
  if (root == nullptr) return;
  if (cr::fuzz::CheckExfatTree(root, device) > kExfatMaxNodes + 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxImageBytes) return 0;
  std::vector<uint8_t> image(data, data + size);
  image.resize(std::max<size_t>((size + kSectorSize - 1) / kSectorSize, 32) * kSectorSize, 0);
  KeepBootRegionValid(image);
  cr::fuzz::FuzzDevice device(std::move(image));

  ExfatVolume volume;
  const int32_t mounted = MountExfat(&volume, &device);
  if (mounted != kExfatOk && mounted != kExfatDamaged) __builtin_trap();
  UnmountExfat(&volume);

  for (bool all : {false, true}) {
    ExfatBuildOptions options;
    options.all_entries = all;
    OwnedTree<CFileSystemNode> tree(BuildExfatTree(&device, nullptr, options));
    if ((tree != nullptr) != (mounted == kExfatOk)) __builtin_trap();
    CheckTree(tree.get(), &device);
  }

  FileSystemProbeResult probe;
  CPartitionTableAnalyze::ProbeFileSystem(probe, &device, 0);

  CExfatSearchController controller;
  controller.SetDevice(&device);
  controller.BeginSearch();
  controller.SearchBlock(0, device.GetSectorCount(), nullptr);
  controller.EndSearch();
  std::vector<CSearchedPartitionInfo*> found;
  controller.GetSearchedPartitions(found);
  for (CSearchedPartitionInfo* p : found) {
    CPlainDIRBuildCallback progress;
    OwnedTree<CFileSystemNode> tree(controller.BuildDirectoryTree(p, &device, 0, 0, 0, &progress));
    CheckTree(tree.get(), &device);
  }
  return 0;
}
