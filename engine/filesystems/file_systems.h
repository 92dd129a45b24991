#pragma once
// The one table of file systems the program reads. Partition tables, the
// lost-partition search, the scan pipeline, the recovery modes and the front
// ends go through it instead of naming a file system; adding a file system is
// its folder with a FileSystemModule (workflow/scan/file_system_module.h) and
// one row here.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/model/fs_type.h"
#include "workflow/scan/file_system_module.h"

namespace cr {

// The registered file systems in probing order: NTFS, FAT, exFAT, then any
// added by RegisterFileSystem.
std::span<const FileSystemModule* const> FileSystems();

// The file system that answers for `kind`, or null.
const FileSystemModule* FindFileSystem(int32_t kind);
inline const FileSystemModule* FindFileSystem(FsKind kind) { return FindFileSystem(KindCode(kind)); }

// "FAT12", "FAT16", "FAT32", "NTFS", "exFAT" (or a registered module's
// name), else "unknown".
const char* FileSystemKindName(int32_t kind);

// The file system at `first_sector` of `device`, asking each in probing
// order; false when none answers.
bool ProbeFileSystemAt(IStorageDev* device, uint64_t first_sector, FileSystemProbe* out);

// A tree can be built from the intact boot sector of a volume of `kind`.
bool CanBuildFromBootSector(int32_t kind);

// How the boot-sector build of `kind` reports progress (kPhases when unknown).
BuildProgressStyle BootBuildProgress(int32_t kind);

// A damaged listed partition of `kind` may be rebased onto a found one.
bool MayRebaseOntoFound(int32_t kind);

// The scan controllers of every registered file system, in scan order.
void AppendScanControllers(std::vector<std::unique_ptr<IFileSystemSearchController>>& controllers);

// The lost-partition probes of every registered file system, in table order.
std::vector<std::unique_ptr<IPartitionFileSystemSearchController>> MakeLostPartitionProbes();

// Adds a file system after the built-in ones (tests and plug-ins); `module`
// must outlive its registration. Call before any scan or probe runs, never
// while one does.
void RegisterFileSystem(const FileSystemModule* module);
void UnregisterFileSystem(const FileSystemModule* module);

}  // namespace cr
