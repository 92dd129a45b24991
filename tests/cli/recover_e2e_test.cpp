// End-to-end: cardrecovery-cli recover on the fixture cards gives back every
// live file and every deleted contiguous file bit-exact under its folder and
// name with its modification time, the carved photos under "Raw Files", and
// never changes the scanned medium.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/cli_run.h"
#include "tests/common/damage.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"
#include "workflow/config/file_type_catalogue.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

using RunResult = CommandResult;

// True when a name is stored as a short name alone: 8.3, and each half in one
// case (the tools then mark the case with flags instead of a long name).
bool IsShortNameOnly(const std::string& name) {
  auto dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
  auto one_case = [](const std::string& part) {
    bool lower = false, upper = false;
    for (unsigned char c : part) {
      if (c >= 0x80 || c == ' ' || !(std::isalnum(c) || std::strchr("_-~!#$%&'(){}^@`", c))) return false;
      lower |= std::islower(c) != 0;
      upper |= std::isupper(c) != 0;
    }
    return !(lower && upper);
  };
  return one_case(base) && one_case(ext);
}

// How the rebuild names a path: a deleted entry without a long name shows '#'
// for its first character.
fs::path ShownPath(const std::string& path, const std::set<std::string>& deleted_folders, bool file_deleted) {
  fs::path shown;
  std::string so_far;
  std::stringstream ss(path);
  std::string part;
  std::vector<std::string> parts;
  while (std::getline(ss, part, '/'))
    if (!part.empty()) parts.push_back(part);
  for (size_t i = 0; i < parts.size(); ++i) {
    so_far += (so_far.empty() ? "" : "/") + parts[i];
    const bool deleted = (i + 1 == parts.size()) ? file_deleted : deleted_folders.count(so_far) != 0;
    std::string name = parts[i];
    if (deleted && IsShortNameOnly(name)) name[0] = '#';
    shown /= fs::u8path(name);
  }
  return shown;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

class RecoverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::temp_directory_path() / ("cr_e2e_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  // Recovers `image` (card mode) and checks that its bytes did not change.
  RunResult Recover(const fs::path& image, const std::string& extra = "", const std::string& env = "") {
    const std::string before = Sha256File(image);
    RunResult r = RunCommand(env + " " + std::string(CR_CLI_PATH) + " recover " + Quote(image) + " --out " +
                             Quote(out_) + " " + extra + " 2>&1");
    EXPECT_EQ(before, Sha256File(image)) << "the scanned medium changed";
    return r;
  }

  // The one folder the save created directly under the destination for the
  // partition (its tree's root).
  fs::path PartitionFolder() {
    std::vector<fs::path> dirs;
    for (auto& e : fs::directory_iterator(out_))
      if (e.is_directory()) dirs.push_back(e.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? out_ : dirs[0];
  }

  std::multiset<std::string> AllHashes() {
    std::multiset<std::string> hashes;
    for (auto& e : fs::recursive_directory_iterator(out_))
      if (e.is_regular_file()) hashes.insert(Sha256File(e.path()));
    return hashes;
  }

  void CheckFat32Card(const std::string& zone);

  fs::path out_;
};

// A wall-clock time "YYYY-MM-DD hh:mm:ss" in the time zone `zone`, as seconds
// since 1970.
time_t WallClockIn(const std::string& zone, const std::string& text) {
  std::tm tm{};
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
             &tm.tm_sec) != 6)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  const time_t t = std::mktime(&tm);
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  return t;
}

// FAT keeps wall-clock times of the zone the card was written in: they are
// read in the zone of the machine that recovers them (the fixture cards were
// written under UTC, so under Berlin the saved moments lie one or two hours
// earlier).
TEST_F(RecoverE2E, Fat32CardGivesLiveAndDeletedFilesWithNamesAndTimes) {
  for (const std::string zone : {"UTC", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    fs::remove_all(out_);
    fs::create_directories(out_);
    CheckFat32Card(zone);
  }
}

void RecoverE2E::CheckFat32Card(const std::string& zone) {
  const fs::path image = FixturePath("fat/fat32.img");
  RunResult r = Recover(image, "", "TZ=" + zone);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Saving is completed."), std::string::npos) << r.out;
  const fs::path top = PartitionFolder();

  const auto lines = ReadManifestLines(FixturePath("fat/fat32.img.manifest"));
  std::set<std::string> deleted_folders;
  for (const auto& line : lines) {
    auto f = Split(line, '\t');
    if (f.size() >= 4 && f[3] == "deleted-folder") deleted_folders.insert(f[0]);
  }
  for (const auto& line : lines) {
    auto f = Split(line, '\t');
    ASSERT_GE(f.size(), 5u) << line;
    const std::string& path = f[0];
    const std::string& state = f[3];
    if (state != "live" && state != "deleted") continue;
    fs::path file = top / ShownPath(path, deleted_folders, state == "deleted");
    ASSERT_TRUE(fs::exists(file)) << file << " missing";
    EXPECT_EQ(Sha256File(file), f[2]) << path;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // DOS times have a two-second grain.
    EXPECT_NEAR(static_cast<double>(st.st_mtime), static_cast<double>(WallClockIn(zone, f[4])), 2.0) << path;
  }
}

TEST_F(RecoverE2E, DemoCardGivesEveryDeletedFileBack) {
  const fs::path image = FixturePath("demo_card/card.img");
  RunResult r = Recover(image);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const fs::path top = PartitionFolder();
  for (const char* manifest : {"demo_card/deleted.manifest", "demo_card/live.manifest"}) {
    const bool deleted = std::strstr(manifest, "deleted") != nullptr;
    for (const auto& line : ReadManifestLines(FixturePath(manifest))) {
      auto f = Split(line, '\t');
      ASSERT_EQ(f.size(), 3u);
      fs::path file = top / ShownPath(f[0], {}, deleted);
      ASSERT_TRUE(fs::exists(file)) << f[0] << "\n" << r.out;
      EXPECT_EQ(Sha256File(file), f[2]) << f[0];
    }
  }
}

TEST_F(RecoverE2E, CarvedPhotosComeBackUnderRawFiles) {
  const fs::path image = FixturePath("jpeg/carve.img");
  RunResult r = Recover(image, "--types jpg");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto hashes = AllHashes();
  int sized = 0;
  for (const auto& line : ReadManifestLines(FixturePath("jpeg/manifest"))) {
    auto f = Split(line, '\t');
    ASSERT_GE(f.size(), 6u);
    if (f[5] != "sized") continue;
    ++sized;
    EXPECT_EQ(hashes.count(f[2]), 1u) << f[0];
  }
  EXPECT_GT(sized, 0);
  bool raw_folder = false;
  for (auto& e : fs::recursive_directory_iterator(out_))
    if (e.is_directory() && e.path().filename() == "Raw Files") raw_folder = true;
  EXPECT_TRUE(raw_folder);
}

// Every carved sample of the two carving images that its rule sizes and
// whose type the catalogue offers comes back under "Raw Files": the file's
// bytes, or for the rules that end elsewhere the bytes the rule covers.
TEST_F(RecoverE2E, WalkedFilesComeBackUnderRawFiles) {
  struct Set {
    const char* image;
    const char* manifest;
    size_t expect, type, offset;  // columns
  } sets[] = {{"walkers/mixed.img", "walkers/manifest", 3, 4, 5},
              {"catalogue/mixed.img", "catalogue/manifest", 6, 10, 9}};
  for (const Set& set : sets) {
    SCOPED_TRACE(set.image);
    fs::remove_all(out_);
    fs::create_directories(out_);
    const fs::path image = FixturePath(set.image);
    RunResult r = Recover(image, "--raw-only");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto hashes = AllHashes();
    const std::vector<uint8_t> bytes = ReadWholeFile(image);
    int checked = 0;
    for (const auto& line : ReadManifestLines(FixturePath(set.manifest))) {
      auto f = Split(line, '\t');
      ASSERT_GT(f.size(), set.offset);
      const std::string& expect = f[set.expect];
      if (expect == "none" || f[set.type] == "-") continue;
      if (!FileTypeCatalogue::Instance().FindById(std::stoi(f[set.type]))) continue;  // never shown
      std::string sha = f[2];
      if (expect != "exact") {
        const uint64_t offset = std::stoull(f[set.offset]);
        const uint64_t size = std::stoull(expect);
        if (offset + size > bytes.size()) continue;  // a fixed size past the image end
        sha = Sha256Hex(bytes.data() + offset, size);
      }
      EXPECT_GE(hashes.count(sha), 1u) << f[0];
      ++checked;
    }
    EXPECT_GT(checked, 40);
  }
}

TEST_F(RecoverE2E, DeletedModeKeepsOnlyDeletedFiles) {
  const fs::path image = FixturePath("demo_card/card.img");
  RunResult r = Recover(image, "--mode deleted");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto hashes = AllHashes();
  for (const auto& line : ReadManifestLines(FixturePath("demo_card/deleted.manifest")))
    EXPECT_EQ(hashes.count(Split(line, '\t')[2]), 1u) << line;
  for (const auto& line : ReadManifestLines(FixturePath("demo_card/live.manifest")))
    EXPECT_EQ(hashes.count(Split(line, '\t')[2]), 0u) << line;
}

struct BadInput {
  const char* name;
  std::string args;
  int exit_code;
  const char* message;
};

TEST_F(RecoverE2E, MakesTheDestinationFolderWhenItsParentIsThere) {
  const fs::path image = FixturePath("demo_card/card.img");
  const fs::path fresh = out_ / "new-folder";
  RunResult r = RunCli("recover " + Quote(image) + " --out " + Quote(fresh));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(fs::is_directory(fresh));
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(fresh)) files += e.is_regular_file();
  EXPECT_GT(files, 0u);
}

TEST_F(RecoverE2E, BadInputGivesOneClearMessage) {
  const std::string card = Quote(FixturePath("demo_card/card.img"));
  const std::vector<BadInput> cases = {
      {"missing source", "recover /nonexistent/card.img --out " + Quote(out_), 1, "/nonexistent/card.img"},
      {"directory source", "recover /tmp --out " + Quote(out_), 1, "/tmp"},
      {"destination's parent missing", "recover " + card + " --out " + Quote(out_ / "nope" / "x"), 1,
       "The destination folder does not exist!"},
      {"destination is a file", "recover " + card + " --out " + Quote(FixturePath("demo_card/card.img")), 1,
       "not a folder"},
      {"no destination", "recover " + card, 2, "--out"},
      {"unknown mode", "scan " + card + " --mode nosuch", 2, "unknown mode"},
      {"unknown type", "scan " + card + " --types xyz", 2, "unknown file type"},
  };
  for (const auto& c : cases) {
    RunResult r = RunCli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_TRUE(fs::is_empty(out_)) << c.name;
  }
}

}  // namespace
}  // namespace cr::test

namespace cr::test {
namespace {

TEST_F(RecoverE2E, DamagedCardStillGivesEveryPhoto) {
  const fs::path image = out_.parent_path() / (out_.filename().string() + ".img");
  fs::copy_file(FixturePath("demo_card/card.img"), image, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(DamageCard(image));
  RunResult r = Recover(image);
  fs::remove(image);
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 3) << r.out;
  const auto hashes = AllHashes();
  int photos = 0;
  for (const char* manifest : {"demo_card/deleted.manifest", "demo_card/live.manifest"}) {
    for (const auto& line : ReadManifestLines(FixturePath(manifest))) {
      auto f = Split(line, '\t');
      const std::string ext = f[0].substr(f[0].size() - 4);
      if (ext != ".JPG" && ext != ".jpg") continue;
      ++photos;
      EXPECT_GE(hashes.count(f[2]), 1u) << f[0];
    }
  }
  EXPECT_EQ(photos, 11);
}

}  // namespace
}  // namespace cr::test
