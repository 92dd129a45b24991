#pragma once
// "#2" alternatives for deleted FAT32 files. A deleted FAT32 entry keeps only
// the low 16 bits of its first cluster number, so the data may lie in any
// cluster with the same low half. Where a carved file of the entry's type
// starts at the first sector of such a cluster, the entry gets a sibling
// "name#2.ext" whose data starts there.

#include <cstdint>

#include "engine/model/file_node.h"
#include "workflow/scan/search_controller.h"

namespace cr {

// Adds the alternatives to the tree under `root` (a FAT32 partition built from
// `partition`), using the carved files of `files`. RAW folders (roots of type
// 6) are skipped. Returns the number of alternatives added.
int32_t AddFat32RawAlternatives(CFileSystemNode* root, const CSearchedPartitionInfo& partition,
                                const CRawFileSet& files);

// "photo.jpg" -> "photo#2.jpg"; "README" -> "README#2".
std::u16string AlternativeName(std::u16string_view name);

}  // namespace cr
