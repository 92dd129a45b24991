/*
 * Builds FAT file records from raw directory entries, and builds their extent lists. MakeFatRecord
 * joins the long-name entries before a short entry into a name, falling back to the short name. It
 * copies the size, attributes, DOS times and deleted state, and leaves the cluster numbers unset.
 * MakeFatDataRunList yields extents in cluster units from cluster 2. Live files follow the FAT
 * chain through LiveRunList, which also marks the used-cluster bits, and deleted files get
 * DeletedRunList's contiguous guess. MakeSingleExtentList builds one extent from a known start
 * sector.
 */
#include "engine/fat/fat_file_properties.h"

#include <algorithm>
#include <map>

#include "engine/fat/fat_table.h"
#include "engine/fat/fat_volume.h"

namespace cr {

namespace {

// Longest long name taken from long-name entries; a longer one cannot be a
// real name and the short name is used instead.
constexpr size_t kMaxLongName = 255;

// Any of these characters in the joined long name makes MakeFatRecord show the short name instead.
bool HasForbiddenChar(const std::u16string& name) {
  for (char16_t c : name) {
    switch (c) {
      case u'?': case u'*': case u'|': case u'\\': case u'/': case u':': case u'"': case u'<':
      case u'>':
        return true;
      default:
        break;
    }
  }
  return false;
}

// The characters of one long-name entry, up to its first NUL.
std::u16string LongNamePiece(const uint8_t* p) {
  // Each long-name entry holds up to 13 UTF-16 characters at these fixed offsets; a NUL ends the
  // piece early and the later slots are ignored.
  static constexpr int kOffsets[13] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0E, 0x10,
                                       0x12, 0x14, 0x16, 0x18, 0x1C, 0x1E};
  std::u16string piece;
  for (int off : kOffsets) {
    const char16_t c = char16_t(ReadLe16(p + off));
    if (c == 0) break;
    piece.push_back(c);
  }
  return piece;
}

// The short name as the file's owner sees it: an all-lower-case name or
// extension is stored in upper case with a flag in byte 0Ch (08h the name,
// 10h the extension), without long-name entries.
std::u16string DisplayShortName(const uint8_t* p) {
  std::u16string name = ShortName(p, false);
  const uint8_t lower = p[0x0C];
  if ((lower & 0x18) == 0) return name;
  const size_t dot = name.find(u'.');
  for (size_t i = 0; i < name.size(); ++i) {
    const bool in_ext = dot != std::u16string::npos && i > dot;
    // The dot itself is never changed. Characters before the dot, or all of them when there is no
    // dot, follow flag 08h; those after it follow flag 10h. Example: "README.TXT" with byte 0Ch =
    // 10h becomes "README.txt".
    const bool wanted = in_ext ? (lower & 0x10) != 0 : (i != dot && (lower & 0x08) != 0);
    if (wanted && name[i] >= u'A' && name[i] <= u'Z') name[i] = char16_t(name[i] - u'A' + u'a');
  }
  return name;
}

// Rounds up; b must not be 0. For example, 1000 bytes in 512-byte units gives 2.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

void CFATFileProperties::SetName(const std::u16string& name) { AssignName(name, 0xFFFF); }

void CFATFileProperties::SetName(const char16_t* name, size_t length) {
  SetName(std::u16string(name, length));
}

void CFATFileProperties::SetCreationFromDos(uint16_t date, uint16_t time) {
  creation_time_ = LocalFileTimeToUtc(DosDateTimeToFileTime(date, time));
}

void CFATFileProperties::SetModificationFromDos(uint16_t date, uint16_t time) {
  modification_time_ = LocalFileTimeToUtc(DosDateTimeToFileTime(date, time));
}

void CFATFileProperties::SetAccessFromDos(uint16_t date) {
  access_time_ = LocalFileTimeToUtc(DosDateTimeToFileTime(date, 0));
}

void CFATFileProperties::CopyFatRecord(const CFATFileProperties& source) {
  CopySharedFields(source);
  own_cluster_ = source.own_cluster_;
  parent_cluster_ = source.parent_cluster_;
}

std::unique_ptr<CFATFileProperties> MakeFatRecord(const uint8_t* bytes, size_t length) {
  std::u16string long_name;
  bool had_long = false;
  bool too_long = false;
  // Only whole 32-byte entries are read. Long-name pieces are stored last piece first, so each
  // piece is inserted at the front.
  for (size_t off = 0; off + kFatEntrySize <= length; off += kFatEntrySize) {
    const uint8_t* p = bytes + off;
    const FatDirEntry e{p};
    if (e.IsLongName()) {
      had_long = true;
      if (!too_long) {
        std::u16string piece = LongNamePiece(p);
        // Once the joined name would pass 255 characters, later pieces are dropped, and the record
        // takes the short name.
        if (piece.size() + long_name.size() > kMaxLongName) {
          too_long = true;
        } else {
          long_name.insert(0, piece);
        }
      }
      continue;
    }
    // The first short entry ends the scan; any entries after it are ignored.
    auto record = std::make_unique<CFATFileProperties>();
    if (!had_long || too_long || long_name.empty() || HasForbiddenChar(long_name)) {
      record->SetName(DisplayShortName(p));
    } else {
      record->SetName(long_name);
    }
    record->SetSize(e.Size());
    record->SetAttributes(e.Attributes());
    record->SetCreationFromDos(e.CreationDate(), e.CreationTime());
    record->SetModificationFromDos(e.WriteDate(), e.WriteTime());
    record->SetAccessFromDos(e.AccessDate());
    record->SetState(e.IsDeleted() ? kStateDeleted : 0);
    return record;
  }
  return nullptr;
}

std::unique_ptr<CFATDataRunList> MakeSingleExtentList(uint64_t first_sector, uint64_t size,
                                                      uint64_t data_start,
                                                      uint32_t sectors_per_cluster) {
  // These guards prevent a division by zero and an underflow of first_sector - data_start.
  if (sectors_per_cluster == 0 || first_sector < data_start) return nullptr;
  auto list = std::make_unique<CFATDataRunList>();
  const uint64_t cluster_bytes = uint64_t(sectors_per_cluster) * kSectorSize;
  // Example: first_sector 1040, data_start 1000 and spc 8 give start 5, because a sector inside a
  // cluster rounds down. A size of 10000 with 4096-byte clusters gives length 3.
  list->AppendRun(int64_t((first_sector - data_start) / sectors_per_cluster),
                  int64_t(CeilDiv(size, cluster_bytes)));
  return list;
}

namespace {

// Bit index is the extent start (cluster - 2). Negative starts and starts past the vector are
// skipped, and runs are clipped at its end.
void MarkUsed(const CFATDataRunList& list, std::vector<bool>* bits) {
  if (bits == nullptr) return;
  for (const Extent& e : list.GetRuns()) {
    if (e.start < 0) continue;
    const uint64_t begin = uint64_t(e.start);
    if (begin >= bits->size()) continue;
    const uint64_t end = std::min<uint64_t>(bits->size(), begin + uint64_t(e.length));
    for (uint64_t i = begin; i < end; ++i) (*bits)[i] = true;
  }
}

std::unique_ptr<CFATDataRunList> LiveRunList(const FatRunListContext& ctx, uint32_t first,
                                             uint64_t size) {
  const uint64_t spc = ctx.sectors_per_cluster;
  const uint64_t cluster_bytes = spc * kSectorSize;
  // A chain can hold no more clusters than the volume has.
  const uint64_t max_steps = ctx.total_sectors / spc + 2;
  auto list = std::make_unique<CFATDataRunList>();
  // Clusters of the extents appended so far (first -> last cluster), to stop
  // a chain that comes back to itself.
  std::map<uint64_t, uint64_t> taken;
  // `taken` maps each appended extent's first cluster to its last. This finds the last extent
  // starting at or before c and tests whether c falls inside it.
  auto already_taken = [&taken](uint64_t c) {
    auto it = taken.upper_bound(c);
    if (it == taken.begin()) return false;
    --it;
    return c <= it->second;
  };
  uint64_t start = uint64_t(first) - 2;  // cluster units from cluster 2
  uint64_t length = 1;
  uint64_t current = first;
  uint64_t covered = 0;
  uint64_t steps = 0;
  while (true) {
    uint64_t next = ctx.fat != nullptr ? ctx.fat->GetEntry(uint32_t(current)) : 0;
    // A link is a loop when it points back into the extent being built (between its first cluster
    // and current) or into an extent already appended.
    const bool loops = next >= 2 && next <= kFatLastLink &&
                       ((next >= start + 2 && next <= current) || already_taken(next));
    if (loops || ++steps > max_steps) next = kFatEndOfChain;  // ends the chain here
    // The last extent's length comes from the bytes not yet covered, not from the chain. Example:
    // size 10000, 4096-byte clusters and the chain 5 -> 6 -> end give start 3 and length 3,
    // covering clusters 5 to 7.
    if (next < 2 || next > kFatLastLink) {
      length = CeilDiv(size - covered, cluster_bytes);
      // Any extent that reaches past the partition makes the whole list null.
      if ((start + length) * spc > ctx.total_sectors) return nullptr;
      list->AppendRun(int64_t(start), int64_t(length));
      break;
    }
    // A link to the next cluster only lengthens the current extent.
    if (next == current + 1) {
      ++length;
      current = next;
      continue;
    }
    if ((start + length) * spc > ctx.total_sectors) return nullptr;
    list->AppendRun(int64_t(start), int64_t(length));
    taken[start + 2] = start + 2 + length - 1;
    covered += length * cluster_bytes;
    // Once the size is covered, the rest of the chain is ignored.
    if (covered >= size) break;
    start = next - 2;
    length = 1;
    current = next;
  }
  MarkUsed(*list, ctx.used_clusters);
  return list;
}

std::unique_ptr<CFATDataRunList> DeletedRunList(const FatRunListContext& ctx, uint32_t first,
                                                uint64_t size) {
  const uint64_t spc = ctx.sectors_per_cluster;
  const uint64_t cluster_bytes = spc * kSectorSize;
  auto list = std::make_unique<CFATDataRunList>();
  uint64_t taken = 0;
  // Walks upward from the first cluster, appending each taken cluster as a one-cluster run, until
  // the size is covered or the partition ends. The c <= 0xFFFFFFFF test keeps the uint32_t cast
  // exact.
  for (uint64_t c = first; taken < size && (c - 2) * spc < ctx.total_sectors; ++c) {
    if (ctx.fat != nullptr && c <= 0xFFFFFFFFu && ctx.fat->GetEntry(uint32_t(c)) == kFatEndMarkAll) {
      continue;  // the end of another file's chain
    }
    list->AppendRun(int64_t(c - 2), 1);
    taken += cluster_bytes;
  }
  // Null when every cluster up to the partition end was skipped.
  if (list->IsEmpty()) return nullptr;
  return list;
}

}  // namespace

std::unique_ptr<CFATDataRunList> MakeFatDataRunList(const FatRunListContext& context,
                                                    uint32_t first_cluster, uint64_t size,
                                                    bool deleted) {
  // A file without a cluster or without bytes has no data to point at.
  if (context.sectors_per_cluster == 0 || first_cluster < 2 || first_cluster > kFatLastLink ||
      size == 0) {
    return nullptr;
  }
  return deleted ? DeletedRunList(context, first_cluster, size)
                 : LiveRunList(context, first_cluster, size);
}

}  // namespace cr
