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

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/ntfs/ntfs_scan_trackers.h"
#include "engine/ntfs/ntfs_tree.h"
#include "workflow/scan/search_controller.h"

namespace cr {

class CNTFSSearchController : public IFileSystemSearchController {
 public:
  CNTFSSearchController();
  ~CNTFSSearchController() override;

  void SetDevice(IStorageDev* device) override;                                           // 1
  void SetBlockSectors(int32_t sectors) override;                                         // 2
  void BeginSearch() override;                                                            // 3
  void EndSearch() override;                                                              // 4
  int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) override;  // 5
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) override;         // 6
  void SetRawFileSet(CRawFileSet* set) override { raw_files_ = set; }                     // 7
  int32_t GetControllerKind() override { return ControllerKindNtfs; }                     // 8
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev* device,
                                      int32_t ordinal, int32_t reserved1, int32_t reserved2,
                                      IDIRBuildCallback* callback) override;            // 9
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
  size_t CandidateCount() const { return candidates_.All().size(); }
  const std::vector<MftDescription>& MftDescriptions() const { return record_.MftDescriptions(); }
  const std::vector<NtfsRecordRun>& RecordRuns() const { return record_.RecordRuns(); }
  const std::vector<NtfsFileStart>& FileStarts() const { return record_.FileStarts(); }
  const NtfsExtentList& AttrDefExtents() const { return content_.AttrDefExtents(); }
  const NtfsExtentList& UpcaseExtents() const { return content_.UpcaseExtents(); }
  const NtfsExtentList& LogPageExtents() const { return log_.PageExtents(); }
  const std::vector<uint64_t>& RestartPages() const { return log_.RestartPages(); }
  size_t FolderRecordCount() const { return index_.FolderCount(); }
  size_t IndexBlockCount() const { return index_.BlockCount(); }
  IStorageDev* GetDevice() const { return device_; }
  CRawFileSet* GetRawFileSet() const { return raw_files_; }

  static constexpr size_t kMaxFolderRecordsPerNumber = NtfsIndexTracker::kMaxFolderRecordsPerNumber;
  static constexpr size_t kMaxLogPlacements = NtfsLogTracker::kMaxPlacements;

 private:
  const uint8_t* LoadBlock(uint64_t first, uint64_t count);
  void ExamineSector(uint64_t sector, const uint8_t* p, size_t room, bool use_boot, uint64_t* boots,
                     uint64_t* files);
  void PruneCandidates();
  void FreeTrackers();

  IStorageDev* device_ = nullptr;
  int32_t block_sectors_ = 1000;
  CRawFileSet* raw_files_ = nullptr;
  std::vector<uint8_t> buffer_;
  NtfsCandidateSet candidates_;
  std::vector<CandidatePtr> handed_over_;
  NtfsContentTracker content_;
  NtfsLogTracker log_{candidates_};
  NtfsIndexTracker index_{candidates_};
  NtfsRecordTracker record_{candidates_, index_, log_, content_};
};

// The scan-path tree of candidate `p` from the lists the scan kept.
CFileSystemNode* BuildScannedNtfsTree(IStorageDev* device, const CSearchedNTFSPartitionInfo& p,
                                      const std::vector<MftDescription>& mfts,
                                      const std::vector<NtfsRecordRun>& runs,
                                      CRawFileSet* raw_files, int32_t ordinal,
                                      IDIRBuildCallback* callback);

}  // namespace cr
