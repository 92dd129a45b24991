#pragma once
// The NTFS member of the scan-controller family. While the scan driver reads
// the device block by block, the controller looks at every sector for traces
// of NTFS (boot sectors, FILE records of the first system files, folder
// records and their INDX blocks, the restart and record pages of the log, the
// default $AttrDef and $UpCase contents) and turns them into candidate
// partitions: a start sector and a cluster size with the evidence behind
// them. At the end of the scan the candidates are scored and pruned; the
// same controller builds the tree of each one the user chooses from the
// FILE records the scan saw.
//
// Every number read from the medium is checked before it becomes a sector:
// an LCN that would overflow gives no candidate and no count.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_tree.h"
#include "workflow/scan/search_controller.h"

namespace cr {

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

class CNTFSSearchController : public IFileSystemSearchController {
 public:
  CNTFSSearchController();
  ~CNTFSSearchController() override;

  void SetDevice(IStorageDev* device) override;                                        // 1
  void SetBlockSectors(int32_t sectors) override;                                      // 2
  void BeginSearch() override;                                                         // 3
  void EndSearch() override;                                                           // 4
  int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) override;  // 5
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) override;      // 6
  void SetRawFileSet(CRawFileSet* set) override { raw_files_ = set; }                  // 7
  int32_t GetControllerKind() override { return ControllerKindNtfs; }                  // 8
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev* device,
                                      int32_t ordinal, int32_t reserved1, int32_t reserved2,
                                      IDIRBuildCallback* callback) override;           // 9
  bool CanBuildFileSystem(int32_t type_code) override { return type_code == kFsNtfs; }  // 10

  // --- candidates ---------------------------------------------------------
  using CandidatePtr = std::unique_ptr<CSearchedNTFSPartitionInfo>;
  // Null when the start would lie before the device or beyond it, or the
  // size is 7 sectors or less.
  CandidatePtr MakeBootCandidate(const uint8_t* boot, int64_t start, uint32_t flag) const;
  // Null when start = sector - cluster x c is negative, overflows, or lies
  // less than 8 sectors before the structure.
  CandidatePtr MakeCandidate(uint64_t sector, int64_t cluster, uint32_t sectors_per_cluster,
                             uint32_t flag) const;
  std::vector<CandidatePtr> MakeCandidatesForAllClusterSizes(uint64_t sector, int64_t cluster,
                                                             uint32_t flag) const;
  bool UpdateEqualCandidates(const CSearchedNTFSPartitionInfo& p, uint32_t add, uint32_t remove);
  void AddOrInsertCandidate(CandidatePtr p, uint32_t flag);
  CSearchedNTFSPartitionInfo* InsertCandidate(CandidatePtr p);
  static void ScoreCandidate(CSearchedNTFSPartitionInfo* c);

  // --- the per-sector steps (what SearchBlock does for each sector) --------
  void BootSectorStep(const uint8_t* boot, uint64_t sector);
  void OnRestartPage(uint64_t sector, const uint8_t* bytes, size_t room);
  void OnIndexSector(uint64_t sector, const uint8_t* bytes, size_t room);
  bool OnFileSector(uint64_t sector, const uint8_t* bytes, size_t room);
  void OnContentSector(uint64_t sector, const uint8_t* bytes);
  void OnBlockEnd(uint64_t first, const uint8_t* bytes, uint64_t count);
  // A restart page of the log (4096 bytes at `bytes`, `room` available).
  static bool IsRestartPage(const uint8_t* bytes, size_t room);
  static bool IsRecordPage(const uint8_t* bytes);

  void FillCandidateEvidence(CSearchedNTFSPartitionInfo* c);
  uint64_t CountFileMatches(const CSearchedNTFSPartitionInfo& c) const;

  // --- what tests and the tree read ----------------------------------------
  std::vector<const CSearchedNTFSPartitionInfo*> PeekCandidates() const;
  size_t CandidateCount() const { return candidates_.size(); }
  const std::vector<MftDescription>& MftDescriptions() const { return mft_descriptions_; }
  const std::vector<NtfsRecordRun>& RecordRuns() const { return record_runs_; }
  const std::vector<NtfsFileStart>& FileStarts() const { return file_starts_; }
  const NtfsExtentList& AttrDefExtents() const { return attrdef_extents_; }
  const NtfsExtentList& UpcaseExtents() const { return upcase_extents_; }
  const NtfsExtentList& LogPageExtents() const { return log_page_extents_; }
  const std::vector<uint64_t>& RestartPages() const { return restart_pages_; }
  size_t FolderRecordCount() const { return folders_.size(); }
  size_t IndexBlockCount() const { return index_blocks_.size(); }
  IStorageDev* GetDevice() const { return device_; }
  CRawFileSet* GetRawFileSet() const { return raw_files_; }

  // A folder record kept for each record number at most this many times (a
  // medium full of copies of one folder record cannot make the pairing with
  // INDX blocks quadratic).
  static constexpr size_t kMaxFolderRecordsPerNumber = 8;
  // Distinct $LogFile placements (first cluster, cluster size) paired with
  // restart pages.
  static constexpr size_t kMaxLogPlacements = 16;

 private:
  struct Key {
    uint64_t start;
    uint8_t spc;
    bool operator<(const Key& o) const { return start != o.start ? start < o.start : spc < o.spc; }
  };
  using CandidateMap = std::multimap<Key, CandidatePtr>;
  static Key KeyOf(const CSearchedNTFSPartitionInfo& c) { return Key{c.data_start_sector, c.sectors_per_cluster}; }

  struct MftContext {
    bool active = false;
    uint64_t sector = 0;
    int64_t mft = -1;  // index into mft_descriptions_
    bool has_mirror = false;
    NtfsSystemFileRecord mirror;
    int64_t bitmap_clusters = -1;
  };

  void ProcessFileRecord(uint64_t sector, uint8_t* record, size_t size, bool* valid);
  void MftLocator(uint64_t sector, const uint8_t* record, size_t size, bool valid, int64_t system_number,
                  bool is_mft, bool is_mirror, bool is_bitmap);
  void ConcludeContext();
  void ConcludeWithoutMirror(const MftDescription& d, uint64_t p, int64_t bitmap);
  void SizeUpdate(CSearchedNTFSPartitionInfo* c, uint64_t p, int64_t bitmap) const;
  void FolderHandler(uint64_t sector, const uint8_t* record, size_t size);
  void PairFolderAndBlock(const NtfsFolderRecord& f, const NtfsIndexBlockInfo& b);
  void ProcessIndexBlock(uint64_t sector, uint8_t* block, size_t size);
  void OrdinaryRecord(uint64_t sector, const uint8_t* record, size_t size, bool is_mft_or_mirror,
                      const NtfsFileName* first_name);
  void LogRecordStep(uint64_t sector, const uint8_t* record, size_t size);
  void CheckRecordPage(uint64_t sector, const uint8_t* page);
  void AddRecordRun(uint64_t sector, bool new_run);
  uint64_t CountInRecord(NtfsExtentList& extents, const NtfsSystemFileRecord& r,
                         const CSearchedNTFSPartitionInfo& c) const;
  const NtfsSystemFileRecord* FindTrackerRecord(const std::vector<NtfsSystemFileRecord>& records,
                                                const CSearchedNTFSPartitionInfo& c,
                                                uint64_t offset) const;
  void FreeTrackers();

  IStorageDev* device_ = nullptr;
  uint64_t device_sectors_ = 0;
  int32_t block_sectors_ = 1000;
  CRawFileSet* raw_files_ = nullptr;
  std::vector<uint8_t> buffer_;
  CandidateMap candidates_;
  std::vector<CandidatePtr> handed_over_;

  // Kept for the tree.
  std::vector<MftDescription> mft_descriptions_;
  std::vector<NtfsRecordRun> record_runs_;
  // The trackers.
  std::vector<NtfsSystemFileRecord> mirror_descriptions_;
  std::vector<std::pair<uint64_t, uint64_t>> concluded_pairs_;  // {$MFT record sector, mirror sector}
  std::set<uint64_t> concluded_mft_sectors_;
  MftContext context_;
  std::multimap<uint64_t, NtfsFolderRecord> folders_;
  std::multimap<uint64_t, NtfsIndexBlockInfo> index_blocks_;
  std::vector<NtfsFileStart> file_starts_;
  std::vector<NtfsSystemFileRecord> log_records_;
  std::set<std::pair<int64_t, uint8_t>> log_placements_;
  std::vector<uint64_t> restart_pages_;
  NtfsExtentList log_page_extents_;
  std::vector<NtfsSystemFileRecord> attrdef_records_;
  NtfsExtentList attrdef_extents_;
  std::vector<NtfsSystemFileRecord> upcase_records_;
  NtfsExtentList upcase_extents_;

  // Structures that begin in the last sectors of a block.
  bool file_pending_ = false;
  uint64_t file_pending_sector_ = 0;
  std::array<uint8_t, 1024> file_pending_bytes_{};
  bool index_pending_ = false;
  uint64_t index_pending_sector_ = 0;
  uint64_t index_pending_seen_ = 0;
  std::array<uint8_t, 4096> index_pending_bytes_{};
  bool page_pending_ = false;
  uint64_t page_pending_sector_ = 0;
  uint64_t page_pending_seen_ = 0;
  std::array<uint8_t, 4096> page_pending_bytes_{};
  // The steps that undo fixups work on a copy: the block may be the cache's.
  std::array<uint8_t, kNtfsRecordBytes> file_scratch_{};
  std::array<uint8_t, 8192> index_scratch_{};
};

// The scan-path tree of candidate `p` from the lists the scan kept.
CFileSystemNode* BuildScannedNtfsTree(IStorageDev* device, const CSearchedNTFSPartitionInfo& p,
                                      const std::vector<MftDescription>& mfts,
                                      const std::vector<NtfsRecordRun>& runs, CRawFileSet* raw_files,
                                      int32_t ordinal, IDIRBuildCallback* callback);

}  // namespace cr
