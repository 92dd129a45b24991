#pragma once
// The FAT directory tree rebuild: turns a FAT12/16/32 partition into a
// directory tree of live and deleted files and folders. Two entry points share
// one builder:
//   - BuildFatTreeFromScan: a candidate found by the sector scan, using the
//     scan's map of directory sectors, so that directories are found even when
//     their parents are destroyed ("DIR<n>" folders, "LOST DIR"), plus the RAW
//     files found in the partition's unused clusters;
//   - BuildFatTreeFromBootSector: a volume whose boot sector is known, walked
//     from its root directory only (all entries, or deleted entries only and
//     everything below deleted folders).
// Both return null when the user cancels (the partial tree is disposed of).
// The tree never holds a cycle, whatever the medium says: every folder is
// attached at most once and never below itself.

#include <cstdint>

#include "engine/device/storage_dev.h"
#include "engine/fat/fat_scan.h"

namespace cr {

class CFileSystemNode;
class IDIRBuildCallback;
class CRawFileSet;

// A directory chain is read in runs of at most this many sectors.
inline constexpr uint32_t kFatDirectoryRunSectors = 128;
// Long-name bytes carried from one run to the next (at most).
inline constexpr size_t kFatLongNameCarryBytes = 1024;
// A FAT directory holds at most 65,536 entries; a chain is not read further.
inline constexpr uint64_t kFatMaxDirectoryBytes = 65536ull * 32;

// The tree of a candidate found by the sector scan. `directory_sectors` is the
// scan's map (only read); `raw_files` may be null (no RAW folder). `ordinal`
// numbers the partition root ("<ordinal + 1> FAT32").
CFileSystemNode* BuildFatTreeFromScan(IDIRBuildCallback* callback,
                                      const FatDirectorySectorMap& directory_sectors,
                                      const CFATSearchedPartitionInfo& partition,
                                      CRawFileSet* raw_files, IStorageDev* device,
                                      int32_t ordinal);

// The tree of the volume whose boot sector is at `partition.partition_start_sector`
// (0 when the device is a window that starts at the partition). Only the
// partition start and the flag word of the record are read: a main boot bit
// (0x07) reads the boot sector there, 0x08 the FAT32 backup six sectors on;
// 0x80 and 0x200 allow the first and second FAT copy. `include_all` false
// keeps only folders and deleted entries, and everything below deleted
// folders.
CFileSystemNode* BuildFatTreeFromBootSector(IDIRBuildCallback* callback,
                                            const CFATSearchedPartitionInfo& partition,
                                            IStorageDev* device, bool include_all);

// The flag word for a build from a boot sector of `fat_type`: 0x03 (FAT12/16)
// or 0x0C (FAT32), plus 0x80 | 0x40 and 0x200 | 0x100 according to the
// settings UseFirstFatCopy and UseSecondFatCopy.
int32_t FatBootBuildFlags(int32_t fat_type);

// The record BuildFatTreeFromBootSector needs for a volume of `fat_type`
// whose boot sector is at `partition_start`.
CFATSearchedPartitionInfo MakeFatBootBuildRecord(int32_t fat_type, uint64_t partition_start);

// A boot sector fit for a build: it classifies as FAT, its total sectors cover
// its FAT copies, and at `position` + reserved or one FAT size further a
// sector starts like a FAT.
bool CheckBootForBuild(IStorageDev* device, const uint8_t* sector, uint64_t position);

}  // namespace cr
