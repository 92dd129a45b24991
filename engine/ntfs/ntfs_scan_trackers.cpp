/*
 * Keeps the NTFS scan's evidence as sectors stream past and turns it into partition candidates
 * held in a shared NtfsCandidateSet. Sector-level checks match the default $AttrDef and $UpCase
 * images, log record pages and INDX blocks, and note each matched sector in ascending extent
 * lists. FILE records go through NtfsRecordTracker, which routes folders, $LogFile, $AttrDef and
 * $UpCase records to their trackers and follows runs of system records after a $MFT record. Each
 * placement (a structure's sector and its LCN under a cluster size) becomes a candidate start, and
 * equal candidates are merged by adding evidence flags. At the end, FillEvidence counts matched
 * sectors inside each candidate's extents.
 */
#include "engine/ntfs/ntfs_scan_trackers.h"

#include <algorithm>
#include <cstring>

#include "engine/ntfs/ntfs_scan.h"
#include "engine/ntfs/ntfs_volume.h"
#include "support/saturating.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"

namespace cr {

namespace {

// Folder records and INDX blocks of this number are never kept or paired.
constexpr uint64_t kRootFolderNumber = 5;
constexpr uint32_t kIndexRoot = 0x90;
// A log page and an INDX block both span 8 sectors; the split-page code copies the missing tail as
// (8 - seen) sectors.
constexpr size_t kPageBytes = 4096;
constexpr uint32_t kPageSectors = 8;

// The record number a FILE record header carries: only when the update
// sequence array lies at 48 or later and the word at 42 is zero.
bool HeaderRecordNumber(const uint8_t* record, uint64_t* number) {
  // Bytes 4..5 give the offset of the update sequence array; from 48 on, the header has room for
  // the 32-bit number at 44.
  if (ReadLe16(record + 4) < 48 || ReadLe16(record + 42) != 0) return false;
  *number = ReadLe32(record + 44);
  return true;
}

// Runs of every unnamed non-resident $DATA of a record (fixups applied), and
// the data size of the first such segment.
void UnnamedDataRuns(const uint8_t* record, size_t size, RunList* runs, uint64_t* first_size) {
  // Only the first unnamed non-resident segment gives the size; later segments add their runs at
  // their own start VCNs.
  bool first = true;
  for (int n = 0;; ++n) {
    const NtfsAttribute data = FindAttribute(record, size, kNtfsData, n);
    if (!data) return;
    // Named streams and resident data are skipped without ending the loop; an empty attribute from
    // FindAttribute ends it.
    if (data.NameLength() != 0 || !data.HasNonResidentHeader()) continue;
    if (first && first_size != nullptr) *first_size = data.DataSize();
    first = false;
    DecodeRunList(data.Runs(), data.RunsBytes(), data.StartVcn(), runs);
  }
}

int64_t ClustersOf(const RunList& runs) {
  const uint64_t total = TotalClusters(runs);
  // -1 marks a total too large for the signed count EstimateSectorsPerCluster takes.
  return total > uint64_t(INT64_MAX) ? -1 : int64_t(total);
}

// A system-file record with its data runs and a cluster-size estimate;
// false when it has no runs.
bool MakeSystemFileRecord(uint64_t sector, const uint8_t* record, size_t size, bool estimate,
                          NtfsSystemFileRecord* out) {
  out->sector = sector;
  out->runs.clear();
  uint64_t data_size = 0;
  UnnamedDataRuns(record, size, &out->runs, &data_size);
  if (out->runs.empty()) return false;
  // Without an estimate the size stays 0, and the cluster size later comes from the candidate the
  // record is checked against.
  out->sectors_per_cluster =
      estimate ? static_cast<uint8_t>(EstimateSectorsPerCluster(data_size, ClustersOf(out->runs)))
               : 0;
  return true;
}

// The own number of a folder from its $INDEX_ROOT entries: every entry
// reached must name the same parent. Every entry, and every field read from
// it, must lie inside the value; a walk that would leave it gives nothing.
uint64_t OwnNumberFromIndexRoot(const uint8_t* value, uint32_t value_length) {
  // 32 bytes is the smallest value that holds the root and node headers and one entry header.
  if (value_length < 32) return kNtfsUnset;
  // The first-entry offset at 16 is relative to the node header, which starts 16 bytes into the
  // value.
  const uint64_t entries = 16 + uint64_t(ReadLe32(value + 16));
  const uint64_t total = ReadLe32(value + 20);
  if (uint64_t(value_length) < total + 16) return kNtfsUnset;
  uint64_t pos = entries;
  bool have = false;
  uint64_t parent = 0;
  while (true) {
    // Each entry needs its 16-byte header inside the value before its length and flags are read.
    if (pos + 16 > value_length) return kNtfsUnset;
    const uint8_t* e = value + pos;
    const uint16_t length = ReadLe16(e + 8);
    const uint16_t flags = ReadLe16(e + 12);
    // Flag 2 marks the last entry, which carries no name; a zero length also ends the walk.
    if (length == 0 || (flags & 2) != 0) break;
    if (length < 16 || pos + length > value_length) return kNtfsUnset;
    // Entries with flags other than 1 carry a file-name key; its fields at 56, 64 and 80 must lie
    // inside both the value and the entry.
    if (flags != 1) {
      if (pos + 82 > value_length || length < 82) return kNtfsUnset;
      const uint8_t name_length = e[80];
      const int64_t allocated = static_cast<int64_t>(ReadLe64(e + 56));
      const int64_t data_size = static_cast<int64_t>(ReadLe64(e + 64));
      // An empty name or an allocated size below the data size ends the walk, keeping what was
      // already agreed.
      if (name_length == 0 || allocated < data_size) break;
    }
    if (pos + 24 > value_length || length < 24) return kNtfsUnset;
    // The key starts at 16 with the parent reference. Two entries naming parent 39 give 39; a
    // third naming 40 gives nothing.
    const uint64_t p = RecordNumberOf(ReadLe64(e + 16));
    if (have && p != parent) return kNtfsUnset;
    parent = p;
    have = true;
    pos += length;
  }
  return have ? parent : kNtfsUnset;
}

bool HiddenAndSystem(const uint8_t* record, size_t size) {
  NtfsStandardInformation si;
  if (!ReadStandardInformation(FindAttribute(record, size, kNtfsStandardInformation, 0), &si))
    return false;
  // Both the hidden (2) and system (4) DOS bits must be set.
  return (si.dos_flags & 6) == 6;
}

// The file type of a name by its extension (1 to 4 characters after the last
// dot, the name longer than 2 characters, the dot not its first), or 0.
int32_t FileTypeOfName(const std::u16string& name) {
  // "a.txt" yields "txt" for the lookup; ".bashrc" (dot at 0), "ab" (too short) and "x.mpeg4" (5
  // characters) all give 0.
  if (name.size() <= 2) return 0;
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) return 0;
  const size_t ext = name.size() - dot - 1;
  if (ext < 1 || ext > 4) return 0;
  const FileTypeEntry* entry =
      FileTypeCatalogue::Instance().FindByExtension(std::u16string_view(name).substr(dot + 1));
  return entry != nullptr ? entry->typeId : 0;
}

// The first 8 bytes of each template sector: most sectors differ there.
struct TemplateHeads {
  // Five $AttrDef sectors and 256 $UpCase sectors, one head each.
  uint64_t attrdef[5];
  uint64_t upcase[256];
  TemplateHeads() {
    const auto& image = DefaultAttrDefImage();
    // memcpy reads the 8 bytes without relying on alignment.
    for (size_t k = 0; k < 5; ++k) std::memcpy(&attrdef[k], image.data() + k * kSectorSize, 8);
    // OnSector picks the $UpCase template by a sector's second byte, so a sector can only match
    // the template whose index equals that byte.
    for (uint32_t k = 0; k < 256; ++k) std::memcpy(&upcase[k], DefaultUpcaseSector(k), 8);
  }
};

// Built on first use and shared by every tracker afterwards.
const TemplateHeads& Heads() {
  static const TemplateHeads heads;
  return heads;
}

// The tracker's record of candidate c: the one `offset` sectors after the
// candidate's $MFT record, else the first inside the candidate.
const NtfsSystemFileRecord* FindTrackerRecord(const std::vector<NtfsSystemFileRecord>& records,
                                              const CSearchedNTFSPartitionInfo& c,
                                              uint64_t offset) {
  // lower_bound needs `records` in ascending sector order, the order the scan appends them in.
  auto by_sector = [](const NtfsSystemFileRecord& r, uint64_t s) { return r.sector < s; };
  uint64_t exact = 0;
  // Records are 2 sectors each, so offsets 4, 8 and 20 reach system records 2, 4 and 10 after the
  // $MFT record.
  if (c.mft_record_sector != kNtfsUnset && CheckedAdd(c.mft_record_sector, offset, &exact)) {
    auto it = std::lower_bound(records.begin(), records.end(), exact, by_sector);
    if (it != records.end() && it->sector == exact) return &*it;
  }
  uint64_t end = 0;
  // A range that would overflow runs to the largest sector instead.
  if (!CheckedAdd(c.data_start_sector, c.sector_count, &end)) end = ~0ull;
  auto it = std::lower_bound(records.begin(), records.end(), c.data_start_sector, by_sector);
  if (it != records.end() && it->sector < end) return &*it;
  return nullptr;
}

// Sectors of `extents` inside the extents record r gives on candidate c.
uint64_t CountInRecord(NtfsExtentList& extents, const NtfsSystemFileRecord& r,
                       const CSearchedNTFSPartitionInfo& c) {
  // Counts over every run, so a fragmented file sums the matches in each piece.
  uint64_t total = 0;
  for (const RunEntry& run : r.runs) {
    // Negative LCNs are sparse runs, which have no sectors on disk.
    if (run.lcn < 0) continue;
    uint64_t a = 0, b = 0, end_lcn = 0;
    // With start 2048, 8 sectors per cluster and a run at LCN 100 of 2 clusters, the count covers
    // sectors [2848, 2864); a run that overflows is skipped.
    if (!CheckedMul(uint64_t(run.lcn), c.sectors_per_cluster, &a) ||
        !CheckedAdd(a, c.data_start_sector, &a))
      continue;
    if (!CheckedAdd(uint64_t(run.lcn), run.length, &end_lcn) ||
        !CheckedMul(end_lcn, c.sectors_per_cluster, &b) ||
        !CheckedAdd(b, c.data_start_sector, &b)) {
      continue;
    }
    total += extents.CountIn(a, b);
  }
  return total;
}

}  // namespace

// ------------------------------------------------------------ extent lists

void NtfsExtentList::Add(uint64_t sector) {
  // Sectors must arrive in ascending order: CountIn binary-searches the extents.
  if (!extents_.empty()) {
    NtfsContentExtent& last = extents_.back();
    // A sector right after the last extent grows it even once the list is full.
    if (last.first + last.count == sector) {
      ++last.count;
      summed_ = 0;
      before_.clear();
      return;
    }
  }
  // At the limit, a sector that would open a new extent is dropped.
  if (extents_.size() >= kNtfsScanListLimit) return;
  extents_.push_back(NtfsContentExtent{sector, 1});
  // Any change drops the prefix sums; CountIn rebuilds them.
  summed_ = 0;
  before_.clear();
}

uint64_t NtfsExtentList::CountIn(uint64_t first, uint64_t end) {
  if (first >= end || extents_.empty()) return 0;
  // before_[i] is the number of sectors in extents 0..i-1, rebuilt only after a change.
  if (before_.size() != extents_.size() + 1) {
    before_.assign(extents_.size() + 1, 0);
    for (size_t i = 0; i < extents_.size(); ++i) before_[i + 1] = before_[i] + extents_[i].count;
  }
  auto by_first = [](const NtfsContentExtent& e, uint64_t s) { return e.first < s; };
  // Finds the first extent starting at or after `first`; the step below moves back to an extent
  // that straddles `first`.
  size_t i = size_t(std::lower_bound(extents_.begin(), extents_.end(), first, by_first) -
                    extents_.begin());
  if (i > 0 && extents_[i - 1].first + extents_[i - 1].count > first) --i;
  // j is the first extent starting at or after `end`; extents i..j-1 overlap the range.
  const size_t j =
      size_t(std::lower_bound(extents_.begin(), extents_.end(), end, by_first) - extents_.begin());
  if (i >= j) return 0;
  // Extents {10,5} and {20,4} with range [12,22): i=0, j=2, total 9, less 2 at the head and 2 at
  // the tail, giving 5 (sectors 12-14 and 20-21).
  uint64_t total = before_[j] - before_[i];
  if (extents_[i].first < first) total -= first - extents_[i].first;
  const NtfsContentExtent& last = extents_[j - 1];
  if (last.first + last.count > end) total -= last.first + last.count - end;
  return total;
}

void NtfsExtentList::Clear() {
  extents_.clear();
  // shrink_to_fit hands back the memory of lists that can grow to the list limit.
  extents_.shrink_to_fit();
  before_.clear();
  before_.shrink_to_fit();
}

// ------------------------------------------------------------ candidates

NtfsCandidateSet::CandidatePtr NtfsCandidateSet::MakeBoot(const uint8_t* boot, int64_t start,
                                                          uint32_t flag) const {
  // The start must lie on the device.
  if (start < 0 || uint64_t(start) >= device_sectors_) return nullptr;
  const uint32_t spc = boot[13];
  if (spc == 0) return nullptr;
  // Total sectors at 40 are kept to their low 32 bits.
  const uint64_t total = ReadLe64(boot + 40) & 0xFFFFFFFFull;
  // A volume running past the device end is cut at the device end.
  const uint64_t size = std::min<uint64_t>(device_sectors_ - uint64_t(start), total);
  if (size <= 7) return nullptr;
  auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
  c->evidence = flag;
  c->sectors_per_cluster = static_cast<uint8_t>(spc);
  c->volume_serial = ReadLe64(boot + 72);
  c->data_start_sector = uint64_t(start);
  // Device of 1,000,000 sectors, start 2048, total 500,000, 8 sectors per cluster: 62,500 clusters
  // and 500,000 sectors.
  c->cluster_count = size / spc;
  c->sector_count = (c->cluster_count * spc) & 0xFFFFFFFFull;
  return c;
}

NtfsCandidateSet::CandidatePtr NtfsCandidateSet::Make(uint64_t sector, int64_t cluster,
                                                      uint32_t spc, uint32_t flag) const {
  // Cluster sizes above 128 sectors and negative LCNs give no candidate.
  if (spc == 0 || spc > 128 || cluster < 0) return nullptr;
  uint64_t back = 0;
  if (!CheckedMul(uint64_t(cluster), spc, &back)) return nullptr;
  // The structure must lie at or after sector 0 and at least 8 sectors past the start. Sector
  // 102,400 at LCN 12,544 with 8 sectors per cluster gives start 2048.
  if (back > sector || back < 8) return nullptr;
  const uint64_t start = sector - back;
  if (start >= device_sectors_) return nullptr;
  auto c = std::make_unique<CSearchedNTFSPartitionInfo>();
  c->evidence = flag;
  c->sectors_per_cluster = static_cast<uint8_t>(spc);
  c->data_start_sector = start;
  c->folders_matched = 0;
  // Without a boot sector, the size runs from the start to the device end; SizeUpdate may cut it
  // later.
  c->cluster_count = (device_sectors_ - start) / spc;
  c->sector_count = c->cluster_count * spc;
  return c;
}

std::vector<NtfsCandidateSet::CandidatePtr> NtfsCandidateSet::MakeForAllClusterSizes(
    uint64_t sector, int64_t cluster, uint32_t flag) const {
  std::vector<CandidatePtr> out;
  // Eight hypotheses, 1, 2, 4 ... 128 sectors per cluster; those Make rejects are left out.
  for (uint32_t spc = 1; spc <= 128; spc *= 2) {
    if (auto c = Make(sector, cluster, spc, flag)) out.push_back(std::move(c));
  }
  return out;
}

bool NtfsCandidateSet::UpdateEqual(const CSearchedNTFSPartitionInfo& p, uint32_t add,
                                   uint32_t remove) {
  // Matching is by KeyOf, so several candidates can share a key and all of them change.
  auto [lo, hi] = map_.equal_range(KeyOf(p));
  const bool any = lo != hi;
  for (auto it = lo; it != hi;) {
    CSearchedNTFSPartitionInfo* c = it->second.get();
    c->evidence = (c->evidence & ~remove) | add;
    // A candidate left with no evidence is removed.
    if (c->evidence == 0) {
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
  // True when any equal candidate existed, even if all were then removed.
  return any;
}

CSearchedNTFSPartitionInfo* NtfsCandidateSet::Insert(CandidatePtr p) {
  if (!p) return nullptr;
  CSearchedNTFSPartitionInfo* raw = p.get();
  const Key key = KeyOf(*p);
  // The candidate lives on the heap behind its unique_ptr, so `raw` stays valid until its entry is
  // erased or the set is cleared.
  map_.emplace(key, std::move(p));
  return raw;
}

void NtfsCandidateSet::AddOrInsert(CandidatePtr p, uint32_t flag) {
  if (!p) return;
  // An equal candidate gains `flag`; a new one keeps the evidence Make gave it.
  if (UpdateEqual(*p, flag, 0)) return;  // p is dropped
  Insert(std::move(p));
}

// ------------------------------------------------------------ content

void NtfsContentTracker::OnSector(uint64_t sector, const uint8_t* bytes) {
  const TemplateHeads& heads = Heads();
  uint64_t head = 0;
  // The 8-byte head rejects most sectors before the full compare.
  std::memcpy(&head, bytes, 8);
  for (size_t k = 0; k < 5; ++k) {
    if (head == heads.attrdef[k] &&
        std::memcmp(bytes, DefaultAttrDefImage().data() + k * kSectorSize, kSectorSize) == 0) {
      attrdef_extents_.Add(sector);
      break;
    }
  }
  // A sector can match an $AttrDef template and an $UpCase template at once.
  if (head == heads.upcase[bytes[1]] &&
      std::memcmp(bytes, DefaultUpcaseSector(bytes[1]), kSectorSize) == 0) {
    upcase_extents_.Add(sector);
  }
}

void NtfsContentTracker::OnAttrDefRecord(uint64_t sector, const uint8_t* record, size_t size) {
  NtfsSystemFileRecord r;
  if (attrdef_records_.size() < kNtfsScanListLimit &&
      MakeSystemFileRecord(sector, record, size, false, &r)) {
    attrdef_records_.push_back(std::move(r));
  }
}

void NtfsContentTracker::OnUpcaseRecord(uint64_t sector, const uint8_t* record, size_t size) {
  NtfsSystemFileRecord r;
  if (upcase_records_.size() < kNtfsScanListLimit &&
      MakeSystemFileRecord(sector, record, size, false, &r)) {
    upcase_records_.push_back(std::move(r));
  }
}

void NtfsContentTracker::FillEvidence(CSearchedNTFSPartitionInfo* c) {
  const NtfsSystemFileRecord* r = FindTrackerRecord(attrdef_records_, *c, 8);
  c->attrdef_sectors_matched = r != nullptr ? CountInRecord(attrdef_extents_, *r, *c) : 0;
  r = FindTrackerRecord(upcase_records_, *c, 20);
  c->upcase_sectors_matched = r != nullptr ? CountInRecord(upcase_extents_, *r, *c) : 0;
}

void NtfsContentTracker::Clear() {
  attrdef_records_ = {};
  attrdef_extents_.Clear();
  upcase_records_ = {};
  upcase_extents_.Clear();
}

// ------------------------------------------------------------ the log

bool NtfsLogTracker::IsRestartPage(const uint8_t* bytes, size_t room) {
  // The page has to be wholly in the buffer, since every sector's last word is checked.
  if (room < kPageBytes || std::memcmp(bytes, "RSTR", 4) != 0) return false;
  const uint16_t usn = ReadLe16(bytes + 30);
  for (uint32_t k = 0; k < kPageSectors; ++k) {
    // Before fixups, each sector's last word must equal the update sequence number at 30.
    if (ReadLe16(bytes + k * kSectorSize + 510) != usn) return false;
  }
  static const uint8_t kClient[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
  // The page also needs UTF-16 "NTFS" at byte 144.
  return std::memcmp(bytes + 144, kClient, 8) == 0;
}

bool NtfsLogTracker::IsRecordPage(const uint8_t* bytes) {
  if (std::memcmp(bytes, "RCRD", 4) != 0) return false;
  // Update sequence array at 40 with 9 entries: the number and one entry for each of the 8
  // sectors.
  if (ReadLe16(bytes + 4) != 40 || ReadLe16(bytes + 6) != 9) return false;
  const uint16_t usn = ReadLe16(bytes + 40);
  for (uint32_t k = 0; k < kPageSectors; ++k) {
    if (ReadLe16(bytes + k * kSectorSize + 510) != usn) return false;
  }
  return true;
}

void NtfsLogTracker::OnRestartPage(uint64_t sector) {
  if (restart_pages_.size() >= kNtfsScanListLimit) return;
  // A page 8 sectors after the last restart page is taken as the second page of a pair.
  const bool second = !restart_pages_.empty() && sector >= 8 && restart_pages_.back() == sector - 8;
  // Records with the same first cluster and cluster size give the same
  // hypotheses: each placement is tried once.
  for (const auto& [lcn, spc] : log_placements_) {
    // For a pair, the earlier page's first-page hypothesis gains the second-page flag, and this
    // page's own first-page hypothesis loses its flag, which may remove it. Neither call inserts.
    if (second) {
      if (auto h = candidates_.Make(sector - 8, lcn, spc, 0))
        candidates_.UpdateEqual(*h, EvidenceLogRestartSecond, 0);
      if (auto h = candidates_.Make(sector, lcn, spc, 0))
        candidates_.UpdateEqual(*h, 0, EvidenceLogRestartFirst);
    } else {
      // A lone page may be the first or the second of the pair, so both placements are inserted.
      candidates_.AddOrInsert(candidates_.Make(sector, lcn, spc, EvidenceLogRestartFirst),
                              EvidenceLogRestartFirst);
      if (sector > 8) {
        candidates_.AddOrInsert(candidates_.Make(sector - 8, lcn, spc, EvidenceLogRestartSecond),
                                EvidenceLogRestartSecond);
      }
    }
  }
  restart_pages_.push_back(sector);
}

void NtfsLogTracker::OnLogRecord(uint64_t sector, const uint8_t* record, size_t size) {
  if (log_records_.size() >= kNtfsScanListLimit) return;
  NtfsSystemFileRecord r;
  if (!MakeSystemFileRecord(sector, record, size, true, &r)) return;
  const uint32_t spc = r.sectors_per_cluster;
  // The log's placement is the LCN of VCN 0 under the estimated cluster size.
  const int64_t lcn = VcnToLcn(r.runs, 0);
  // Each new placement is applied once to every restart page already seen; later pages reach it
  // through OnRestartPage, so the order of pages and record does not matter.
  if (spc != 0 && lcn >= 0 && log_placements_.size() < kMaxPlacements &&
      log_placements_.emplace(lcn, uint8_t(spc)).second) {
    const std::vector<uint64_t>& pages = restart_pages_;
    for (size_t i = 0; i < pages.size(); ++i) {
      const uint64_t p = pages[i];
      // LCN 4000 at 8 sectors per cluster with pages at 34,048 and 34,056 gives one candidate at
      // 2048 with both flags, and the pair is consumed together.
      if (i + 1 < pages.size() && pages[i + 1] == p + 8) {
        const uint32_t both = EvidenceLogRestartFirst | EvidenceLogRestartSecond;
        candidates_.AddOrInsert(candidates_.Make(p, lcn, spc, both), both);
        ++i;
      } else {
        candidates_.AddOrInsert(candidates_.Make(p, lcn, spc, EvidenceLogRestartFirst),
                                EvidenceLogRestartFirst);
        if (p > 8) {
          candidates_.AddOrInsert(candidates_.Make(p - 8, lcn, spc, EvidenceLogRestartSecond),
                                  EvidenceLogRestartSecond);
        }
      }
    }
  }
  // The record is kept even when its placement is known or unusable, for FillEvidence.
  log_records_.push_back(std::move(r));
}

void NtfsLogTracker::CheckRecordPage(uint64_t sector, const uint8_t* page) {
  if (!IsRecordPage(page)) return;
  // A valid page marks all 8 of its sectors.
  for (uint32_t k = 0; k < kPageSectors; ++k) log_page_extents_.Add(sector + k);
}

void NtfsLogTracker::OnBlockEnd(uint64_t first, const uint8_t* bytes, uint64_t count) {
  uint64_t pos = 0;
  // A page cut off at the end of the last block is finished only when this block starts right
  // after it and holds the missing sectors.
  if (page_pending_) {
    page_pending_ = false;
    const uint64_t missing = kPageSectors - page_pending_seen_;
    if (first == page_pending_sector_ + page_pending_seen_ && count >= missing) {
      std::memcpy(page_pending_bytes_.data() + page_pending_seen_ * kSectorSize, bytes,
                  missing * kSectorSize);
      CheckRecordPage(page_pending_sector_, page_pending_bytes_.data());
      pos = missing;
    }
  }
  while (pos < count) {
    const uint8_t* p = bytes + pos * kSectorSize;
    // Only a sector starting with "RCRD" can start a page; other sectors move on by one.
    if (std::memcmp(p, "RCRD", 4) != 0) {
      ++pos;
      continue;
    }
    // A page that runs past the block end is saved, and the rest of the block is not scanned.
    if (count - pos < kPageSectors) {
      page_pending_ = true;
      page_pending_sector_ = first + pos;
      page_pending_seen_ = count - pos;
      std::memcpy(page_pending_bytes_.data(), p, (count - pos) * kSectorSize);
      return;
    }
    CheckRecordPage(first + pos, p);
    // After a signature, 8 sectors are skipped whether or not the page passed.
    pos += kPageSectors;
  }
}

// Offset 4 reaches record 2, the $LogFile record after $MFT.
void NtfsLogTracker::FillEvidence(CSearchedNTFSPartitionInfo* c) {
  const NtfsSystemFileRecord* r = FindTrackerRecord(log_records_, *c, 4);
  c->log_pages_matched = r != nullptr ? CountInRecord(log_page_extents_, *r, *c) : 0;
}

void NtfsLogTracker::Clear() {
  log_records_ = {};
  log_placements_.clear();
  restart_pages_ = {};
  log_page_extents_.Clear();
  page_pending_ = false;
}

// ------------------------------------------------------------ folders and INDX

void NtfsIndexTracker::Pair(const NtfsFolderRecord& f, const NtfsIndexBlockInfo& b) {
  // The block's VCN is mapped through the folder's own runs; an unmapped or sparse VCN gives
  // nothing.
  const int64_t lcn = VcnToLcn(f.runs, b.vcn);
  if (lcn < 0) return;
  auto c = candidates_.Make(b.sector, lcn, f.sectors_per_cluster, EvidenceIndexBlock);
  if (!c) return;
  auto [lo, hi] = candidates_.EqualRange(*c);
  // A new candidate keeps folders_matched at 0 from Make; each later pairing that lands on it adds
  // one.
  if (lo == hi) {
    candidates_.Insert(std::move(c));
    return;
  }
  for (auto it = lo; it != hi; ++it) {
    it->second->evidence |= EvidenceIndexBlock;
    ++it->second->folders_matched;
  }
}

bool NtfsIndexTracker::OnFolderRecord(uint64_t sector, const uint8_t* record, size_t size) {
  // Only base records; the field at 32 is non-zero in extension records.
  if (ReadLe64(record + 32) != 0) return false;
  NtfsFolderRecord f;
  f.sector = sector;
  const NtfsAttribute root = FindAttribute(record, size, kIndexRoot, 0);
  if (root && root.IsResident()) {
    // The number from the $INDEX_ROOT entries is preferred over the header number.
    if (const uint8_t* value = root.ResidentValue())
      f.own = OwnNumberFromIndexRoot(value, root.ValueLength());
  }
  const NtfsAttribute allocation = FindAttribute(record, size, kNtfsIndexAllocation, 0);
  // Without a non-resident $INDEX_ALLOCATION there are no INDX blocks to place.
  if (!allocation || !allocation.HasNonResidentHeader()) return false;
  if (!IsValidRunList(allocation.Runs(), allocation.RunsBytes())) return false;
  DecodeRunList(allocation.Runs(), allocation.RunsBytes(), 0, &f.runs);
  const uint64_t initialized = allocation.InitializedSize();
  const int64_t clusters = SumRunLengths(allocation.Runs(), allocation.RunsBytes());
  // The cluster size comes from the initialized size over the clusters of the runs; either one
  // being zero rejects the folder.
  if (initialized == 0 || clusters <= 0) return false;
  f.sectors_per_cluster = static_cast<uint8_t>(EstimateSectorsPerCluster(initialized, clusters));
  if (f.sectors_per_cluster == 0) return false;
  uint64_t number = 0;
  if (HeaderRecordNumber(record, &number)) {
    f.header_has_number = true;
    f.header_number = number;
    if (f.own == kNtfsUnset) f.own = number;
  }
  // Root and unnumbered folders are rejected, so the caller adds no record run for them.
  if (f.own == kRootFolderNumber || f.own == kNtfsUnset) return false;
  // At the cap, the record is not stored but still counts as a folder record.
  if (folders_.count(f.own) < kMaxFolderRecordsPerNumber) {
    auto it = folders_.emplace(f.own, std::move(f));
    auto [lo, hi] = index_blocks_.equal_range(it->first);
    // Blocks seen before their folder are paired now; later blocks pair in ProcessIndexBlock.
    for (auto b = lo; b != hi; ++b) Pair(it->second, b->second);
  }
  return true;
}

void NtfsIndexTracker::OnIndexSector(uint64_t sector, const uint8_t* bytes, size_t room) {
  // A block cut off at the end of the last buffer waits for the next sectors.
  if (index_pending_) {
    const uint64_t end = index_pending_sector_ + index_pending_seen_;
    // Sectors already copied into the pending block are not examined again.
    if (sector >= index_pending_sector_ && sector < end) return;
    index_pending_ = false;
    // Only the sector right after the copied part completes the block; anything else drops it.
    if (sector == end) {
      const uint64_t missing = kPageSectors - index_pending_seen_;
      if (room >= missing * kSectorSize) {
        std::memcpy(index_pending_bytes_.data() + index_pending_seen_ * kSectorSize, bytes,
                    missing * kSectorSize);
        ProcessIndexBlock(index_pending_sector_, index_pending_bytes_.data(), kPageBytes);
        return;
      }
    }
  }
  if (std::memcmp(bytes, "INDX", 4) != 0) return;
  // Less than a page left: the saved part is zero-padded to 4096 bytes until the rest arrives.
  if (room < kPageBytes) {
    index_pending_ = true;
    index_pending_sector_ = sector;
    index_pending_seen_ = room / kSectorSize;
    std::memset(index_pending_bytes_.data(), 0, kPageBytes);
    std::memcpy(index_pending_bytes_.data(), bytes, room);
    return;
  }
  // The block is copied so fixups can be applied without touching the scan buffer.
  const size_t size = std::min(room, index_scratch_.size());
  std::memcpy(index_scratch_.data(), bytes, size);
  ProcessIndexBlock(sector, index_scratch_.data(), size);
}

void NtfsIndexTracker::ProcessIndexBlock(uint64_t sector, uint8_t* block, size_t size) {
  // The header is checked before ApplyFixups uses it.
  if (!IsIndexRecordHeader(block, size)) return;
  if (!ApplyFixups(block, size)) return;
  const bool ok = ValidateIndexEntries(block, size);
  // The first entry's offset at 24 is relative to the node header at 24; its key's parent
  // reference at 16 names the folder that owns the block.
  const uint64_t first = 24 + uint64_t(ReadLe32(block + 24));
  const bool has_entry = first + 24 <= size;
  const uint64_t folder = has_entry ? RecordNumberOf(ReadLe64(block + first + 16)) : 0;
  const uint64_t vcn = ReadLe64(block + 16);
  // All fields are read while the fixups are applied, then the bytes are restored.
  UndoFixups(block, size);
  // Invalid entries, a block with no room for an entry, and the root's blocks give nothing.
  if (!ok || !has_entry || folder == kRootFolderNumber) return;
  NtfsIndexBlockInfo info{sector, vcn, folder};
  auto [lo, hi] = folders_.equal_range(folder);
  for (auto it = lo; it != hi; ++it) Pair(it->second, info);
  // Kept for folder records that arrive later.
  index_blocks_.emplace(folder, info);
}

void NtfsIndexTracker::Clear() {
  folders_.clear();
  index_blocks_.clear();
  index_pending_ = false;
}

// ------------------------------------------------------------ FILE records

bool NtfsRecordTracker::OnFileSector(uint64_t sector, const uint8_t* bytes, size_t room) {
  if (file_pending_) {
    file_pending_ = false;
    // The second half of a record split at the block end must be the very next sector; otherwise
    // the saved half is dropped.
    if (sector == file_pending_sector_ + 1) {
      std::memcpy(file_pending_bytes_.data() + kSectorSize, bytes, kSectorSize);
      bool valid = false;
      ProcessFileRecord(file_pending_sector_, file_pending_bytes_.data(), kNtfsRecordBytes, &valid);
      return valid;
    }
  }
  if (std::memcmp(bytes, "FILE", 4) != 0) {
    OnOtherSector(sector);
    return false;
  }
  // A FILE record spans two sectors; with only one in the buffer, the header is checked as for a
  // full record and the sector saved.
  if (room < kNtfsRecordBytes) {
    // The header fields lie in the first sector: judged as a whole record.
    if (IsFileRecordHeader(bytes, kNtfsRecordBytes)) {
      file_pending_ = true;
      file_pending_sector_ = sector;
      std::memcpy(file_pending_bytes_.data(), bytes, kSectorSize);
      std::memset(file_pending_bytes_.data() + kSectorSize, 0, kSectorSize);
      return false;
    }
    OnOtherSector(sector);
    return false;
  }
  // The record is copied, since processing it may change the bytes.
  std::memcpy(file_scratch_.data(), bytes, kNtfsRecordBytes);
  bool valid = false;
  ProcessFileRecord(sector, file_scratch_.data(), kNtfsRecordBytes, &valid);
  return valid;
}

// A sector with no valid record may end the $MFT sequence the locator is following.
void NtfsRecordTracker::OnOtherSector(uint64_t sector) { MftLocator(sector, nullptr, 0, nullptr); }

void NtfsRecordTracker::ProcessFileRecord(uint64_t sector, uint8_t* bytes, size_t size,
                                          bool* valid) {
  *valid = false;
  FileRecordView view;
  // Opened through FileRecordView; a sector that fails counts as a sector with no record.
  if (std::memcmp(bytes, "FILE", 4) != 0 || !view.Open(bytes, size, false)) {
    OnOtherSector(sector);
    return;
  }
  *valid = true;
  const uint8_t* record = view.Record();
  const size_t record_size = view.Size();
  // A non-zero base reference at 32 marks an extension record.
  const bool extension = ReadLe64(record + 32) != 0;
  NtfsFileName first;
  const bool has_name = ReadFileName(FindAttribute(record, record_size, kNtfsFileName, 0), &first);
  const bool hidden_system = has_name && HiddenAndSystem(record, record_size);
  // System names count only on a record with the hidden and system bits set, and only in its first
  // $FILE_NAME.
  auto is_system = [&](std::u16string_view name) { return hidden_system && first.name == name; };
  SystemFile system;
  // Extension records and nameless records keep number -1, which ends an open $MFT sequence.
  if (!extension && has_name) system.number = SystemFileNumberOfName(first.name).value_or(-1);
  system.is_mft = is_system(u"$MFT");
  system.is_mirror = is_system(u"$MFTMirr");
  system.is_bitmap = is_system(u"$Bitmap");

  // Every valid record reaches the locator before being routed.
  MftLocator(sector, record, record_size, &system);

  const uint16_t flags = ReadLe16(record + 22);
  const NtfsAttribute allocation = FindAttribute(record, record_size, kNtfsIndexAllocation, 0);
  // A folder gets a record run of its own only when the index tracker keeps it.
  if ((flags & kNtfsRecordDirectory) != 0 && allocation && !allocation.IsResident()) {
    if (index_.OnFolderRecord(sector, record, record_size)) AddRecordRun(sector, true);
  } else if (is_system(u"$LogFile")) {
    log_.OnLogRecord(sector, record, record_size);
  } else if (is_system(u"$AttrDef")) {
    content_.OnAttrDefRecord(sector, record, record_size);
  } else if (is_system(u"$UpCase")) {
    content_.OnUpcaseRecord(sector, record, record_size);
  } else {
    // $MFT and $MFTMirr fall through here so that they join the record runs.
    OrdinaryRecord(sector, record, record_size, system.is_mft || system.is_mirror,
                   has_name ? &first : nullptr);
  }
}

void NtfsRecordTracker::AddRecordRun(uint64_t sector, bool new_run) {
  // With new_run false, the record extends the last run when it sits right after it; a folder
  // record always starts a new run.
  if (!new_run && !record_runs_.empty()) {
    NtfsRecordRun& last = record_runs_.back();
    uint64_t end = 0;
    // Records are 2 sectors each: run {1000, 3} covers 1000..1005, so a record at 1006 makes it
    // {1000, 4}.
    if (CheckedMul(last.count, 2, &end) && CheckedAdd(end, last.first_sector, &end) &&
        end == sector) {
      ++last.count;
      return;
    }
  }
  record_runs_.push_back(NtfsRecordRun{sector, 1});
}

void NtfsRecordTracker::OrdinaryRecord(uint64_t sector, const uint8_t* record, size_t size,
                                       bool is_mft_or_mirror, const NtfsFileName* name) {
  // Extension records are left out of runs and file starts.
  if (ReadLe64(record + 32) != 0) return;
  if (is_mft_or_mirror && (mft_descriptions_.size() >= kNtfsScanListLimit ||
                           mirror_descriptions_.size() >= kNtfsScanListLimit)) {
    return;
  }
  if (log_.RecordCount() >= kNtfsScanListLimit) return;
  AddRecordRun(sector, false);

  // A file start needs a name whose extension the catalogue knows.
  if (name == nullptr || name->name.empty()) return;
  const int32_t type = FileTypeOfName(name->name);
  if (type == 0) return;
  RunList runs;
  bool any = false;
  for (int n = 0;; ++n) {
    const NtfsAttribute data = FindAttribute(record, size, kNtfsData, n);
    if (!data) break;
    if (data.NameLength() != 0) continue;
    // Resident data has no clusters to start from, so the record gives no file start.
    if (!data.HasNonResidentHeader()) return;
    // Uncompressed segments must have runs that cover exactly their VCN span.
    if ((data.Flags() & kNtfsAttrFlagCompressed) == 0) {
      const int64_t sum = SumRunLengths(data.Runs(), data.RunsBytes());
      const uint64_t span = data.LastVcn() - data.StartVcn() + 1;
      if (data.LastVcn() < data.StartVcn() || uint64_t(sum) != span || sum <= 0) return;
    }
    DecodeRunList(data.Runs(), data.RunsBytes(), data.StartVcn(), &runs);
    any = true;
  }
  if (!any || runs.empty()) return;
  // The file start is the LCN of VCN 0 of the merged runs, with its type and record sector.
  const int64_t lcn = VcnToLcn(runs, 0);
  if (lcn < 0) return;
  file_starts_.push_back(NtfsFileStart{type, lcn, sector});
}

// ------------------------------------------------------------ MFT locator

// `system` is null for a sector that holds no valid FILE record.
void NtfsRecordTracker::MftLocator(uint64_t sector, const uint8_t* record, size_t size,
                                   const SystemFile* system) {
  const bool valid = system != nullptr;
  // Sectors without a record matter only while a sequence is open.
  if (!valid && !context_.active) return;
  // $MFT is record 0, so record n of the sequence lies 2n sectors after it.
  const uint64_t distance =
      context_.active && sector >= context_.sector ? sector - context_.sector : ~0ull;
  // Odd distances up to 16 are second halves of records in the sequence and are skipped.
  if (!valid && context_.active && distance <= 16 && (distance & 1) != 0) return;
  // The sequence ends on a sector with no record, an unknown name, a distance beyond 16, or a
  // record whose number is not distance / 2. For example, $Bitmap (6) must lie 12 sectors after
  // $MFT.
  const bool end = !valid || system->number == -1 || !context_.active || distance > 16 ||
                   uint64_t(system->number) != distance / 2;
  if (end) ConcludeContext();
  if (!valid) return;

  if (system->is_mft) {
    // StartMft marks the context active before its checks, so a failure has to reset it.
    if (!StartMft(sector, record, size)) context_ = MftContext{};
  } else if (system->is_mirror && mirror_descriptions_.size() < kNtfsScanListLimit) {
    NoteMirror(sector, record, size);
  } else if (system->is_bitmap && context_.active && GetScanSettings().UseBitmapForSize != 0) {
    NoteBitmap(record, size);
  }
}

bool NtfsRecordTracker::StartMft(uint64_t sector, const uint8_t* record, size_t size) {
  context_ = MftContext{};
  // The context opens before the checks so that following records measure their distance from this
  // sector.
  context_.active = true;
  context_.sector = sector;
  if (mft_descriptions_.size() >= kNtfsScanListLimit) return false;
  const NtfsAttribute data = FindAttribute(record, size, kNtfsData, 0);
  if (!data || !data.HasNonResidentHeader()) return false;
  RunList first_runs;
  DecodeRunList(data.Runs(), data.RunsBytes(), data.StartVcn(), &first_runs);
  // The cluster size is the first segment's data size over that segment's clusters.
  const uint32_t spc = EstimateSectorsPerCluster(data.DataSize(), ClustersOf(first_runs));
  if (spc == 0) return false;
  MftDescription d;
  d.record_sector = sector;
  // The description merges every unnamed $DATA segment and sorts the runs by VCN.
  UnnamedDataRuns(record, size, &d.runs, nullptr);
  SortRunsByVcn(&d.runs);
  // Runs are limited by the data size, or the allocated size when that is 0.
  LimitMftRuns(&d.runs, data.DataSize() != 0 ? data.DataSize() : data.AllocatedSize(), spc);
  d.sectors_per_cluster = static_cast<uint8_t>(spc);
  // The first record of the $MFT has to map to a real cluster for a start to be placed.
  if (d.runs.empty() || VcnToLcn(d.runs, 0) < 0) return false;
  mft_descriptions_.push_back(std::move(d));
  // ConcludeContext finds the description through this index.
  context_.mft = int64_t(mft_descriptions_.size() - 1);
  return true;
}

void NtfsRecordTracker::NoteMirror(uint64_t sector, const uint8_t* record, size_t size) {
  NtfsSystemFileRecord m;
  // A mirror with no data runs ends the open sequence.
  if (!MakeSystemFileRecord(sector, record, size, true, &m)) {
    ConcludeContext();
    return;
  }
  mirror_descriptions_.push_back(m);
  // Only an open sequence gets the mirror for its conclusion.
  if (context_.active) {
    context_.mirror = std::move(m);
    context_.has_mirror = true;
  }
}

void NtfsRecordTracker::NoteBitmap(const uint8_t* record, size_t size) {
  const NtfsAttribute data = FindAttribute(record, size, kNtfsData, 0);
  if (!data || !data.HasNonResidentHeader()) return;
  RunList runs;
  DecodeRunList(data.Runs(), data.RunsBytes(), data.StartVcn(), &runs);
  const uint64_t bytes = data.DataSize();
  // One bit per cluster: 7,813 bytes give 62,504 clusters. The 2^59 bound keeps bytes x 8 within
  // int64.
  if (!runs.empty() && bytes > 0 && bytes < (uint64_t(1) << 59))
    context_.bitmap_clusters = int64_t(bytes * 8);
}

namespace {

void SizeUpdate(CSearchedNTFSPartitionInfo* c, uint64_t p, int64_t bitmap) {
  // The first $MFT sector to reach a candidate stays.
  if (c->mft_record_sector == kNtfsUnset) c->mft_record_sector = p;
  // A size from a primary boot sector is kept. Otherwise 125,000 clusters capped by a
  // 62,504-cluster bitmap become 62,504 clusters, 500,032 sectors at 8 per cluster.
  if (bitmap > 0 && (c->evidence & EvidencePrimaryBoot) == 0) {
    c->cluster_count = std::min<uint64_t>(c->cluster_count, uint64_t(bitmap));
    c->sector_count = c->cluster_count * c->sectors_per_cluster;
  }
}

}  // namespace

void NtfsRecordTracker::ConcludeWithoutMirror(const MftDescription& d, uint64_t p, int64_t bitmap) {
  const int64_t lcn = VcnToLcn(d.runs, 0);
  std::vector<NtfsCandidateSet::CandidatePtr> hypotheses;
  if (d.sectors_per_cluster != 0) {
    // Make may return null; the loop below skips it.
    hypotheses.push_back(candidates_.Make(p, lcn, d.sectors_per_cluster, EvidenceMftRecord));
  } else {
    // Sizes are tried from 1 to 128 sectors per cluster.
    hypotheses = candidates_.MakeForAllClusterSizes(p, lcn, EvidenceMftRecord);
  }
  for (auto& h : hypotheses) {
    if (!h) continue;
    SizeUpdate(h.get(), p, bitmap);
    // The first hypothesis matching an existing candidate marks it and ends the loop; hypotheses
    // before it were inserted as new candidates.
    auto [lo, hi] = candidates_.EqualRange(*h);
    if (lo != hi) {
      for (auto it = lo; it != hi; ++it) {
        it->second->evidence |= EvidenceMftRecord;
        SizeUpdate(it->second.get(), p, bitmap);
      }
      return;
    }
    candidates_.Insert(std::move(h));
  }
}

void NtfsRecordTracker::ConcludeWithMirror(const MftDescription& d, const MftContext& ctx,
                                           int64_t mirror_lcn) {
  const uint64_t p = ctx.sector;
  NtfsCandidateSet::CandidatePtr h;
  // Here the record at the sequence start is taken to lie at the mirror's first cluster.
  if (d.sectors_per_cluster != 0)
    h = candidates_.Make(p, mirror_lcn, d.sectors_per_cluster, EvidenceMftMirror);
  // Without a placement from the mirror, the sequence is concluded from the $MFT's own LCN.
  if (!h) {
    ConcludeWithoutMirror(d, p, ctx.bitmap_clusters);
    return;
  }
  SizeUpdate(h.get(), p, ctx.bitmap_clusters);
  // From the mirror placement, the sector where the primary $MFT record would lie is worked out.
  const int64_t mft_lcn = VcnToLcn(d.runs, 0);
  uint64_t back = 0;
  uint64_t primary = 0;
  const bool placed = mft_lcn >= 0 &&
                      CheckedMul(uint64_t(mft_lcn), h->sectors_per_cluster, &back) &&
                      CheckedAdd(h->data_start_sector, back, &primary);
  // Start 2048, 8 sectors per cluster, $MFT LCN 786,432, mirror LCN 2: a sequence at 2064 gives
  // start 2048 and primary 6,293,504. If a sequence there was already concluded, equal candidates
  // trade the record flag for both-copies, and nothing is inserted.
  if (placed && concluded_mft_sectors_.count(primary) != 0) {
    candidates_.UpdateEqual(*h, EvidenceMftBothCopies, EvidenceMftRecord);
    return;
  }
  // When the mirror placement matches no candidate, the sequence is concluded from the $MFT's own
  // LCN instead.
  auto [lo, hi] = candidates_.EqualRange(*h);
  if (lo == hi) {
    ConcludeWithoutMirror(d, p, ctx.bitmap_clusters);
    return;
  }
  for (auto it = lo; it != hi; ++it) {
    it->second->evidence |= EvidenceMftMirror;
    SizeUpdate(it->second.get(), p, ctx.bitmap_clusters);
  }
}

void NtfsRecordTracker::ConcludeContext() {
  if (!context_.active) return;
  MftContext ctx = std::move(context_);
  context_ = MftContext{};
  // The context is moved out and reset first, so work below starts from a closed context; a
  // sequence whose $MFT was not described concludes to nothing.
  if (ctx.mft < 0 || size_t(ctx.mft) >= mft_descriptions_.size()) return;
  const MftDescription& d = mft_descriptions_[size_t(ctx.mft)];
  // -1 selects the path without a mirror.
  const int64_t mirror_lcn = ctx.has_mirror ? VcnToLcn(ctx.mirror.runs, 0) : -1;
  if (mirror_lcn < 0) {
    ConcludeWithoutMirror(d, ctx.sector, ctx.bitmap_clusters);
    return;
  }
  ConcludeWithMirror(d, ctx, mirror_lcn);
  // Only sequences concluded with a mirror enter the sector set checked by later mirror sequences.
  concluded_pairs_.emplace_back(d.record_sector, ctx.mirror.sector);
  concluded_mft_sectors_.insert(d.record_sector);
}

void NtfsRecordTracker::Clear() {
  // Clear also drops the $MFT descriptions and record runs that the tree build reads.
  ClearScanState();
  mft_descriptions_.clear();
  record_runs_.clear();
}

// Keeps the $MFT descriptions and record runs for the accessors after the scan.
void NtfsRecordTracker::ClearScanState() {
  mirror_descriptions_ = {};
  concluded_pairs_ = {};
  concluded_mft_sectors_.clear();
  context_ = MftContext{};
  file_starts_ = {};
  file_pending_ = false;
}

}  // namespace cr
