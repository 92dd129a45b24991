#pragma once
// The exFAT directory tree: every folder of a mounted volume read, its nodes
// turned into CFATFileProperties records below a "<n> exFAT" root.

#include <cstdint>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"

namespace cr {

// Choices of BuildExfatTree beyond the deleted-files tree.
struct ExfatBuildOptions {
  // Live files and every folder (empty ones too), not only deleted files and
  // the folders that lead to them.
  bool all_entries = false;
  // The root is named "<ordinal + 1> exFAT".
  int32_t ordinal = 0;
  // Added to the root's origin sector, so that the tree addresses a device on
  // which the volume starts at this sector.
  uint64_t origin_offset = 0;
  // When given, receives the allocation bitmap (bit i: cluster unit i) and
  // the volume's cluster geometry in 512-byte sectors, for the RAW folder.
  std::vector<bool>* used_clusters = nullptr;
};

// Mounts `device`, reads every directory and returns the "%d exFAT" root
// (type 8, label, heap geometry in 512-byte sectors) with its nodes as
// CFATFileProperties records appended in directory order. Null when the mount
// fails or the progress object reports a cancel (nothing is left behind).
CFileSystemNode* BuildExfatTree(IStorageDev* device, IDIRBuildCallback* progress,
                                const ExfatBuildOptions& options = {});

}  // namespace cr
