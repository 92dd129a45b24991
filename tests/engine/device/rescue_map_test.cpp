// The ddrescue map: marking keeps the blocks covering the map and merged,
// the text is GNU ddrescue's (and its own text reads back), maps written by
// hand or by other versions are read or refused with the line named, and an
// image read with its map fails exactly where the copy did not rescue.

#include "engine/device/rescue_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/device/cached_devices.h"
#include "engine/device/rescued_image_dev.h"
#include "engine/device/unreadable_sectors.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under the system temp directory, named from the process id and
// the running test's name, so it must be built inside a running test; the folder is removed when
// the object goes out of scope.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("cr_rescue_map_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Whatever a previous run left under the same name is wiped first, so every test starts from
    // an empty folder.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opens in binary mode, so the text lands byte for byte with no newline translation, and any file
// already at the path is truncated.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every case starts from a fresh 100-byte map and checks two things: the exact block list, and
// that the block sizes still add up to 100, so the blocks tile the map with no gap or overlap. For
// example, "the middle" marks 10 bytes at 10 as '-', which splits the single '?' block into 0+10,
// 10+10 and 20+80. "the end, clipped" asks for 90+50 and keeps only 90+10.
TEST(RescueMapTest, MarkingSplitsAndMerges) {
  struct Mark {
    uint64_t pos, size;
    char status;
  };
  struct Case {
    const char* what;
    std::vector<Mark> marks;
    std::vector<RescueBlock> expected;
  };
  const Case cases[] = {
      {"fresh", {}, {{0, 100, '?'}}},
      {"the start", {{0, 10, '+'}}, {{0, 10, '+'}, {10, 90, '?'}}},
      {"the middle", {{10, 10, '-'}}, {{0, 10, '?'}, {10, 10, '-'}, {20, 80, '?'}}},
      {"the end, clipped", {{90, 50, '+'}}, {{0, 90, '?'}, {90, 10, '+'}}},
      {"neighbours of one status merge",
       {{0, 10, '+'}, {20, 10, '+'}, {10, 10, '+'}},
       {{0, 30, '+'}, {30, 70, '?'}}},
      {"a block split in three",
       {{0, 100, '*'}, {40, 10, '+'}},
       {{0, 40, '*'}, {40, 10, '+'}, {50, 50, '*'}}},
      {"overwrites across blocks",
       {{10, 10, '-'}, {30, 10, '/'}, {5, 40, '+'}},
       {{0, 5, '?'}, {5, 40, '+'}, {45, 55, '?'}}},
      {"back to one block", {{10, 10, '-'}, {10, 10, '?'}}, {{0, 100, '?'}}},
      {"past the end: nothing", {{100, 10, '+'}}, {{0, 100, '?'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRescueMap map(100);
    for (const Mark& m : c.marks) map.Mark(m.pos, m.size, m.status);
    EXPECT_EQ(map.Blocks(), c.expected);
    uint64_t covered = 0;
    for (const auto& b : map.Blocks()) covered += b.size;
    EXPECT_EQ(covered, 100u);
  }
}

// BlocksWith with a range trims blocks to that range: the range 350+275 ends at 625, so the '-'
// block 300..400 becomes 350+50 and 600..650 becomes 600+25. Total sums the sizes (100+50) and
// Count counts the blocks (2).
TEST(RescueMapTest, QueriesClipToTheAskedRange) {
  CRescueMap map(1000);
  map.Mark(0, 200, '+');
  map.Mark(300, 100, '-');
  map.Mark(600, 50, '-');
  EXPECT_EQ(map.BlocksWith('-'), (std::vector<RescueBlock>{{300, 100, '-'}, {600, 50, '-'}}));
  EXPECT_EQ(map.BlocksWith('-', 350, 275),
            (std::vector<RescueBlock>{{350, 50, '-'}, {600, 25, '-'}}));
  EXPECT_EQ(map.Total('-'), 150u);
  EXPECT_EQ(map.Count('-'), 2u);
  EXPECT_TRUE(map.Rescued(10, 190));
  // Bytes 10..200 are all '+', but a size of 191 reaches byte 200, which is still '?'.
  EXPECT_FALSE(map.Rescued(10, 191));
  // The range runs past the 1000-byte map, which is enough to refuse it.
  EXPECT_FALSE(map.Rescued(990, 20));
  map.Extend(1500);
  // The added 500 bytes are '?' and join the '?' block that already ends the map, so 650 grows to
  // 850 bytes rather than a new block being added.
  EXPECT_EQ(map.Blocks().back(), (RescueBlock{650, 850, '?'}));
}

TEST(RescueMapTest, TextIsDdrescuesAndReadsBack) {
  CRescueMap map(0x800000);
  map.Mark(0, 0x100000, '+');
  map.Mark(0x100000, 0x3000, '-');
  map.Mark(0x103000, 0x10000, '*');
  map.Mark(0x113000, 0x200, '/');
  map.current_pos = 0x113000;
  map.current_status = '/';
  map.current_pass = 2;
  // Each header string becomes a "# " comment line. The block column shows the untried remainder
  // that no Mark touched: 0x113200 + 0x6ECE00 = 0x800000, the map's size.
  const std::string text = map.Format({"Mapfile. Created by a test"});
  EXPECT_EQ(text,
            "# Mapfile. Created by a test\n"
            "# current_pos  current_status  current_pass\n"
            "0x00113000     /               2\n"
            "#      pos        size  status\n"
            "0x00000000  0x00100000  +\n"
            "0x00100000  0x00003000  -\n"
            "0x00103000  0x00010000  *\n"
            "0x00113000  0x00000200  /\n"
            "0x00113200  0x006ECE00  ?\n");
  CRescueMap back;
  std::string error;
  ASSERT_TRUE(back.Parse(text, &error)) << error;
  EXPECT_EQ(back.Blocks(), map.Blocks());
  EXPECT_EQ(back.current_pos, map.current_pos);
  EXPECT_EQ(back.current_status, '/');
  EXPECT_EQ(back.current_pass, 2);
}

// In the first map, 02000 is octal for 1024 and 0x200 is hex. The untouched 512..1024 gap comes
// back as a '?' block, and the status line "0x200 -" sets current_status even though the pass is
// missing.
TEST(RescueMapTest, ReadsMapsOfOtherWritersAndRefusesBrokenOnes) {
  // An old map without the pass, decimal and octal numbers, CR LF, a gap
  // (not tried) between blocks, a retry status line.
  CRescueMap map;
  std::string error;
  ASSERT_TRUE(map.Parse("# Rescue Logfile.\r\n0x200 -\r\n0 512 +\r\n02000 512 -\r\n\r\n", &error))
      << error;
  EXPECT_EQ(map.Blocks(),
            (std::vector<RescueBlock>{{0, 512, '+'}, {512, 512, '?'}, {1024, 512, '-'}}));
  EXPECT_EQ(map.current_status, '-');

  struct Bad {
    const char* what;
    const char* text;
    const char* line;
  };
  const Bad bad[] = {
      {"no status line", "# only comments\n", "line 1"},
      {"an unknown block status", "0 +\n0 512 x\n", "line 2"},
      {"overlapping blocks", "0 +\n0 1024 +\n512 512 -\n", "line 3"},
      {"out of order", "0 +\n1024 512 +\n0 512 -\n", "line 3"},
      {"a size of zero", "0 +\n0 0 +\n", "line 2"},
      {"a negative number", "0 +\n-512 512 +\n", "line 2"},
      {"a word for a number", "0 +\n0 lots +\n", "line 2"},
      {"a missing field", "0 +\n0 512\n", "line 2"},
      {"a block that wraps", "0 +\n0xFFFFFFFFFFFFFE00 0x400 +\n", "line 2"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    CRescueMap m;
    // The error is cleared for each case, so the find below only sees the message from this parse.
    error.clear();
    EXPECT_FALSE(m.Parse(b.text, &error));
    EXPECT_NE(error.find(b.line), std::string::npos) << error;
  }
}

// WriteRescueMapFile writes through card.map.tmp and then puts it in place of card.map. After a
// second write, no .tmp file is left and the file reads back as the latest map.
TEST(RescueMapTest, FileIsReplacedWholeAndFoundBesideTheImage) {
  TempFolder dir;
  const fs::path map_path = dir.path() / "card.map";
  CRescueMap map(4096);
  map.Mark(0, 1024, '+');
  std::string error;
  ASSERT_TRUE(WriteRescueMapFile(map_path.string(), map, {"first"}, &error)) << error;
  map.Mark(1024, 1024, '-');
  ASSERT_TRUE(WriteRescueMapFile(map_path.string(), map, {"second"}, &error)) << error;
  EXPECT_FALSE(fs::exists(map_path.string() + ".tmp"));
  CRescueMap back;
  ASSERT_TRUE(ReadRescueMapFile(map_path.string(), &back, &error)) << error;
  EXPECT_EQ(back.Blocks(), map.Blocks());

  // A link planted where the temporary file goes is never written through.
  const fs::path victim = dir.path() / "victim";
  WriteText(victim, "keep");
  fs::create_symlink(victim, map_path.string() + ".tmp");
  // The write is refused, and the victim file's "keep" survives.
  EXPECT_FALSE(WriteRescueMapFile(map_path.string(), map, {}, &error));
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  fs::remove(map_path.string() + ".tmp");

  struct Case {
    const char* image;
    std::vector<const char*> present;
    const char* found;  // "" for none
  };
  // The cases expect the image name without its extension plus ".map" to win over the full name
  // plus ".map". An image with no extension finds card.map, a map with an unrelated name is not
  // found, and an empty string means nothing was found.
  const Case cases[] = {
      {"card.img", {"card.map"}, "card.map"},
      {"card.img", {"card.img.map"}, "card.img.map"},
      {"card.img", {"card.map", "card.img.map"}, "card.map"},
      {"card.img", {}, ""},
      {"card", {"card.map"}, "card.map"},
      {"card.img", {"other.map"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " with " + std::to_string(c.present.size()) + " maps");
    TempFolder sub;
    for (const char* p : c.present) WriteText(sub.path() / p, "0 +\n");
    const std::string found = FindRescueMapBeside((sub.path() / c.image).string());
    EXPECT_EQ(found, *c.found ? (sub.path() / c.found).string() : std::string());
  }
}

// An image whose map leaves sectors 10-12 and a part of sector 20 not
// rescued, shorter than its map: those sectors fail (read as zeros), the
// rest reads as the image holds it, and the missing end reads as failed.
TEST(RescuedImageTest, UnrescuedSectorsFailAndAreNoted) {
  TempFolder dir;
  const fs::path image = dir.path() / "copy.img";
  std::vector<uint8_t> bytes(40 * kSectorSize);
  // Each sector is filled with the byte 1 + its index, so sector 0 holds 1s and sector 39 holds
  // 40s; a zero in the output can only come from a sector the device blanked.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(1 + i / kSectorSize);
  WriteText(image, std::string(bytes.begin(), bytes.end()));
  CRescueMap map(48 * kSectorSize);  // the medium was 48 sectors; 40 were written
  map.Mark(0, 48 * kSectorSize, '+');
  map.Mark(10 * kSectorSize, 3 * kSectorSize, '-');
  // Only 8 bytes inside sector 20 are '/', yet the count below treats the whole of sector 20 as
  // unrescued.
  map.Mark(20 * kSectorSize + 100, 8, '/');
  map.Mark(44 * kSectorSize, 4 * kSectorSize, '?');
  CRescuedImageDev dev(image.string(), map);
  ASSERT_TRUE(dev.IsOpen());
  EXPECT_EQ(dev.GetSectorCount(), 48u);
  // The 8 are sectors 10–12, 20 and 44–47. Sectors 40–43 are '+' in the map but lie past the 40
  // sectors the file holds; they are not counted, and the cases expect them to read successfully
  // as zeros.
  EXPECT_EQ(dev.UnrescuedSectors(), 3u + 1u + 4u);

  struct Case {
    uint64_t first, count;
    bool ok;
  };
  // {9,2} fails because it reaches sector 10, and {47,5} fails because it runs past sector 48.
  // {40,4} succeeds even though the file ends at 40.
  const Case cases[] = {{0, 10, true},  {9, 2, false},  {12, 1, false}, {13, 7, true},
                        {20, 1, false}, {21, 19, true}, {40, 4, true},  {43, 2, false},
                        {47, 5, false}, {48, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    std::vector<uint8_t> out(c.count * kSectorSize, 0xEE);
    EXPECT_EQ(dev.ReadSectors(out.data(), c.first, c.count), c.ok);
    // Stops at sector 48 and checks the first and last byte of each sector: rescued sectors below
    // 40 hold 1 + s, and every other sector holds zeros.
    for (uint64_t k = 0; k < c.count && c.first + k < 48; ++k) {
      const uint64_t s = c.first + k;
      const bool rescued = !(s >= 10 && s < 13) && s != 20 && s < 44;
      const uint8_t want = rescued && s < 40 ? uint8_t(1 + s) : 0;
      EXPECT_EQ(out[k * kSectorSize], want) << "sector " << s;
      EXPECT_EQ(out[(k + 1) * kSectorSize - 1], want) << "sector " << s;
    }
  }

  // The scan's block cache notes exactly the sectors the copy did not get.
  CStorageDeviceWithCache cache(&dev);
  cache.SetBlockSectors(16);
  // Loads 16-sector blocks until LoadBlock returns false, which covers the 48 sectors in blocks 0,
  // 1 and 2.
  for (int64_t b = 0; cache.LoadBlock(b); ++b) {
  }
  std::vector<uint8_t> tail(16 * kSectorSize);
  // Reads sectors 32–47 a second time. The map below still lists 44–47 once, and it never lists
  // 40–43.
  cache.ReadRun(tail.data(), 32, 16);
  EXPECT_EQ(dev.UnreadableSectors().Ranges(),
            (std::vector<SectorRange>{{10, 3}, {20, 1}, {44, 4}}));
}

}  // namespace
}  // namespace cr
