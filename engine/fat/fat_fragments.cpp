/*
 * Reads and judges the two extent guesses for a deleted FAT file. CFatExtentView maps the extents
 * onto the device so that file sector 0 is the first sector of the first extent. CheckCandidate
 * reads a guess through that view with the content checker. MakeSkippingRunList builds the second
 * guess, and ChooseDeletedRunList checks both guesses and picks one.
 */
#include "engine/fat/fat_fragments.h"

#include <algorithm>
#include <cstring>

#include "engine/fat/fat_table.h"

namespace cr {

CFatExtentView::CFatExtentView(IStorageDev* device, uint64_t data_start,
                               uint32_t sectors_per_cluster, const CFATDataRunList& extents)
    : device_(device) {
  const uint64_t spc = sectors_per_cluster;
  for (const Extent& e : extents.GetRuns()) {
    if (e.start < 0 || e.length <= 0) continue;
    const uint64_t count = uint64_t(e.length) * spc;
    // Pieces are appended in file order, so file_sector increases; empty extents and extents with
    // a negative start are left out.
    pieces_.push_back(Piece{sectors_, data_start + uint64_t(e.start) * spc, count});
    sectors_ += count;
  }
}

bool CFatExtentView::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  // A read that starts past the end succeeds only when it asks for nothing.
  if (first >= sectors_) return count == 0;
  count = std::min(count, sectors_ - first);
  auto* out = static_cast<uint8_t*>(buffer);
  // The piece that holds `first`.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), first,
                             [](uint64_t s, const Piece& p) { return s < p.file_sector; });
  // upper_bound returns the first piece starting after `first`, so stepping back gives the piece
  // holding it. That piece exists because first < sectors_ and the first piece starts at 0.
  // Example: with pieces at 0 and 16 and first 20, the second piece is chosen with skip 4.
  --it;
  bool ok = true;
  while (count > 0 && it != pieces_.end()) {
    const uint64_t skip = first - it->file_sector;
    const uint64_t take = std::min(count, it->count - skip);
    // A failed device read does not stop the loop: the output still advances, later pieces are
    // still read, and the result is false.
    if (!device_->ReadSectors(out, it->device_sector + skip, take)) ok = false;
    out += take * kSectorSize;
    first += take;
    count -= take;
    ++it;
  }
  return ok;
}

std::unique_ptr<CFATDataRunList> MakeSkippingRunList(const FatRunListContext& ctx,
                                                     uint32_t first, uint64_t size,
                                                     const std::function<bool(uint32_t)>& held) {
  const uint64_t spc = ctx.sectors_per_cluster;
  if (spc == 0 || first < 2 || size == 0) return nullptr;
  const uint64_t cluster_bytes = spc * kSectorSize;
  auto list = std::make_unique<CFATDataRunList>();
  uint64_t taken = 0;
  for (uint64_t c = first; taken < size && (c - 2) * spc < ctx.total_sectors && c <= kFatLastLink;
       ++c) {
    if (ctx.fat != nullptr && ctx.fat->GetEntry(uint32_t(c)) == kFatEndMarkAll) continue;
    // The first cluster is exempt from `held`, but not from the end-mark skip above.
    if (c != first && held(uint32_t(c))) continue;
    list->AppendRun(int64_t(c - 2), 1);
    taken += cluster_bytes;
  }
  if (list->IsEmpty()) return nullptr;
  return list;
}

namespace {

ContentCheck CheckCandidate(IStorageDev* device, uint64_t data_start, uint32_t spc, uint64_t size,
                            const CFATDataRunList& list) {
  CFatExtentView view(device, data_start, spc, list);
  // A view shorter than the file cannot hold it.
  if (view.GetSectorCount() * kSectorSize < size) return ContentCheck::kBroken;
  RawFileReader reader(&view, 0);
  return CheckFileContent(reader, size);
}

}  // namespace

FatDeletedChoice ChooseDeletedRunList(IStorageDev* device, uint64_t data_start,
                                      uint32_t sectors_per_cluster, uint64_t size,
                                      const CFATDataRunList& contiguous,
                                      const CFATDataRunList& skipping, bool crosses_live_start) {
  FatDeletedChoice out;
  out.contiguous = CheckCandidate(device, data_start, sectors_per_cluster, size, contiguous);
  // When the contiguous guess comes back unchecked, the skipping guess is not read, so the pick
  // falls to crosses_live_start.
  if (out.contiguous != ContentCheck::kUnchecked) {
    out.skipping = CheckCandidate(device, data_start, sectors_per_cluster, size, skipping);
  }
  const bool contiguous_holds = out.contiguous == ContentCheck::kHolds;
  const bool skipping_holds = out.skipping == ContentCheck::kHolds;
  // Example: contiguous kBroken and skipping kHolds picks skipping. When both hold, or neither
  // does, crosses_live_start decides.
  if (contiguous_holds != skipping_holds) {
    out.pick = skipping_holds ? FatDeletedPick::kSkipping : FatDeletedPick::kContiguous;
  } else {
    out.pick = crosses_live_start ? FatDeletedPick::kSkipping : FatDeletedPick::kContiguous;
  }
  return out;
}

}  // namespace cr
