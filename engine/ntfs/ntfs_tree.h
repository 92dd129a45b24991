#pragma once
// The NTFS directory tree of a volume whose boot sector is intact: the master
// file table is located through the boot sector and read from start to end,
// every record with its true record number; folders are linked by the parent
// reference of the file name, and records whose chain does not reach the
// root folder are gathered under "LostFiles", files grouped by their vanished
// parent into "#Dir%d" folders. Deleted records (in-use flag clear) become
// deleted files and are linked like any other.
//
// The tree never holds a cycle and every record is one node at most, whatever
// the medium says; deep parent chains are linked in linear time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_properties.h"
#include "engine/ntfs/data_runs.h"

namespace cr {

class CFileNode;
class CFileSystemNode;
class IDIRBuildCallback;

// One located master file table.
struct MftDescription {
  uint64_t record_sector = 0;  // device sector of the $MFT record
  RunList runs;                // $MFT's data, sorted by VCN
  uint8_t sectors_per_cluster = 0;
};

// The tree of the volume whose boot sector is at `start`; null when the boot
// sector or the $MFT record cannot be used, when the tree would be empty, or
// when the callback cancels (the partial tree is disposed of).
CFileSystemNode* BuildTreeFromBootSector(IStorageDev* device, uint64_t start,
                                         IDIRBuildCallback* callback);

// The $MFT description of the volume whose boot sector is at `start`
// (reading $MFT's extension records when it has an $ATTRIBUTE_LIST).
std::optional<MftDescription> LocateMft(IStorageDev* device, uint64_t start);

// The label from the $Volume record (record 3), `sectors_per_record` x 3
// sectors after the $MFT record at `mft_sector`.
std::optional<std::u16string> ReadVolumeLabel(IStorageDev* device, uint64_t mft_sector,
                                              uint32_t sectors_per_record = 2);

// "<ordinal + 1> NTFS", geometry (start, c), type NTFS, the label when it has
// 1 to 64 characters.
CFileSystemNode* MakeNtfsRoot(uint64_t start, uint32_t sectors_per_cluster, int32_t ordinal,
                              const std::optional<std::u16string>& label);

// The record number of the record at `sector` inside the described MFT, or
// -1 when no run holds it or it is not at a record boundary.
int64_t MftRecordNumberOfSector(uint64_t sector, const MftDescription& mft, uint64_t start,
                                uint32_t sectors_per_cluster, uint32_t sectors_per_record = 2);

// Records handed to the linking steps (exposed for tests of the linking).
struct NtfsRecordInfo {
  bool is_folder = false;
  uint64_t record_sector = 0;
  uint64_t parent = ~0ull;  // unknown
  uint64_t own = ~0ull;     // unknown
  std::unique_ptr<IFileProperties> properties;  // until a node takes it
};

// Links `records` under `holder` breadth-first from the root folder (record
// 5); what is left goes to a "LostFiles" folder appended to `holder`. Every
// record's properties end in a node or are freed. False when cancelled.
bool LinkNtfsRecords(std::vector<NtfsRecordInfo>& records, CFileNode* holder,
                     const MftDescription* mft, uint64_t start, uint32_t sectors_per_cluster,
                     IDIRBuildCallback* callback);

// The "LostFiles" folder of records no master file table places: folders
// numbered above 24 adopt their children, the other files are grouped by
// parent into "#Dir%d" folders. Null when nothing is left or on a cancel;
// every record's properties end in a node or are freed.
CFileNode* GatherNtfsLostFiles(std::vector<NtfsRecordInfo>& records, IDIRBuildCallback* callback);

}  // namespace cr
