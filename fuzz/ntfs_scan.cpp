// Fuzzes the NTFS scan: the controller over arbitrary sectors in small blocks
// (so that FILE records, INDX blocks and log pages are cut at block ends and
// carried over), the end of the scan with its evidence and pruning, and the
// scan-path tree of every candidate, which must hold every node once and no
// cycle.
//
// Input: one byte for the block size (8 to 71 sectors), one byte of settings
// bits (boot sectors, $Bitmap size, link to MFT, only inside MFT), two bytes
// of zero sectors appended to the image (larger volumes from small inputs),
// then the image.

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_scan.h"
#include "fuzz/fuzz_device.h"
#include "workflow/config/scan_settings.h"

namespace {

using namespace cr;

constexpr size_t kMaxTrees = 12;

void CheckTree(CFileNode* root) {
  std::unordered_set<CFileNode*> seen;
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    if (!seen.insert(n).second) __builtin_trap();
    if (seen.size() > 10000000) __builtin_trap();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (c->GetParent() != n) __builtin_trap();
      stack.push_back(c);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t block = 8 + data[0] % 64;
  const uint8_t bits = data[1];
  const uint64_t extra = uint64_t(data[2]) | (uint64_t(data[3]) << 8);
  data += 4;
  size -= 4;
  const uint64_t image_sectors = (size + kSectorSize - 1) / kSectorSize;
  const uint64_t sectors = image_sectors + extra;
  fuzz::FuzzDevice dev(data, size, sectors);

  ScanSettings& settings = GetScanSettings();
  const ScanSettings saved = settings;
  settings.UseFatBootRecords = bits & 1;
  settings.UseBitmapForSize = (bits >> 1) & 1;
  settings.LinkRecordsToMft = (bits >> 2) & 1;
  settings.OnlyRecordsInsideMft = (bits >> 3) & 1;

  CRawFileSet raw;
  for (uint64_t s = 0; s < image_sectors && raw.Size() < 8; s += 1 + (data[s * kSectorSize % size] % 61)) {
    raw.Insert(std::make_unique<CRawFileInfo>(s, 512 * (1 + s % 5), 1 + int32_t(s % 80)));
  }

  CNTFSSearchController ntfs;
  ntfs.SetRawFileSet(&raw);
  ntfs.SetDevice(&dev);
  ntfs.SetBlockSectors(int32_t(block));
  ntfs.BeginSearch();
  SearchStatistics stats;
  for (uint64_t first = 0; first < sectors; first += block) {
    ntfs.SearchBlock(first, std::min(block, sectors - first), &stats);
  }
  if (ntfs.RestartPages().size() > kNtfsScanListLimit || ntfs.MftDescriptions().size() > kNtfsScanListLimit) {
    __builtin_trap();
  }
  ntfs.EndSearch();
  std::vector<CSearchedPartitionInfo*> found;
  ntfs.GetSearchedPartitions(found);
  size_t trees = 0;
  for (CSearchedPartitionInfo* p : found) {
    if (p->type_code != kFsNtfs || p->partition_start_sector != p->data_start_sector) __builtin_trap();
    if (p->data_start_sector >= sectors) __builtin_trap();
    if (++trees > kMaxTrees) break;
    OwnedTree<CFileSystemNode> root(ntfs.BuildDirectoryTree(p, &dev, int32_t(trees), 0, 0, nullptr));
    if (root) CheckTree(root.get());
  }
  settings = saved;
  return 0;
}
