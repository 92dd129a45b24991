// End-to-end on exFAT: cardrecovery-cli recover on a card without a table
// and on an MBR disk with two exFAT partitions gives back every live file,
// every deleted file whose data is still addressed (contiguous files, and a
// fragmented one deleted the in-kernel driver's way) bit-exact under its
// folders with its name and modification time; the deleted-files mode gives
// exactly the deleted files; partitions lists the volumes; the medium never
// changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.h"
#include "tests/common/cli_run.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"
#include "workflow/save/safe_name.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

struct Entry {
  std::string path;
  uint64_t size;
  std::string sha;
  int64_t mtime;
  bool deleted;
  std::string check;
};

std::vector<Entry> Manifest(const std::string& name) {
  std::vector<Entry> out;
  for (const auto& line : ReadManifestLines(FixturePath("exfat") / name)) {
    auto f = Split(line, '\t');
    out.push_back({f[0], std::stoull(f[1]), f[2], std::stoll(f[3]), f[4] == "deleted", f[5]});
  }
  return out;
}

// Where the saver puts a path: every component made safe (names over 255
// bytes are shortened).
fs::path SavedPath(const std::string& path) {
  fs::path out;
  for (const auto& part : Split(path, '/')) out /= MakeSafeName(Utf8ToUtf16(part));
  return out;
}

class ExfatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::temp_directory_path() / ("cr_exfat_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  CommandResult Run(const fs::path& image, const std::string& command, const std::string& extra) {
    const std::string before = Sha256File(image);
    CommandResult r = RunCli(command + " " + Quote(image) + " " + extra);
    EXPECT_EQ(before, Sha256File(image)) << "the scanned medium changed";
    return r;
  }

  // Checks the files of a manifest under `folder`: bit-exact with the
  // modification time, or by name and size where only those come back.
  void ExpectFiles(const fs::path& folder, const std::vector<Entry>& manifest, bool deleted_only) {
    for (const auto& e : manifest) {
      if (deleted_only && !e.deleted) continue;
      const fs::path p = folder / SavedPath(e.path);
      if (e.check == "dir") {
        EXPECT_TRUE(fs::is_directory(p)) << e.path;
        continue;
      }
      ASSERT_TRUE(fs::is_regular_file(p)) << e.path;
      EXPECT_EQ(fs::file_size(p), e.size) << e.path;
      if (e.check != "sha") continue;
      EXPECT_EQ(Sha256File(p), e.sha) << e.path;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, e.mtime) << e.path;
    }
  }

  fs::path out_;
};

// The fragmented file deleted through exfat-fuse lost its chain: it comes
// back by name and size, its data past the first cluster run unknown, so the
// run names it as incomplete (exit 4) and nothing else.
void ExpectOnlyFragIncomplete(const CommandResult& r, const std::string& partition) {
  EXPECT_EQ(r.exit_code, 4) << r.out;
  EXPECT_NE(r.out.find("1 files were saved incomplete"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  " + partition + "/frag/B.bin\n"), std::string::npos) << r.out;
}

TEST_F(ExfatE2E, CardWithoutTableGivesLiveAndDeletedFiles) {
  const fs::path image = FixturePath("exfat/card.img");
  CommandResult r = Run(image, "recover", "--out " + Quote(out_));
  ExpectOnlyFragIncomplete(r, "1 exFAT");
  ExpectFiles(out_ / "1 exFAT", Manifest("card.manifest"), false);
  // The name of 104 characters (308 bytes of UTF-8) is shortened, keeping
  // its extension.
  bool shortened = false;
  for (auto& e : fs::directory_iterator(out_ / "1 exFAT" / "long")) {
    const std::string name = e.path().filename().string();
    if (name.size() > 200) {
      EXPECT_LE(name.size(), 255u);
      EXPECT_EQ(name.substr(name.size() - 4), ".txt");
      shortened = true;
    }
  }
  EXPECT_TRUE(shortened);
}

TEST_F(ExfatE2E, MbrDiskGivesBothPartitions) {
  const fs::path image = FixturePath("exfat/disk.img");
  CommandResult r = Run(image, "recover", "--out " + Quote(out_));
  ExpectOnlyFragIncomplete(r, "1 exFAT");
  ExpectFiles(out_ / "1 exFAT", Manifest("disk.p1.manifest"), false);
  ExpectFiles(out_ / "2 exFAT", Manifest("disk.p2.manifest"), false);
}

TEST_F(ExfatE2E, DeletedModeGivesExactlyTheDeletedFiles) {
  const fs::path image = FixturePath("exfat/disk.img");
  CommandResult r = Run(image, "ls", "--mode deleted --partition 1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::set<std::string> files, folders;
  for (const auto& line : Split(r.out, '\n')) {
    auto f = Split(line, '\t');
    if (f.size() < 2 || f[0].rfind("1 exFAT/", 0) != 0) continue;
    std::string path = f[0].substr(8);
    if (path.empty()) continue;
    if (path.back() == '/') {
      folders.insert(path.substr(0, path.size() - 1));
    } else {
      EXPECT_EQ(f.size() > 2 ? f[2] : "", "deleted") << path;
      files.insert(path);
    }
  }
  std::set<std::string> want_files, want_folders;
  for (const auto& e : Manifest("disk.p1.manifest")) {
    if (!e.deleted || e.check == "dir") continue;
    want_files.insert(e.path);
    for (size_t s = e.path.find('/'); s != std::string::npos; s = e.path.find('/', s + 1)) {
      want_folders.insert(e.path.substr(0, s));
    }
  }
  EXPECT_EQ(files, want_files);
  EXPECT_EQ(folders, want_folders);

  // And they save bit-exact.
  r = Run(image, "recover", "--mode deleted --partition 1 --out " + Quote(out_));
  ExpectOnlyFragIncomplete(r, "1 exFAT");
  ExpectFiles(out_ / "1 exFAT", Manifest("disk.p1.manifest"), true);
}

TEST_F(ExfatE2E, PartitionsListsExfatVolumes) {
  CommandResult r = RunCli("partitions " + Quote(FixturePath("exfat/disk.img")));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("40.00 MB  exFAT   FIRST"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("20.00 MB  exFAT   SECOND"), std::string::npos) << r.out;
}

// A card whose exFAT is damaged still gives its carved files; the deleted
// mode then finds nothing to read. On the intact card the photo is a file of
// the volume and is not carved again.
TEST_F(ExfatE2E, DamagedVolumeStillGivesCarvedFiles) {
  std::string photo_sha;
  for (const auto& e : Manifest("small.manifest"))
    if (e.path == "photo.jpg") photo_sha = e.sha;
  ASSERT_FALSE(photo_sha.empty());
  auto count_photo = [&] {
    int n = 0;
    for (auto& e : fs::recursive_directory_iterator(out_ / "saved"))
      if (e.is_regular_file() && Sha256File(e.path()) == photo_sha) ++n;
    return n;
  };

  CommandResult r = Run(FixturePath("exfat/small.img"), "recover", "--out " + Quote(out_ / "saved"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(count_photo(), 1);
  EXPECT_TRUE(fs::is_regular_file(out_ / "saved" / "1 exFAT" / "photo.jpg"));

  auto bytes = ReadWholeFile(FixturePath("exfat/small.img"));
  ASSERT_FALSE(bytes.empty());
  bytes[11 * 512] ^= 1;
  const fs::path image = out_ / "damaged.img";
  {
    FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  fs::remove_all(out_ / "saved");
  r = Run(image, "recover", "--out " + Quote(out_ / "saved"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(count_photo(), 1);
  EXPECT_FALSE(fs::exists(out_ / "saved" / "1 exFAT"));
  // Nothing on it is recognised: the deleted-files mode has no partition.
  r = Run(image, "ls", "--mode deleted");
  EXPECT_NE(r.exit_code, 0) << r.out;
}

}  // namespace
}  // namespace cr::test
