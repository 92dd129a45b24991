// Evidence images on the command line: recover on every container of the
// forensic card gives the files recover gives on the raw card (names,
// contents, times), and a damaged or dependent container is refused with
// one line and exit code 1 before anything is scanned.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/version.h"
#include "tests/common/dfxml.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

fs::path Forensic(const std::string& name) { return FixturePath("forensic") / name; }

// No redirection is added here. Callers append "2>&1" when standard error should land in out.
CommandResult Cli(const std::string& args) { return RunCommand(std::string(CR_CLI_PATH) + " " + args); }

// The defaulted == compares both the digest and the modification time. Equal trees therefore mean
// equal names, contents and times.
struct SavedFile {
  std::string sha256;
  int64_t mtime = 0;
  bool operator==(const SavedFile&) const = default;
};

// Every file below `root`: relative path -> contents and modification time.
std::map<std::string, SavedFile> SavedTree(const fs::path& root) {
  std::map<std::string, SavedFile> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // The stat result is not checked. Because st is zero-initialised, a failed call records mtime
    // 0.
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    // Keys are relative to root, so trees saved under different destinations can be compared
    // directly.
    out[fs::relative(e.path(), root).string()] = {Sha256File(e.path()), static_cast<int64_t>(st.st_mtime)};
  }
  return out;
}

class EvidenceCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the test name to the process id gives each test its own working directory.
    dir_ = fs::temp_directory_path() / ("cr-evidence-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EvidenceCliTest, RecoverOnEveryContainerGivesTheFilesOfTheRawCard) {
  const auto raw = Cli("recover " + Quote(Forensic("card.img")) + " --out " + Quote(dir_ / "raw") + " 2>&1");
  ASSERT_EQ(raw.exit_code, 0) << raw.out;
  const auto expected = SavedTree(dir_ / "raw");
  // The card's files are all there (the deleted one too, its first letter
  // lost), so the comparison below compares something.
  ASSERT_GE(expected.size(), 6u);
  bool saw_deleted = false;
  for (const auto& [path, file] : expected) saw_deleted |= path.find("#ONE.BIN") != std::string::npos;
  EXPECT_TRUE(saw_deleted);

  // Each container gets its own destination: c0, c1, and so on.
  int n = 0;
  for (const auto& line : ReadManifestLines(Forensic("containers.tsv"))) {
    // The first tab-separated field is the container's path under the forensic fixtures. A line
    // with no tab is taken whole.
    const std::string file = line.substr(0, line.find('\t'));
    SCOPED_TRACE(file);
    const fs::path out = dir_ / ("c" + std::to_string(n++));
    const auto r = Cli("recover " + Quote(Forensic(file)) + " --out " + Quote(out) + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(SavedTree(out), expected);
  }
}

TEST_F(EvidenceCliTest, DamagedContainersAreRefusedBeforeTheScan) {
  const char* files[] = {"bad/truncated.E01", "missing/card.E01", "bad/child.qcow2", "bad/diff.vhd",
                         "bad/truncated.vhdx", "bad/half.qcow2"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    for (const char* command : {"scan", "ls", "partitions"}) {
      // The redirections are applied left to right. Standard error goes to the captured pipe and
      // standard output to /dev/null, so out holds only the error text.
      const auto r = Cli(std::string(command) + " " + Quote(Forensic(file)) + " 2>&1 >/dev/null");
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_NE(r.out.find("cannot open " + Forensic(file).string() + ": "), std::string::npos) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    // Recover is refused too, and the destination directory must not be created.
    const auto r = Cli("recover " + Quote(Forensic(file)) + " --out " + Quote(dir_ / "out") + " 2>&1");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << "the destination made for nothing stays";
  }
  const auto missing = Cli("scan " + Quote(Forensic("missing/card.E01")) + " 2>&1");
  // For a split E01 whose next segment is absent, the message names the missing segment file.
  EXPECT_NE(missing.out.find("segment card.E02 is missing"), std::string::npos) << missing.out;
}

// Checks a report of a recover from the forensic card against the saved
// files and against the raw card: one file object per saved file, its bytes
// are its runs read from the raw image, its digest is the saved file's.
void CheckReportAgainstRawCard(const Report& report, const fs::path& out, const std::string& format) {
  ASSERT_TRUE(report.parsed) << report.error;
  EXPECT_EQ(report.program, "cardrecovery-cli");
  EXPECT_EQ(report.program_version, ProgramVersion());
  EXPECT_EQ(report.image_format, format);
  const fs::path raw_path = Forensic("card.img");
  EXPECT_EQ(report.image_size, fs::file_size(raw_path));
  // The raw card is opened so each reported file can be rebuilt from its runs. Image offsets in a
  // container's report must therefore point into the raw image.
  std::ifstream raw(raw_path, std::ios::binary);
  const auto saved = SavedTree(out);
  // Equal counts plus the membership check below tie report objects to saved files one to one.
  ASSERT_EQ(report.files.size(), saved.size());
  int deleted = 0;
  for (const ReportFile& f : report.files) {
    SCOPED_TRACE(f.filename);
    ASSERT_EQ(saved.count(f.filename), 1u) << "not among the saved files";
    EXPECT_EQ(f.sha256, saved.at(f.filename).sha256);
    ASSERT_TRUE(f.has_runs);
    std::string bytes;
    for (const ReportRun& r : f.runs) {
      // Runs must be in order with no gaps. Each starts where the bytes rebuilt so far end: after
      // runs (0, 4096) and (4096, 100), the next file_offset must be 4100.
      EXPECT_EQ(r.file_offset, bytes.size());
      // Fill runs stand for zeros the medium could not supply. Nothing is read from the image for
      // them.
      if (r.fill) {
        bytes.append(r.len, '\0');
        continue;
      }
      std::string piece(r.len, '\0');
      raw.seekg(static_cast<std::streamoff>(r.img_offset));
      raw.read(piece.data(), static_cast<std::streamsize>(r.len));
      bytes += piece;
    }
    EXPECT_EQ(bytes.size(), f.filesize);
    EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), f.sha256);
    EXPECT_NE(f.mtime, "-");
    // alloc is 1 only for live files and 0 for deleted ones.
    EXPECT_EQ(f.alloc, f.state == "live" ? 1 : 0);
    deleted += f.state == "deleted";
  }
  // The card holds exactly one deleted file, so the report must list exactly one.
  EXPECT_EQ(deleted, 1);
}

TEST_F(EvidenceCliTest, TheReportListsEverySavedFileWhereItsBytesLieOnTheRawImage) {
  for (const char* file : {"card.img", "split/card.E01", "card.qcow2"}) {
    SCOPED_TRACE(file);
    const fs::path out = dir_ / fs::path(file).filename().string();
    const fs::path report = dir_ / (fs::path(file).filename().string() + ".xml");
    const auto r = Cli("recover " + Quote(Forensic(file)) + " --out " + Quote(out) + " --report " + Quote(report) +
                       " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The expected image format follows the container: card.img gives "raw", card.qcow2 gives
    // "QCOW2", and the split set gives "E01".
    const std::string format = std::string(file) == "card.img" ? "raw" : std::string(file) == "card.qcow2" ? "QCOW2" : "E01";
    CheckReportAgainstRawCard(ReadReport(report), out, format);
  }
}

TEST_F(EvidenceCliTest, ReportOnStandardOutputLeavesTheOtherLinesOnStandardError) {
  const fs::path out = dir_ / "out";
  // With "--report -" the XML goes to standard output. Standard error goes to a file, so r.out is
  // only the report.
  const auto r = Cli("recover " + Quote(Forensic("card.vhdx")) + " --out " + Quote(out) + " --report - 2>" +
                     Quote(dir_ / "stderr.txt"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  {
    // The inner scope closes the stream, flushing the XML before ReadReport opens the file.
    std::ofstream(dir_ / "report.xml") << r.out;
  }
  CheckReportAgainstRawCard(ReadReport(dir_ / "report.xml"), out, "VHDX");
  std::ifstream err(dir_ / "stderr.txt");
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Saving is completed."), std::string::npos) << text;
  // The captured standard output must begin with the XML declaration, with no progress line ahead
  // of it.
  EXPECT_EQ(r.out.rfind("<?xml", 0), 0u);
}

TEST_F(EvidenceCliTest, AReportThatCannotBeWrittenIsRefusedBeforeTheScan) {
  // A copy is used so that the "report is the source" case names a file this test can hash
  // afterwards.
  const fs::path copy = dir_ / "card.img";
  fs::copy_file(Forensic("card.img"), copy);
  const std::string sha = Sha256File(copy);
  struct Case {
    fs::path report;
    std::string line;
  };
  const Case cases[] = {
      {dir_ / "missing" / "r.xml",
       "cardrecovery-cli: cannot write the report " + (dir_ / "missing" / "r.xml").string() +
           ": No such file or directory\n"},
      {copy, "cardrecovery-cli: cannot write the report " + copy.string() + ": it is the source\n"},
  };
  for (const auto& c : cases) {
    const auto r = Cli("recover " + Quote(copy) + " --out " + Quote(dir_ / "out") + " --report " + Quote(c.report) +
                       " 2>&1");
    EXPECT_EQ(r.exit_code, 1);
    // The entire output must be that one line, so nothing was scanned or printed first.
    EXPECT_EQ(r.out, c.line);
    EXPECT_FALSE(fs::exists(dir_ / "out"));
  }
  // The source was named as the report path yet must keep its bytes.
  EXPECT_EQ(Sha256File(copy), sha) << "the source was changed";
}

TEST_F(EvidenceCliTest, AStoppedSaveLeavesAWholeReportOfWhatWasWritten) {
  const fs::path out = dir_ / "out";
  const fs::path report = dir_ / "r.xml";
  // The environment variable stops the run during the save phase.
  const auto r = RunCommand("CR_CLI_INTERRUPT_IN=save " + std::string(CR_CLI_PATH) + " recover " +
                     Quote(Forensic("card.img")) + " --out " + Quote(out) + " --report " + Quote(report) + " 2>&1");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const Report parsed = ReadReport(report);
  ASSERT_TRUE(parsed.parsed) << parsed.error;
  // Only whole files are listed; a partly written one is not.
  const auto saved = fs::exists(out) ? SavedTree(out) : std::map<std::string, SavedFile>{};
  // A file cut off mid-write may lie on disk without being listed, so the report may list fewer
  // files than were saved, but never more.
  EXPECT_LE(parsed.files.size(), saved.size());
  for (const auto& f : parsed.files) EXPECT_EQ(saved.count(f.filename), 1u) << f.filename;
}

}  // namespace
}  // namespace cr::test
