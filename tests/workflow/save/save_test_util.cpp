/*
 * Implements the helpers the save tests share. TestRecord serves the fields of a RecordSpec and
 * builds the extent list from it, and TestTree links such records under a checked root as
 * partitions, folders and files. TempDir gives each test a fresh folder, and the byte and listing
 * helpers let expectations compare device sectors with saved files. LogText selects a per-process
 * log file and returns its text. A global test environment calls it once before any test, so lines
 * logged during saves can be found later.
 */
#include "tests/workflow/save/save_test_util.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log.h"
#include "support/text.h"

namespace cr::test {

namespace fs = std::filesystem;

TestRecord::TestRecord(RecordSpec spec) : spec_(std::move(spec)) {
  // Only non-folder records with has_runs get an extent list. Others answer null from
  // GetDataRunList.
  if (spec_.has_runs && (spec_.attributes & kAttrFolder) == 0) {
    runs_ = std::make_unique<IDataRunList>();
    for (const Extent& e : spec_.extents) runs_->AppendRun(e.start, e.length);
  }
}

TestTree::TestTree() : root_(new CFileSystemNode(CMyFileProperties::MakeRoot())) {
  // The root is checked, so a save that starts at the root descends into the checked partitions.
  root_->GetRecord()->SetCheckState(kChecked);
}

CFileSystemNode* TestTree::AddPartition(const std::u16string& name, uint64_t origin,
                                        int32_t spc, uint8_t check) {
  RecordSpec spec;
  spec.name = name;
  spec.attributes = kAttrFolder;
  spec.check = check;
  auto* part = new CFileSystemNode(new TestRecord(spec));
  // Every partition, including "Raw Files", gets the same FAT32 type. Only its origin and sectors
  // per cluster differ.
  part->SetClusterGeometry(origin, spc);
  part->SetFileSystemType(kFsFat32);
  root_->AppendChild(part);
  return part;
}

CFileNode* TestTree::AddFolder(CFileNode* parent, const std::u16string& name, uint8_t check) {
  RecordSpec spec;
  spec.name = name;
  spec.attributes = kAttrFolder;
  spec.check = check;
  auto* node = new CFileNode(new TestRecord(spec));
  parent->AppendChild(node);
  return node;
}

CFileNode* TestTree::AddFile(CFileNode* parent, RecordSpec spec) {
  auto* node = new CFileNode(new TestRecord(std::move(spec)));
  parent->AppendChild(node);
  return node;
}

void TestTree::Refresh() { root_->RecountStatistics(); }

TempDir::TempDir() {
  // The atomic counter keeps names unique within one process even across threads. The pid keeps
  // names apart between concurrent test processes.
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("cr_save_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  // Clears anything left under the same name by an earlier process with the same pid.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<uint8_t> DeviceBytes(MemoryDevice& dev, uint64_t first, uint64_t count) {
  // Copies count * kSectorSize bytes from the first sector's pointer, taking the range as one
  // contiguous block of device memory.
  return std::vector<uint8_t>(dev.Sector(first), dev.Sector(first) + count * kSectorSize);
}

std::vector<uint8_t> FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads every byte up to end of file. A file that cannot be opened gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ListTree(const fs::path& top) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    // Folders get a trailing "/" so expectations can tell them from files. Sorting makes the list
    // independent of traversal order.
    out.push_back(fs::relative(e.path(), top).string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string LogText() {
  static const fs::path path =
      fs::temp_directory_path() / ("cr_save_test_" + std::to_string(::getpid()) + ".log");
  // The log is selected only when none is yet, so every later call just reads the same file.
  if (GetSelectedLog() == nullptr) SelectLog(path.string(), 0, kLogKindFile);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::u16string Utf16(const std::string& text) { return Utf8ToUtf16(text); }

FileTime MakeFileTime(int year, int month, int day, int hour, int minute, int second) {
  CalendarTime c;
  c.year = year;
  c.month = month;
  c.day = day;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  // t starts at 0, so 0 is returned if CalendarToFileTime leaves it unwritten.
  FileTime t = 0;
  CalendarToFileTime(c, &t);
  return t;
}

namespace {
// Selects the test log before any test writes a line.
class LogEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test, so log lines written during saves go to the file LogText reads.
  void SetUp() override { LogText(); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);
}  // namespace

}  // namespace cr::test
