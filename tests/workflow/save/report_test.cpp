// The recovery report of a save from a failing medium seen through a
// partition window: byte runs on the medium as a whole, fills for sparse,
// short and unreadable pieces, the unreadable ranges at the end, and a
// well-formed document after every file.

#include "workflow/save/dfxml_report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/device/unreadable_sectors.h"
#include "engine/device/volume_devices.h"
#include "tests/common/dfxml.h"
#include "tests/common/fixtures.h"
#include "tests/workflow/save/save_test_util.h"
#include "workflow/save/file_extents.h"
#include "workflow/save/save_jobs.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// A memory device that also hands out its own map of unreadable sectors through the holder
// interface, so code given only the device can look the map up.
class FailingDevice : public MemoryDevice, public IUnreadableSectorHolder {
 public:
  using MemoryDevice::MemoryDevice;
  CUnreadableSectorMap& UnreadableSectors() override { return map; }
  CUnreadableSectorMap map;
};

// The file's bytes as its report runs give them from the whole medium.
std::vector<uint8_t> FromRuns(FailingDevice& dev, const ReportFile& file) {
  std::vector<uint8_t> out;
  // Rebuilds a saved file from its report runs alone: zeros for a fill, otherwise bytes sliced
  // from the whole device at img_offset, not from the partition window.
  for (const ReportRun& r : file.runs) {
    // Each run must start where the previous one ended, so the runs are checked to be in order,
    // with no gap or overlap.
    EXPECT_EQ(r.file_offset, out.size()) << file.filename;
    if (r.fill) {
      out.insert(out.end(), r.len, 0);
    } else {
      const uint8_t* at = dev.Bytes().data() + r.img_offset;
      out.insert(out.end(), at, at + r.len);
    }
  }
  return out;
}

class ReportTest : public ::testing::Test {
 protected:
  // Extent unit n lies at medium sector 1000 + 100 + 4n, and a cluster is 2048 bytes. For
  // plain.bin, units 0..1 give 4096 bytes at sector 1100 and unit 10 gives the last 904 of 5000 at
  // sector 1140. For short.bin, one cluster at 1260 is followed by a 952-byte fill.
  void SetUp() override {
    FillPattern(dev_);
    // The partition starts at sector 1000; its clusters of 4 sectors at
    // sector 100 of the partition.
    part_ = tree_.AddPartition(u"P", 100, 4);
    const FileTime t = MakeFileTime(2023, 8, 1, 10, 0, 0);
    tree_.AddFile(part_, {.name = u"plain.bin", .size = 5000, .modification = t, .extents = {{0, 2}, {10, 1}}});
    tree_.AddFile(part_, {.name = u"sparse.bin", .size = 2048 + 100, .extents = {{-1, 1}, {20, 1}}});
    tree_.AddFile(part_, {.name = u"bad.bin", .size = 8192, .extents = {{30, 4}}});
    tree_.AddFile(part_, {.name = u"short.bin", .size = 3000, .extents = {{40, 1}}});
    tree_.Refresh();
    // bad.bin lies at sectors 1000 + 100 + 120 = 1220 .. 1235 of the medium.
    dev_.FailRange(1225, 2);
  }

  // dev_ is declared before window_ so it is built before the window takes its address.
  FailingDevice dev_{10'000};
  CPartitionDevice window_{&dev_, 1000, 8000};
  TestTree tree_;
  CFileSystemNode* part_ = nullptr;
  TempDir out_;
};

TEST_F(ReportTest, RunsLieOnTheWholeMediumWithFillsWhereZerosWereSaved) {
  const fs::path report_path = out_.path() / "report.xml";
  const fs::path dest = out_.path() / "out";
  fs::create_directories(dest);
  CDfxmlReport report;
  std::string error;
  ASSERT_TRUE(report.Open(report_path.string(), &error)) << error;
  report.Begin({"cardrecovery-cli", "9.9", "cardrecovery-cli recover x", {"libewf 1"}}, {"x.img", 5'120'000, "raw"},
               &window_);
  SaveRunOptions options;
  options.observer = &report;
  const SaveRunResult result = SaveCheckedItems(tree_.root(), &window_, dest, nullptr, options);
  ASSERT_EQ(result.result, kSaveRunFinished);
  ASSERT_TRUE(report.Finish());

  const Report r = ReadReport(report_path);
  ASSERT_TRUE(r.parsed) << r.error;
  EXPECT_EQ(r.program, "cardrecovery-cli");
  EXPECT_EQ(r.image_format, "raw");
  ASSERT_EQ(r.files.size(), 4u);
  std::map<std::string, ReportFile> by_name;
  // Files are keyed by leaf name because the report names them under the partition, as "P/name".
  for (const auto& f : r.files) by_name[fs::path(f.filename).filename().string()] = f;

  struct Expect {
    const char* name;
    std::vector<ReportRun> runs;
    bool unreadable;
  };
  // The fields are fill, unreadable, img_offset, file_offset and len. For bad.bin, the failed
  // sectors 1225..1226 split sectors 1220..1235 into 5 sectors (2560 bytes), an unreadable
  // 1024-byte fill, and 9 sectors from sector 1227 at file offset 3584.
  const Expect expected[] = {
      {"plain.bin", {{false, false, 1100 * 512, 0, 4096}, {false, false, 1140 * 512, 4096, 904}}, false},
      {"sparse.bin", {{true, false, 0, 0, 2048}, {false, false, 1180 * 512, 2048, 100}}, false},
      {"bad.bin",
       {{false, false, 1220 * 512, 0, 2560}, {true, true, 0, 2560, 1024}, {false, false, 1227 * 512, 3584, 4608}},
       true},
      {"short.bin", {{false, false, 1260 * 512, 0, 2048}, {true, false, 0, 2048, 952}}, false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(by_name.count(e.name), 1u);
    const ReportFile& f = by_name[e.name];
    EXPECT_EQ(f.filename, "P/" + std::string(e.name));
    ASSERT_EQ(f.runs.size(), e.runs.size());
    for (size_t i = 0; i < e.runs.size(); ++i) {
      EXPECT_EQ(f.runs[i].fill, e.runs[i].fill) << i;
      EXPECT_EQ(f.runs[i].unreadable, e.runs[i].unreadable) << i;
      // A fill has no place on the medium, so its img_offset is not compared.
      if (!e.runs[i].fill) {
        EXPECT_EQ(f.runs[i].img_offset, e.runs[i].img_offset) << i;
      }
      EXPECT_EQ(f.runs[i].file_offset, e.runs[i].file_offset) << i;
      EXPECT_EQ(f.runs[i].len, e.runs[i].len) << i;
    }
    EXPECT_EQ(f.unreadable, e.unreadable);
    // The runs read from the medium are the saved bytes, and the digest is
    // theirs.
    const fs::path saved = dest / "P" / e.name;
    const auto bytes = FileBytes(saved);
    EXPECT_EQ(f.filesize, bytes.size());
    EXPECT_EQ(FromRuns(dev_, f), bytes);
    EXPECT_EQ(f.sha256, Sha256File(saved));
    EXPECT_EQ(f.state, "live");
    EXPECT_EQ(f.alloc, 1);
  }
  EXPECT_EQ(by_name["plain.bin"].mtime, "2023-08-01T10:00:00Z");
  EXPECT_EQ(by_name["sparse.bin"].mtime, "-");  // no time: none written
  ASSERT_EQ(r.error_runs.size(), 1u);
  EXPECT_EQ(r.error_runs[0].img_offset, 1225u * 512);
  EXPECT_EQ(r.error_runs[0].len, 1024u);
  // The node path root, partition, plain.bin, sparse.bin, bad.bin relies on children keeping the
  // order in which they were added.
  EXPECT_TRUE(FileTouchesUnreadable(tree_.root()->GetFirstChild()->GetFirstChild()->GetNextSibling()->GetNextSibling(),
                                    &window_));
  EXPECT_FALSE(FileTouchesUnreadable(tree_.root()->GetFirstChild()->GetFirstChild(), &window_));
}

TEST_F(ReportTest, TheFileIsAWholeDocumentAfterEveryFile) {
  const fs::path report_path = out_.path() / "report.xml";
  const fs::path dest = out_.path() / "out";
  fs::create_directories(dest);
  CDfxmlReport report;
  std::string error;
  ASSERT_TRUE(report.Open(report_path.string(), &error)) << error;
  report.Begin({"p", "1", "p", {}}, {"x.img", 1, "raw"}, &window_);
  {
    // Right after Begin the document must already parse, with no files listed.
    const Report r = ReadReport(report_path);
    ASSERT_TRUE(r.parsed) << r.error;
    EXPECT_TRUE(r.files.empty());
  }
  // A save that is never finished (stopped, or the program killed): after
  // each file the report on disk is whole and lists the files written.
  struct Counting : ISaveObserver {
    CDfxmlReport* report;
    fs::path path;
    size_t seen = 0;
    // Forwards each file to the real report first, then parses the file on disk. That the file
    // list grows by exactly one shows the document is complete after every file.
    void FileSaved(CFileNode* node, int fd, const std::string& name, const std::string& p) override {
      report->FileSaved(node, fd, name, p);
      ++seen;
      const Report r = ReadReport(path);
      EXPECT_TRUE(r.parsed) << r.error;
      EXPECT_EQ(r.files.size(), seen);
    }
  } counting;
  counting.report = &report;
  counting.path = report_path;
  SaveRunOptions options;
  options.observer = &counting;
  SaveCheckedItems(tree_.root(), &window_, dest, nullptr, options);
  EXPECT_EQ(counting.seen, 4u);
}

TEST(ReportOpenTest, AReportThatCannotBeWrittenIsRefusedAndAnUnusedOneRemoved) {
  TempDir dir;
  struct Case {
    fs::path path;
    std::string reason;
  };
  fs::create_directories(dir.path() / "folder");
  std::ofstream(dir.path() / "file").put('x');
  const Case cases[] = {
      {dir.path() / "missing" / "r.xml", "No such file or directory"},
      {dir.path() / "folder", "Is a directory"},
      {dir.path() / "file" / "r.xml", "Not a directory"},
  };
  for (const auto& c : cases) {
    CDfxmlReport report;
    std::string error;
    // The error text is the report path followed by the system's reason for the failed open.
    EXPECT_FALSE(report.Open(c.path.string(), &error));
    EXPECT_EQ(error, "cannot write the report " + c.path.string() + ": " + c.reason);
  }
  {
    CDfxmlReport report;
    std::string error;
    ASSERT_TRUE(report.Open((dir.path() / "unused.xml").string(), &error));
    EXPECT_TRUE(fs::exists(dir.path() / "unused.xml"));
  }  // never begun: the scan failed
  // A report that was opened but never begun is deleted when its object is destroyed.
  EXPECT_FALSE(fs::exists(dir.path() / "unused.xml"));
}

TEST(XmlEscapeTest, TextIsEscapedAndAlwaysValidUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
      {"ctl\x01x", "ctl\xEF\xBF\xBDx"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"emoji\xF0\x9F\x98\x80", "emoji\xF0\x9F\x98\x80"},
  };
  // The five XML specials become entities and valid UTF-8 passes through. Each stray byte, control
  // character, byte of a cut sequence or byte of an encoded surrogate becomes one U+FFFD, so the
  // cut two-byte sequence yields two replacements and the surrogate yields three.
  for (const auto& c : cases) EXPECT_EQ(XmlEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace cr::test
