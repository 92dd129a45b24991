#include "engine/exfat/exfat_file_properties.h"

#include <algorithm>

#include "engine/model/file_properties.h"

namespace cr {

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Extents of a file node: a contiguous file is one run cut at the heap's
// end (or the device's, when it ends first); a chained one follows the FAT
// while the bytes taken are below the size.
std::unique_ptr<CFATDataRunList> MakeExtents(ExfatVolume* v, const ExfatNode& n) {
  const uint64_t end = v->device_clusters + 2;  // first cluster past the usable heap
  if (n.IsDirectory() || n.size == 0 || !v->InHeap(n.first_cluster) || n.first_cluster >= end) {
    return nullptr;
  }
  const uint64_t need = CeilDiv(n.size, v->cluster_size);
  auto list = std::make_unique<CFATDataRunList>();
  if (n.IsContiguous()) {
    const uint64_t available = end - n.first_cluster;
    list->AppendRun(int64_t(n.first_cluster) - 2, int64_t(std::min(need, available)));
    return list;
  }
  uint32_t c = n.first_cluster;
  uint64_t taken = 0;
  while (c != 0 && c < end && taken < need && taken < v->cluster_count) {
    list->AppendRun(int64_t(c) - 2, 1);
    ++taken;
    c = ExfatNextCluster(v, c, false);
  }
  return list;
}

}  // namespace

std::unique_ptr<CFATFileProperties> MakeExfatRecord(ExfatVolume* v, const ExfatNode& n) {
  auto record = std::make_unique<CFATFileProperties>();
  record->SetName(n.name);
  record->SetSize(n.IsDirectory() ? 0 : n.size);
  record->SetAttributes(uint16_t(n.flags & 0xFFFF));
  record->SetCreationTime(ExfatTimeToUtc(n.created));
  record->SetModificationTime(ExfatTimeToUtc(n.modified));
  record->SetAccessTime(ExfatTimeToUtc(n.accessed));  // no 10 ms field: its increment is 0
  record->SetState(n.IsDeleted() ? kStateDeleted : 0);
  record->SetOwnCluster(n.first_cluster);
  record->SetParentCluster(n.parent != nullptr ? n.parent->first_cluster : kFatUnknownCluster);
  record->SetDataRunList(MakeExtents(v, n));
  return record;
}

FileTime ExfatTimeToUtc(const ExfatTime& t) {
  const uint8_t increment = t.increment <= 199 ? t.increment : 0;
  const FileTime local = DosDateTimeToFileTime(t.date, t.time, increment);
  if (local == 0) return 0;
  if ((t.utc_offset & 0x80) == 0) return LocalFileTimeToUtc(local);
  int32_t quarters = t.utc_offset & 0x7F;
  if (quarters & 0x40) quarters -= 0x80;
  const int64_t shift = int64_t(quarters) * 15 * 60 * int64_t(kFileTimeTicksPerSecond);
  if (shift > 0 && uint64_t(shift) >= local) return 0;
  return FileTime(int64_t(local) - shift);
}

}  // namespace cr
