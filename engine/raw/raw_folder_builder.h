#pragma once
// Turns a set of carved files into the "Raw Files" folder: one folder per file
// type named by its catalogue description, files "FILE%03d.<EXT>" numbered per
// type, split into subfolders "%d-%d" of 300 files.

#include <atomic>
#include <cstdint>

#include "engine/model/cluster_use.h"
#include "engine/model/file_node.h"
#include "workflow/config/file_type_ids.h"
#include "workflow/scan/search_controller.h"

namespace cr {

inline constexpr int32_t kRawFolderSplit = 300;
inline constexpr int32_t kMaxRawTypeId = kLastTypeId;

class RawFolderBuilder {
 public:
  RawFolderBuilder() = default;
  RawFolderBuilder(const RawFolderBuilder&) = delete;
  RawFolderBuilder& operator=(const RawFolderBuilder&) = delete;

  // The "Raw Files" root (type 6, origin 0, one sector per unit) holding the
  // files of `files` whose type is selected, whose size is known and whose
  // start sector lies in no used cluster of `used` (null: every file). Null
  // when RAW recovery is off. A cancel from the callback ends the walk; the
  // files placed so far stay. With `in_thread` the walk runs on a worker
  // thread while the caller waits.
  IStorageDev* GetDevice() const { return device_; }
  bool IsDone() const { return done_; }

  CFileSystemNode* Build(IStorageDev* device, IIterator* files, const IIsClusterUsed* used,
                         IDIRBuildCallback* callback, bool in_thread);

 private:
  CFileSystemNode* BuildHere();
  void AddFile(const CRawFileInfo& info);
  void FinishFolders();

  std::atomic<bool> done_{false};
  IStorageDev* device_ = nullptr;
  CFileSystemNode* root_ = nullptr;
  int32_t counts_[kMaxRawTypeId + 1] = {};
  CFileNode* type_folders_[kMaxRawTypeId + 1] = {};
  CFileNode* newest_sub_[kMaxRawTypeId + 1] = {};
  // inputs of a run
  IIterator* files_ = nullptr;
  const IIsClusterUsed* used_ = nullptr;
  IDIRBuildCallback* callback_ = nullptr;
};

// Where a "Raw Files" folder goes among the children of its tree's root.
enum class RawFolderAt { kFirst, kLast };

// Puts `folder` (from RawFolderBuilder::Build; may be null) under `root`, or
// disposes of it when it is empty and `keep_empty` is false. True when it
// was attached.
bool AttachRawFolder(CFileSystemNode* root, CFileSystemNode* folder, RawFolderAt at, bool keep_empty);

}  // namespace cr
