// End-to-end: cardrecovery-cli recover on a card whose deleted files were
// written around live ones gives each of them back bit-exact where its
// clusters were not reused, with the live and contiguous files as before, and
// a RAW-only recovery gives the photos, multi-picture files and pages that
// go on past their first end whole. The medium never changes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

class AccuracyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::temp_directory_path() / ("cr_acc_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  void Recover(const fs::path& image, const std::string& extra) {
    const std::string before = Sha256File(image);
    CommandResult r = RunCommand(std::string(CR_CLI_PATH) + " recover " + Quote(image) + " --out " +
                                 Quote(out_) + " --yes " + extra + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(before, Sha256File(image)) << "the scanned medium changed";
  }

  // Recovered files by name (anywhere below the destination) -> hashes.
  std::multimap<std::string, std::string> Files() {
    std::multimap<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(out_)) {
      if (e.is_regular_file()) out.emplace(e.path().filename().string(), Sha256File(e.path()));
    }
    return out;
  }

  fs::path out_;
};

TEST_F(AccuracyE2E, FragmentedDeletedFilesComeBackWhole) {
  Recover(FixturePath("accuracy/interleaved.img"), "--no-raw");
  const auto files = Files();
  for (const std::string& line : ReadManifestLines(FixturePath("accuracy/manifest_interleaved"))) {
    std::istringstream in(line);
    std::string entry, sha, choice;
    uint64_t size = 0;
    int exact = 0;
    in >> entry >> size >> sha >> choice >> exact;
    SCOPED_TRACE(entry);
    ASSERT_EQ(files.count(entry), 1u);
    EXPECT_EQ(files.find(entry)->second == sha, exact == 1);
  }
  // The live photo as before.
  ASSERT_EQ(files.count("live.jpg"), 1u);
  EXPECT_EQ(files.find("live.jpg")->second, Sha256File(FixturePath("accuracy/work/right.jpg")));
}

TEST_F(AccuracyE2E, RawOnlyCarvesWholeFiles) {
  Recover(FixturePath("accuracy/carve.img"), "--raw-only --types jpg,htm");
  std::multiset<std::string> got;
  for (const auto& [name, sha] : Files()) got.insert(sha);
  std::multiset<std::string> wanted;
  for (const std::string& line : ReadManifestLines(FixturePath("accuracy/manifest"))) {
    std::istringstream in(line);
    std::string name, sha, expect;
    uint64_t offset = 0, size = 0;
    in >> name >> offset >> size >> sha >> expect;
    if (expect != "inner") wanted.insert(sha);
  }
  EXPECT_EQ(got, wanted);
}

}  // namespace
}  // namespace cr::test
