#pragma once
// A file system as the rest of the program sees it: one descriptor with its
// kinds and names, the probe of a boot sector on a device, the tree built
// from an intact boot sector, its scan controller, its lost-partition probe,
// the label of a partition its scan found, and the choices the pipeline makes
// per kind. Each file system supplies its descriptor from its own folder
// (engine/fat/fat_module.h, ...); engine/filesystems holds the one table of
// them, which partitions, the pipeline, the modes and the front ends go
// through instead of naming a file system.
//
// Every function pointer may be null where the file system has nothing to
// offer; callers then go on as if it did not answer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/fs_type.h"
#include "workflow/scan/file_content_reader.h"
#include "workflow/scan/partition_probe.h"
#include "workflow/scan/search_controller.h"

namespace cr {

class CFileSystemNode;     // engine/model/file_node.h
class IDIRBuildCallback;   // engine/model/file_node.h

// One kind a file system answers for, with its short name ("FAT32").
struct FileSystemKindEntry {
  FsKind kind;
  const char* name;
};

// What a probe of a boot sector on a device finds.
struct FileSystemProbe {
  FsKind kind = FsKind::None;
  uint64_t size = 0;     // the file system's own length in 512-byte sectors; 0 unknown
  std::u16string label;  // as stored; the caller cuts it to its own length
};

// A build of the tree of a volume whose boot sector is intact.
struct BootBuildRequest {
  IStorageDev* device = nullptr;  // the disk or volume that holds the file system
  uint64_t first_sector = 0;      // its boot sector's sector on `device`
  uint64_t sector_count = 0;      // its length; 0 when unknown
  // A window onto `device` that starts at `first_sector`, when the caller
  // has one (a volume itself, a lost find's window); else null.
  IStorageDev* window = nullptr;
  FsKind kind = FsKind::None;
  bool all_entries = false;  // live files and every folder too
  IDIRBuildCallback* callback = nullptr;
};

// How a boot-sector build reports progress, so that a front end hands it
// the callback it answers: phases and steps (slots 1-5 and 9), or a step total
// and a cancelled flag besides.
enum class BuildProgressStyle { kPhases, kStepTotal };

struct FileSystemModule {
  const char* id = "";                      // "fat", "ntfs", "exfat"
  std::vector<FileSystemKindEntry> kinds;    // the kinds it answers for

  // The file system at `first_sector` of `device`: false (out untouched or
  // partly filled) when none of its kinds is there or the sectors cannot be
  // read.
  bool (*probe)(IStorageDev* device, uint64_t first_sector, FileSystemProbe* out) = nullptr;

  // The kind and size (sectors the volume takes, its trailing backup boot
  // sector included) told by one boot sector alone (512 bytes, zero-padded to
  // 2048); false when it is none of this file system's.
  bool (*classify_boot_sector)(const uint8_t* sector, FsKind* kind, uint64_t* size) = nullptr;

  // The tree from an intact boot sector; null when it cannot be built or the
  // callback cancelled.
  CFileSystemNode* (*build_from_boot)(const BootBuildRequest& request) = nullptr;
  // The boot-sector build already keeps only deleted files and the folders
  // that lead to them (unless all_entries); else the caller filters.
  bool boot_build_filters_deleted = false;
  BuildProgressStyle boot_build_progress = BuildProgressStyle::kPhases;

  // The scan's controller; controllers are made in ascending scan_order.
  std::unique_ptr<IFileSystemSearchController> (*make_scan_controller)() = nullptr;
  int32_t scan_order = 0;

  // The lost-partition search's probe.
  std::unique_ptr<IPartitionFileSystemSearchController> (*make_lost_probe)() = nullptr;
  // Sectors a find occupies after its own length (NTFS: the backup boot
  // sector), skipped before the next candidate.
  uint64_t lost_trailing_sectors = 0;

  // The label of a partition the scan found: true (and `label` set) when the
  // partition is one of this file system's.
  bool (*found_label)(const CSearchedPartitionInfo& partition, IStorageDev* device,
                      std::u16string* label) = nullptr;
  // A damaged listed partition may be rebased onto a found one of these kinds,
  // and a listed partition the probe did not recognise takes one of them.
  bool rebase_onto_found = false;
  // After the tree of a found partition was built: adds what the carved files
  // tell about it (FAT32: alternatives of damaged files).
  void (*after_build)(CFileSystemNode* tree, const CSearchedPartitionInfo& partition,
                      CRawFileSet& raw_files) = nullptr;

  // A reader of a file whose content this file system keeps in its own way
  // (inside the record, compressed); null when the file is plain extents
  // (the shared reader takes it) or, with `*refused` set, when it is one of
  // this file system's that cannot be read.
  std::unique_ptr<IFileContentReader> (*open_content)(const FileContentRequest& request,
                                                      bool* refused) = nullptr;
  // The encryption metadata of an encrypted file, up to `capacity` bytes.
  EncryptionMetadata (*read_encryption_metadata)(CFileNode* node, IStorageDev* device,
                                                 size_t capacity,
                                                 std::vector<uint8_t>* metadata) = nullptr;

  bool Answers(int32_t kind) const {
    for (const auto& k : kinds)
      if (KindCode(k.kind) == kind) return true;
    return false;
  }
};

}  // namespace cr
