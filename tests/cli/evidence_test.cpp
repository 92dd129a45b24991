// Evidence images on the command line: recover on every container of the
// forensic card gives the files recover gives on the raw card (names,
// contents, times), and a damaged or dependent container is refused with
// one line and exit code 1 before anything is scanned.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

fs::path Forensic(const std::string& name) { return FixturePath("forensic") / name; }
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

CommandResult Cli(const std::string& args) { return RunCommand(std::string(CR_CLI_PATH) + " " + args); }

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
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[fs::relative(e.path(), root).string()] = {Sha256File(e.path()), static_cast<int64_t>(st.st_mtime)};
  }
  return out;
}

class EvidenceCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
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

  int n = 0;
  for (const auto& line : ReadManifestLines(Forensic("containers.tsv"))) {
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
                         "bad/truncated.vhdx"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    for (const char* command : {"scan", "ls", "partitions"}) {
      const auto r = Cli(std::string(command) + " " + Quote(Forensic(file)) + " 2>&1 >/dev/null");
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_NE(r.out.find("cannot open " + Forensic(file).string() + ": "), std::string::npos) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    const auto r = Cli("recover " + Quote(Forensic(file)) + " --out " + Quote(dir_ / "out") + " 2>&1");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "out")) << "the destination made for nothing stays";
  }
  const auto missing = Cli("scan " + Quote(Forensic("missing/card.E01")) + " 2>&1");
  EXPECT_NE(missing.out.find("segment card.E02 is missing"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace cr::test
