#pragma once
// The FAT member of the scan-controller family: while the scan driver reads
// the device block by block, it collects evidence of FAT volumes (boot
// sectors and FAT32 backup boot sectors, the first sectors of FAT copies,
// directory clusters), forms scored candidate partitions from it and builds
// the directory tree of a chosen one.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/fat/fat_volume.h"
#include "workflow/scan/search_controller.h"

namespace cr {

// Flag word of a FAT candidate.
inline constexpr int32_t kFatFlagBoot12 = 0x01;          // FAT12 main boot sector seen
inline constexpr int32_t kFatFlagBoot16 = 0x02;          // FAT16 main boot sector seen
inline constexpr int32_t kFatFlagBoot32 = 0x04;          // FAT32 main boot sector seen
inline constexpr int32_t kFatFlagBackup32 = 0x08;        // FAT32 backup boot sector seen
inline constexpr int32_t kFatFlagAnyBoot = 0x0F;
inline constexpr int32_t kFatFlagFromDirectories = 0x10; // made from directory clusters
inline constexpr int32_t kFatFlagFirstCopySeen = 0x40;   // first FAT copy seen at its place
inline constexpr int32_t kFatFlagUseFirstCopy = 0x80;
inline constexpr int32_t kFatFlagSecondCopySeen = 0x100; // second FAT copy seen at its place
inline constexpr int32_t kFatFlagUseSecondCopy = 0x200;

// One FAT candidate partition. type_code, sectors_per_cluster,
// data_start_sector (the sector of cluster 2), partition_start_sector (the
// boot sector, found or inferred), files_matched, folders_matched,
// sector_count and boot_score are the base fields.
class CFATSearchedPartitionInfo : public CSearchedPartitionInfo {
 public:
  std::u16string volume_label;   // at most 15 characters; empty until EndSearch
  uint16_t reserved_sectors = 0;
  uint32_t fat_size = 0;         // sectors per FAT copy
  uint32_t clusters = 0;         // cluster count
  uint32_t root = 0;             // FAT32: root cluster; FAT12/16: root directory sectors
  int32_t flags = 0;             // kFatFlag*

  uint64_t FirstFatSector() const { return partition_start_sector + reserved_sectors; }
  uint64_t SecondFatSector() const { return FirstFatSector() + fat_size; }

  // The FAT copies stay where they are: the reserved area grows or shrinks.
  bool RebaseTo(uint64_t first, uint64_t count) override {
    const uint64_t fat = FirstFatSector();
    if (fat < first || fat - first > 0xFFFF) return false;
    if (!CSearchedPartitionInfo::RebaseTo(first, count)) return false;
    reserved_sectors = static_cast<uint16_t>(fat - first);
    return true;
  }
};

// A directory sector seen by the scan: own and parent cluster from its "."
// and ".." entries, or kFatUnknown/kFatUnknown for a part of a directory.
struct FatDirectorySector {
  uint32_t own_cluster = 0xFFFFFFFFu;
  uint32_t parent_cluster = 0xFFFFFFFFu;
  bool IsFirstSector() const { return own_cluster != 0xFFFFFFFFu; }
};
using FatDirectorySectorMap = std::map<uint64_t, FatDirectorySector>;

// A file entry whose extension names a known file type.
struct FatFileEntry {
  int32_t type_id = 0;
  uint32_t cluster_index = 0;     // first cluster - 2
  uint64_t directory_sector = 0;
};

class CFATSearchController : public IFileSystemSearchController {
 public:
  CFATSearchController();
  ~CFATSearchController() override;

  void SetDevice(IStorageDev* device) override;                                        // 1
  void SetBlockSectors(int32_t sectors) override;                                      // 2
  void BeginSearch() override;                                                         // 3
  void EndSearch() override;                                                           // 4
  int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) override;  // 5
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) override;      // 6
  void SetRawFileSet(CRawFileSet* set) override;                                       // 7
  int32_t GetControllerKind() override { return ControllerKindFat; }                   // 8
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev* device,
                                      int32_t ordinal, int32_t reserved1, int32_t reserved2,
                                      IDIRBuildCallback* callback) override;           // 9
  bool CanBuildFileSystem(int32_t type_code) override;                                 // 10

  // What the tree rebuild reads after the scan.
  const FatDirectorySectorMap& GetDirectorySectors() const { return directory_sectors_; }
  CRawFileSet* GetRawFileSet() const { return raw_files_; }
  IStorageDev* GetDevice() const { return device_; }

  // Looks at one sector (already read) at `sector`: what SearchBlock does for
  // each sector of a block.
  void ExamineSector(uint64_t sector, const uint8_t* data, SearchStatistics* stats);

  // Candidates still held (before GetSearchedPartitions), in data-start order.
  std::vector<const CFATSearchedPartitionInfo*> PeekCandidates() const;
  const std::vector<FatFileEntry>& PeekFileEntries() const { return file_entries_; }

  // A candidate from a classified boot sector at `position` (main or
  // backup); null when its geometry does not fit the device or the type.
  std::unique_ptr<CFATSearchedPartitionInfo> CandidateFromBoot(uint64_t position,
                                                               const FatBootInfo& boot,
                                                               bool backup) const;
  // A first directory sector at `sector` whose "." entry names `cluster`.
  void PlaceDirectoryCluster(uint64_t sector, uint32_t cluster);

  // Bounds on what the scan keeps, so that a hostile medium cannot make the
  // lists grow without end.
  static constexpr size_t kMaxCandidates = 200000;
  static constexpr size_t kMaxGuessedCandidates = 100000;
  static constexpr size_t kMaxDirectorySectors = 4000000;
  static constexpr size_t kMaxFileEntries = 2000000;
  static constexpr size_t kMaxLabels = 100000;

 private:
  bool HandleBootSector(uint64_t sector, const uint8_t* data);
  void HandleFatStart(uint64_t sector);
  void HandleDirectorySector(uint64_t sector, const uint8_t* data, int32_t kind,
                             uint32_t own, uint32_t parent, uint32_t entries,
                             SearchStatistics* stats);
  CFATSearchedPartitionInfo* Insert(std::unique_ptr<CFATSearchedPartitionInfo> candidate,
                                    bool record_fat_positions);
  std::unique_ptr<CFATSearchedPartitionInfo> GuessCandidate(uint64_t data_start,
                                                            uint32_t sectors_per_cluster) const;

  int32_t block_sectors_ = -1;
  IStorageDev* device_ = nullptr;
  CRawFileSet* raw_files_ = nullptr;
  // Candidates by data start sector (ties kept in insertion order).
  std::multimap<uint64_t, std::unique_ptr<CFATSearchedPartitionInfo>> candidates_;
  size_t guessed_ = 0;
  // Where candidates expect a FAT copy to start.
  std::multimap<uint64_t, CFATSearchedPartitionInfo*> fat_positions_;
  FatDirectorySectorMap directory_sectors_;
  std::vector<FatFileEntry> file_entries_;
  std::set<std::pair<uint64_t, std::u16string>> labels_;
  // Candidates handed over by GetSearchedPartitions: the records stay owned
  // here, so that they outlive the caller's list for the tree builds.
  std::vector<std::unique_ptr<CFATSearchedPartitionInfo>> handed_over_;
};

}  // namespace cr
