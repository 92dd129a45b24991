#pragma once
// What the NTFS scan keeps while it reads the device: the candidate
// partitions, and the four trackers that turn what they see into evidence for
// them. The record tracker reads FILE records (it finds the MFT and its
// mirror, keeps the record runs and file starts the tree and the file matches
// need, and hands folder, log and content system-file records to the other
// trackers); the index tracker pairs folder records with INDX blocks; the log
// tracker pairs $LogFile records with restart pages and counts record pages;
// the content tracker counts sectors of the default $AttrDef and $UpCase.
// A structure that starts in the last sectors of a block waits in the
// tracker that reads it for the next block.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_tree.h"
#include "workflow/scan/search_controller.h"

namespace cr {

struct NtfsFileName;

// Evidence flags of an NTFS candidate.
inline constexpr uint32_t EvidencePrimaryBoot = 0x01;
inline constexpr uint32_t EvidenceBackupBoot = 0x02;
inline constexpr uint32_t EvidenceMftBothCopies = 0x04;
inline constexpr uint32_t EvidenceMftRecord = 0x08;
inline constexpr uint32_t EvidenceMftMirror = 0x10;
inline constexpr uint32_t EvidenceIndexBlock = 0x20;
inline constexpr uint32_t EvidenceLogRestartFirst = 0x40;
inline constexpr uint32_t EvidenceLogRestartSecond = 0x80;

inline constexpr uint64_t kNtfsUnset = ~0ull;

// The lists of positions stop growing at this many entries.
inline constexpr size_t kNtfsScanListLimit = 500000;

// One NTFS candidate partition. data_start_sector is the volume's first
// sector; partition_start_sector is a copy of it made at the end of the scan.
class CSearchedNTFSPartitionInfo : public CSearchedPartitionInfo {
 public:
  CSearchedNTFSPartitionInfo() { type_code = kFsNtfs; }

  uint64_t volume_serial = 0;
  uint32_t evidence = 0;
  int32_t link_records_to_mft = 0;
  int32_t only_records_inside_mft = 0;
  uint64_t cluster_count = kNtfsUnset;
  uint64_t log_pages_matched = kNtfsUnset;
  uint64_t attrdef_sectors_matched = kNtfsUnset;
  uint64_t upcase_sectors_matched = kNtfsUnset;
  uint64_t mft_record_sector = kNtfsUnset;
};

// The default $UpCase contents: 65,536 UTF-16 values, entry i the upper-case
// form of code unit i (128 KiB, 256 sectors).
const std::array<uint16_t, 65536>& DefaultUpcaseTable();
// Sector k of the table as it lies on disk (little endian).
const uint8_t* DefaultUpcaseSector(uint32_t k);

// Structures the trackers keep.
struct NtfsSystemFileRecord {
  uint64_t sector = 0;
  RunList runs;
  uint8_t sectors_per_cluster = 0;  // estimate; 0 when none
};
struct NtfsFolderRecord {
  uint64_t sector = 0;
  RunList runs;  // $INDEX_ALLOCATION
  uint64_t own = kNtfsUnset;
  bool header_has_number = false;
  uint64_t header_number = 0;
  uint8_t sectors_per_cluster = 0;
};
struct NtfsIndexBlockInfo {
  uint64_t sector = 0;
  uint64_t vcn = 0;
  uint64_t folder = 0;
};
struct NtfsRecordRun {
  uint64_t first_sector = 0;
  uint64_t count = 0;
};
struct NtfsFileStart {
  int32_t type_id = 0;
  int64_t first_cluster = 0;
  uint64_t record_sector = 0;
};
struct NtfsContentExtent {
  uint64_t first = 0;
  uint64_t count = 0;
};

// Sectors matched by one tracker, kept in ascending order, with the running
// totals that let a range be counted by two look-ups.
class NtfsExtentList {
 public:
  // `sector` joins the last extent when it follows it; else a new extent
  // (nothing when the list is full).
  void Add(uint64_t sector);
  // Matched sectors in [first, end).
  uint64_t CountIn(uint64_t first, uint64_t end);
  size_t Size() const { return extents_.size(); }
  const std::vector<NtfsContentExtent>& Extents() const { return extents_; }
  void Clear();

 private:
  std::vector<NtfsContentExtent> extents_;
  std::vector<uint64_t> before_;  // sectors in the extents before extent i
  size_t summed_ = 0;
};

// The candidate partitions, keyed by start sector and cluster size (several
// may share a key).
class NtfsCandidateSet {
 public:
  using CandidatePtr = std::unique_ptr<CSearchedNTFSPartitionInfo>;
  struct Key {
    uint64_t start;
    uint8_t spc;
    bool operator<(const Key& o) const { return start != o.start ? start < o.start : spc < o.spc; }
  };
  using Map = std::multimap<Key, CandidatePtr>;
  using Range = std::pair<Map::iterator, Map::iterator>;
  static Key KeyOf(const CSearchedNTFSPartitionInfo& c) {
    return Key{c.data_start_sector, c.sectors_per_cluster};
  }

  void SetDeviceSectors(uint64_t sectors) { device_sectors_ = sectors; }

  // Null when the start would lie before the device or beyond it, or the
  // size is 7 sectors or less.
  CandidatePtr MakeBoot(const uint8_t* boot, int64_t start, uint32_t flag) const;
  // Null when start = sector - cluster x c is negative, overflows, or lies
  // less than 8 sectors before the structure.
  CandidatePtr Make(uint64_t sector, int64_t cluster, uint32_t sectors_per_cluster,
                    uint32_t flag) const;
  std::vector<CandidatePtr> MakeForAllClusterSizes(uint64_t sector, int64_t cluster,
                                                   uint32_t flag) const;

  // Adds `add` and removes `remove` from the evidence of every candidate with
  // p's key (one left without evidence goes); false when there is none.
  bool UpdateEqual(const CSearchedNTFSPartitionInfo& p, uint32_t add, uint32_t remove);
  // `flag` joins the candidates with p's key, or p is inserted.
  void AddOrInsert(CandidatePtr p, uint32_t flag);
  CSearchedNTFSPartitionInfo* Insert(CandidatePtr p);
  Range EqualRange(const CSearchedNTFSPartitionInfo& p) { return map_.equal_range(KeyOf(p)); }

  Map& All() { return map_; }
  const Map& All() const { return map_; }

 private:
  uint64_t device_sectors_ = 0;
  Map map_;
};

// The default $AttrDef and $UpCase contents, and the system-file records
// that say where a volume keeps them.
class NtfsContentTracker {
 public:
  void OnSector(uint64_t sector, const uint8_t* bytes);
  void OnAttrDefRecord(uint64_t sector, const uint8_t* record, size_t size);
  void OnUpcaseRecord(uint64_t sector, const uint8_t* record, size_t size);
  // The sectors of each content inside the extents its record gives.
  void FillEvidence(CSearchedNTFSPartitionInfo* c);
  const NtfsExtentList& AttrDefExtents() const { return attrdef_extents_; }
  const NtfsExtentList& UpcaseExtents() const { return upcase_extents_; }
  void Clear();

 private:
  std::vector<NtfsSystemFileRecord> attrdef_records_;
  NtfsExtentList attrdef_extents_;
  std::vector<NtfsSystemFileRecord> upcase_records_;
  NtfsExtentList upcase_extents_;
};

// The log: $LogFile records paired with restart pages, and its record pages.
class NtfsLogTracker {
 public:
  explicit NtfsLogTracker(NtfsCandidateSet& candidates) : candidates_(candidates) {}

  void OnRestartPage(uint64_t sector);
  void OnLogRecord(uint64_t sector, const uint8_t* record, size_t size);
  // The record pages of a block; a page that runs past its end waits.
  void OnBlockEnd(uint64_t first, const uint8_t* bytes, uint64_t count);
  bool PagePending() const { return page_pending_; }
  // The log pages inside the extents of the candidate's $LogFile record.
  void FillEvidence(CSearchedNTFSPartitionInfo* c);
  size_t RecordCount() const { return log_records_.size(); }
  const NtfsExtentList& PageExtents() const { return log_page_extents_; }
  const std::vector<uint64_t>& RestartPages() const { return restart_pages_; }
  void Clear();

  // A restart page of the log (4096 bytes at `bytes`, `room` available).
  static bool IsRestartPage(const uint8_t* bytes, size_t room);
  static bool IsRecordPage(const uint8_t* bytes);
  // Distinct $LogFile placements (first cluster, cluster size) paired with
  // restart pages.
  static constexpr size_t kMaxPlacements = 16;

 private:
  void CheckRecordPage(uint64_t sector, const uint8_t* page);

  NtfsCandidateSet& candidates_;
  std::vector<NtfsSystemFileRecord> log_records_;
  std::set<std::pair<int64_t, uint8_t>> log_placements_;
  std::vector<uint64_t> restart_pages_;
  NtfsExtentList log_page_extents_;
  bool page_pending_ = false;
  uint64_t page_pending_sector_ = 0;
  uint64_t page_pending_seen_ = 0;
  std::array<uint8_t, 4096> page_pending_bytes_{};
};

// Folder records and INDX blocks, paired by the folder's record number.
class NtfsIndexTracker {
 public:
  explicit NtfsIndexTracker(NtfsCandidateSet& candidates) : candidates_(candidates) {}

  // A folder's FILE record (fixups applied); true when it is one the tree
  // lists among the record runs.
  bool OnFolderRecord(uint64_t sector, const uint8_t* record, size_t size);
  void OnIndexSector(uint64_t sector, const uint8_t* bytes, size_t room);
  bool Pending() const { return index_pending_; }
  size_t FolderCount() const { return folders_.size(); }
  size_t BlockCount() const { return index_blocks_.size(); }
  void Clear();

  // A folder record kept for each record number at most this many times (a
  // medium full of copies of one folder record cannot make the pairing with
  // INDX blocks quadratic).
  static constexpr size_t kMaxFolderRecordsPerNumber = 8;

 private:
  void Pair(const NtfsFolderRecord& f, const NtfsIndexBlockInfo& b);
  void ProcessIndexBlock(uint64_t sector, uint8_t* block, size_t size);

  NtfsCandidateSet& candidates_;
  std::multimap<uint64_t, NtfsFolderRecord> folders_;
  std::multimap<uint64_t, NtfsIndexBlockInfo> index_blocks_;
  bool index_pending_ = false;
  uint64_t index_pending_sector_ = 0;
  uint64_t index_pending_seen_ = 0;
  std::array<uint8_t, 4096> index_pending_bytes_{};
  // Fixups are undone on a copy: the block may be the cache's.
  std::array<uint8_t, 8192> index_scratch_{};
};

// FILE records: the MFT locator (a $MFT record, its mirror and $Bitmap close
// behind it), the record runs and file starts, and the hand-over of folder,
// log and content records to their trackers.
class NtfsRecordTracker {
 public:
  NtfsRecordTracker(NtfsCandidateSet& candidates, NtfsIndexTracker& index, NtfsLogTracker& log,
                    NtfsContentTracker& content)
      : candidates_(candidates), index_(index), log_(log), content_(content) {}

  // True when the sector starts a valid FILE record (or ends one that waited).
  bool OnFileSector(uint64_t sector, const uint8_t* bytes, size_t room);
  // A sector that holds no FILE record ends the locator's run of records.
  void OnOtherSector(uint64_t sector);
  bool Pending() const { return file_pending_; }
  bool LocatorActive() const { return context_.active; }

  const std::vector<MftDescription>& MftDescriptions() const { return mft_descriptions_; }
  const std::vector<NtfsRecordRun>& RecordRuns() const { return record_runs_; }
  const std::vector<NtfsFileStart>& FileStarts() const { return file_starts_; }
  // Forgets everything, what the tree reads too.
  void Clear();
  // Forgets what only the scan needs; the MFT descriptions and record runs
  // stay for the tree.
  void ClearScanState();

 private:
  struct MftContext {
    bool active = false;
    uint64_t sector = 0;
    int64_t mft = -1;  // index into mft_descriptions_
    bool has_mirror = false;
    NtfsSystemFileRecord mirror;
    int64_t bitmap_clusters = -1;
  };
  struct SystemFile {
    int64_t number = -1;
    bool is_mft = false;
    bool is_mirror = false;
    bool is_bitmap = false;
  };

  void ProcessFileRecord(uint64_t sector, uint8_t* record, size_t size, bool* valid);
  void MftLocator(uint64_t sector, const uint8_t* record, size_t size, const SystemFile* system);
  bool StartMft(uint64_t sector, const uint8_t* record, size_t size);
  void NoteMirror(uint64_t sector, const uint8_t* record, size_t size);
  void NoteBitmap(const uint8_t* record, size_t size);
  void ConcludeContext();
  void ConcludeWithMirror(const MftDescription& d, const MftContext& ctx, int64_t mirror_lcn);
  void ConcludeWithoutMirror(const MftDescription& d, uint64_t p, int64_t bitmap);
  void OrdinaryRecord(uint64_t sector, const uint8_t* record, size_t size, bool is_mft_or_mirror,
                      const NtfsFileName* first_name);
  void AddRecordRun(uint64_t sector, bool new_run);

  NtfsCandidateSet& candidates_;
  NtfsIndexTracker& index_;
  NtfsLogTracker& log_;
  NtfsContentTracker& content_;
  // Kept for the tree.
  std::vector<MftDescription> mft_descriptions_;
  std::vector<NtfsRecordRun> record_runs_;
  // Only for the scan.
  std::vector<NtfsSystemFileRecord> mirror_descriptions_;
  std::vector<std::pair<uint64_t, uint64_t>>
      concluded_pairs_;  // {$MFT record sector, mirror sector}
  std::set<uint64_t> concluded_mft_sectors_;
  MftContext context_;
  std::vector<NtfsFileStart> file_starts_;
  bool file_pending_ = false;
  uint64_t file_pending_sector_ = 0;
  std::array<uint8_t, 1024> file_pending_bytes_{};
  // Fixups are undone on a copy: the block may be the cache's.
  std::array<uint8_t, kNtfsRecordBytes> file_scratch_{};
};

}  // namespace cr
