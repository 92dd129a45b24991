/*
 * Mounts an exFAT volume and turns its node tree into a CFileSystemNode tree. It first reads every
 * subfolder with an explicit stack, raising the progress total by each folder's subdirectory count
 * and taking one step per folder read. It then builds a numbered partition root with the volume's
 * absolute cluster geometry and converts the nodes in the same child order. Finally it can copy
 * the allocation bitmap into used_clusters. Cancellation and std::bad_alloc return null; root and
 * volume are freed by their owners.
 */
#include "engine/exfat/exfat_tree.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "engine/exfat/exfat_file_properties.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/fat/fat_file_properties.h"
#include "engine/model/file_properties.h"
#include "engine/model/fs_type.h"

namespace cr {

CFileSystemNode* BuildExfatTree(IStorageDev* device, IDIRBuildCallback* progress,
                                const ExfatBuildOptions& options) {
  auto volume = std::make_unique<ExfatVolume>();
  ExfatVolume* v = volume.get();
  if (MountExfat(v, device, true, options.all_entries) != kExfatOk) return nullptr;
  OwnedTree<CFileSystemNode> root;
  try {
    auto grow = [&](uint32_t n) {
      if (progress != nullptr && n != 0)
        progress->SetStepTotal(progress->GetStepTotal() + int32_t(n));
    };
    grow(v->root_subdirectories);

    // Read every folder below the root, depth first in child order.
    struct Frame {
      ExfatNode* dir;
      ExfatNode* next;
    };
    std::vector<Frame> stack{{v->root, v->root->first_child}};
    while (!stack.empty()) {
      ExfatNode* child = stack.back().next;
      if (child == nullptr) {
        ExfatNode* done = stack.back().dir;
        stack.pop_back();
        // Children are visited before their folder is popped, so when entries are filtered,
        // emptied subfolders are unlinked first and a chain of empty folders disappears bottom up.
        if (done != v->root && !options.all_entries && done->first_child == nullptr) {
          UnlinkExfatNode(done);
        }
        continue;
      }
      stack.back().next = child->next;
      if (!child->IsDirectory()) continue;
      // Cancellation is checked before each folder read; the tree built so far is discarded.
      if (progress != nullptr && progress->IsBuildCancelled() != 0) return nullptr;
      const ExfatDirectoryResult read = ReadExfatDirectoryOrThrow(v, child, options.all_entries);
      grow(read.subdirectories);
      if (progress != nullptr && progress->Step(1) == kBuildCancelled) return nullptr;
      stack.push_back({child, child->first_child});
    }

    // The partition root.
    auto root_record = std::make_unique<CFATFileProperties>();
    char name[32];
    // Ordinal 0 gives "1 exFAT".
    std::snprintf(name, sizeof name, "%d exFAT", options.ordinal + 1);
    std::u16string root_name;
    // The name is ASCII, so each byte widens to one char16_t.
    for (const char* p = name; *p != 0; ++p) root_name.push_back(char16_t(*p));
    root_record->SetName(root_name);
    root_record->SetAttributes(kAttrFolder);
    root_record->SetOwnCluster(0);
    root_record->SetParentCluster(kFatUnknownCluster);
    root.reset(new CFileSystemNode(root_record.release()));
    // The heap's sector is made absolute on the device: an origin of 2048 and a heap at 4096 give
    // 6144.
    root->SetClusterGeometry(options.origin_offset + v->HeapSector512(),
                             int32_t(v->ClusterSectors512()));
    root->SetFileSystemType(kFsExFat);
    if (!v->label.empty()) root->SetVolumeLabel(v->label.c_str(), int32_t(v->label.size()));

    // Convert the nodes, depth first in child order.
    struct Convert {
      ExfatNode* node;
      CFileNode* parent;
    };
    std::vector<Convert> pending;
    // Children are pushed from last to first, so popping visits the first child first and
    // AppendChild keeps the volume's order.
    for (ExfatNode* c = v->root->last_child; c != nullptr; c = c->previous) {
      pending.push_back({c, root.get()});
    }
    while (!pending.empty()) {
      const Convert item = pending.back();
      pending.pop_back();
      auto record = MakeExfatRecord(v, *item.node);
      auto* node = new CFileNode(record.release());
      item.parent->AppendChild(node);
      for (ExfatNode* c = item.node->last_child; c != nullptr; c = c->previous) {
        pending.push_back({c, node});
      }
    }

    if (options.used_clusters != nullptr) {
      // One flag per heap cluster, all false at the start; bit i of the bitmap is cluster i + 2.
      options.used_clusters->assign(v->cluster_count, false);
      // A bitmap shorter than the cluster count leaves the remaining clusters marked free.
      const uint64_t bits = std::min<uint64_t>(v->cluster_count, uint64_t(v->bitmap.size()) * 8);
      for (uint64_t i = 0; i < bits; ++i) {
        // Bits are read least significant first within each byte: cluster index 10 is bit 2 of
        // byte 1.
        if (v->bitmap[i / 8] & (1u << (i % 8))) (*options.used_clusters)[i] = true;
      }
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  root->RecountStatistics();
  UnmountExfat(v);
  if (progress != nullptr) progress->EndPhase();
  // The caller takes ownership of the root.
  return root.release();
}

}  // namespace cr
