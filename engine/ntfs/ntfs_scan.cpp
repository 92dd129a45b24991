/*
 * Scans a device block by block for NTFS traces and turns them into scored partition candidates.
 * SearchBlock loads a block, and ExamineSector routes each sector by its first four bytes to the
 * boot step, the restart-page, index, FILE-record and content trackers. At the end of a block it
 * hands log record pages to the log tracker. Boot sectors create primary and backup hypotheses in
 * the shared candidate set. EndSearch copies each tracker's evidence into the candidates, scores
 * them, counts the raw files they match, prunes them and frees the trackers. BeginSearch resets
 * the trackers and sizes the buffer beforehand.
 */
#include "engine/ntfs/ntfs_scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "engine/device/cached_devices.h"
#include "engine/device/sector_reads.h"
#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_volume.h"
#include "support/saturating.h"
#include "workflow/config/scan_settings.h"

namespace cr {

namespace {

// Packs the four characters little-endian, so each constant equals ReadLe32 of a sector that
// starts with that text.
constexpr uint32_t Sig(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}
constexpr uint32_t kFile = Sig("FILE");
constexpr uint32_t kIndx = Sig("INDX");
constexpr uint32_t kRstr = Sig("RSTR");
constexpr uint32_t kRcrd = Sig("RCRD");

}  // namespace

CNTFSSearchController::CNTFSSearchController() = default;
CNTFSSearchController::~CNTFSSearchController() = default;

void CNTFSSearchController::SetDevice(IStorageDev* device) {
  device_ = device;
  // The candidate set learns the device's sector count, which is zero without a device.
  candidates_.SetDeviceSectors(device != nullptr ? device->GetSectorCount() : 0);
}

void CNTFSSearchController::SetBlockSectors(int32_t sectors) { block_sectors_ = sectors; }

void CNTFSSearchController::BeginSearch() {
  FreeTrackers();
  record_.Clear();
  // The buffer fits one block of block_sectors_ sectors, or 1000 when that is unset, plus 8192
  // bytes.
  const size_t block = block_sectors_ > 0 ? size_t(block_sectors_) : 1000;
  buffer_.assign(block * kSectorSize + 8192, 0);
}

void CNTFSSearchController::FreeTrackers() {
  buffer_ = {};
  record_.ClearScanState();
  index_.Clear();
  log_.Clear();
  content_.Clear();
}

std::vector<const CSearchedNTFSPartitionInfo*> CNTFSSearchController::PeekCandidates() const {
  std::vector<const CSearchedNTFSPartitionInfo*> out;
  for (const auto& [key, c] : candidates_.All()) out.push_back(c.get());
  return out;
}

// ------------------------------------------------------------ candidates

CNTFSSearchController::CandidatePtr CNTFSSearchController::MakeBootCandidate(const uint8_t* boot,
                                                                             int64_t start,
                                                                             uint32_t flag) const {
  return candidates_.MakeBoot(boot, start, flag);
}

CNTFSSearchController::CandidatePtr CNTFSSearchController::MakeCandidate(uint64_t sector,
                                                                         int64_t cluster,
                                                                         uint32_t spc,
                                                                         uint32_t flag) const {
  return candidates_.Make(sector, cluster, spc, flag);
}

std::vector<CNTFSSearchController::CandidatePtr>
CNTFSSearchController::MakeCandidatesForAllClusterSizes(uint64_t sector, int64_t cluster,
                                                        uint32_t flag) const {
  return candidates_.MakeForAllClusterSizes(sector, cluster, flag);
}

bool CNTFSSearchController::UpdateEqualCandidates(const CSearchedNTFSPartitionInfo& p, uint32_t add,
                                                  uint32_t remove) {
  return candidates_.UpdateEqual(p, add, remove);
}

CSearchedNTFSPartitionInfo* CNTFSSearchController::InsertCandidate(CandidatePtr p) {
  return candidates_.Insert(std::move(p));
}

void CNTFSSearchController::AddOrInsertCandidate(CandidatePtr p, uint32_t flag) {
  candidates_.AddOrInsert(std::move(p), flag);
}

// Boot and MFT evidence adds fixed points. For example, primary and backup boot plus both MFT
// copies give 10 + 10 + 30 = 50. Each counted match adds 10 once it reaches its divisor and never
// more, so 255 upcase sectors add 0 while 256 or 900 add 10.
void CNTFSSearchController::ScoreCandidate(CSearchedNTFSPartitionInfo* c) {
  int64_t score = 0;
  const uint32_t f = c->evidence;
  if (f & EvidencePrimaryBoot) score += 10;
  if (f & EvidenceBackupBoot) score += 10;
  if (f & EvidenceMftBothCopies) score += 30;
  if (f & EvidenceMftRecord) score += 10;
  if (f & EvidenceMftMirror) score += 10;
  if (f & EvidenceLogRestartFirst) score += 10;
  if (f & EvidenceLogRestartSecond) score += 10;
  auto part = [](uint64_t matched, int64_t per) {
    return std::min<int64_t>((static_cast<int64_t>(matched) / per) * 10, 10);
  };
  score += part(c->upcase_sectors_matched, 256);
  score += part(c->log_pages_matched, 10000);
  score += part(c->attrdef_sectors_matched, 5);
  c->boot_score = static_cast<uint64_t>(score);
}

// ------------------------------------------------------------ the block

// The block to examine: in place in the driver's cache, else read into the
// controller's buffer (what cannot be read is examined as zeros, never as the
// last block's bytes, which would be seen a second time at the wrong place).
const uint8_t* CNTFSSearchController::LoadBlock(uint64_t first, uint64_t count) {
  if (auto* cache = dynamic_cast<CStorageDeviceWithCache*>(device_)) {
    if (const uint8_t* block = cache->PeekLoadedSectors(first, count)) return block;
  }
  const size_t need = size_t(count) * kSectorSize;
  // The buffer only grows, for a block larger than BeginSearch sized it for.
  if (buffer_.size() < need) buffer_.assign(need, 0);
  uint8_t* buffer = buffer_.data();
  ReadRunElseSectors(device_, buffer, first, count);
  return buffer;
}

// Most sectors are told apart by their first four bytes; the steps that have
// nothing to do with a sector are not called for it.
void CNTFSSearchController::ExamineSector(uint64_t sector, const uint8_t* p, size_t room,
                                          bool use_boot, uint64_t* boots, uint64_t* files) {
  const uint32_t head = ReadLe32(p);
  // OR-ing 0x20 folds the fourth byte so that 'N' and 'n' both pass this cheap filter before the
  // full boot check. Boot sectors are used only when UseFatBootRecords is set.
  if (use_boot && (p[3] | 0x20) == 'n' && IsNtfsBootSector(p)) {
    BootSectorStep(p, sector);
    ++*boots;
  } else if (head == kRstr && IsRestartPage(p, room)) {
    OnRestartPage(sector, p, room);
  } else if (head == kIndx || index_.Pending()) {
    OnIndexSector(sector, p, room);
  }
  // This test is separate from the chain above, so a sector can feed both the index and record
  // trackers. A tracker that reports Pending also receives sectors without its signature.
  if (head == kFile || record_.Pending()) {
    if (OnFileSector(sector, p, room)) ++*files;
  } else if (record_.LocatorActive()) {
    record_.OnOtherSector(sector);
  }
  OnContentSector(sector, p);
}

int32_t CNTFSSearchController::SearchBlock(uint64_t first, uint64_t count,
                                           SearchStatistics* stats) {
  if (device_ == nullptr || count == 0) return 1;
  const uint8_t* block = LoadBlock(first, count);
  const bool use_boot = GetScanSettings().UseFatBootRecords != 0;
  uint64_t boots = 0;
  uint64_t files = 0;
  // The log tracker sees a block only when the block holds an RCRD sector or a page was left
  // pending from an earlier block.
  bool record_pages = log_.PagePending();
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* p = block + k * kSectorSize;
    // room runs from this sector to at most 16 sectors, never past the block. For example, with 3
    // sectors left, room is 3 sectors.
    const size_t room = size_t(std::min<uint64_t>(16, count - k)) * kSectorSize;
    ExamineSector(first + k, p, room, use_boot, &boots, &files);
    record_pages = record_pages || ReadLe32(p) == kRcrd;
  }
  if (record_pages) OnBlockEnd(first, block, count);

  // NtfsBlockFileRecords is assigned rather than added, so it holds only this block's count.
  if (stats != nullptr) {
    (*stats)[SearchStatistics::NtfsBoot] += boots;
    (*stats)[SearchStatistics::NtfsBootSectors] += boots;
    (*stats)[SearchStatistics::NtfsFileRecords] += files;
    (*stats)[SearchStatistics::TotalFilesFound] += files;
    (*stats)[SearchStatistics::BlockFilesFound] += files;
    (*stats)[SearchStatistics::NtfsBlockFileRecords] = files;
  }
  return 1;
}

void CNTFSSearchController::BootSectorStep(const uint8_t* boot, uint64_t sector) {
  // Only the low 32 bits of the 64-bit field at offset 40 are used as the total.
  const int64_t total = int64_t(ReadLe64(boot + 40) & 0xFFFFFFFFull);
  const int64_t s = sector > uint64_t(INT64_MAX) ? -1 : int64_t(sector);
  if (s < 0) return;
  // Backup hypothesis: the sector is the last one of a volume of T sectors.
  if (CandidatePtr r = candidates_.MakeBoot(boot, s - total, EvidenceBackupBoot)) {
    auto [lo, hi] = candidates_.EqualRange(*r);
    bool known = false;
    for (auto it = lo; it != hi; ++it) {
      CSearchedNTFSPartitionInfo* c = it->second.get();
      // A candidate at the same place counts as known when it has the same size and serial or came
      // from a primary boot sector. Every candidate there gets the backup flag either way.
      if ((c->sector_count == r->sector_count && c->volume_serial == r->volume_serial) ||
          (c->evidence & EvidencePrimaryBoot) != 0) {
        known = true;
      }
      c->evidence |= EvidenceBackupBoot;
    }
    if (known) {
      // The backup of a partition already known: the backup hypothesis its
      // primary boot sector made is withdrawn.
      const int64_t earlier = s - 2 * total;
      if (earlier >= 0) {
        CSearchedNTFSPartitionInfo probe;
        probe.data_start_sector = uint64_t(earlier);
        probe.sectors_per_cluster = r->sectors_per_cluster;
        candidates_.UpdateEqual(probe, 0, EvidenceBackupBoot);
      }
      return;
    }
    // An unknown backup copies its size and cluster count into candidates at that place that have
    // none, then is inserted.
    for (auto it = lo; it != hi; ++it) {
      if (it->second->sector_count == 0) {
        it->second->sector_count = r->sector_count;
        it->second->cluster_count = r->cluster_count;
      }
    }
    candidates_.Insert(std::move(r));
  }
  // This is reached unless the backup was known. The sector is then also a primary candidate at
  // its own place.
  candidates_.Insert(candidates_.MakeBoot(boot, s, EvidencePrimaryBoot));
}

// ------------------------------------------------------------ the trackers' steps

bool CNTFSSearchController::OnFileSector(uint64_t sector, const uint8_t* bytes, size_t room) {
  return record_.OnFileSector(sector, bytes, room);
}

void CNTFSSearchController::OnIndexSector(uint64_t sector, const uint8_t* bytes, size_t room) {
  index_.OnIndexSector(sector, bytes, room);
}

bool CNTFSSearchController::IsRestartPage(const uint8_t* bytes, size_t room) {
  return NtfsLogTracker::IsRestartPage(bytes, room);
}

bool CNTFSSearchController::IsRecordPage(const uint8_t* bytes) {
  return NtfsLogTracker::IsRecordPage(bytes);
}

void CNTFSSearchController::OnRestartPage(uint64_t sector, const uint8_t* /*bytes*/,
                                          size_t /*room*/) {
  log_.OnRestartPage(sector);
}

void CNTFSSearchController::OnBlockEnd(uint64_t first, const uint8_t* bytes, uint64_t count) {
  log_.OnBlockEnd(first, bytes, count);
}

void CNTFSSearchController::OnContentSector(uint64_t sector, const uint8_t* bytes) {
  content_.OnSector(sector, bytes);
}

// ------------------------------------------------------------ the end

void CNTFSSearchController::FillCandidateEvidence(CSearchedNTFSPartitionInfo* c) {
  content_.FillEvidence(c);
  log_.FillEvidence(c);
}

uint64_t CNTFSSearchController::CountFileMatches(const CSearchedNTFSPartitionInfo& c) const {
  // Counts records whose first data cluster, placed with this candidate's start and cluster size,
  // lands inside the candidate on a raw file of the same type. The count is zero without raw-file
  // results.
  if (raw_files_ == nullptr || raw_files_->Empty()) return 0;
  const uint64_t lo = c.data_start_sector;
  uint64_t hi = 0;
  // An end that overflows becomes the maximum sector.
  if (!CheckedAdd(lo, c.sector_count, &hi)) hi = ~0ull;
  // The binary search needs FileStarts sorted by record sector. It begins at the candidate's first
  // sector.
  auto it =
      std::lower_bound(record_.FileStarts().begin(), record_.FileStarts().end(), lo,
                       [](const NtfsFileStart& f, uint64_t s) { return f.record_sector < s; });
  uint64_t matched = 0;
  for (; it != record_.FileStarts().end() && it->record_sector < hi; ++it) {
    uint64_t data = 0;
    // For example, a start of 2048 with cluster 100 at 8 sectors per cluster gives sector 2848.
    // Starts that overflow are skipped.
    if (!CheckedMul(uint64_t(it->first_cluster), c.sectors_per_cluster, &data) ||
        !CheckedAdd(data, lo, &data))
      continue;
    if (data < lo || data >= hi) continue;
    const CRawFileInfo* raw = raw_files_->Find(data);
    if (raw != nullptr && raw->type_id == it->type_id) ++matched;
  }
  return matched;
}

void CNTFSSearchController::EndSearch() {
  const ScanSettings& settings = GetScanSettings();
  NtfsCandidateSet::Map& candidates = candidates_.All();
  const size_t n = candidates.size();
  // Candidates with the same place and size match the same files.
  std::map<std::tuple<uint64_t, uint64_t, uint8_t>, uint64_t> matches;
  size_t i = 0;
  for (auto it = candidates.begin(); it != candidates.end(); ++i) {
    CSearchedNTFSPartitionInfo* c = it->second.get();
    FillCandidateEvidence(c);
    if (c->mft_record_sector != kNtfsUnset) {
      // The record options from the scan settings apply only to candidates that located an MFT
      // record.
      c->link_records_to_mft = settings.LinkRecordsToMft;
      c->only_records_inside_mft = settings.OnlyRecordsInsideMft;
    }
    ScoreCandidate(c);
    // With more than 1000 candidates, those past the first 1000 in map order stay only with a
    // score above 10. Erasing advances the iterator, and i still counts every visited candidate.
    if (n <= 1000 || i < 1000 || c->boot_score > 10) {
      c->partition_start_sector = c->data_start_sector;
      const auto key =
          std::make_tuple(c->data_start_sector, c->sector_count, c->sectors_per_cluster);
      auto found = matches.find(key);
      if (found == matches.end()) found = matches.emplace(key, CountFileMatches(*c)).first;
      c->files_matched = found->second;
      ++it;
    } else {
      it = candidates.erase(it);
    }
  }
  PruneCandidates();
  FreeTrackers();
}

// Among many candidates, those that only an INDX block made and that nothing
// else confirms go.
void CNTFSSearchController::PruneCandidates() {
  NtfsCandidateSet::Map& candidates = candidates_.All();
  // Pruning starts at 50 candidates. Only candidates with INDX evidence alone and no matched
  // folders or files go.
  if (candidates.size() <= 49) return;
  for (auto it = candidates.begin(); it != candidates.end();) {
    const CSearchedNTFSPartitionInfo* c = it->second.get();
    if (c->evidence == EvidenceIndexBlock && c->folders_matched == 0 && c->files_matched == 0) {
      it = candidates.erase(it);
    } else {
      ++it;
    }
  }
}

void CNTFSSearchController::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) {
  for (auto& [key, c] : candidates_.All()) {
    out.push_back(c.get());
    // Ownership moves to handed_over_, so the pointers given out outlive the cleared set.
    handed_over_.push_back(std::move(c));
  }
  candidates_.All().clear();
}

CFileSystemNode* CNTFSSearchController::BuildDirectoryTree(CSearchedPartitionInfo* partition,
                                                           IStorageDev* device, int32_t ordinal,
                                                           int32_t /*reserved1*/,
                                                           int32_t /*reserved2*/,
                                                           IDIRBuildCallback* callback) {
  auto* p = dynamic_cast<CSearchedNTFSPartitionInfo*>(partition);
  if (p == nullptr) return nullptr;
  // Without a device argument the controller's own device is used. The tree is built from the
  // record tracker's MFT descriptions and record runs and from raw_files_.
  return BuildScannedNtfsTree(device != nullptr ? device : device_, *p, record_.MftDescriptions(),
                              record_.RecordRuns(), raw_files_, ordinal, callback);
}

}  // namespace cr
