#pragma once
// The soundness check both exFAT fuzz targets apply to a built tree: each
// node once, under the parent it names; names within the exFAT limit;
// extents inside the device. Returns the number of nodes, root included.

#include <cstdint>
#include <set>
#include <vector>

#include "engine/exfat/exfat_volume.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"

namespace cr::fuzz {

inline size_t CheckExfatTree(CFileSystemNode* root, IStorageDev* device) {
  uint64_t origin = 0;
  int32_t spc = 0;
  root->GetClusterGeometry(&origin, &spc);
  if (spc <= 0) __builtin_trap();
  const uint64_t sectors = device->GetSectorCount();
  std::set<CFileNode*> seen;
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    if (!seen.insert(n).second) __builtin_trap();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (c->GetParent() != n) __builtin_trap();
      stack.push_back(c);
    }
    if (n == root || n->GetRecord() == nullptr) continue;
    if (n->GetRecord()->GetNameLength() > int32_t(kExfatMaxName)) __builtin_trap();
    if (IDataRunList* runs = n->GetRecord()->GetDataRunList()) {
      for (const Extent& e : runs->GetRuns()) {
        if (e.start < 0 || e.length <= 0) __builtin_trap();
        if (origin + uint64_t(e.start + e.length) * uint64_t(spc) > sectors) __builtin_trap();
      }
    }
  }
  return seen.size();
}

}  // namespace cr::fuzz
