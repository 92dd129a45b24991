#pragma once
// Checks of a destination folder before anything is saved: the path itself
// (ValidateDestination), whether it lies on the scanned device
// (IsOnSourceDevice), and the whole sequence of the destination dialog's OK
// (CheckDestination), which the command line runs as well.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "platform/save_volume.h"
#include "workflow/save/file_writer.h"
#include "workflow/save/save_messages.h"

namespace cr {

// The file of the write test, created and deleted in the destination.
inline constexpr char kWriteTestFileName[] = "@o_r_v_1_2_3_4.try";
// Files of this size or larger cannot be written to FAT.
inline constexpr uint64_t kFatMaxFileSize = 0x100000000ULL;

// Checks a destination path (UTF-8, absolute or relative to the current
// folder) and returns a check code (save_messages.h), 0 when valid. Linux
// takes any byte but NUL in a name, so only what no file system takes is
// refused:
// 1. empty: 12; a NUL byte: 10; made absolute, longer than PATH_MAX or with a
//    component longer than NAME_MAX bytes: 11;
// 2. the volume of the nearest existing folder: no medium 1, not ready
//    (I/O error, device gone) 6;
// 3. when the folder exists: the write test (create and delete
//    "@o_r_v_1_2_3_4.try" in it): 7 on failure. A path that does not exist
//    (yet) passes; CheckDestination refuses it.
int32_t ValidateDestination(std::string_view path);

// The scanned medium as the saver compares it with a destination: the block
// device or image it was opened from, and the part of it that was scanned.
struct SaveSource {
  std::string path;           // empty: unknown (never "on the source")
  uint64_t first_sector = 0;  // the scanned partition within it
  uint64_t sector_count = 0;  // 0: to its end
  // A source spread over several disks (a dynamic-disk volume): the areas
  // of its members; the destination is on the source when it is on any.
  std::vector<SaveSource> parts = {};
};

// The source behind a device: a disk, image or volume opened by path, seen
// through partition windows (which narrow the range); a dynamic-disk volume
// gives its members' areas. Other devices (caches, buffers, windows without
// a reachable parent) give an unknown source.
SaveSource SaveSourceOf(IStorageDev* device);
// The same by the scan mode and the place chosen (ScannedSourceExtents): in
// the lost-partition mode, and in the card mode without a chosen entry, the
// scanned device's whole disk; otherwise the chosen entry's extents.
SaveSource SaveSourceOf(IStorageDev* device, RecoveryMode mode, const DeviceEntry* entry);

// True when the destination's file system sits on the scanned block device
// or on a part of it that overlaps what was scanned (a partition of a
// scanned disk, the disk of a scanned partition, a device-mapper or md device
// built on them): IsPathOnSource over the source's extents. A disk image is
// a copy: nothing lies on it. Anything that cannot be found out counts as
// false. `root` is where sysfs, /dev and mountinfo are read from; it is the
// saver's own ("/"), whatever root the device list was read under.
bool IsOnSourceDevice(const SaveSource& source, const std::filesystem::path& destination,
                      const std::filesystem::path& root = "/");

// The first ticked file (depth first, ticked folders only) of
// kFatMaxFileSize bytes or more; null when there is none.
CFileNode* FindFileTooLargeForFat(CFileNode* top);

// Outcome of the destination checks, in the order they run.
enum class DestinationCheck : int32_t {
  kOk = 0,
  kInvalidPath,         // ValidateDestination gave `code`
  kFolderMissing,       // not an existing folder
  kOnSourceRefused,     // on the source, and the user did not confirm
  kEncryptedNeedsNtfs,  // ticked encrypted files, destination not NTFS
  kFileTooLargeForFat,  // a ticked file of 4 GiB or more, destination FAT16/32
  kNotEnoughSpace,      // free space below the ticked total
};

struct DestinationCheckResult {
  DestinationCheck check = DestinationCheck::kOk;
  int32_t code = 0;           // the ValidateDestination code
  std::u16string message;     // what to show when check != kOk
  bool on_source = false;     // the destination lies on the source (asked)
  platform::DestinationVolume volume;  // what the destination's volume said
  std::filesystem::path folder;        // the destination made absolute
  bool ok() const { return check == DestinationCheck::kOk; }
};

// Asked when the destination lies on the source, with the question's text;
// true continues. A null function answers No.
using ConfirmFunction = std::function<bool(std::u16string_view question)>;

// The destination dialog's OK, without the dialog: every check in order,
// stopping at the first that fails. Nothing is written but the write test.
//  1. ValidateDestination;
//  2. the destination must be an existing folder;
//  3. on the source: ask; No stops;
//  4. (encrypted files are saved in their raw backup form anywhere);
//  5. a ticked file of 4 GiB or more cannot go to FAT16 or FAT32;
//  6. the free space must hold the ticked total.
// `root` is the result tree's root; its selection statistics give the
// number, the total size and the encrypted count of the ticked files (recount
// them after ticking: RefreshCheckStates or RecountStatistics).
DestinationCheckResult CheckDestination(CFileSystemNode* root, const SaveSource& source,
                                        const std::filesystem::path& destination,
                                        const ConfirmFunction& confirm_on_source,
                                        const std::filesystem::path& system_root = "/");

// ---------------------------------------------------------------------------
// Single-file recovery: one found file saved under a file name the user chose
// (the file browser's command for one file, `cat --out`).

// Outcome of the checks of a single-file target, in the order they run.
enum class SingleFileCheck : int32_t {
  kOk = 0,
  kInvalidPath,         // the target or its folder: ValidateDestination gave `code`
  kFolderMissing,       // the target's folder does not exist
  kTargetIsSource,      // the target is (or links to) a file the source is read from
  kOnSourceRefused,     // on the source, and the user did not confirm
  kFileTooLargeForFat,  // 4 GiB or more, destination FAT16/32
  kNotEnoughSpace,      // free space below the file's size
};

struct SingleFileCheckResult {
  SingleFileCheck check = SingleFileCheck::kOk;
  int32_t code = 0;            // the ValidateDestination code
  std::u16string message;      // what to show when check != kOk
  bool on_source = false;      // the target lies on the source (asked)
  platform::DestinationVolume volume;  // what the target's volume said
  std::filesystem::path target;        // the target made absolute
  bool ok() const { return check == SingleFileCheck::kOk; }
};

// The checks that follow the choice of a target, given what the target's
// volume answered: on the source, ask (No stops); a file of 4 GiB or more
// cannot go to FAT16 or FAT32; the free space (a failed query counts as
// none) must hold the file. Encrypted files need no check: they are written
// in their raw backup form, which any destination holds.
SingleFileCheckResult DecideSingleFile(uint64_t file_size, bool on_source,
                                       const platform::DestinationVolume& volume,
                                       const ConfirmFunction& confirm_on_source);

// All checks of a single-file target before anything is written (nothing
// is, but the write test in its folder):
//  1. the target's folder: ValidateDestination (a missing name 12, a name
//     longer than NAME_MAX 11, an unwritable folder 7, ...); it must exist;
//     an existing target must be a plain file (a folder, a link, a device
//     node is an invalid path, 4) and never a file the source is read from
//     (the image, a segment or extent of it, a member disk; also through a
//     link or another name);
//  2. then DecideSingleFile with the size of `node`'s record.
// Whether an existing target may be replaced is asked before (the save
// dialog, `--yes`).
SingleFileCheckResult CheckSingleFileTarget(CFileNode* node, const SaveSource& source,
                                            const std::filesystem::path& target,
                                            const ConfirmFunction& confirm_on_source,
                                            const std::filesystem::path& system_root = "/");

// How a single-file save ended, once its job has returned.
enum class SingleFileEnding : int32_t {
  kCompleted,       // written whole: "Recover completed!"
  kStopped,         // the user stopped it: the target was deleted
  kFailed,          // the writer failed: "Failed to recover this file."; the target was deleted
  kDeleteFailed,    // stopped or failed, and the target could not be deleted
};

struct SingleFileEnd {
  SingleFileEnding ending = SingleFileEnding::kCompleted;
  SaveResult result = kSaveDone;  // the job's result (kSaveDone, kSaveFailed, kSaveStopped)
  int error = 0;           // errno of the failed delete
};

// After the job: a finished target loses the read-only mode a read-only
// record gave it (the user named this file and may change it); an
// unfinished one (stopped or failed) is deleted, never followed through a
// link. A target that is already gone counts as deleted.
SingleFileEnd EndSingleFileSave(SaveResult job_result, const std::filesystem::path& target);

}  // namespace cr
