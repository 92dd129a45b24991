// Fuzzes the tree built from an NTFS boot sector over small images: sector 0
// is kept a boot sector the check accepts (its record size chosen from the
// input, sometimes unusable), everything else is the input. Every tree must
// be sound: each node met once, no cycle; a cancelled build gives nothing.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_tree.h"
#include "fuzz/fuzz_device.h"

using namespace cr;

namespace {

void CheckTree(CFileSystemNode* root) {
  std::set<CFileNode*> seen;
  VisitBreadthFirst(root, [&](CFileNode* n) {
    if (!seen.insert(n).second) std::abort();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (c->GetParent() != n || seen.count(c) != 0) std::abort();
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1024 || size > 512 * 1024) return 0;
  std::vector<uint8_t> image(data, data + size);
  uint8_t* b = image.data();
  std::memcpy(b + 3, "NTFS    ", 8);
  b[11] = 0;
  b[12] = 2;
  const uint8_t spc = b[13];
  if (spc == 0 || (spc & (spc - 1)) != 0) b[13] = uint8_t(1u << (spc % 4));
  std::memset(b + 14, 0, 3);
  std::memset(b + 17, 0, 4);
  std::memset(b + 22, 0, 2);
  std::memset(b + 32, 0, 4);
  static const uint8_t kRecordBytes[] = {0xF6, 0xF6, 0xF6, 0xF5, 0xF4, 0x00, 0xF8, 0x01};
  b[64] = kRecordBytes[b[64] % 8];
  b[510] = 0x55;
  b[511] = 0xAA;
  fuzz::FuzzDevice dev(image.data(), image.size(), 4096);
  CPlainDIRBuildCallback callback;
  if (data[size - 1] & 1) callback.CancelAfterCalls(data[size - 2] % 16);
  CFileSystemNode* root = BuildTreeFromBootSector(&dev, 0, &callback);
  if (root != nullptr) {
    if (callback.IsBuildCancelled()) std::abort();
    CheckTree(root);
    DisposeTree(root);
  }
  return 0;
}
