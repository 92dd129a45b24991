// Files whose bytes the medium cannot give are never saved as zeros without
// a word: a FAT file that runs past the end of a cut card (in the default
// mode and in the deleted-files mode) and an NTFS file whose data run leads
// below cluster 0 are named as incomplete, the run ends with 4, and the
// report shows their missing bytes as fill runs. A genuine hole (a sparse
// NTFS run) is no loss: its file stays complete.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "engine/ntfs/ntfs_tree.h"
#include "engine/ntfs/ntfs_volume.h"
#include "tests/common/dfxml.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// The names the run lists after "files were saved incomplete".
std::vector<std::string> IncompleteNames(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream in(out);
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line.find("files were saved incomplete") != std::string::npos) {
      listing = true;
      continue;
    }
    if (listing && line.rfind("  ", 0) == 0) {
      names.push_back(line.substr(2));
    } else {
      listing = false;
    }
  }
  return names;
}

CFileNode* Child(CFileNode* folder, const std::u16string& name) {
  for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    if (std::u16string(c->GetRecord()->GetName(), size_t(c->GetRecord()->GetNameLength())) == name) return c;
  }
  return nullptr;
}

// ntfs.img with the first data run of frag/one.bin pointing at cluster -1:
// its offset field made the delta that leads there (an LCN field, so no
// sparse run).
std::vector<uint8_t> NegativeLcnImage() {
  std::vector<uint8_t> image = ReadWholeFile(FixturePath("ntfs") / "ntfs.img");
  MemoryDevice dev(image);
  OwnedTree<CFileSystemNode> root(BuildTreeFromBootSector(&dev, 0, nullptr));
  if (!root) return {};
  CFileNode* folder = Child(root.get(), u"frag");
  CFileNode* file = folder != nullptr ? Child(folder, u"one.bin") : nullptr;
  auto* p = file != nullptr ? dynamic_cast<CNTFSFileProperties*>(file->GetRecord()) : nullptr;
  if (p == nullptr) return {};
  const size_t at = size_t(p->GetRecordSector()) * 512;
  std::vector<uint8_t> record(image.begin() + at, image.begin() + at + 1024);
  ApplyFixups(record.data(), record.size());
  const NtfsAttribute data = FindAttribute(record.data(), record.size(), kNtfsData, 0);
  if (!data || data.IsResident()) return {};
  const size_t runs = size_t(data.Runs() - record.data());
  const unsigned length_size = record[runs] & 0x0F;
  const unsigned offset_size = record[runs] >> 4;
  if (offset_size < 2) return {};
  const size_t field = runs + 1 + length_size;
  int64_t lcn = 0;
  for (unsigned i = 0; i < offset_size; ++i) lcn |= int64_t(record[field + i]) << (8 * i);
  const int64_t delta = -(lcn + 1);
  for (unsigned i = 0; i < offset_size; ++i) {
    if ((field + i) % 512 >= 510) return {};  // an update sequence word: not patched here
    image[at + field + i] = uint8_t(uint64_t(delta) >> (8 * i));
  }
  return image;
}

class IncompleteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("cr_incomplete_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }

  fs::path work_;
};

TEST_F(IncompleteFiles, NamedWithExitFourAndFillRuns) {
  const fs::path ntfs = work_ / "ntfs-negative-lcn.img";
  {
    const std::vector<uint8_t> patched = NegativeLcnImage();
    ASSERT_FALSE(patched.empty()) << "frag/one.bin's first run could not be patched";
    WriteFile(ntfs, patched);
  }
  const fs::path cut = FixturePath("cut_media");
  struct Case {
    const char* what;
    fs::path image;
    std::string args;
    std::string incomplete;  // the end of the saved path of the incomplete file
    std::string complete;    // a file that must not be named
  };
  const Case cases[] = {
      {"a live FAT file cut short, default mode", cut / "fat16-cut.img", "", "/FIRST.BIN", "/SMALL.TXT"},
      {"a deleted FAT file cut short, default mode", cut / "fat16-cut-deleted.img", "", "IRST.BIN", "/SMALL.TXT"},
      {"a deleted FAT file cut short, deleted mode", cut / "fat16-cut-deleted.img", "--mode deleted", "IRST.BIN",
       "/SMALL.TXT"},
      {"an NTFS run below cluster 0, from the boot sector", ntfs, "--mode deleted --all-entries", "/frag/one.bin",
       "/sparse/seek.bin"},
      {"an NTFS run below cluster 0, default mode", ntfs, "", "/frag/one.bin", "/sparse/seek.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = work_ / "out";
    const fs::path report = work_ / "report.xml";
    fs::remove_all(out);
    fs::remove(report);
    const std::string before = Sha256File(c.image);
    const CommandResult r = RunCommand(std::string(CR_CLI_PATH) + " recover " + Quote(c.image) + " --out " +
                                       Quote(out) + " --yes --report " + Quote(report) + " " + c.args + " 2>&1");
    EXPECT_EQ(before, Sha256File(c.image)) << "the scanned medium changed";
    EXPECT_EQ(r.exit_code, 4) << r.out;
    const std::vector<std::string> named = IncompleteNames(r.out);
    auto ends = [](const std::string& s, const std::string& end) { return s.ends_with(end); };
    EXPECT_EQ(std::count_if(named.begin(), named.end(), [&](const std::string& n) { return ends(n, c.incomplete); }), 1)
        << r.out;
    EXPECT_EQ(std::count_if(named.begin(), named.end(), [&](const std::string& n) { return ends(n, c.complete); }), 0)
        << r.out;

    const Report parsed = ReadReport(report);
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    const auto file = std::find_if(parsed.files.begin(), parsed.files.end(),
                                   [&](const ReportFile& f) { return ends(f.filename, c.incomplete); });
    ASSERT_NE(file, parsed.files.end());
    EXPECT_TRUE(std::any_of(file->runs.begin(), file->runs.end(), [](const ReportRun& run) { return run.fill; }))
        << file->filename << ": no fill run";
    // The saved file has its full size.
    EXPECT_EQ(fs::file_size(out / fs::u8path(file->filename)), file->filesize);
  }
}

// The readable part of a file cut short is the card's, to the byte; the rest
// is zeros.
TEST_F(IncompleteFiles, CutFatFileKeepsEveryReadableByte) {
  const fs::path image = FixturePath("cut_media") / "fat16-cut.img";
  const std::vector<uint8_t> card = ReadWholeFile(image);
  const auto manifest = ReadManifestLines(image.string() + ".manifest");
  const fs::path out = work_ / "out";
  const CommandResult r = RunCommand(std::string(CR_CLI_PATH) + " recover " + Quote(image) + " --out " + Quote(out) +
                                     " --yes 2>&1");
  EXPECT_EQ(r.exit_code, 4) << r.out;
  for (const std::string& line : manifest) {
    std::istringstream fields(line);
    std::string name, size, sha, state;
    uint64_t first = 0, before = 0;
    fields >> name >> size >> sha >> state >> first >> before;
    SCOPED_TRACE(name);
    const std::vector<uint8_t> saved = ReadWholeFile(out / "1 FAT16" / name);
    ASSERT_EQ(std::to_string(saved.size()), size);
    const size_t kept = std::min<size_t>(saved.size(), before * 512);
    EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + long(kept), card.begin() + long(first * 512)));
    EXPECT_TRUE(std::all_of(saved.begin() + long(kept), saved.end(), [](uint8_t b) { return b == 0; }));
    if (kept == saved.size()) {
      EXPECT_EQ(Sha256File(out / "1 FAT16" / name), sha);
    }
  }
}

}  // namespace
}  // namespace cr::test
