// Fuzzes the exFAT reader's folder walks: a small valid volume (boot region
// with its checksum, FAT, allocation bitmap, up-case table, a four-cluster
// root holding the bitmap, up-case and label entries) is built around the
// input, which fills
//   - the rest of the root (deleted and live entry sets, folders included),
//   - the heap's clusters from 8 on (the folders' data), and
//   - by its first byte's choice, the FAT of those clusters: all free (as a
//     deletion leaves it), chained to the next cluster, or taken from the
//     input's tail.
// So folders may claim 256 MiB, start inside each other, share clusters or
// loop. Both tree builds must stay sound, and cheap: every heap cluster is
// read at most twice as directory data, so a build reads at most a few times
// the volume and keeps at most one node per entry set read.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/exfat/exfat_tree.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "fuzz/exfat_tree_check.h"
#include "fuzz/fuzz_device.h"

namespace {

using namespace cr;

constexpr uint64_t kClusters = 1024;       // 512-byte clusters
constexpr uint64_t kFatSector = 24;
constexpr uint64_t kFatSectors = (kClusters + 2) * 4 / kSectorSize + 1;
constexpr uint64_t kHeapSector = kFatSector + kFatSectors;
constexpr uint64_t kVolumeSectors = kHeapSector + kClusters;
constexpr uint32_t kBitmapCluster = 2, kUpcaseCluster = 3, kRootCluster = 4, kRootClusters = 4;
constexpr uint32_t kFirstFree = kRootCluster + kRootClusters;  // 8
constexpr uint64_t kRootTail = kRootClusters * kSectorSize - 3 * 32;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

uint8_t* ClusterAt(std::vector<uint8_t>& image, uint64_t c) {
  return image.data() + (kHeapSector + (c - 2)) * kSectorSize;
}

std::vector<uint8_t> MakeVolume(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(kVolumeSectors * kSectorSize, 0);
  uint8_t* b = image.data();
  b[0] = 0xEB;
  b[1] = 0x76;
  b[2] = 0x90;
  std::memcpy(b + 3, "EXFAT   ", 8);
  Put64(b + 72, kVolumeSectors);
  Put32(b + 80, uint32_t(kFatSector));
  Put32(b + 84, uint32_t(kFatSectors));
  Put32(b + 88, uint32_t(kHeapSector));
  Put32(b + 92, uint32_t(kClusters));
  Put32(b + 96, kRootCluster);
  b[104] = 0;
  b[105] = 1;
  b[108] = 9;
  b[109] = 0;
  b[110] = 1;
  b[510] = 0x55;
  b[511] = 0xAA;
  uint32_t sum = 0;
  for (size_t i = 0; i < 11 * kSectorSize; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b[i];
  }
  for (size_t i = 11 * kSectorSize; i < 12 * kSectorSize; i += 4) Put32(b + i, sum);

  // FAT: media and end marks, the bitmap, up-case and root chains.
  uint8_t* fat = b + kFatSector * kSectorSize;
  Put32(fat, 0xFFFFFFF8);
  Put32(fat + 4, 0xFFFFFFFF);
  Put32(fat + 4 * kBitmapCluster, 0xFFFFFFFF);
  Put32(fat + 4 * kUpcaseCluster, 0xFFFFFFFF);
  for (uint32_t c = kRootCluster; c < kFirstFree; ++c) Put32(fat + 4 * c, c + 1 < kFirstFree ? c + 1 : 0xFFFFFFFF);

  // Bitmap (the system clusters in use) and an up-case table of 128
  // identity entries.
  uint8_t* bitmap = ClusterAt(image, kBitmapCluster);
  bitmap[0] = 0x3F;
  uint8_t* upcase = ClusterAt(image, kUpcaseCluster);
  for (uint32_t i = 0; i < 128; ++i) Put16(upcase + 2 * i, i >= 'a' && i <= 'z' ? i - 32 : i);

  // Root: label, bitmap and up-case entries, then the input.
  uint8_t* root = ClusterAt(image, kRootCluster);
  root[0] = 0x83;
  root[1] = 4;
  for (int i = 0; i < 4; ++i) Put16(root + 2 + 2 * i, "FUZZ"[i]);
  root[32] = 0x81;
  Put32(root + 32 + 20, kBitmapCluster);
  Put64(root + 32 + 24, (kClusters + 7) / 8);
  root[64] = 0x82;
  Put32(root + 64 + 20, kUpcaseCluster);
  Put64(root + 64 + 24, 256);

  if (size == 0) return image;
  const uint8_t fat_mode = data[0] % 3;
  ++data;
  --size;
  const size_t tail = std::min<size_t>(size, kRootTail);
  std::memcpy(root + 96, data, tail);
  data += tail;
  size -= tail;
  const size_t heap_bytes = (kClusters + 2 - kFirstFree) * kSectorSize;
  std::memcpy(ClusterAt(image, kFirstFree), data, std::min(size, heap_bytes));
  for (uint64_t c = kFirstFree; c < kClusters + 2; ++c) {
    uint32_t next = 0;
    if (fat_mode == 1) {
      next = uint32_t(c + 1);
    } else if (fat_mode == 2) {
      // From the input's tail, four bytes a cluster, backwards; past it free.
      const size_t k = size_t(c - kFirstFree) * 4;
      if (k + 4 <= size) std::memcpy(&next, data + size - k - 4, 4);
    }
    Put32(fat + 4 * c, next);
  }
  return image;
}

// Counts the heap sectors the builds read (the FAT is read through a window
// of its own and is not counted).
class CountingDevice : public IStorageDev {
 public:
  explicit CountingDevice(IStorageDev* inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    const uint64_t begin = std::max(first, kHeapSector);
    const uint64_t end = std::min(first + count, kVolumeSectors);
    if (end > begin) sectors += end - begin;
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }
  uint64_t sectors = 0;

 private:
  IStorageDev* inner_;
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 + kRootTail + (kClusters + 2) * kSectorSize * 2) return 0;
  fuzz::FuzzDevice device(MakeVolume(data, size));
  for (bool all : {false, true}) {
    CountingDevice counting(&device);
    ExfatBuildOptions options;
    options.all_entries = all;
    OwnedTree<CFileSystemNode> tree(BuildExfatTree(&counting, nullptr, options));
    if (tree == nullptr) __builtin_trap();  // the frame is valid: it always mounts
    const size_t nodes = cr::fuzz::CheckExfatTree(tree.get(), &device);
    // The bitmap and up-case table once, each other heap cluster at most
    // twice as directory data (once for live folders, once for deleted).
    if (counting.sectors > 2 * kClusters + 2) __builtin_trap();
    if (nodes > 2 * (kClusters * kSectorSize / 96) + 2) __builtin_trap();
  }
  return 0;
}
