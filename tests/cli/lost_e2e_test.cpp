// End-to-end on disks whose partition table was wiped: cardrecovery-cli
// --mode lost offers the old partitions (start, kind, size, label) and gives
// their files back bit-exact under their folders, for a cylinder-aligned
// layout (FAT32, NTFS, FAT16), a 1 MiB-aligned one (FAT32, NTFS past the first
// GiB) and an exFAT card; a disk whose table still lists everything goes on
// with the full scan; the images never change.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/cli_run.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path Image(const std::string& name) { return FixturePath("lost") / name; }

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

struct Volume {
  uint64_t first;
  std::string kind;
  uint64_t sectors;
  std::string label;
};

std::vector<Volume> Volumes(const std::string& image) {
  std::vector<Volume> out;
  for (const auto& line : ReadManifestLines(FixturePath("lost") / "MANIFEST")) {
    auto f = Split(line, '\t');
    if (f[0] == image) out.push_back({std::stoull(f[1]), f[2], std::stoull(f[3]), f[4]});
  }
  return out;
}

struct File {
  uint64_t first;
  std::string path, sha;
};

std::vector<File> Files(const std::string& image) {
  std::vector<File> out;
  for (const auto& line : ReadManifestLines(FixturePath("lost") / "files.tsv")) {
    auto f = Split(line, '\t');
    if (f[0] == image) out.push_back({std::stoull(f[1]), f[2], f[4]});
  }
  return out;
}

class LostRecover : public ::testing::TestWithParam<const char*> {};

// What shows that an image was not written: its size and modification time,
// and its hash when it is small enough to read in a moment (the 2 GiB sparse
// one is opened read-only like the others).
struct Fingerprint {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string sha;
  bool operator==(const Fingerprint&) const = default;
};

Fingerprint FingerprintOf(const fs::path& path) {
  struct stat st {};
  Fingerprint f;
  if (::stat(path.c_str(), &st) != 0) return f;
  f.size = static_cast<uint64_t>(st.st_size);
  f.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (f.size <= (256u << 20)) f.sha = Sha256File(path);
  return f;
}

TEST_P(LostRecover, OffersTheOldPartitionsAndGivesTheirFilesBack) {
  const std::string image = GetParam();
  const Fingerprint before = FingerprintOf(Image(image));

  // The finds, as the page lists them.
  CommandResult scan = RunCliStdout("scan " + Quote(Image(image)) + " --mode lost --json");
  ASSERT_EQ(scan.exit_code, 0) << scan.out;
  const json doc = json::parse(scan.out);
  EXPECT_FALSE(doc["full_scan"].get<bool>());
  const auto volumes = Volumes(image);
  ASSERT_EQ(doc["lost_partitions"].size(), volumes.size()) << scan.out;
  std::map<uint64_t, std::string> folder_of;  // first sector -> root folder
  for (size_t i = 0; i < volumes.size(); ++i) {
    const json& p = doc["lost_partitions"][i];
    EXPECT_EQ(p["start"].get<uint64_t>(), volumes[i].first);
    EXPECT_EQ(p["type"].get<std::string>(), volumes[i].kind);
    EXPECT_EQ(p["sectors"].get<uint64_t>(), volumes[i].sectors);
    EXPECT_EQ(p["label"].get<std::string>(), volumes[i].label);
    folder_of[volumes[i].first] = "1 " + volumes[i].kind;
  }

  const fs::path out = fs::path(::testing::TempDir()) / ("lost-" + image);
  fs::remove_all(out);
  CommandResult recover = RunCli("recover " + Quote(Image(image)) + " --mode lost --out " + Quote(out));
  ASSERT_EQ(recover.exit_code, 0) << recover.out;
  // The quick search may have missed some: the full scan is named.
  EXPECT_NE(recover.out.find("please search the entire disk. (--mode complete)"), std::string::npos)
      << recover.out;
  const auto files = Files(image);
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    const fs::path saved = out / folder_of[f.first] / f.path;
    ASSERT_TRUE(fs::exists(saved)) << saved;
    EXPECT_EQ(Sha256File(saved), f.sha) << saved;
  }
  fs::remove_all(out);
  EXPECT_TRUE(FingerprintOf(Image(image)) == before) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(Layouts, LostRecover, ::testing::Values("old.img", "modern.img", "card.img"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

TEST(LostMode, PartitionOptionPicksFinds) {
  CommandResult ls = RunCliStdout("ls " + Quote(Image("old.img")) + " --mode lost --partition 3,2");
  ASSERT_EQ(ls.exit_code, 0) << ls.out;
  EXPECT_NE(ls.out.find("1 FAT16/DCIM/PHOTO1.JPG"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("1 NTFS/Docs/report.bin"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("1 FAT32/"), std::string::npos) << ls.out;

  CommandResult bad = RunCli("ls " + Quote(Image("old.img")) + " --mode lost --partition 4");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.out.find("no lost partition 4"), std::string::npos) << bad.out;
}

TEST(LostMode, NothingNewFoundGoesOnWithTheFullScan) {
  // The table still lists every volume: the quick search has nothing to
  // offer, and the complete mode lists what the full scan finds.
  CommandResult scan = RunCli("scan " + Quote(Image("old-table.img")) + " --mode lost");
  ASSERT_EQ(scan.exit_code, 0) << scan.out;
  EXPECT_NE(scan.out.find("Preparing Full Scan: Preparing \"Full Scan\" as no partition is found after the "
                          "\"Quick Scan\"."),
            std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find("Folders Match"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("OLDFAT16"), std::string::npos) << scan.out;

  CommandResult json_run = RunCliStdout("scan " + Quote(Image("old-table.img")) + " --mode lost --json");
  ASSERT_EQ(json_run.exit_code, 0);
  const json doc = json::parse(json_run.out);
  EXPECT_TRUE(doc["full_scan"].get<bool>());
  EXPECT_TRUE(doc["lost_partitions"].empty());
  EXPECT_FALSE(doc["partitions"].empty());

  // Nothing at all on the disk: the complete mode's message.
  CommandResult empty = RunCli("scan " + Quote(Image("empty.img")) + " --mode lost");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.out.find("Preparing Full Scan"), std::string::npos);
  EXPECT_NE(empty.out.find("Cannot find any files on this device."), std::string::npos)
      << empty.out;
}

TEST(LostMode, CtrlCInTheSearchKeepsTheFindsSoFar) {
  CommandResult r = RunCommand("CR_CLI_INTERRUPT_IN=search " + std::string(CR_CLI_PATH) + " scan " +
                               Quote(Image("old.img")) + " --mode lost --json 2>/dev/null");
  EXPECT_EQ(r.exit_code, 5) << r.out;
  if (!r.out.empty()) {
    // Whatever was found before the stop is offered, in disk order.
    const json doc = json::parse(r.out);
    EXPECT_FALSE(doc["full_scan"].get<bool>());
    uint64_t last = 0;
    for (const auto& p : doc["lost_partitions"]) {
      EXPECT_GE(p["start"].get<uint64_t>(), last);
      last = p["start"].get<uint64_t>();
    }
  }
}

}  // namespace
}  // namespace cr::test
