/*
 * Checks the FAT volume routines that judge single 32-byte directory entries and whole sectors.
 * IsValidEntry is run in strict and lenient modes, with its date and time checks given explicitly
 * or read from the process-wide ScanSettings. ShortName turns 11-byte names into UTF-16 through
 * code page 437. DetectDirectorySector classifies a 512-byte sector and reports its dot clusters,
 * entry count and highest cluster. Entries are built with MakeEntry and MakeLongEntry, and
 * SectorBuilder packs them into a sector one slot after another.
 */
#include "engine/fat/fat_volume.h"

#include <gtest/gtest.h>

#include "tests/engine/fat/fat_test_util.h"
#include "workflow/config/scan_settings.h"

namespace cr {
namespace {

using test::EntrySpec;
using test::MakeEntry;
using test::MakeLongEntry;

// Both checks are on, so every case in Validity is also judged on its date and time fields.
constexpr FatEntryChecks kAllChecks{true, true};

TEST(FatEntry, Validity) {
  struct Case {
    const char* what;
    EntrySpec spec;
    bool strict;
    bool lenient;
  };
  // The second argument true is strict mode. Lenient mode forgives a size without a cluster, a
  // cluster without a size, and a folder whose cluster needs the high word (0x10007). Bad name
  // bytes, attribute 0x40 or out-of-range date and time fields fail both modes. Dates pack year<<9
  // | month<<5 | day, and the time's seconds field counts two-second steps, so 30 means 60
  // seconds.
  const Case cases[] = {
      {"plain file", {"README  TXT", 0x20, 5, 700}, true, true},
      {"empty file", {"EMPTY   DAT", 0x20, 0, 0}, true, true},
      {"size without cluster", {"A       TXT", 0x20, 0, 10}, false, true},
      {"cluster without size", {"A       TXT", 0x20, 9, 0}, false, true},
      {"folder", {"DCIM       ", 0x10, 7, 0}, true, true},
      {"folder with size and high cluster", {"DCIM       ", 0x10, 0x10007, 5}, false, true},
      {"folder with size, low cluster", {"DCIM       ", 0x10, 7, 5}, true, true},
      {"deleted", {"\xE5" "BC     TXT", 0x20, 4, 10}, true, true},
      {"leading blank", {" ABC    TXT", 0x20, 4, 10}, false, false},
      {"question mark", {"AB?C    TXT", 0x20, 4, 10}, false, false},
      {"control byte", {"AB\x05" "C    TXT", 0x20, 4, 10}, false, false},
      {"FF byte", {"AB\xFF" "C    TXT", 0x20, 4, 10}, false, false},
      {"attribute 0x40", {"ABC     TXT", 0x60, 4, 10}, false, false},
      {"volume label with blank name", {"           ", 0x08, 0, 0}, true, true},
      {"month 13", {"ABC     TXT", 0x20, 4, 10, uint16_t((41 << 9) | (13 << 5) | 1)}, false, false},
      {"day 0", {"ABC     TXT", 0x20, 4, 10, uint16_t((41 << 9) | (3 << 5) | 0)}, false, false},
      {"hour 24", {"ABC     TXT", 0x20, 4, 10, 0x5264, uint16_t(24 << 11)}, false, false},
      {"minute 60", {"ABC     TXT", 0x20, 4, 10, 0x5264, uint16_t(60 << 5)}, false, false},
      {"seconds field 30", {"ABC     TXT", 0x20, 4, 10, 0x5264, uint16_t(30)}, false, false},
      {"date and time 0", {"ABC     TXT", 0x20, 4, 10, 0, 0}, true, true},
  };
  for (const Case& c : cases) {
    uint8_t e[32];
    MakeEntry(e, c.spec);
    EXPECT_EQ(IsValidEntry(e, true, kAllChecks), c.strict) << c.what;
    EXPECT_EQ(IsValidEntry(e, false, kAllChecks), c.lenient) << c.what;
  }
  uint8_t zero[32] = {};
  // An all-zero entry is rejected even in lenient mode.
  EXPECT_FALSE(IsValidEntry(zero, false, kAllChecks));
  uint8_t lfn[32];
  MakeLongEntry(lfn, 0x41, u"x");
  // Offset 0x0E lies among a long-name entry's character bytes, which validity does not inspect.
  lfn[0x0E] = 0xFF;  // garbage in a long-name entry does not matter
  EXPECT_TRUE(IsValidEntry(lfn, true, kAllChecks));
}

TEST(FatEntry, DateAndTimeChecksFollowSettings) {
  uint8_t e[32];
  MakeEntry(e, {"ABC     TXT", 0x20, 4, 10, uint16_t((41 << 9) | (13 << 5) | 1), uint16_t(24 << 11)});
  // The entry has both a bad month and a bad hour, so either check alone rejects it, and only
  // turning both off lets it through.
  EXPECT_FALSE(IsValidEntry(e, false, FatEntryChecks{true, false}));
  EXPECT_FALSE(IsValidEntry(e, false, FatEntryChecks{false, true}));
  EXPECT_TRUE(IsValidEntry(e, false, FatEntryChecks{false, false}));
  // The two-argument form reads the global settings. The saved copy is restored at the end; EXPECT
  // does not abort the test, so the restore always runs.
  ScanSettings& s = GetScanSettings();
  const ScanSettings saved = s;
  s.CheckEntryDates = 0;
  s.CheckEntryTimes = 0;
  EXPECT_TRUE(IsValidEntry(e, false));
  s.CheckEntryDates = 1;
  EXPECT_FALSE(IsValidEntry(e, false));
  s = saved;
}

TEST(FatEntry, ShortNames) {
  struct Case {
    const char* name11;
    uint8_t attributes;
    bool label;
    std::u16string expected;
  };
  // Blanks are trimmed from the base and the extension, which are then joined with a dot; a blank
  // extension gives no dot. A leading 0xE5 shows as '#'. High bytes map through code page 437.
  // Label mode keeps all 11 bytes as one name.
  const Case cases[] = {
      {"README  TXT", 0x20, false, u"README.TXT"},
      {"MAKEFILE   ", 0x20, false, u"MAKEFILE"},
      {"\xE5" "BC     TXT", 0x20, false, u"#BC.TXT"},
      {"CAF\x90" "    TXT", 0x20, false, u"CAF\u00C9.TXT"},
      {"\x9A" "BER    JPG", 0x20, false, u"\u00DCBER.JPG"},
      {"CARD32     ", 0x08, true, u"CARD32"},
      {"MY LABELABC", 0x08, true, u"MY LABELABC"},
      {"A B     C  ", 0x20, false, u"A B.C"},
  };
  for (const Case& c : cases) {
    uint8_t e[32];
    MakeEntry(e, {c.name11, c.attributes, 0, 0});
    EXPECT_EQ(ShortName(e, c.label), c.expected) << c.name11;
  }
  EXPECT_EQ(Cp437ToUtf16(0xE1), u'\u00DF');
  EXPECT_EQ(Cp437ToUtf16(0xFF), u'\u00A0');
  EXPECT_EQ(Cp437ToUtf16('a'), u'a');
  // Control bytes never make a name with a NUL or a control character in it.
  uint8_t e[32];
  MakeEntry(e, {"AB\0\x01    TXT", 0x20, 0, 0});
  // Both NUL and 0x01 become '_'.
  EXPECT_EQ(ShortName(e, false), u"AB__.TXT");
}

// Each call fills the slot at `next` and advances it; a sector has 16 slots of 32 bytes.
struct SectorBuilder {
  uint8_t data[512] = {};
  int next = 0;
  SectorBuilder& Add(const EntrySpec& s) {
    MakeEntry(data + 32 * next++, s);
    return *this;
  }
  SectorBuilder& Long(const std::u16string& piece) {
    MakeLongEntry(data + 32 * next++, 0x41, piece);
    return *this;
  }
  SectorBuilder& Garbage() {
    std::memset(data + 32 * next++, 0xAB, 32);
    return *this;
  }
  SectorBuilder& Dots(uint32_t own, uint32_t parent) {
    Add({".          ", 0x10, own, 0});
    return Add({"..         ", 0x10, parent, 0});
  }
};

// A sector that opens with dot entries gives kind 2. Here entry_count is 2, so the dots and the
// long-name entry are not counted. highest_cluster is the largest file cluster, 0x12350.
TEST(FatEntry, DirectorySectorDetection) {
  {
    SectorBuilder s;  // dot entries, files, then the end of the directory
    s.Dots(0x12345, 0).Long(u"long name").Add({"LONGNA~1TXT", 0x20, 0x12346, 3000});
    s.Add({"B       JPG", 0x20, 0x12350, 100});
    const DirectorySectorInfo d = DetectDirectorySector(s.data, kAllChecks);
    EXPECT_EQ(d.kind, 2);
    EXPECT_EQ(d.own_cluster, 0x12345u);
    EXPECT_EQ(d.parent_cluster, 0u);
    EXPECT_EQ(d.entry_count, 2u);
    EXPECT_EQ(d.highest_cluster, 0x12350u);
  }
  {
    SectorBuilder s;  // dots, then garbage: still the first sector of a folder
    s.Dots(7, 3).Garbage();
    EXPECT_EQ(DetectDirectorySector(s.data, kAllChecks).kind, 2);
  }
  struct Case {
    const char* what;
    SectorBuilder sector;
    int kind;
  };
  std::vector<Case> cases;
  // Kind 1 needs two or more valid entries followed by zeros. Garbage after the entries, a single
  // entry, two live entries sharing a start cluster or two empty files all give 0. A deleted entry
  // may share a cluster.
  cases.push_back({"two files then zeros", SectorBuilder().Add({"A       TXT", 0x20, 5, 10}).Add({"B       TXT", 0x20, 6, 10}), 1});
  cases.push_back({"one file then garbage", SectorBuilder().Add({"A       TXT", 0x20, 5, 10}).Garbage(), 0});
  cases.push_back({"two files then garbage", SectorBuilder().Add({"A       TXT", 0x20, 5, 10}).Add({"B       TXT", 0x20, 6, 10}).Garbage(), 0});
  cases.push_back({"one file only", SectorBuilder().Add({"A       TXT", 0x20, 5, 10}), 0});
  cases.push_back({"two files sharing a cluster", SectorBuilder().Add({"A       TXT", 0x20, 5, 10}).Add({"B       TXT", 0x20, 5, 10}), 0});
  cases.push_back({"two empty files", SectorBuilder().Add({"A       TXT", 0x20, 0, 0}).Add({"B       TXT", 0x20, 0, 0}), 0});
  cases.push_back({"deleted file sharing a cluster", SectorBuilder().Add({"A       TXT", 0x20, 5, 10}).Add({"\xE5" "       TXT", 0x20, 5, 10}).Add({"C       TXT", 0x20, 6, 10}), 1});
  cases.push_back({"all zero", SectorBuilder(), 0});
  for (Case& c : cases) {
    EXPECT_EQ(DetectDirectorySector(c.sector.data, kAllChecks).kind, c.kind) << c.what;
  }
}

}  // namespace
}  // namespace cr
