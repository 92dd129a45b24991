/*
 * Builds the tree of carved files grouped by type. Build stores its inputs in members and runs
 * BuildHere on the calling thread or on a worker it joins at once. BuildHere walks the iterator
 * twice, first to size the progress phase and then to place files through AddFile. AddFile uses
 * counts_, type_folders_ and newest_sub_, all indexed by type id, to create a type's folder on
 * first use and split it into 300-file range folders. FinishFolders then gives the last range
 * folder its true upper bound.
 */
#include "engine/raw/raw_folder_builder.h"

#include <cstdio>
#include <thread>

#include "engine/raw/raw_file_properties.h"
#include "support/string_table.h"
#include "support/text.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"

namespace cr {

namespace {

std::u16string Ascii(const char* s) { return Utf8ToUtf16(s); }

std::u16string RangeName(int64_t a, int64_t b) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld-%lld", static_cast<long long>(a), static_cast<long long>(b));
  return Ascii(buf);
}

CFileNode* NewFolder(std::u16string name) {
  return new CFileNode(CRAWFileProperties::MakeFolder(std::move(name)).release());
}

void Rename(CFileNode* folder, std::u16string name) {
  static_cast<CRAWFileProperties*>(folder->GetRecord())->SetName(std::move(name));
}

}  // namespace

CFileSystemNode* RawFolderBuilder::Build(IStorageDev* device, IIterator* files,
                                         const IIsClusterUsed* used, IDIRBuildCallback* callback,
                                         bool in_thread) {
  if (!GetScanSettings().RecoverRawFiles) return nullptr;
  device_ = device;
  files_ = files;
  used_ = used;
  callback_ = callback;
  done_ = false;
  // The worker is joined before returning, so `result`, captured by reference, is set by the time
  // it is read.
  if (!in_thread) return BuildHere();
  CFileSystemNode* result = nullptr;
  std::thread worker([this, &result] { result = BuildHere(); });
  worker.join();
  return result;
}

CFileSystemNode* RawFolderBuilder::BuildHere() {
  for (int t = 0; t <= kMaxRawTypeId; ++t) {
    counts_[t] = 0;
    type_folders_[t] = nullptr;
    newest_sub_[t] = nullptr;
  }
  root_ = new CFileSystemNode(CRAWFileProperties::MakeFolder(GetStringText(1502)).release());
  root_->SetFileSystemType(kFsRawView);
  root_->SetClusterGeometry(0, 1);

  auto unused = [this](const CRawFileInfo* f) {
    return used_ == nullptr || !used_->IsClusterUsed(f->start_sector);
  };
  // This count applies only the cluster test, not the type, selection and size tests of the second
  // pass, and is clamped to INT32_MAX.
  if (callback_ && files_) {
    int64_t n = 0;
    files_->Reset();
    while (CRawFileInfo* f = files_->Next()) {
      if (unused(f)) ++n;
    }
    callback_->BeginPhase(GetStringText(1501), static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  }
  if (files_) {
    files_->Reset();
    while (CRawFileInfo* f = files_->Next()) {
      if (callback_ && callback_->CheckCancel() == kBuildCancelled) break;
      // Ids outside 1..kMaxRawTypeId would index past the per-type arrays, so they are skipped
      // before anything else.
      if (f->type_id <= 0 || f->type_id > kMaxRawTypeId) continue;
      if (!IsTypeSelected(f->type_id) || f->size == 0 || !unused(f)) continue;
      AddFile(*f);
      if (callback_ && callback_->Step(1) == kBuildCancelled) break;
    }
  }
  FinishFolders();
  if (callback_) callback_->EndPhase();
  root_->RecountStatistics();
  // The builder drops its pointer, so nothing in it still refers to the returned tree; done_ is
  // set last.
  CFileSystemNode* root = root_;
  root_ = nullptr;
  done_ = true;
  return root;
}

void RawFolderBuilder::AddFile(const CRawFileInfo& info) {
  const int32_t t = info.type_id;
  const FileTypeCatalogue& catalogue = FileTypeCatalogue::Instance();
  const std::u16string extension = catalogue.GetExtension(t);
  if (!type_folders_[t]) {
    std::u16string name = catalogue.GetDescription(t);
    if (name.empty()) name = extension;
    type_folders_[t] = NewFolder(name);
    root_->PrependChild(type_folders_[t]);
  }
  // Numbers run per type from 1: the first file is FILE001. plus the extension, and from 1000 on
  // the number simply has more digits.
  const int32_t n = ++counts_[t];
  char buf[64];
  std::snprintf(buf, sizeof buf, "FILE%03d.", n);
  auto* node = new CFileNode(new CRAWFileProperties(info, Ascii(buf) + extension));
  if (n <= kRawFolderSplit) {
    type_folders_[t]->PrependChild(node);
  } else {
    newest_sub_[t]->PrependChild(node);
  }
  if (n % kRawFolderSplit != 0) return;
  // Only at n = 300: the fresh folder is inserted after the full one before that is removed, so it
  // takes the full folder's place among the root's children.
  if (n == kRawFolderSplit) {
    // The full type folder becomes "1-300" inside a new type folder of the
    // same name, in its place under the root.
    CFileNode* full = type_folders_[t];
    auto* rec = static_cast<CRAWFileProperties*>(full->GetRecord());
    CFileNode* fresh = NewFolder(std::u16string(rec->GetName()));
    root_->InsertAfter(full, fresh);
    root_->RemoveChild(full);
    Rename(full, RangeName(1, kRawFolderSplit));
    fresh->PrependChild(full);
    type_folders_[t] = fresh;
  }
  // At each multiple of 300 the next range folder is opened ahead of its first file: at n = 600 it
  // is "601-900" and becomes newest_sub_.
  CFileNode* sub = NewFolder(RangeName(n + 1, n + kRawFolderSplit));
  type_folders_[t]->PrependChild(sub);
  newest_sub_[t] = sub;
}

void RawFolderBuilder::FinishFolders() {
  for (int t = 0; t <= kMaxRawTypeId; ++t) {
    const int32_t n = counts_[t];
    if (n > kRawFolderSplit && newest_sub_[t]) {
      // With 750 files, 750 / 300 * 300 + 1 = 601, so the last range folder is renamed "601-750".
      Rename(newest_sub_[t], RangeName(n / kRawFolderSplit * kRawFolderSplit + 1, n));
    }
  }
}

bool AttachRawFolder(CFileSystemNode* root, CFileSystemNode* folder, RawFolderAt at, bool keep_empty) {
  if (folder == nullptr) return false;
  // An empty folder is disposed of here, so the caller must not use it after a false result.
  if (!keep_empty && !folder->HasChildren()) {
    DisposeTree(folder);
    return false;
  }
  if (at == RawFolderAt::kFirst) {
    root->PrependChild(folder);
  } else {
    root->AppendChild(folder);
  }
  return true;
}

}  // namespace cr
