/*
 * Keeps the one list of file-system modules and answers every per-kind or per-volume question by
 * walking it. The list starts with the built-in modules and grows through RegisterFileSystem.
 * Lookups by kind take the first module that answers, probes take the first that recognises the
 * volume, and the scan and lost-partition factories are collected from every module that has one.
 */
#include "engine/filesystems/file_systems.h"

#include <algorithm>

#include "engine/exfat/exfat_module.h"
#include "engine/fat/fat_module.h"
#include "engine/ntfs/ntfs_module.h"

namespace cr {

namespace {

// Built on first use as a function-local static, so registration and every lookup share one
// vector.
std::vector<const FileSystemModule*>& Table() {
  // Probing order: a volume is taken for the first file system that knows it.
  static std::vector<const FileSystemModule*> table{
      &NtfsFileSystemModule(),
      &FatFileSystemModule(),
      &ExfatFileSystemModule(),
  };
  return table;
}

}  // namespace

std::span<const FileSystemModule* const> FileSystems() { return Table(); }

const FileSystemModule* FindFileSystem(int32_t kind) {
  for (const FileSystemModule* m : Table()) {
    if (m->Answers(kind)) return m;
  }
  return nullptr;
}

const char* FileSystemKindName(int32_t kind) {
  for (const FileSystemModule* m : Table()) {
    for (const auto& k : m->kinds) {
      if (KindCode(k.kind) == kind) return k.name;
    }
  }
  return "unknown";
}

// Each module fills a fresh probe, and `out` is written only on success, so it keeps its old value
// when no module answers.
bool ProbeFileSystemAt(IStorageDev* device, uint64_t first_sector, FileSystemProbe* out) {
  if (device == nullptr) return false;
  for (const FileSystemModule* m : Table()) {
    if (m->probe == nullptr) continue;
    FileSystemProbe probe;
    if (m->probe(device, first_sector, &probe)) {
      *out = std::move(probe);
      return true;
    }
  }
  return false;
}

bool CanBuildFromBootSector(int32_t kind) {
  const FileSystemModule* m = FindFileSystem(kind);
  return m != nullptr && m->build_from_boot != nullptr;
}

BuildProgressStyle BootBuildProgress(int32_t kind) {
  const FileSystemModule* m = FindFileSystem(kind);
  return m != nullptr ? m->boot_build_progress : BuildProgressStyle::kPhases;
}

bool MayRebaseOntoFound(int32_t kind) {
  const FileSystemModule* m = FindFileSystem(kind);
  return m != nullptr && m->rebase_onto_found;
}

void AppendScanControllers(std::vector<std::unique_ptr<IFileSystemSearchController>>& controllers) {
  std::vector<const FileSystemModule*> order(Table().begin(), Table().end());
  // stable_sort keeps table order among modules with equal scan_order.
  std::stable_sort(order.begin(), order.end(),
                   [](const FileSystemModule* a, const FileSystemModule* b) { return a->scan_order < b->scan_order; });
  for (const FileSystemModule* m : order) {
    if (m->make_scan_controller == nullptr) continue;
    if (auto controller = m->make_scan_controller()) controllers.push_back(std::move(controller));
  }
}

std::vector<std::unique_ptr<IPartitionFileSystemSearchController>> MakeLostPartitionProbes() {
  std::vector<std::unique_ptr<IPartitionFileSystemSearchController>> probes;
  for (const FileSystemModule* m : Table()) {
    if (m->make_lost_probe == nullptr) continue;
    if (auto probe = m->make_lost_probe()) probes.push_back(std::move(probe));
  }
  return probes;
}

// Null, and a module already in the table, are ignored, so registering twice adds one entry.
void RegisterFileSystem(const FileSystemModule* module) {
  auto& table = Table();
  if (module != nullptr && std::find(table.begin(), table.end(), module) == table.end()) table.push_back(module);
}

// Removes every entry equal to `module`; an absent module leaves the table as it was.
void UnregisterFileSystem(const FileSystemModule* module) { std::erase(Table(), module); }

}  // namespace cr
