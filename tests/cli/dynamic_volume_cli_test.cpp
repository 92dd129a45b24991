// End-to-end: the command line lists the volumes of dynamic-disk sets and
// recovers every file of each FAT volume bit-exact through "ldm:NAME"
// sources, also with one RAID-5 or mirror member left out, and never changes
// the member images.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/cli_run.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string Image(const std::string& relative) { return "'" + FixturePath("dynamic_disks/" + relative).string() + "'"; }

// Each image becomes " --disk 'PATH'" with its own leading space, so the result can be appended
// straight after a source such as "ldm:Simple1". For example, {"mbr/d0.img"} gives " --disk
// '<fixtures>/dynamic_disks/mbr/d0.img'".
std::string Disks(const std::vector<std::string>& images) {
  std::string out;
  for (const auto& i : images) out += " --disk " + Image(i);
  return out;
}

// Splits a manifest line on tabs. Two tabs in a row give an empty field, and a trailing tab adds
// no field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '\t')) out.push_back(f);
  return out;
}

// One expected file of a volume: its name below the volume root and its SHA-256 from the manifest.
struct ManifestFile {
  std::string name;
  std::string sha256;
};

// The files copied into SET/NAME, from files.tsv.
std::vector<ManifestFile> FilesOf(const std::string& set, const std::string& volume) {
  std::vector<ManifestFile> out;
  // A line such as "mbr/Simple1:/a.bin<TAB>…<TAB>HASH" matches prefix "mbr/Simple1:/" and yields
  // name "a.bin". Column 1 is not read, and rfind(prefix, 0) == 0 is a starts-with test.
  const std::string prefix = set + "/" + volume + ":/";
  for (const auto& line : ReadManifestLines(FixturePath("dynamic_disks/files.tsv"))) {
    auto f = Fields(line);
    if (f.size() >= 3 && f[0].rfind(prefix, 0) == 0) out.push_back({f[0].substr(prefix.size()), f[2]});
  }
  return out;
}

// Hashes all five member images. Tests compare this map before and after their runs to show that
// the command line wrote nothing to any member.
std::map<std::string, std::string> ImageHashes() {
  std::map<std::string, std::string> out;
  for (const char* i : {"mbr/d0.img", "mbr/d1.img", "mbr/d2.img", "gpt/g0.img", "gpt/g1.img"}) {
    out[i] = Sha256File(FixturePath(std::string("dynamic_disks/") + i));
  }
  return out;
}

class DynamicCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name depends only on the process id, so every test of this class uses the same
    // path. Each test therefore clears it with remove_all before a recover writes there.
    out_ = fs::temp_directory_path() / ("cr-dynamic-cli-" + std::to_string(::getpid()));
    fs::remove_all(out_);
  }
  void TearDown() override { fs::remove_all(out_); }
  fs::path out_;
};

// The MBR set has three member disks and the GPT set has two. Tests pass them by pointer or by
// value as the --disk list.
const std::vector<std::string> kMbr = {"mbr/d0.img", "mbr/d1.img", "mbr/d2.img"};
const std::vector<std::string> kGpt = {"gpt/g0.img", "gpt/g1.img"};

TEST_F(DynamicCliTest, PartitionsListsEveryVolumeOfBothSets) {
  // Column 1 of VOLUMES is the volume name. Columns 2 to 5 hold the layout, sector count, kind
  // name and label, which are compared with the JSON.
  std::map<std::string, std::vector<std::string>> expected;  // name -> VOLUMES fields
  for (const auto& line : ReadManifestLines(FixturePath("dynamic_disks/VOLUMES"))) {
    auto f = Fields(line);
    expected[f[1]] = f;
  }
  // Iterating over pointers lets the check below tell the sets apart by address (set == &kMbr).
  for (const auto* set : {&kMbr, &kGpt}) {
    std::string args = "partitions --json";
    for (const auto& i : *set) args += " " + Image(i);
    auto r = RunCliStdout(args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const json doc = json::parse(r.out);
    ASSERT_TRUE(doc.contains("source"));
    // The JSON has one "disks" entry per image given on the command line.
    ASSERT_EQ(doc["disks"].size(), set->size());
    size_t listed = 0;
    for (const auto& v : doc["dynamic_volumes"]) {
      const std::string name = v["name"];
      SCOPED_TRACE(name);
      ASSERT_TRUE(expected.count(name));
      const auto& e = expected[name];
      EXPECT_EQ(v["source"], "ldm:" + name);
      EXPECT_EQ(v["layout"], e[2]);
      EXPECT_EQ(v["sector_count"].get<uint64_t>(), std::stoull(e[3]));
      EXPECT_EQ(v["kind_name"], e[4]);
      EXPECT_EQ(v["label"], e[5]);
      // Every image of the set is passed, so no member may be reported missing.
      for (const auto& m : v["members"]) EXPECT_FALSE(m["missing"].get<bool>());
      ++listed;
    }
    // The MBR set carries six dynamic volumes and the GPT set two. Any other count means a volume
    // was dropped or duplicated.
    EXPECT_EQ(listed, set == &kMbr ? 6u : 2u);
  }
  // The text form names each layout.
  auto r = RunCli("partitions " + Image(kMbr[0]) + " " + Image(kMbr[1]) + " " + Image(kMbr[2]));
  ASSERT_EQ(r.exit_code, 0);
  // The layout names are matched as the text output spells them, including "STRIPPED".
  for (const char* layout : {"SIMPLE", "SPANNED", "STRIPPED", "MIRROR", "RAID5"}) {
    EXPECT_NE(r.out.find(layout), std::string::npos) << layout;
  }
  // One disk of the set: the volumes it cannot carry are named as such.
  r = RunCli("partitions " + Image(kMbr[2]));
  EXPECT_NE(r.out.find("ldm:Simple1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cannot be read"), std::string::npos) << r.out;
}

TEST_F(DynamicCliTest, RecoverGivesEveryFileOfEachVolume) {
  const auto before = ImageHashes();
  struct RecoverCase {
    std::string set, volume;
    std::vector<std::string> disks;
  };
  const std::vector<RecoverCase> cases = {
      {"mbr", "Simple1", kMbr},
      {"mbr", "Spanned1", kMbr},
      {"mbr", "Striped1", kMbr},
      {"mbr", "Mirror1", kMbr},
      {"mbr", "Raid5_1", kMbr},
      {"gpt", "GptSpan", kGpt},
      {"gpt", "GptSimple", kGpt},
      // NTFS striped over three disks: its files are larger than a stripe.
      {"mbr", "NtfsStripe", kMbr},
      // One member left out of each redundant volume.
      {"mbr", "Raid5_1", {"mbr/d1.img", "mbr/d2.img"}},
      {"mbr", "Raid5_1", {"mbr/d0.img", "mbr/d2.img"}},
      {"mbr", "Raid5_1", {"mbr/d0.img", "mbr/d1.img"}},
      {"mbr", "Mirror1", {"mbr/d1.img"}},
      {"mbr", "Mirror1", {"mbr/d2.img"}},
  };
  // Each case gets a fresh destination and runs with --no-raw. The cases that leave out one RAID-5
  // or mirror member must still give every file bit-exact.
  for (const auto& c : cases) {
    std::string disks;
    for (const auto& d : c.disks) disks += d + " ";
    SCOPED_TRACE(c.volume + " on " + disks);
    fs::remove_all(out_);
    auto r = RunCli("recover ldm:" + c.volume + Disks(c.disks) + " --no-raw --out '" + out_.string() + "'");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::map<std::string, fs::path> saved;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      // Saved files are indexed by file name alone, with their folders ignored.
      if (e.is_regular_file()) saved[e.path().filename().string()] = e.path();
    }
    const auto files = FilesOf(c.set, c.volume);
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
      ASSERT_TRUE(saved.count(f.name)) << f.name << "\n" << r.out;
      EXPECT_EQ(Sha256File(saved[f.name]), f.sha256) << f.name;
    }
  }
  // The hashes are checked after every case, including the degraded ones, so no run may touch a
  // member image.
  EXPECT_EQ(ImageHashes(), before);
}

// --partition N counts as "partitions" lists: a disk's partitions, then the
// dynamic volumes its disks carry. A volume chosen so is scanned alone and
// recovered bit-exact.
TEST_F(DynamicCliTest, PartitionNumberSelectsADynamicVolume) {
  const auto before = ImageHashes();
  struct NumberCase {
    std::string set, disk, volume;
  };
  for (const NumberCase& c : {NumberCase{"mbr", "mbr/d0.img", "Simple1"}, NumberCase{"gpt", "gpt/g1.img", "GptSimple"}}) {
    SCOPED_TRACE(c.volume);
    auto listing = RunCliStdout("partitions --json " + Image(c.disk));
    ASSERT_EQ(listing.exit_code, 0) << listing.out;
    const json doc = json::parse(listing.out);
    // Numbering follows the "partitions" listing: the disk's partitions come first, then the
    // dynamic volumes. The counter starts at the partition count and is incremented before each
    // name test. On g1, two partitions give 2, GptSpan becomes 3 and GptSimple becomes 4.
    int number = static_cast<int>(doc["partitions"].size());
    bool found = false;
    for (const auto& v : doc["dynamic_volumes"]) {
      ++number;
      if (v["name"] == c.volume) {
        found = true;
        break;
      }
    }
    ASSERT_TRUE(found) << listing.out;
    // The GPT disk lists its two LDM partitions first, then the spanned
    // volume it carries half of.
    if (c.set == "gpt") {
      EXPECT_EQ(number, 4);
    }
    // This is the total number of selectable places. places + 1 is the first number past the end.
    const size_t places = doc["partitions"].size() + doc["dynamic_volumes"].size();

    fs::remove_all(out_);
    auto r = RunCli("recover " + Image(c.disk) + " --partition " + std::to_string(number) + " --no-raw --out '" +
                    out_.string() + "'");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::map<std::string, fs::path> saved;
    for (const auto& e : fs::recursive_directory_iterator(out_)) {
      if (e.is_regular_file()) saved[e.path().filename().string()] = e.path();
    }
    const auto files = FilesOf(c.set, c.volume);
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
      ASSERT_TRUE(saved.count(f.name)) << f.name << "\n" << r.out;
      EXPECT_EQ(Sha256File(saved[f.name]), f.sha256) << f.name;
    }
    // Past the last place: the usage message.
    r = RunCli("scan " + Image(c.disk) + " --partition " + std::to_string(places + 1));
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find("Please select a partition to recover."), std::string::npos) << r.out;
  }
  EXPECT_EQ(ImageHashes(), before);
}

TEST_F(DynamicCliTest, ScanFindsTheFileSystemAtSectorZero) {
  auto r = RunCli("scan ldm:Striped1" + Disks(kMbr));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The assembled striped volume is scanned as a device of its own, so its FAT16 is found at the
  // volume's sector 0.
  EXPECT_NE(r.out.find("FAT16 at sector 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("STRIPED1"), std::string::npos) << r.out;
  r = RunCli("ls ldm:GptSpan" + Disks(kGpt));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("a.bin"), std::string::npos) << r.out;
}

// Each bad source must fail with its exit code and a message that is exactly one line.
TEST_F(DynamicCliTest, SourcesThatCannotBeOpenedSayWhyInOneLine) {
  struct BadCase {
    std::string args;
    int exit_code;
    std::string says;
  };
  const std::vector<BadCase> cases = {
      {"scan ldm:Raid5_1" + Disks({"mbr/d0.img"}), 1, "cannot be read: missing disks"},
      {"recover ldm:Mirror1" + Disks({"mbr/d0.img"}) + " --out '" + out_.string() + "'", 1,
       "cannot be read: missing disks"},
      {"scan ldm:NoSuchVolume" + Disks(kMbr), 1, "the volumes are: Simple1 ("},
      {"scan ldm:Simple1 --disk /nonexistent/disk.img", 1, "cannot open /nonexistent/disk.img"},
      {"scan ldm:VarStripe" + Disks({"variants/zerotext/v0.img", "variants/zerotext/v1.img",
                                     "variants/zeronumber/v0.img", "variants/zeronumber/v1.img"}),
       1, "names several dynamic volumes"},
      {"scan ldm:Simple1", 1, ""},  // the machine's disks: none of them holds it
      {"scan " + Image(kMbr[0]) + " --disk " + Image(kMbr[1]), 2, "--disk is for a dynamic-disk volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = RunCli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // The first newline must be the last character, so the output holds exactly one line ending in
    // a newline.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  }
}

}  // namespace
}  // namespace cr::test
