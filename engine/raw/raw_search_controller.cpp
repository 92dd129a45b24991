/*
 * Drives the content scan of a device for carved files. After SetDevice, BeginSearch or
 * BeginSearchWithCurrentList resets all per-search state; SearchBlock is then called for
 * consecutive blocks, offering each sector to candidate analysers, checking it against the open
 * end-marker search and serving queued sector requests. Files recognised without a size are handed
 * to their analyser's BeginStreaming or queued in pending_ for DetermineSize through the ring
 * device. EndSearch sizes what is still queued, clips each size to the device end and drops
 * overlapping files.
 */
#include "engine/raw/raw_search_controller.h"

#include <algorithm>
#include <cstring>

#include "engine/raw/analysers/analyser_registry.h"
#include "support/log.h"
#include "workflow/config/scan_settings.h"

namespace cr {

namespace {

// A sector whose first four bytes are zero is never offered to the analysers; memcpy reads them
// without any alignment need.
bool FirstFourZero(const uint8_t* d) {
  uint32_t v;
  std::memcpy(&v, d, 4);
  return v == 0;
}

// First offset 0..511 at which `marker` (length n) starts in `data`; the
// match may run into the bytes behind the sector.
int FindMarker(const uint8_t* data, const uint8_t* marker, int32_t n) {
  const uint8_t* p = data;
  const uint8_t* end = data + kSectorSize;
  // memchr jumps to each place the marker's first byte appears in the sector; only there is the
  // whole marker compared.
  while (p < end) {
    p = static_cast<const uint8_t*>(std::memchr(p, marker[0], static_cast<size_t>(end - p)));
    if (!p) return -1;
    if (std::memcmp(p, marker, static_cast<size_t>(n)) == 0) return static_cast<int>(p - data);
    ++p;
  }
  return -1;
}

// Byte end of a file, saturated at UINT64_MAX: start sector 10 and size 1000 give 5120 + 1000 =
// 6120.
uint64_t EndOf(const CRawFileInfo& info) {
  const uint64_t start = info.start_sector * kSectorSize;
  return info.size > UINT64_MAX - start ? UINT64_MAX : start + info.size;
}

}  // namespace

CRAWSearchController::CRAWSearchController() = default;
CRAWSearchController::~CRAWSearchController() = default;

void CRAWSearchController::SetDevice(IStorageDev* device) { device_ = device; }

void CRAWSearchController::SetBlockSectors(int32_t sectors) {
  block_sectors_ = sectors > 0 ? static_cast<uint32_t>(sectors) : kScanBlockSectors;
}

void CRAWSearchController::SetRawFileSet(CRawFileSet* set) { set_ = set; }

void CRAWSearchController::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>&) {}

CFileSystemNode* CRAWSearchController::BuildDirectoryTree(CSearchedPartitionInfo*, IStorageDev*,
                                                          int32_t, int32_t, int32_t,
                                                          IDIRBuildCallback*) {
  return nullptr;
}

void CRAWSearchController::BeginSearch() {
  // The analyser list is rebuilt from the selected file types first; BeginSearchWithCurrentList
  // skips that step.
  RebuildAnalyserList(GetScanSettings().SelectedFileTypes);
  Prepare();
}

void CRAWSearchController::BeginSearchWithCurrentList() { Prepare(); }

void CRAWSearchController::Prepare() {
  analysers_.clear();
  for (auto& a : GetAnalyserList()) analysers_.push_back(a.get());
  dispatch_.Build(analysers_);
  ring_ = std::make_unique<CBufferStorageDevice>();
  ring_->Init(0, device_, block_sectors_, kRawRingBlocks);
  not_first_block_ = false;
  previous_count_ = 0;
  marker_length_ = 0;
  marker2_length_ = 0;
  marker_info_ = nullptr;
  requests_.clear();
  pending_.clear();
  if (!set_) {
    own_set_ = std::make_unique<CRawFileSet>();
    set_ = own_set_.get();
  }
  // One sector in front for the previous block's last sector, then the block, then one spare
  // sector that is never written and stays zero, so marker comparisons running past the last
  // sector stay inside the buffer.
  buffer_.assign((static_cast<size_t>(block_sectors_) + 2) * kSectorSize, 0);
  fresh_.reset();
  device_sectors_ = device_ ? device_->GetSectorCount() : 0;
  recognised_open_end_ = false;
  evidence_.clear();
  sized_cover_.clear();
}

void CRAWSearchController::SizePending(IRawFileAnalyser* analyser, CRawFileInfo* info) {
  if (!analyser) return;
  const uint64_t start = info->start_sector * kSectorSize;
  Coverage& cover = sized_cover_[info->analyser_code];
  // Data inside a file of its kind that was read to its checked end, or under
  // as many of its kind as may overlap, is not walked at all.
  if (start < cover.own_end || cover.At(start) >= kMaxOverlapPerType) return;
  int32_t evidence = 1;
  try {
    evidence = analyser->DetermineSize(info, ring_.get());
  } catch (...) {
    // An analyser that fails leaves the file without a size.
  }
  if (info->size == 0) return;
  const uint64_t checked_end = EndOf(*info);
  switch (evidence) {
    case kRawSizeOwnEnd:
      evidence_[info->start_sector] = kRawSizeOwnEnd;
      // Only a file read to its own end raises own_end; later files of the same analyser code that
      // start before it are not sized.
      cover.own_end = std::max(cover.own_end, checked_end);
      cover.ends.push(checked_end);
      break;
    case kRawSizeValidToBound:
      // Ended at the next carved file, but the range its data was checked
      // over covers what starts inside it.
      evidence_[info->start_sector] = kRawSizeOpenEnd;
      CapOpenEnd(info);
      // The coverage keeps the uncapped end: a 10000-byte file at sector 100 with the next file at
      // sector 110 is cut to 5120 bytes yet still covers up to byte 61200. In the open-end case
      // below EndOf is taken after the cap instead.
      cover.ends.push(checked_end);
      break;
    case kRawSizeOpenEnd:
      evidence_[info->start_sector] = kRawSizeOpenEnd;
      CapOpenEnd(info);
      cover.ends.push(EndOf(*info));
      break;
    default:
      cover.ends.push(checked_end);
      break;
  }
}

void CRAWSearchController::CapOpenEnd(CRawFileInfo* info) const {
  // LowerBound of start + 1 finds the first file starting strictly after this one; at sectors 100
  // and 108 the size is cut to 8 * 512 = 4096 bytes. The last file in the set is left alone.
  auto next = set_->LowerBound(info->start_sector + 1);
  if (next == set_->end()) return;
  const uint64_t room = ((*next)->start_sector - info->start_sector) * kSectorSize;
  if (info->size > room) info->size = room;
}

void CRAWSearchController::BoundOverlaps() {
  // Open-ended sizes are capped again now that every file is known, since a file found after one
  // was sized may start inside it.
  for (const auto& [sector, evidence] : evidence_) {
    if (evidence != kRawSizeOpenEnd) continue;
    if (CRawFileInfo* info = set_->Find(sector); info && info->size != 0) CapOpenEnd(info);
  }
  // In start order, so that the outer file of a nest is the one kept.
  std::unordered_map<int32_t, Coverage> by_type;
  Coverage all;
  for (CRawFileInfo* info : *set_) {
    // Files without a type are never shown and claim nothing.
    if (info->size == 0 || info->type_id == 0) continue;
    const uint64_t start = info->start_sector * kSectorSize;
    Coverage& same = by_type[info->type_id];
    if (start < same.own_end || same.At(start) >= kMaxOverlapPerType ||
        all.At(start) >= kMaxOverlapAllTypes) {
      // A dropped file gets size 0 and adds to neither coverage, so it cannot cause later files to
      // be dropped.
      info->size = 0;
      continue;
    }
    const uint64_t end = EndOf(*info);
    same.ends.push(end);
    all.ends.push(end);
    auto it = evidence_.find(info->start_sector);
    if (it != evidence_.end() && it->second == kRawSizeOwnEnd) same.own_end = std::max(same.own_end, end);
  }
}

void CRAWSearchController::EndSearch() {
  // Queued files are sized first, then clipped, then bounded, so the overlap pass sees the clipped
  // ends.
  for (CRawFileInfo* info : pending_) SizePending(info->analyser, info);
  pending_.clear();
  // A size read from a file's own header may claim more than the medium
  // holds: no carved file reaches past the device end.
  if (set_ && device_sectors_ > 0) {
    for (CRawFileInfo* info : *set_) {
      if (info->start_sector >= device_sectors_) {
        info->size = 0;
        continue;
      }
      // On a 1000-sector device a file at sector 990 keeps at most 10 * 512 = 5120 bytes; one
      // starting at or past sector 1000 loses its size.
      const uint64_t room = (device_sectors_ - info->start_sector) * kSectorSize;
      if (info->size > room) info->size = room;
    }
  }
  if (set_) BoundOverlaps();
  evidence_.clear();
  sized_cover_.clear();
  requests_.clear();
  marker_length_ = 0;
  marker_info_ = nullptr;
  fresh_.reset();
  // Swapping with an empty vector frees the buffer; SearchBlock then does nothing until Prepare
  // allocates it again.
  std::vector<uint8_t>().swap(buffer_);
}

void CRAWSearchController::SetEndMarker(const uint8_t* marker1, int32_t length,
                                        uint32_t byte_limit, uint64_t start_sector,
                                        CRawFileInfo* info, const uint8_t* marker2) {
  // Any invalid argument closes the open search; a valid call replaces the open search without
  // EndFound being called for it. The second marker is copied with the first marker's length.
  if (!marker1 || length <= 0 || static_cast<size_t>(length) > kMaxRawMarker || !info) {
    marker_length_ = 0;
    marker_info_ = nullptr;
    return;
  }
  std::memcpy(marker1_, marker1, static_cast<size_t>(length));
  marker_length_ = length;
  marker2_length_ = 0;
  if (marker2) {
    std::memcpy(marker2_, marker2, static_cast<size_t>(length));
    marker2_length_ = length;
  }
  marker_limit_ = byte_limit;
  marker_start_ = start_sector;
  marker_info_ = info;
}

void CRAWSearchController::RequestSectors(const RawSectorRequest& request) {
  // Requests without an analyser, with a count outside 1..kMaxRequestSectors, or made while
  // kMaxRequests are queued are dropped silently.
  if (!request.analyser || request.count <= 0 || request.count > kMaxRequestSectors) return;
  if (requests_.size() >= kMaxRequests) return;
  requests_.insert(request);
}

void CRAWSearchController::EndFileAt(uint64_t byte_position, int32_t kind) {
  if (marker_length_ == 0) return;
  CRawFileInfo* info = marker_info_;
  // The search ends before the analyser hears of it, so that an analyser may
  // start a new search from EndFound.
  marker_length_ = 0;
  marker_info_ = nullptr;
  if (!info || !info->analyser) return;
  try {
    info->analyser->EndFound(info, byte_position, kind);
  } catch (...) {
  }
  // The limit is a bound, not the file's end.
  if (kind == kRawEndLimit && info->size != 0) evidence_[info->start_sector] = kRawSizeOpenEnd;
}

void CRAWSearchController::CheckEndMarker(uint64_t sector, const uint8_t* data) {
  if (marker_length_ == 0 || sector < marker_start_) return;
  // The limit counts bytes from the start sector: start 100 and limit 4096 end the search at byte
  // 108 * 512, before sector 108 is searched.
  if ((sector - marker_start_) * kSectorSize >= marker_limit_) {
    EndFileAt(sector * kSectorSize, kRawEndLimit);
    return;
  }
  int k = FindMarker(data, marker1_, marker_length_);
  // The second marker is searched only when the first is absent from the sector.
  if (k < 0 && marker2_length_ > 0) k = FindMarker(data, marker2_, marker2_length_);
  if (k >= 0) EndFileAt(sector * kSectorSize + static_cast<uint64_t>(k), kRawEndMarker);
}

void CRAWSearchController::ServeRequests(uint64_t sector, const uint8_t* data,
                                         uint64_t sectors_in_buffer) {
  // A callback may add requests, even for this sector; a bound keeps a
  // misbehaving analyser from holding the scan here.
  size_t served = 0;
  while (!requests_.empty() && served < kMaxRequests) {
    auto it = requests_.begin();
    if (it->sector > sector) return;
    RawSectorRequest r = *it;
    requests_.erase(it);
    ++served;
    // A request for a sector already passed is logged and dropped, and still counts toward the
    // per-call bound.
    if (r.sector < sector) {
      LogLevel2("sector feeler find less than current sector SECTOR_FEELER");
      continue;
    }
    const uint64_t count = static_cast<uint64_t>(r.count);
    try {
      // sectors_in_buffer is how many sectors from this one on are in memory; a longer request is
      // read straight from the device into a buffer with a spare sector, and is dropped when it
      // passes the device end or the read fails.
      if (count <= sectors_in_buffer) {
        r.analyser->SectorArrived(r.info, data, r.sector, r.count, r.argument, this);
      } else if (device_ && sector + count <= device_sectors_) {
        std::vector<uint8_t> tmp((count + 1) * kSectorSize, 0);
        if (device_->ReadSectors(tmp.data(), sector, count)) {
          r.analyser->SectorArrived(r.info, tmp.data(), r.sector, r.count, r.argument, this);
        }
      }
    } catch (...) {
    }
  }
}

bool CRAWSearchController::OfferSector(uint64_t sector, const uint8_t* data,
                                       SearchStatistics* stats) {
  // dispatch_ narrows the analysers to candidates for this sector's bytes; they are asked in that
  // order and the first yes wins.
  if (dispatch_.Candidates(data, candidates_) == 0) return false;
  if (!fresh_) fresh_ = std::make_unique<CRawFileInfo>();
  IRawFileAnalyser* winner = nullptr;
  for (uint32_t idx : candidates_) {
    IRawFileAnalyser* a = analysers_[idx];
    bool yes = false;
    recognised_open_end_ = false;
    try {
      yes = a->Recognise(data, fresh_.get(), this);
    } catch (...) {
      yes = false;
    }
    if (yes) {
      winner = a;
      break;
    }
    // An answer of no leaves nothing behind.
    *fresh_ = CRawFileInfo();
  }
  if (!winner) return false;

  // Any end-marker search still open is closed at this sector's first byte with the next-file
  // kind.
  EndFileAt(sector * kSectorSize, kRawEndNextFile);
  fresh_->start_sector = sector;
  fresh_->analyser = winner;
  fresh_->analyser_code = winner->GetCode();
  auto [info, added] = set_->Insert(std::move(fresh_));
  fresh_.reset();
  if (!added) return false;  // a record for this sector exists already
  if (recognised_open_end_ && info->size != 0) evidence_[sector] = kRawSizeOpenEnd;
  if (stats) {
    ++(*stats)[SearchStatistics::FilesIdentified];
    ++(*stats)[SearchStatistics::TotalFilesFound];
  }
  if (info->size != 0) return true;
  // A file without a size goes to BeginStreaming, or waits in pending_ until the ring has passed
  // it or EndSearch runs.
  if (winner->NeedsStreaming()) {
    try {
      winner->BeginStreaming(info, data, this);
    } catch (...) {
    }
  } else {
    pending_.push_back(info);
  }
  return true;
}

int32_t CRAWSearchController::SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) {
  if (analysers_.empty() || !device_ || buffer_.empty() || count == 0) return 1;
  if (count > block_sectors_) count = block_sectors_;
  uint8_t* front = buffer_.data();
  uint8_t* block = front + kSectorSize;

  if (not_first_block_ && previous_count_ > 0) {
    // The previous block's last sector is moved in front of the new block so the bytes behind it
    // follow on for markers and requests; this treats each block as following the previous one.
    std::memcpy(front, block + (previous_count_ - 1) * kSectorSize, kSectorSize);
  }
  if (!device_->ReadSectors(block, first, count)) {
    std::memset(block, 0, count * kSectorSize);
  }
  // A short last block: nothing of the previous block may show behind it.
  if (count < block_sectors_) {
    std::memset(block + count * kSectorSize, 0, (block_sectors_ - count) * kSectorSize);
  }
  ring_->AppendBlock(block);

  const bool had_previous = not_first_block_;
  if (had_previous && first > 0) {
    // The sector held back by the previous call is checked now, with count + 1 sectors in memory
    // from it.
    CheckEndMarker(first - 1, front);
    if (!requests_.empty()) ServeRequests(first - 1, front, count + 1);
  }
  not_first_block_ = true;
  previous_count_ = count;

  const uint64_t total = device_sectors_;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t s = first + i;
    const uint8_t* d = block + i * kSectorSize;
    if (!FirstFourZero(d)) OfferSector(s, d, stats);
    // With 128-sector blocks from sector 0, sectors 0..126 get marker and request checks here and
    // sector 127 in the next call; only the device's final sector is not held back.
    if (i == count - 1 && s + 1 != total) continue;  // carried over to the next block
    if (marker_length_ > 0) CheckEndMarker(s, d);
    if (!requests_.empty()) ServeRequests(s, d, count - i);
  }
  fresh_.reset();

  if (ring_->IsFull()) {
    // Once the ring is full, queued files starting at or before the window start + count - 1 are
    // sized, in queue order.
    const uint64_t oldest_end = ring_->GetWindowStart() + count - 1;
    while (!pending_.empty() && pending_.front()->start_sector <= oldest_end) {
      CRawFileInfo* info = pending_.front();
      pending_.pop_front();
      SizePending(info->analyser, info);
    }
  }
  return 1;
}

void SetEndMarker(CRAWSearchController* controller, const uint8_t* marker1, int32_t length,
                  uint32_t byte_limit, uint64_t start_sector, CRawFileInfo* info,
                  const uint8_t* marker2) {
  // These free functions pass the call on to the controller and do nothing for a null one.
  if (controller) controller->SetEndMarker(marker1, length, byte_limit, start_sector, info, marker2);
}

void MarkSizeOpenEnd(CRAWSearchController* controller) {
  if (controller) controller->MarkSizeOpenEnd();
}

void RequestSectors(CRAWSearchController* controller, const RawSectorRequest& request) {
  if (controller) controller->RequestSectors(request);
}

void EndFileAt(CRAWSearchController* controller, uint64_t byte_position, int32_t kind) {
  if (controller) controller->EndFileAt(byte_position, kind);
}

}  // namespace cr
