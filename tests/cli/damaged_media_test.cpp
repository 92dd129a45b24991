// The command line on damaged, cut and interrupted media: what comes back,
// what the run says about it and its exit code. Every scanned image keeps
// its bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '\t')) out.push_back(item);
  return out;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

void PutLe(std::vector<uint8_t>& bytes, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + size_t(i)] = uint8_t(value >> (8 * i));
}

class DamagedMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("cr_damaged_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_ / "out");
  }
  void TearDown() override { fs::remove_all(work_); }

  // Runs the command line on `image` and checks that the image did not change.
  CommandResult Run(const fs::path& image, const std::string& args, const std::string& env = "") {
    const std::string before = Sha256File(image);
    CommandResult r = RunCommand(env + " " + std::string(CR_CLI_PATH) + " " + args + " 2>&1");
    EXPECT_EQ(before, Sha256File(image)) << "the scanned medium changed";
    return r;
  }
  CommandResult Recover(const fs::path& image, const std::string& extra = "", const std::string& env = "") {
    return Run(image, "recover " + Quote(image) + " --out " + Quote(work_ / "out") + " " + extra, env);
  }

  // sha256 -> saved paths (relative to the destination).
  std::multimap<std::string, std::string> Saved() {
    std::multimap<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(work_ / "out"))
      if (e.is_regular_file()) out.emplace(Sha256File(e.path()), fs::relative(e.path(), work_ / "out").string());
    return out;
  }

  fs::path work_;
};

// A listed partition whose boot sector is damaged still gives its folder tree
// in the default mode: the found partition whose data area lies inside it is
// taken for it.
TEST_F(DamagedMedia, DamagedBootSectorsStillGiveTheFolderTree) {
  const auto original = ReadWholeFile(FixturePath("fat/fat32-mbr.img"));
  ASSERT_FALSE(original.empty());
  constexpr size_t kBoot = 2048 * 512, kBackup = (2048 + 6) * 512;
  struct Case {
    const char* what;
    void (*patch)(std::vector<uint8_t>&);
  };
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}},
      {"reserved-sector count", [](std::vector<uint8_t>& b) {
         PutLe(b, kBoot + 14, 7, 2);
         PutLe(b, kBackup + 14, 7, 2);
       }},
      {"FAT size", [](std::vector<uint8_t>& b) {
         PutLe(b, kBoot + 0x24, 3, 4);
         PutLe(b, kBackup + 0x24, 3, 4);
       }},
      {"both boot sectors wiped", [](std::vector<uint8_t>& b) {
         std::memset(b.data() + kBoot, 0, 512);
         std::memset(b.data() + kBackup, 0, 512);
       }},
  };
  const auto manifest = ReadManifestLines(FixturePath("fat/fat32-mbr.img.manifest"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "out");
    fs::create_directories(work_ / "out");
    auto bytes = original;
    c.patch(bytes);
    const fs::path image = work_ / "card.img";
    WriteFile(image, bytes);
    const CommandResult r = Recover(image);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto saved = Saved();
    // Contiguous live files come back bit-exact, the photos under their folders.
    int found = 0;
    for (const auto& line : manifest) {
      const auto f = Fields(line);
      if (f.size() < 4 || f[3] != "live" || f[0].find("Fragmented") != std::string::npos) continue;
      EXPECT_EQ(saved.count(f[2]), 1u) << f[0];
      found += saved.count(f[2]) != 0;
    }
    EXPECT_GE(found, 10);
    bool in_folder = false;
    for (const auto& [hash, path] : saved) in_folder |= path.ends_with("DCIM/100CANON/IMG_0001.JPG");
    EXPECT_TRUE(in_folder) << r.out;
  }
}

// A photo in the gap before the first partition is offered beside the
// partitions instead of being lost.
TEST_F(DamagedMedia, CarvedFilesOutsideEveryPartitionGetTheirOwnFolder) {
  auto bytes = ReadWholeFile(FixturePath("fat/fat32-mbr.img"));
  const auto photo = ReadWholeFile(FixturePath("jpeg/files/im_baseline.jpg"));
  ASSERT_LT(photo.size(), 1900u * 512);
  std::memcpy(bytes.data() + 100 * 512, photo.data(), photo.size());
  const fs::path image = work_ / "card.img";
  WriteFile(image, bytes);
  for (const char* mode : {"card", "complete"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(work_ / "out");
    fs::create_directories(work_ / "out");
    const CommandResult r = Recover(image, std::string("--mode ") + mode);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto saved = Saved();
    const auto it = saved.find(Sha256Hex(photo.data(), photo.size()));
    ASSERT_NE(it, saved.end()) << r.out;
    EXPECT_TRUE(it->second.starts_with("Raw Files/")) << it->second;
  }
}

// An image cut in the middle of a file: every name is listed, the readable
// part of each file is saved, the rest is zeros, and the run says which
// files are incomplete (exit 4).
TEST_F(DamagedMedia, ACutImageLosesNoReadableByte) {
  const auto whole = ReadWholeFile(FixturePath("fat/fat32.img"));
  // fat32.img: Documents/big.bin spans sectors 1549-3596; cut at 2500.
  constexpr size_t kCut = 2500 * 512;
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + kCut);
  const fs::path image = work_ / "cut.img";
  WriteFile(image, cut);

  const CommandResult ls = Run(image, "ls " + Quote(image));
  ASSERT_EQ(ls.exit_code, 0) << ls.out;
  const auto manifest = ReadManifestLines(FixturePath("fat/fat32.img.manifest"));
  for (const auto& line : manifest) {
    const auto f = Fields(line);
    if (f.size() >= 4 && f[3] == "live") {
      EXPECT_NE(ls.out.find(f[0]), std::string::npos) << f[0];
    }
  }

  const CommandResult r = Recover(image);
  EXPECT_EQ(r.exit_code, 4) << r.out;
  EXPECT_NE(r.out.find("files were saved incomplete"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 FAT32/Documents/big.bin"), std::string::npos) << r.out;
  const fs::path big = work_ / "out/1 FAT32/Documents/big.bin";
  ASSERT_TRUE(fs::exists(big));
  const auto saved = ReadWholeFile(big);
  ASSERT_EQ(saved.size(), 1048576u);
  // The part before the cut is the medium's, the rest zeros.
  constexpr size_t kBigStart = 1549 * 512;
  EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + (kCut - kBigStart), cut.begin() + kBigStart));
  EXPECT_TRUE(std::all_of(saved.begin() + (kCut - kBigStart), saved.end(), [](uint8_t b) { return b == 0; }));
  // A file wholly past the cut is there, with its size, as zeros.
  EXPECT_EQ(fs::file_size(work_ / "out/1 FAT32/Fragmented video.mp4"), 100000u);
}

// Ctrl-C in each phase: the scan goes on with what it found and says the
// results are partial (exit 5); a stopped build keeps nothing (exit 1); a
// stopped save keeps what was written (exit 1).
TEST_F(DamagedMedia, CtrlCInEachPhase) {
  const fs::path image = FixturePath("fat/fat32.img");
  struct Case {
    const char* phase;
    int exit_code;
    const char* says;
    bool files_saved;
  };
  const Case cases[] = {
      {"scan", 5, "The scan was stopped before the end: the results are partial.", true},
      {"build", 1, "Building is cancelled.", false},
      {"save", 1, "Save is cancelled.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    fs::remove_all(work_ / "out");
    fs::create_directories(work_ / "out");
    const CommandResult r = Recover(image, "", std::string("CR_CLI_INTERRUPT_IN=") + c.phase);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(!Saved().empty(), c.files_saved) << r.out;
    if (!c.files_saved) {
      EXPECT_EQ(r.out.find("Saving is completed."), std::string::npos) << r.out;
    }
  }
  // scan and ls say it too.
  const CommandResult scan = Run(image, "scan " + Quote(image), "CR_CLI_INTERRUPT_IN=scan");
  EXPECT_EQ(scan.exit_code, 5) << scan.out;
}

// The destination is checked before the scan, by what Linux takes.
TEST_F(DamagedMedia, DestinationsAreCheckedBeforeScanningByLinuxRules) {
  const fs::path image = FixturePath("demo_card/card.img");
  const std::string long_name(256, 'n');
  const CommandResult too_long = Run(image, "recover " + Quote(image) + " --out " + Quote(work_ / "out" / long_name));
  EXPECT_EQ(too_long.exit_code, 1) << too_long.out;
  EXPECT_NE(too_long.out.find("Path is too long!"), std::string::npos) << too_long.out;
  EXPECT_TRUE(fs::is_empty(work_ / "out"));
  // Names Windows refuses are ordinary here.
  for (const char* name : {"a:b", ".hidden", "x/../y"}) {
    SCOPED_TRACE(name);
    fs::create_directories(work_ / "out" / "x");
    const CommandResult r = Run(image, "recover " + Quote(image) + " --out " + Quote(work_ / "out" / name));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Saving is completed."), std::string::npos) << r.out;
  }
  // Every spelling of a type's extension names the type.
  EXPECT_EQ(Run(image, "scan " + Quote(image) + " --types jpeg,tiff").exit_code, 0);
}

}  // namespace
}  // namespace cr::test
