// End-to-end on the NTFS fixtures: `recover --mode deleted --all-entries`
// gives back every live and every deleted file bit-exact at its path with
// its modification time, read-only files without write bits, a hard-linked
// file once, no alternate-stream bytes, encrypted files in their raw backup
// form; damaged copies put what lost its parent under "LostFiles"; the
// scanned image never changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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

// Splits on every separator; the text after the last one is kept as an item when it is non-empty,
// so "a\t\tb" gives three fields with an empty middle one.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// One manifest row. The size stays text because it is compared with the decimal string of the
// saved file's size; a zero mtime_ns means no time is checked; bit 1 of attributes marks a
// read-only file.
struct Entry {
  std::string path, size, sha, state;
  int64_t mtime_ns = 0;
  unsigned attributes = 0;
};

// Rows with fewer than six tab fields are skipped. The attribute field is read as hex, so "21"
// gives 0x21, whose low bit makes it read-only. A non-numeric time or attribute field throws out
// of std::stoll or std::stoul.
std::vector<Entry> ReadManifest(const fs::path& path) {
  std::vector<Entry> out;
  for (const std::string& line : ReadManifestLines(path)) {
    auto f = Split(line, '\t');
    if (f.size() < 6) continue;
    out.push_back(Entry{f[0], f[1], f[2], f[3], std::stoll(f[4]), static_cast<unsigned>(std::stoul(f[5], nullptr, 16))});
  }
  return out;
}

// The raw backup form of an encrypted file, built from its three layouts.
std::vector<uint8_t> ExpectedEfs(const std::vector<uint8_t>& meta, const std::vector<uint8_t>& data) {
  // Layout: a 66-byte header, the metadata bytes, a 42-byte stream header, then the data in
  // blocks.
  std::vector<uint8_t> out;
  // Writes x little-endian into v[at..at+3]; v must already be large enough.
  auto u32 = [&](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  // Writes each ASCII character into every second byte from at, leaving the odd bytes zero, so
  // "NTFS" takes eight bytes.
  auto text = [&](std::vector<uint8_t>& v, size_t at, const char* t) {
    for (size_t i = 0; t[i]; ++i) v[at + 2 * i] = static_cast<uint8_t>(t[i]);
  };
  std::vector<uint8_t> h(66, 0);
  u32(h, 0, 256);
  text(h, 4, "ROBS");
  u32(h, 20, 30);
  text(h, 24, "NTFS");
  u32(h, 44, 2);
  h[48] = 6416 & 0xFF;
  h[49] = 6416 >> 8;
  // The only header field that depends on the input: the metadata length plus 16.
  u32(h, 50, static_cast<uint32_t>(meta.size() + 16));
  text(h, 54, "GURE");
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), meta.begin(), meta.end());
  std::vector<uint8_t> s(42, 0);
  u32(s, 0, 42);
  text(s, 4, "NTFS");
  u32(s, 24, 14);
  text(s, 28, "::$DATA");
  out.insert(out.end(), s.begin(), s.end());
  size_t done = 0;
  // Each block carries at most 65536 data bytes behind its own 512-byte header. For 100000 bytes:
  // block 0 holds 65536 bytes and its first field is 66048; block 1 holds 34464 bytes and its
  // first field is 34976. Empty data gives no block at all.
  for (uint16_t block = 0; done < data.size(); ++block) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, data.size() - done));
    std::vector<uint8_t> b(512, 0);
    u32(b, 0, n + 512);
    text(b, 4, "GURE");
    // The block number goes low byte first into bytes 18 and 19.
    b[18] = static_cast<uint8_t>(block);
    b[19] = static_cast<uint8_t>(block >> 8);
    u32(b, 24, 496);
    u32(b, 28, n);
    u32(b, 32, n);
    u32(b, 36, 0x10100000u);
    u32(b, 40, 0x0001010Bu);
    u32(b, 44, n);
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), data.begin() + done, data.begin() + done + n);
    done += n;
  }
  return out;
}

class NtfsRecover : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the folder unique per test, so parallel runs and earlier
    // leftovers do not mix.
    out_ = fs::temp_directory_path() /
           ("cr_ntfs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  CommandResult Recover(const fs::path& image, const std::string& extra) {
    // The hash is taken before and after the run. The check uses EXPECT, so the result is still
    // returned when the image changed.
    const std::string before = Sha256File(image);
    CommandResult r = RunCli("recover " + Quote(image) + " --out " + Quote(out_) + " --yes " + extra);
    EXPECT_EQ(before, Sha256File(image)) << "the scanned medium changed";
    return r;
  }

  // u8path keeps manifest names such as "names/café.txt" as UTF-8 on the way to the saved path.
  fs::path Saved(const std::string& path) const { return out_ / "1 NTFS" / fs::u8path(path); }

  // Every file of the manifest, as the all-entries recovery must give it.
  void CheckAllEntries(const fs::path& image) {
    // Each image has its manifest beside it, named after the image with ".manifest" appended.
    const auto manifest = ReadManifest(image.string() + ".manifest");
    ASSERT_FALSE(manifest.empty());
    std::map<std::string, std::vector<const Entry*>> links;
    for (const Entry& e : manifest) {
      SCOPED_TRACE(e.path);
      const fs::path file = Saved(e.path);
      // Folders are only checked to exist as directories; they have no size or hash.
      if (e.state == "folder" || e.state == "deleted-folder") {
        EXPECT_TRUE(fs::is_directory(file));
        continue;
      }
      // Every entry whose state starts with "link:" is grouped under the whole state string. The
      // group is checked after the loop, because only one name per group is expected on disk.
      if (e.state.rfind("link:", 0) == 0) {
        links[e.state].push_back(&e);
        continue;
      }
      // For "efs:NAME", NAME.meta and NAME.data sit beside the image. The file must exist only
      // with ".EFS" appended, holding exactly the bytes ExpectedEfs builds from those two files.
      if (e.state.rfind("efs:", 0) == 0) {
        const std::string name = e.state.substr(4);
        const fs::path dir = image.parent_path();
        const auto meta = ReadWholeFile(dir / (name + ".meta"));
        const auto data = ReadWholeFile(dir / (name + ".data"));
        const fs::path efs = file.string() + ".EFS";
        ASSERT_TRUE(fs::exists(efs));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(ReadWholeFile(efs) == ExpectedEfs(meta, data)) << efs;
        continue;
      }
      ASSERT_TRUE(fs::is_regular_file(file));
      EXPECT_EQ(std::to_string(fs::file_size(file)), e.size);
      EXPECT_EQ(Sha256File(file), e.sha);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      // A zero manifest time skips the check. Otherwise the saved time must match to the
      // nanosecond.
      if (e.mtime_ns != 0) {
        EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, e.mtime_ns);
      }
      // Read-only means no write bit for owner, group or others. Any other file needs at least the
      // owner's write bit.
      if (e.attributes & 1) {
        EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only file keeps write bits";
      } else {
        EXPECT_NE(st.st_mode & 0200, 0u);
      }
    }
    // A hard-linked file is one record: saved once, under one of its names.
    for (const auto& [group, names] : links) {
      // Exactly one saved name per group passes. Zero or two saved copies both fail.
      int found = 0;
      for (const Entry* e : names) {
        if (!fs::exists(Saved(e->path))) continue;
        ++found;
        EXPECT_EQ(Sha256File(Saved(e->path)), e->sha);
      }
      EXPECT_EQ(found, 1) << group;
    }
  }

  fs::path out_;
};

TEST_F(NtfsRecover, AllEntriesGiveEveryFileBitExact) {
  struct Case {
    const char* image;
    const char* extra;
  };
  for (const Case& c : {Case{"ntfs.img", ""}, Case{"ntfs-512.img", ""},
                        Case{"ntfs-disk.img", "--partition 1"}}) {
    SCOPED_TRACE(c.image);
    // The output folder is emptied for each image, so files from an earlier case cannot satisfy a
    // later one.
    fs::remove_all(out_);
    fs::create_directories(out_);
    const fs::path image = FixturePath("ntfs") / c.image;
    // ntfs-disk.img is given "--partition 1" as well; the other two images are given no extra
    // option.
    const CommandResult r =
        Recover(image, std::string("--mode deleted --all-entries ") + c.extra);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    CheckAllEntries(image);
  }
}

TEST_F(NtfsRecover, DeletedModeGivesTheDeletedFilesOnly) {
  const fs::path image = FixturePath("ntfs") / "ntfs.img";
  const CommandResult r = Recover(image, "--mode deleted");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  int deleted = 0;
  for (const Entry& e : ReadManifest(image.string() + ".manifest")) {
    SCOPED_TRACE(e.path);
    if (e.state == "deleted") {
      // Only entries whose state is exactly "deleted" are counted. Link and encrypted entries have
      // other states, so they are never counted here; the total must match the fixture's six.
      ++deleted;
      ASSERT_TRUE(fs::is_regular_file(Saved(e.path)));
      EXPECT_EQ(Sha256File(Saved(e.path)), e.sha);
    } else if (e.state != "folder" && e.state != "deleted-folder") {
      EXPECT_FALSE(fs::exists(Saved(e.path)));
      EXPECT_FALSE(fs::exists(Saved(e.path + ".EFS")));
    }
  }
  EXPECT_EQ(deleted, 6);
}

TEST_F(NtfsRecover, DamagedCopiesPutOrphansUnderLostFiles) {
  struct Case {
    const char* image;
    // Each pair maps a manifest path to where the file must be saved. An entry with equal sides
    // must stay where it was despite the damage.
    std::vector<std::pair<std::string, std::string>> moved;  // manifest path -> saved path
    // Saved paths that must not exist, such as an orphaned folder's old name or a "#DirN" number
    // beyond those used.
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"ntfs-torn.img", {{"patch/torn.txt", "patch/torn.txt"}}, {}},
      {"ntfs-count17.img", {{"patch/torn.txt", "patch/torn.txt"}}, {"patch/count17.txt"}},
      {"ntfs-lost1.img",
       {{"lostA/f0.txt", "LostFiles/#Dir1/f0.txt"}, {"lostA/f2.txt", "LostFiles/#Dir1/f2.txt"},
        {"lostB/f1.txt", "lostB/f1.txt"}},
       {"lostA"}},
      {"ntfs-lost2.img",
       {{"lostA/f0.txt", "LostFiles/#Dir1/f0.txt"}, {"lostB/f0.txt", "LostFiles/#Dir2/f0.txt"},
        {"lostB/f2.txt", "LostFiles/#Dir2/f2.txt"}},
       {"lostA", "lostB", "LostFiles/#Dir3"}},
      {"ntfs-lostdir.img", {{"lostP/sub/inner.txt", "LostFiles/sub/inner.txt"}}, {"lostP", "LostFiles/#Dir1"}},
      {"ntfs-cycle.img", {{"cyc1/cyc2/c.txt", "LostFiles/cyc2/c.txt"}}, {"cyc1"}},
      {"ntfs-swapnames.img", {{"dos/LongFileName.txt", "dos/LongFileName.txt"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    fs::remove_all(out_);
    fs::create_directories(out_);
    const fs::path image = FixturePath("ntfs") / c.image;
    const CommandResult r = Recover(image, "--mode deleted --all-entries");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::map<std::string, std::string> sha;
    // Maps each manifest path to its hash. A path missing from the manifest would map to an empty
    // string and fail the comparison.
    for (const Entry& e : ReadManifest(image.string() + ".manifest")) sha[e.path] = e.sha;
    for (const auto& [from, to] : c.moved) {
      ASSERT_TRUE(fs::is_regular_file(Saved(to))) << to;
      EXPECT_EQ(Sha256File(Saved(to)), sha[from]) << to;
    }
    for (const std::string& gone : c.missing) EXPECT_FALSE(fs::exists(Saved(gone))) << gone;
    // Untouched parts of the volume stay where they were.
    EXPECT_EQ(Sha256File(Saved("names/café.txt")), sha["names/café.txt"]);
  }
}

TEST_F(NtfsRecover, AnUnusableRecordSizeGivesNoTree) {
  const fs::path image = FixturePath("ntfs") / "ntfs-rec-8.img";
  const CommandResult r = Recover(image, "--mode deleted --all-entries");
  // Exit code 0 and exit code 1 are both accepted. The test only requires that no tree is saved.
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out;
  EXPECT_FALSE(fs::exists(Saved("names/café.txt")));
}

TEST(NtfsListing, PartitionsAndLongListing) {
  const fs::path dir = FixturePath("ntfs");
  CommandResult r = RunCli("partitions " + Quote(dir / "ntfs-disk.img"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The boot sector counts one sector less than the table.
  EXPECT_NE(r.out.find("2048        16383"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NTFS    SMALL512"), std::string::npos) << r.out;

  r = RunCli("ls " + Quote(dir / "ntfs.img") + " --mode deleted --all-entries --long");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Returns the long-listing line that begins with "1 NTFS/" followed by the path and a tab, up to
  // the newline. An absent path gives an empty string, so the find that follows fails.
  auto line_of = [&](const std::string& path) {
    const size_t at = r.out.find("1 NTFS/" + path + "\t");
    if (at == std::string::npos) return std::string();
    return r.out.substr(at, r.out.find('\n', at) - at);
  };
  // The two timestamps must appear as adjacent tab-separated columns.
  EXPECT_NE(line_of("misc/times.txt").find("1999-01-01 00:00:00\t1999-12-31 23:59:58"), std::string::npos)
      << line_of("misc/times.txt");
  EXPECT_NE(line_of("misc/readonly.txt").find("R"), std::string::npos) << line_of("misc/readonly.txt");
  EXPECT_NE(line_of("comp/text.txt").find("C"), std::string::npos) << line_of("comp/text.txt");
  EXPECT_NE(line_of("efs/small.doc").find("E"), std::string::npos) << line_of("efs/small.doc");
  // The tab on each side makes 2000 match only as a whole column.
  EXPECT_NE(line_of("names/日本語のファイル.txt").find("\t2000\t"), std::string::npos);
  EXPECT_NE(line_of("gone_top.bin").find("deleted"), std::string::npos);
}

}  // namespace
}  // namespace cr::test
