// Fuzzes the $MFT's run list and the attribute lists of a small in-memory
// NTFS volume (tests/engine/ntfs/hostile_volume.h): the input gives the
// $MFT record's run bytes, a resident $ATTRIBUTE_LIST on the $MFT record and
// the 256 KiB-at-most $ATTRIBUTE_LIST every file carries; the tree is built
// from the boot sector, and on every other input through the scan too.
// Every tree must be sound (each node met once, no cycle), every record
// listed once whatever the run list repeats, and the extension records of a
// file and of the whole build within their bounds.
//
// Input: byte 0 the file count (1..64), byte 1 the roads, bytes 2 and 3 the
// lengths of the run bytes and of the $MFT's list; then those bytes, and the
// rest is the files' list.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "engine/ntfs/ntfs_scan.h"
#include "engine/ntfs/ntfs_tree.h"
#include "fuzz/fuzz_device.h"
#include "tests/engine/ntfs/hostile_volume.h"
#include "workflow/scan/search_controller.h"

using namespace cr;

namespace {

void CheckTree(CFileSystemNode* root) {
  std::set<CFileNode*> seen;
  std::set<uint64_t> records;
  uint64_t extensions = 0;
  VisitBreadthFirst(root, [&](CFileNode* n) {
    if (!seen.insert(n).second) std::abort();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (c->GetParent() != n || seen.count(c) != 0) std::abort();
    }
    auto* p = dynamic_cast<CNTFSFileProperties*>(n->GetRecord());
    if (p == nullptr || n == root || p->GetRecordSector() == 0) return;
    if (!records.insert(p->GetRecordSector()).second) std::abort();  // a record listed twice
    if (const auto* e = p->GetExtensionRecords()) {
      if (e->size() > kMaxExtensionRecordsPerFile) std::abort();
      extensions += e->size();
    }
  });
  if (extensions > kExtensionRecordBudget) std::abort();
}

CFileSystemNode* ScanAndBuild(fuzz::FuzzDevice& dev) {
  CRawFileSet raw;
  CNTFSSearchController ctrl;
  ctrl.SetDevice(&dev);
  ctrl.SetBlockSectors(1000);
  ctrl.SetRawFileSet(&raw);
  ctrl.BeginSearch();
  SearchStatistics stats;
  const uint64_t n = dev.GetSectorCount();
  for (uint64_t first = 0; first < n; first += 1000) ctrl.SearchBlock(first, std::min<uint64_t>(1000, n - first), &stats);
  ctrl.EndSearch();
  std::vector<CSearchedPartitionInfo*> found;
  ctrl.GetSearchedPartitions(found);
  for (CSearchedPartitionInfo* p : found) {
    if (p->data_start_sector == 0) return ctrl.BuildDirectoryTree(p, &dev, 0, 0, 0, nullptr);
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 300 * 1024) return 0;
  hostile::VolumeSpec spec;
  spec.files = 1 + data[0] % 64;
  const bool scan = (data[1] & 1) != 0;
  size_t at = 4;
  const size_t runs = std::min<size_t>(data[2], size - at);
  spec.mft_runs.assign(data + at, data + at + runs);
  if (!spec.mft_runs.empty()) spec.mft_runs.push_back(0);
  at += runs;
  const size_t list = std::min<size_t>(data[3], size - at);
  spec.mft_list.assign(data + at, data + at + list);
  at += list;
  spec.file_list.assign(data + at, data + size);
  fuzz::FuzzDevice dev(hostile::MakeVolume(spec));
  if (CFileSystemNode* root = BuildTreeFromBootSector(&dev, 0, nullptr)) {
    CheckTree(root);
    DisposeTree(root);
  }
  if (scan) {
    if (CFileSystemNode* root = ScanAndBuild(dev)) {
      CheckTree(root);
      DisposeTree(root);
    }
  }
  return 0;
}
