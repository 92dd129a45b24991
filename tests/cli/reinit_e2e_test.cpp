// End-to-end on disks re-initialised with a new partition table over intact
// old volumes (FAT32, NTFS, exFAT made by mkfs.fat/mtools, mkntfs/ntfs-3g and
// mkfs.exfat/exfat-fuse, then a new table by sfdisk): the default mode builds
// the listed partition and every old volume that lies where the table lists
// no file system of its kind, says which, and gives every file back
// bit-exact; a place the user chose keeps the build to that place; the
// images never change.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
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

fs::path Image(const std::string& name) { return FixturePath("reinit") / name; }

struct File {
  uint64_t first;
  std::string kind, path, sha;
};

std::vector<File> Files(const std::string& image) {
  std::vector<File> out;
  for (const auto& line : ReadManifestLines(FixturePath("reinit") / "files.tsv")) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string item; std::getline(ss, item, '\t');) f.push_back(item);
    if (f.size() == 6 && f[0] == image) out.push_back({std::stoull(f[1]), f[2], f[3], f[5]});
  }
  return out;
}

class Reinitialised : public ::testing::TestWithParam<const char*> {};

TEST_P(Reinitialised, BuildsTheOldVolumesTheTableDoesNotAccountFor) {
  const std::string image = GetParam();
  const std::string before = Sha256File(Image(image));
  const auto files = Files(image);
  ASSERT_EQ(files.size(), 6u);

  // The scan names the found partitions built beside the table.
  CommandResult scan = RunCliStdout("scan " + Quote(Image(image)) + " --json");
  ASSERT_EQ(scan.exit_code, 0) << scan.out;
  const json doc = json::parse(scan.out);
  std::map<uint64_t, bool> beyond;  // first sector -> built beside the table
  for (const json& p : doc["partitions"])
    beyond[p["start"].get<uint64_t>()] = p["beyond_table"].get<bool>();
  EXPECT_EQ(beyond, (std::map<uint64_t, bool>{{2048, false}, {83968, true}, {118784, true}}))
      << scan.out;
  CommandResult text = RunCli("scan " + Quote(Image(image)));
  EXPECT_NE(text.out.find("Also built, where the partition table lists no such file system:"),
            std::string::npos)
      << text.out;

  // Every file of the three volumes, bit-exact, under its volume's folder.
  const fs::path out = fs::path(::testing::TempDir()) / ("reinit-" + image);
  fs::remove_all(out);
  CommandResult recover = RunCli("recover " + Quote(Image(image)) + " --out " + Quote(out));
  ASSERT_EQ(recover.exit_code, 0) << recover.out;
  std::map<std::string, std::string> folder_of_kind;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    folder_of_kind[name.substr(name.find(' ') + 1)] = name;
  }
  // The three folders sit in the destination, which is the folder named.
  EXPECT_NE(recover.out.find("Files are saved in: " + fs::absolute(out).string() + "\n"),
            std::string::npos)
      << recover.out;
  for (const auto& f : files) {
    ASSERT_TRUE(folder_of_kind.count(f.kind)) << f.kind << " not built\n" << recover.out;
    const fs::path saved = out / folder_of_kind[f.kind] / f.path;
    ASSERT_TRUE(fs::exists(saved)) << saved;
    EXPECT_EQ(Sha256File(saved), f.sha) << saved;
  }

  // A place the user chose: that partition alone.
  CommandResult chosen = RunCliStdout("scan " + Quote(Image(image)) + " --partition 1 --json");
  ASSERT_EQ(chosen.exit_code, 0) << chosen.out;
  const json chosen_doc = json::parse(chosen.out);
  for (const json& p : chosen_doc["partitions"]) EXPECT_FALSE(p["beyond_table"].get<bool>());

  EXPECT_EQ(Sha256File(Image(image)), before);
}

// The complete mode's table: every value under its own header (the size of
// the 40 MB FAT32 under "Size", its rank under "Rank").
TEST(ReinitialisedTable, ValuesSitUnderTheirHeaders) {
  CommandResult scan = RunCliStdout("scan " + Quote(Image("whole.img")) + " --mode complete");
  ASSERT_EQ(scan.exit_code, 0) << scan.out;
  std::istringstream lines(scan.out);
  std::string header, row;
  std::getline(lines, header);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("OLDFAT32") != std::string::npos) row = line;
  }
  ASSERT_FALSE(row.empty()) << scan.out;
  auto under = [&](const std::string& title, size_t width) {  // right-aligned values
    const size_t end = header.find(title) + title.size();
    return end >= width && row.size() >= end ? row.substr(end - width, width) : std::string();
  };
  EXPECT_EQ(under("Size", 8), "40.00 MB") << header << "\n" << row;
  EXPECT_EQ(under("Rank", 4), "100%") << header << "\n" << row;
  EXPECT_EQ(under("Start LBA", 4), "2048") << header << "\n" << row;
}

// whole.img: one partition over the whole disk, the old NTFS and exFAT inside
// it; first.img: the table lists the old FAT32 alone, the others lie in
// unlisted space.
INSTANTIATE_TEST_SUITE_P(Disks, Reinitialised, ::testing::Values("whole.img", "first.img"));

}  // namespace
}  // namespace cr::test
