// Fuzzes the FAT directory tree rebuild over whole small FAT images: the boot
// sector is kept valid (its geometry fields are brought into the ranges the
// classifier accepts, the type chosen by the input), everything else - FAT
// copies, root directory, directory clusters, file data - is the input as it
// comes. Each image goes through the walk from the boot sector (all entries
// and deleted entries only) and through the sector scan and the rebuild of
// every candidate it reports. Every tree must be sound: each node listed once,
// by the parent it names, and a cancelled build must leave nothing behind.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "engine/fat/fat_scan.h"
#include "engine/fat/fat_tree.h"
#include "engine/fat/fat_volume.h"
#include "engine/model/file_node.h"
#include "fuzz/fuzz_device.h"

namespace {

using namespace cr;

constexpr size_t kMaxImageBytes = 1 << 20;

using ImageDevice = cr::fuzz::FuzzDevice;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

uint32_t Get16(const uint8_t* p) { return uint32_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

// Makes sector 0 a boot sector the classifier accepts: fields already in
// range are kept, the others are brought into range. The type is chosen by
// byte 1FCh of the input. Returns the FAT type.
int32_t KeepBootSectorValid(uint8_t* b, uint64_t sectors) {
  const int32_t type = b[0x1FC] % 3;
  const uint8_t spc = b[0x0D];
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) b[0x0D] = uint8_t(1u << (spc % 4));
  if (Get16(b + 0x0E) == 0 || Get16(b + 0x0E) > 32) Put16(b + 0x0E, 1u + b[0x0E] % 8);
  b[0x10] = 2;
  if (type == kFsFat32) {
    const uint32_t fat = Get32(b + 0x24);
    if (fat == 0 || fat > 64) Put32(b + 0x24, 1u + b[0x24] % 12);
    Put16(b + 0x16, 0);
    Put32(b + 0x20, uint32_t(sectors));
    const uint32_t root = Get32(b + 0x2C);
    if (root < 2 || root > 4096) Put32(b + 0x2C, 2u + b[0x2C] % 16);
    std::memcpy(b + 0x52, "FAT32   ", 8);
  } else {
    const uint32_t entries = Get16(b + 0x11);
    if (entries < 224 || entries > 2048 || entries % 16 != 0) {
      Put16(b + 0x11, 224u + 16u * (b[0x11] % 20));
    }
    Put16(b + 0x13, uint32_t(std::min<uint64_t>(sectors, 0xFFFF)));
    if (sectors > 0xFFFF) Put32(b + 0x20, uint32_t(sectors));
    const uint32_t fat = Get16(b + 0x16);
    if (fat == 0 || fat > 200) Put16(b + 0x16, 1u + b[0x16] % 12);
    std::memcpy(b + 0x36, type == kFsFat12 ? "FAT12   " : "FAT16   ", 8);
  }
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;
  return type;
}

void CheckTree(CFileNode* root) {
  if (root == nullptr) return;
  std::set<CFileNode*> seen{root};
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    if (n->GetRecord() == nullptr) __builtin_trap();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (!seen.insert(c).second || c->GetParent() != n) __builtin_trap();
      stack.push_back(c);
    }
  }
  DisposeTree(root);
}

// Cancels after a chosen number of status calls.
class CancelAfter : public CPlainDIRBuildCallback {
 public:
  explicit CancelAfter(int64_t calls) { CancelAfterCalls(calls); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 * kSectorSize) return 0;
  size = std::min(size, kMaxImageBytes) / kSectorSize * kSectorSize;
  std::vector<uint8_t> bytes(data, data + size);
  const uint64_t sectors = size / kSectorSize;
  const int32_t type = KeepBootSectorValid(bytes.data(), sectors);
  const int64_t cancel_at = 1 + bytes[0x1FD] % 64;
  ImageDevice device(std::move(bytes));

  for (bool include_all : {true, false}) {
    CheckTree(BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(type, 0), &device,
                                         include_all));
  }
  {
    CancelAfter cancel(cancel_at);
    CheckTree(BuildFatTreeFromBootSector(&cancel, MakeFatBootBuildRecord(type, 0), &device, true));
  }

  CRawFileSet raw;
  CFATSearchController controller;
  controller.SetDevice(&device);
  controller.SetBlockSectors(1000);
  controller.SetRawFileSet(&raw);
  controller.BeginSearch();
  SearchStatistics stats;
  for (uint64_t first = 0; first < sectors; first += 1000) {
    controller.SearchBlock(first, std::min<uint64_t>(1000, sectors - first), &stats);
  }
  controller.EndSearch();
  std::vector<CSearchedPartitionInfo*> found;
  controller.GetSearchedPartitions(found);
  int built = 0;
  for (CSearchedPartitionInfo* p : found) {
    if (built++ == 4) break;
    CheckTree(controller.BuildDirectoryTree(p, &device, built, 0, 0, nullptr));
    CancelAfter cancel(cancel_at);
    CheckTree(controller.BuildDirectoryTree(p, &device, built, 0, 0, &cancel));
  }
  return 0;
}
