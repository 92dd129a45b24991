/*
 * Adds "#2" siblings for deleted FAT32 files whose recorded first cluster may be wrong. Carved
 * files that begin exactly on a cluster boundary inside the partition are indexed by the low 16
 * bits of their cluster number. The tree is then walked for deleted FAT records that have extents.
 * For each record whose extension maps to a catalogue type, every carved file of that type at a
 * different cluster with the same low half yields a renamed copy of the record, with one extent at
 * the carved start. The copies are inserted after the original.
 */
#include "engine/fat/fat32_alternatives.h"

#include <map>
#include <utility>
#include <vector>

#include "engine/fat/fat_file_properties.h"
#include "workflow/config/file_type_catalogue.h"

namespace cr {

// The "#2" goes before the last dot. A name with no dot, or whose only dot is its first character,
// gets "#2" appended, so ".profile" becomes ".profile#2" and "a.b.jpg" becomes "a.b#2.jpg".
std::u16string AlternativeName(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return std::u16string(name) + u"#2";
  std::u16string out(name.substr(0, dot));
  out += u"#2";
  out += name.substr(dot);
  return out;
}

int32_t AddFat32RawAlternatives(CFileSystemNode* root, const CSearchedPartitionInfo& partition,
                                const CRawFileSet& files) {
  if (!root) return 0;
  const uint32_t spc = partition.sectors_per_cluster;
  // A zero cluster size would divide by zero below, so nothing is added.
  if (spc == 0) return 0;
  const uint64_t data_start = partition.data_start_sector;  // sector of cluster 2
  // One past the partition's last sector.
  const uint64_t end = partition.partition_start_sector + partition.sector_count;

  // Carved files that start at the first sector of a cluster, by the low half
  // of that cluster's number.
  std::multimap<uint16_t, const CRawFileInfo*> by_low;
  // The loop starts at the first carved file at or after data_start and breaks at the first one at
  // or past end, so it relies on `files` being ordered by start sector; this also keeps
  // start_sector - data_start from underflowing.
  for (auto it = files.LowerBound(data_start); it != files.end(); ++it) {
    const CRawFileInfo* f = *it;
    if (f->start_sector >= end) break;
    const uint64_t rel = f->start_sector - data_start;
    if (rel % spc != 0) continue;
    // Example: data_start 1000 and spc 8. A file at sector 1024 gives rel 24 and cluster 5; one at
    // 1030 fails the remainder test and is skipped.
    const uint64_t cluster = rel / spc + 2;
    by_low.emplace(static_cast<uint16_t>(cluster & 0xFFFF), f);
  }
  if (by_low.empty()) return 0;

  // Deleted files with extents, found depth-first; RAW folders are skipped.
  std::vector<CFileNode*> candidates;
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* node = stack.back();
    stack.pop_back();
    for (CFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
      if (c->IsFileSystemRoot() && c->GetFileSystemType() == kFsRawView) continue;
      IFileProperties* rec = c->GetRecord();
      if (c->HasChildren() || (rec && rec->IsFolder())) {
        stack.push_back(c);
        continue;
      }
      if (!rec || !(rec->GetState() & kStateDeleted)) continue;
      IDataRunList* runs = rec->GetDataRunList();
      if (!runs || runs->IsEmpty()) continue;
      // Only FAT records become candidates, which makes the static_cast below valid.
      if (!dynamic_cast<CFATFileProperties*>(rec)) continue;
      candidates.push_back(c);
    }
  }

  const FileTypeCatalogue& catalogue = FileTypeCatalogue::Instance();
  int32_t added = 0;
  for (CFileNode* node : candidates) {
    auto* rec = static_cast<CFATFileProperties*>(node->GetRecord());
    // Extent starts count from cluster 2, so adding 2 gives the cluster the entry names; a
    // negative start means no usable cluster.
    const int64_t first_unit = rec->GetDataRunList()->GetRuns().front().start;
    if (first_unit < 0) continue;
    const uint64_t entry_cluster = static_cast<uint64_t>(first_unit) + 2;
    std::u16string_view name = rec->GetNameView();
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) continue;
    const FileTypeEntry* type = catalogue.FindByExtension(name.substr(dot + 1));
    if (!type) continue;
    // Example: an entry naming cluster 0x2345 matches carved files at 0x2345 or 0x12345, because
    // both share the low half 0x2345.
    auto [lo, hi] = by_low.equal_range(static_cast<uint16_t>(entry_cluster & 0xFFFF));
    CFileNode* after = node;
    for (auto it = lo; it != hi; ++it) {
      const CRawFileInfo* f = it->second;
      const uint64_t cluster = (f->start_sector - data_start) / spc + 2;
      // A carved file at the entry's own cluster is already the original's data, and one of
      // another type cannot be this file.
      if (cluster == entry_cluster || f->type_id != type->typeId) continue;
      auto copy = std::make_unique<CFATFileProperties>();
      copy->CopyFatRecord(*rec);
      copy->SetName(AlternativeName(name));
      copy->SetDataRunList(MakeSingleExtentList(f->start_sector, rec->GetSize(), data_start, spc));
      auto* alt = new CFileNode(copy.release());
      node->GetParent()->InsertAfter(after, alt);
      // Moving `after` forward keeps several alternatives in the multimap's order after the
      // original.
      after = alt;
      ++added;
    }
  }
  return added;
}

}  // namespace cr
