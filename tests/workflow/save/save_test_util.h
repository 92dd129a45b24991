#pragma once
// Small hand-built result trees for the saving tests: records with chosen
// names, sizes, attributes, times and extents over a MemoryDevice, a
// temporary destination folder, and access to the log the tests write.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"
#include "tests/common/memory_device.h"

namespace cr::test {

struct RecordSpec {
  std::u16string name;
  uint64_t size = 0;
  uint16_t attributes = 0;
  FileTime creation = 0;
  FileTime modification = 0;
  FileTime access = 0;
  int32_t valid = kValidAllFileSystem;
  uint8_t check = kChecked;
  bool has_runs = true;         // false: GetDataRunList answers null
  std::vector<Extent> extents = {};  // appended one by one
};

class TestRecord : public IFileProperties {
 public:
  explicit TestRecord(RecordSpec spec);
  int32_t GetNameLength() const override { return static_cast<int32_t>(spec_.name.size()); }
  const char16_t* GetName() const override { return spec_.name.c_str(); }
  uint64_t GetSize() const override { return spec_.size; }
  uint16_t GetAttributes() const override { return spec_.attributes; }
  FileTime* GetCreationTime(FileTime* out) const override { *out = spec_.creation; return out; }
  FileTime* GetModificationTime(FileTime* out) const override {
    *out = spec_.modification;
    return out;
  }
  FileTime* GetAccessTime(FileTime* out) const override { *out = spec_.access; return out; }
  uint8_t GetState() const override { return 0; }
  uint8_t GetCheckState() const override { return spec_.check; }
  void SetCheckState(uint8_t state) override { spec_.check = state; }
  IDataRunList* GetDataRunList() const override { return runs_.get(); }
  int32_t GetValidFields() const override { return spec_.valid; }
  uint8_t GetRecordMark() const override { return 0; }
  int32_t SetRecordMark(uint8_t) override { return 1; }

 private:
  RecordSpec spec_;
  std::unique_ptr<IDataRunList> runs_;
};

// A result tree: the "Root" node, partition roots below it, folders and
// files below those. Disposed of as a whole.
class TestTree {
 public:
  TestTree();
  CFileSystemNode* root() { return root_.get(); }
  CFileSystemNode* AddPartition(const std::u16string& name, uint64_t origin, int32_t spc,
                                uint8_t check = kChecked);
  CFileNode* AddFolder(CFileNode* parent, const std::u16string& name, uint8_t check = kChecked);
  CFileNode* AddFile(CFileNode* parent, RecordSpec spec);
  // Folders' states from their children, and the root's totals.
  void Refresh();

 private:
  OwnedTree<CFileSystemNode> root_;
};

// A fresh folder under the temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The bytes of sectors [first, first + count) of the device.
std::vector<uint8_t> DeviceBytes(MemoryDevice& dev, uint64_t first, uint64_t count);
std::vector<uint8_t> FileBytes(const std::filesystem::path& path);
// Every file and folder below `top`, as paths relative to it, sorted.
std::vector<std::string> ListTree(const std::filesystem::path& top);

// The log file the tests write to (selected on first use) and its text.
std::string LogText();

// ASCII or UTF-8 text as UTF-16.
std::u16string Utf16(const std::string& text);

// FileTime of a calendar instant, for readable tests.
FileTime MakeFileTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace cr::test
