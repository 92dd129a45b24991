/*
 * Tests GetStringText, which maps numeric text ids to UTF-16 strings: known ids give their fixed
 * English text, unknown ids an empty string, and a repeated call for 1601 returns the very same
 * object, so the result is a reference into stored data.
 */
#include "support/string_table.h"

#include <gtest/gtest.h>

namespace cr {
namespace {

TEST(StringTable, TextsOfTheIdsTheEngineAndPagesUse) {
  struct Case {
    int id;
    std::u16string text;
  };
  const Case cases[] = {
      {106, u"No files found"},
      {137, u"JPEG Graphics file(.jpg.jpeg)"},
      {171, u"Access Database file(.mdb)"},
      {173, u"Graphics"},
      {178, u"Databases and Financials"},
      {182, u"Deleted Files"},
      {183, u"RAW"},
      {211, u"Deleted Recovery"},
      {213, u"Digital Media Recovery"},
      {378, u"Android Recovery"},
      {331, u"Cannot find any files on this device."},
      {1501, u"Dispose RAW files..."},
      {1502, u"Raw Files"},
      {1601, u"Reading partition information..."},
      {1602, u"Building FAT directory tree..."},
      {1604, u"Building files to directory..."},
      {1607, u"Reading FAT partition parameters..."},
      {1608, u"LOST DIR"},
      {1610, u"Get NTFS file properties..."},
      {1702, u"Building NTFS directory tree..."},
      {1703, u"Reading NTFS meta information..."},
      {1705, u"LostFiles"},
  };
  // The id is printed with a failure so the broken entry is easy to find.
  for (const auto& c : cases) EXPECT_EQ(GetStringText(c.id), c.text) << c.id;
  // The named constants resolve to the same texts as the numeric entries above.
  EXPECT_EQ(GetStringText(kStrLostDir), u"LOST DIR");
  EXPECT_EQ(GetStringText(kStrDeletedFiles), u"Deleted Files");
}

TEST(StringTable, UnknownIdsGiveEmptyText) {
  // Zero, negatives, gaps between known ids and values far outside the table all give an empty
  // string.
  for (int id : {0, -1, 1, 120, 1156, 99999, INT32_MIN}) {
    EXPECT_TRUE(GetStringText(id).empty()) << id;
  }
  // The reference stays put between calls.
  EXPECT_EQ(&GetStringText(1601), &GetStringText(1601));
}

}  // namespace
}  // namespace cr
