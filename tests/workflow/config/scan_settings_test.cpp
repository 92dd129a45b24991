/*
 * Checks the scan settings record, the catalogue of 60 recoverable file types and the models
 * behind the settings dialog. The expected catalogue is written out by hand below, group by group,
 * and the tests compare it with what the catalogue returns in two orders. Catalogue order puts
 * Multimedia first; the dialog tree's order is Graphics, Documents, Archives, Multimedia, Email,
 * Databases. Selection helpers fill ScanSettings::SelectedFileTypes, and the selection model turns
 * check-box clicks into a list of ids. The advanced-settings model holds its edits until ApplyTo
 * copies them into a record, so dropping the model leaves the record as it was.
 */
#include "workflow/config/scan_settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "support/string_table.h"
#include "support/text.h"
#include "support/version.h"
#include "workflow/config/dr_config.h"
#include "workflow/config/file_type_catalogue.h"

namespace cr {
namespace {

// The catalogue written out by hand: ids per group, in catalogue order.
const std::vector<int32_t> kMultimedia = {1, 5, 6, 7, 35, 39, 40, 41, 57, 62, 73, 74, 76, 75, 77, 78, 79, 80};
// Catalogue order is not numeric: 15 follows 49, and 59 ends the list.
const std::vector<int32_t> kGraphics = {34, 4, 8, 10, 13, 21, 22, 23, 24, 26, 27, 31, 32, 46, 49, 15, 69, 71, 72, 70, 59};
const std::vector<int32_t> kDocuments = {20, 11, 30, 42, 44, 45, 47, 48, 55, 61, 66};
const std::vector<int32_t> kArchives = {9, 28, 53, 58, 67, 68};
const std::vector<int32_t> kEmail = {18, 51};
// Group sizes 18 + 21 + 11 + 6 + 2 + 2 make the 60 types the catalogue test counts.
const std::vector<int32_t> kDatabases = {2, 36};

// Joins the groups in the order given, so one helper builds both the catalogue-order and the
// tree-order expectations.
std::vector<int32_t> Concat(std::initializer_list<const std::vector<int32_t>*> parts) {
  std::vector<int32_t> all;
  for (const auto* p : parts) all.insert(all.end(), p->begin(), p->end());
  return all;
}

// The ids of one catalogue group, in the order the catalogue stores them.
std::vector<int32_t> GroupIds(int group) {
  std::vector<int32_t> ids;
  for (const auto& e : FileTypeCatalogue::Instance().Group(group).entries) ids.push_back(e.typeId);
  return ids;
}

TEST(ScanSettings, DefaultsOfAFreshRecord) {
  // A default-constructed record, not the shared one from GetScanSettings, so other tests cannot
  // change what it holds.
  const ScanSettings s;
  EXPECT_EQ(s.UseFatBootRecords, 1);
  EXPECT_EQ(s.CheckEntryDates, 1);
  EXPECT_EQ(s.CheckEntryTimes, 1);
  EXPECT_EQ(s.UseFirstFatCopy, 1);
  EXPECT_EQ(s.UseSecondFatCopy, 1);
  EXPECT_EQ(s.UseBitmapForSize, 1);
  EXPECT_EQ(s.LinkRecordsToMft, 1);
  EXPECT_EQ(s.OnlyRecordsInsideMft, 0);
  EXPECT_EQ(s.RecoverRawFiles, 1);
  EXPECT_EQ(s.RawFilesOnly, 0);
  EXPECT_EQ(s.MaxRawFileSize, 50'000'000u);
  EXPECT_TRUE(s.SelectedFileTypes.empty());
}

TEST(ScanSettings, GetScanSettingsIsOneInstance) {
  ScanSettings& a = GetScanSettings();
  ScanSettings& b = GetScanSettings();
  // Same address: every call returns one process-wide record, so a change through one reference
  // shows through all.
  EXPECT_EQ(&a, &b);
}

TEST(FileTypeCatalogue, GroupsHoldTheSixtyTypesInCatalogueOrder) {
  const auto& cat = FileTypeCatalogue::Instance();
  EXPECT_EQ(GroupIds(kGroupMultimedia), kMultimedia);
  EXPECT_EQ(GroupIds(kGroupGraphics), kGraphics);
  EXPECT_EQ(GroupIds(kGroupDocuments), kDocuments);
  EXPECT_EQ(GroupIds(kGroupArchives), kArchives);
  EXPECT_EQ(GroupIds(kGroupEmail), kEmail);
  EXPECT_EQ(GroupIds(kGroupDatabases), kDatabases);

  const std::vector<std::u16string> names = {u"Multimedia", u"Graphics", u"Documents",
                                             u"Archives", u"Email", u"Databases and Financials"};
  std::set<int32_t> ids;
  std::set<std::u16string> extensions;
  // Group indices 0 to 5 follow catalogue order, which is why names lists Multimedia first.
  for (int g = 0; g < kFileTypeGroupCount; ++g) {
    EXPECT_EQ(cat.Group(g).name, names[static_cast<size_t>(g)]);
    for (const auto& e : cat.Group(g).entries) {
      // One set of ids and one of extensions across all groups, so a repeat anywhere, even among a
      // type's other spellings, fails.
      EXPECT_TRUE(ids.insert(e.typeId).second) << "duplicate id " << e.typeId;
      EXPECT_TRUE(extensions.insert(e.extension).second);
      for (const auto& other : e.other_extensions) EXPECT_TRUE(extensions.insert(other).second) << e.typeId;
      EXPECT_FALSE(e.description.empty()) << e.typeId;
      EXPECT_GE(e.typeId, 1);
      EXPECT_LE(e.typeId, 80);
      // Extensions are stored in upper case; lookups by extension ignore case instead.
      for (char16_t c : e.extension) EXPECT_FALSE(c >= u'a' && c <= u'z');
    }
  }
  // 60 distinct ids within 1 to 80 leave 20 numbers, such as 3, that no entry uses.
  EXPECT_EQ(ids.size(), 60u);
}

TEST(FileTypeCatalogue, Lookups) {
  const auto& cat = FileTypeCatalogue::Instance();
  struct ExtCase {
    std::u16string ext;
    int32_t id;  // 0: not found
  };
  const ExtCase cases[] = {
      {u"JPG", 32}, {u"jpg", 32}, {u"JpG", 32}, {u"tif", 59},  {u"fh11", 26}, {u"7z", 68},
      {u"Ogm", 75}, {u"webm", 78}, {u"MDB", 36}, {u"", 0},
      {u".jpg", 0}, {u"JP", 0},
      // Other spellings the files of a type carry.
      {u"TIFF", 59}, {u"jpeg", 32}, {u"JPE", 32}, {u"html", 30}, {u"midi", 35}, {u"jpegs", 0},
  };
  // Matching ignores case but not form: a leading dot, a prefix such as JP or an extra letter as
  // in jpegs finds nothing, while a type's other spellings such as TIFF or JPE find it.
  for (const auto& c : cases) {
    const FileTypeEntry* e = cat.FindByExtension(c.ext);
    if (c.id == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->typeId, c.id);
    }
  }

  struct IdCase {
    int32_t id;
    std::u16string description;
    std::u16string extension;
  };
  const IdCase ids[] = {
      {32, u"JPEG Graphics file(.jpg.jpeg)", u"JPG"},
      {59, u"Tagged Image File(.tif)", u"TIF"},
      {1, u"3GP Multimedia file(.3gp)", u"3GP"},
      {73, u"Macromedia Flash Video file(.flv)", u"FLV"},
      {70, u"Digital Negative raw image(.dng)", u"DNG"},
      {80, u"Magic Lantern Video(.mlv)", u"MLV"},
      {68, u"7zip archive file(.7z)", u"7Z"},
      {36, u"Access Database file(.mdb)", u"MDB"},
      {3, u"", u""},  // analysers may produce ids the catalogue does not hold
      {0, u"", u""},
      {81, u"", u""},
      {-1, u"", u""},
  };
  // Ids outside the catalogue, whether unused like 3, zero, negative or past 80, give empty texts
  // and no entry.
  for (const auto& c : ids) {
    EXPECT_EQ(cat.GetDescription(c.id), c.description) << c.id;
    EXPECT_EQ(cat.GetExtension(c.id), c.extension) << c.id;
    EXPECT_EQ(cat.FindById(c.id) != nullptr, !c.extension.empty()) << c.id;
  }
  // Descriptions with a string id read the string table.
  for (const auto& group : cat.Groups()) {
    for (const auto& e : group.entries) {
      // A string id of zero means the description is held directly; any other id has to give the
      // same text as the string table.
      if (e.descriptionStringId != 0) {
        EXPECT_EQ(e.description, GetStringText(e.descriptionStringId));
      }
    }
  }
}

TEST(TypeSelection, SelectAllAndMediaOrders) {
  ScanSettings s;
  // Starts with an id outside the catalogue and a real one, to show SelectAllTypes replaces the
  // list rather than adding to it.
  s.SelectedFileTypes = {999, 32};
  SelectAllTypes(s);
  // SelectAllTypes uses catalogue order, Multimedia first, unlike the tree order of the rebuild
  // and the model.
  EXPECT_EQ(s.SelectedFileTypes,
            Concat({&kMultimedia, &kGraphics, &kDocuments, &kArchives, &kEmail, &kDatabases}));
  EXPECT_TRUE(IsTypeSelected(s, 80));
  EXPECT_FALSE(IsTypeSelected(s, 999));
  // 3 is never selected because no catalogue entry has that id.
  EXPECT_FALSE(IsTypeSelected(s, 3));

  SelectMediaTypes(s);
  // Only the two media groups, Graphics before Multimedia.
  EXPECT_EQ(s.SelectedFileTypes, Concat({&kGraphics, &kMultimedia}));
  EXPECT_TRUE(IsTypeSelected(s, 32));
  EXPECT_FALSE(IsTypeSelected(s, 20));

  // The process-wide record.
  SelectMediaTypes();
  // The overloads without a record act on the one from GetScanSettings; 34 is the first graphics
  // id, and 1 after SelectAllTypes is the first multimedia id.
  EXPECT_EQ(GetScanSettings().SelectedFileTypes.front(), 34);
  EXPECT_TRUE(IsTypeSelected(1));
  EXPECT_FALSE(IsTypeSelected(20));
  SelectAllTypes();
  EXPECT_EQ(GetScanSettings().SelectedFileTypes.front(), 1);
  EXPECT_TRUE(IsTypeSelected(20));
  // Leaves the shared selection empty, as a fresh record has it, so later tests start from the
  // default.
  GetScanSettings().SelectedFileTypes.clear();
}

TEST(TypeSelection, RebuildFollowsTreeOrder) {
  // Asks the predicate about each catalogue id and keeps those it accepts, walking the groups in
  // tree order.
  const std::vector<int32_t> all = RebuildSelectedFileTypes([](int32_t) { return true; });
  EXPECT_EQ(all, Concat({&kGraphics, &kDocuments, &kArchives, &kMultimedia, &kEmail, &kDatabases}));
  EXPECT_TRUE(RebuildSelectedFileTypes([](int32_t) { return false; }).empty());
  // Ids outside the catalogue never come back.
  EXPECT_EQ(RebuildSelectedFileTypes([](int32_t id) { return id == 59 || id == 32 || id == 3; }),
            (std::vector<int32_t>{32, 59}));
  // Multimedia after archives, e-mail after multimedia.
  EXPECT_EQ(RebuildSelectedFileTypes([](int32_t id) { return id == 51 || id == 1 || id == 67; }),
            (std::vector<int32_t>{67, 1, 51}));
}

TEST(TypeSelectionModel, OnlyJpgAndTifCheckedGives32And59ThenAModeResetsIt) {
  ScanSettings s;
  SelectAllTypes(s);
  FileTypeSelectionModel model;
  // Loading all 60 ids leaves every group fully checked before the clicks below.
  model.Load(s.SelectedFileTypes);
  for (int g = 0; g < model.GroupCount(); ++g) {
    EXPECT_EQ(model.GroupState(g), CheckState::kChecked);
    model.ClickGroup(g);  // checked -> all unchecked
    EXPECT_EQ(model.GroupState(g), CheckState::kUnchecked);
  }
  // Model group 0 is Graphics, first in tree order, so JPG and TIF are looked up there by id
  // rather than by position.
  ASSERT_EQ(model.CatalogueGroup(0), kGroupGraphics);
  int jpg = -1, tif = -1;
  for (int i = 0; i < model.TypeCount(0); ++i) {
    if (model.TypeId(0, i) == 32) jpg = i;
    if (model.TypeId(0, i) == 59) tif = i;
  }
  ASSERT_GE(jpg, 0);
  ASSERT_GE(tif, 0);
  // TIF is clicked first, yet the selection lists 32 before 59, following the group's order rather
  // than the clicks.
  model.ClickType(0, tif);
  model.ClickType(0, jpg);
  EXPECT_EQ(model.GroupState(0), CheckState::kPartial);
  s.SelectedFileTypes = model.Selection();
  EXPECT_EQ(s.SelectedFileTypes, (std::vector<int32_t>{32, 59}));

  SelectAllTypes(s);  // entering a mode
  // Entering a mode overwrites the narrowed choice with all 60 ids again.
  EXPECT_EQ(s.SelectedFileTypes.size(), 60u);
}

TEST(TypeSelectionModel, GroupStatesAndClicks) {
  FileTypeSelectionModel model;
  // Tree order of the top items.
  const int expectedGroups[] = {kGroupGraphics, kGroupDocuments, kGroupArchives,
                                kGroupMultimedia, kGroupEmail, kGroupDatabases};
  ASSERT_EQ(model.GroupCount(), 6);
  for (int g = 0; g < 6; ++g) EXPECT_EQ(model.CatalogueGroup(g), expectedGroups[g]);

  // Loading an out-of-order selection with an unknown id: the selection comes
  // back in tree order without it.
  model.Load({62, 45, 7777, 18, 36, 2});
  // Traced: Graphics none, Documents 45, Archives none, Multimedia 62, Email 18, Databases 2 then
  // 36 in catalogue order; 7777 matches no entry and is dropped.
  EXPECT_EQ(model.Selection(), (std::vector<int32_t>{45, 62, 18, 2, 36}));
  struct StateCase {
    int group;
    CheckState state;
  };
  const StateCase states[] = {
      {0, CheckState::kUnchecked}, {1, CheckState::kPartial}, {2, CheckState::kUnchecked},
      {3, CheckState::kPartial},   {4, CheckState::kPartial}, {5, CheckState::kChecked},
  };
  // Partial means some but not all of a group's types are checked: Email has 18 of 18 and 51,
  // while Databases has both 2 and 36.
  for (const auto& c : states) EXPECT_EQ(model.GroupState(c.group), c.state) << c.group;

  // A partly checked group becomes checked as a whole; a checked one unchecked.
  model.ClickGroup(1);
  EXPECT_EQ(model.GroupState(1), CheckState::kChecked);
  model.ClickGroup(5);
  EXPECT_EQ(model.GroupState(5), CheckState::kUnchecked);
  // An unchecked group becomes checked.
  model.ClickGroup(2);
  EXPECT_EQ(model.GroupState(2), CheckState::kChecked);
  // Unchecking the only checked type of a group leaves it unchecked.
  model.ClickType(4, 0);  // DBX was checked
  EXPECT_EQ(model.GroupState(4), CheckState::kUnchecked);
  EXPECT_FALSE(model.IsTypeChecked(18));
  // Indices 0 and 1 of the Email group are 18 and 51, so checking both fills the group.
  model.ClickType(4, 0);
  model.ClickType(4, 1);
  EXPECT_EQ(model.GroupState(4), CheckState::kChecked);

  // After the clicks: all of Documents and Archives, 62 alone in Multimedia and all of Email;
  // Graphics and Databases stay empty.
  std::vector<int32_t> expected = Concat({&kDocuments, &kArchives});
  expected.push_back(62);
  expected.insert(expected.end(), kEmail.begin(), kEmail.end());
  EXPECT_EQ(model.Selection(), expected);

  // "Default" checks everything.
  model.CheckAll();
  // CheckAll matches a rebuild that accepts every id, so both give the same tree order.
  EXPECT_EQ(model.Selection(), RebuildSelectedFileTypes([](int32_t) { return true; }));
}

TEST(TypeSelectionModel, SizeTextParsing) {
  struct Case {
    std::u16string text;
    int32_t value;
  };
  const Case cases[] = {
      {u"50000000", 50000000},
      {u"0", 0},
      {u"-5", 0},
      {u"-0", 0},
      {u"+7", 7},
      {u"  42abc", 42},
      {u"12 34", 12},
      {u"abc", 0},
      {u"", 0},
      {u"-", 0},
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"99999999999999999999999", INT32_MAX},
      {u"000123", 123},
  };
  // Parsing skips leading blanks, takes an optional sign and the digits up to the first non-digit,
  // turns a negative or missing number into 0 and clamps anything larger, so 2147483648 gives
  // 2147483647.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMaxSizeText(c.text), c.value);
  }
}

TEST(EditionProfile, CardRecovery) {
  const CDRConfig& config = GetDRConfig();
  EXPECT_EQ(config.GetProductName(), u"Card Recovery");
  EXPECT_EQ(config.GetMakerName(), u"Velmora");
  // The version text is derived from the packed number rather than stored on its own.
  EXPECT_EQ(config.GetVersionText(), FormatPackedVersion(config.GetPackedVersion()));
  EXPECT_TRUE(config.GetHomePageUrl().empty());
  EXPECT_TRUE(config.GetNewsFeedUrl().empty());
  EXPECT_NE(config.GetSupportEmail().find(u'@'), std::u16string::npos);
  // Low 16 bits major, high 16 bits minor.
  EXPECT_EQ(FormatPackedVersion((3u << 16) | 2u), u"2.3");
  // Each half holds at most 65535, so a value with all bits set gives 65535 in both places.
  EXPECT_EQ(FormatPackedVersion(0xFFFFFFFFu), u"65535.65535");
  EXPECT_EQ(FormatPackedVersion(0), u"0.0");
  // PackVersion puts the major number in the low half, so formatting gives back the same text.
  EXPECT_EQ(FormatPackedVersion(PackVersion(2, 3)), u"2.3");
  // The edition's version is the program's own, major and minor.
  EXPECT_EQ(Utf16ToUtf8(config.GetVersionText()),
            std::to_string(ProgramVersionMajor()) + "." + std::to_string(ProgramVersionMinor()));
}

}  // namespace
}  // namespace cr

namespace cr {
namespace {

TEST(AdvancedSettings, OkWritesTheRawPageAndTheTreeCancelChangesNothing) {
  ScanSettings s;
  SelectAllTypes(s);
  s.CheckEntryDates = 0;  // fields without a control travel through unchanged
  {
    AdvancedSettingsModel dialog(s);
    // The size text shows the record's raw-file cap as plain digits.
    EXPECT_EQ(dialog.SizeText(), u"50000000");
    dialog.EditSizeText(u"-20");
    // Edited text goes through the same parse, so -20 turns into 0.
    EXPECT_EQ(dialog.SizeText(), u"0");
    dialog.SetRecoverRawFiles(false);
    dialog.Types().ClickGroup(0);  // Graphics off, although the tree is disabled
    // Cancel: the model is dropped.
  }
  // The first model was dropped without ApplyTo, so the cap and the 60 ids are as before.
  EXPECT_EQ(s.MaxRawFileSize, 50'000'000u);
  EXPECT_EQ(s.SelectedFileTypes.size(), 60u);

  s.RawFilesOnly = 1;
  AdvancedSettingsModel dialog(s);
  EXPECT_TRUE(dialog.RawFilesOnly());
  dialog.SetRecoverRawFiles(false);
  // Turning raw recovery off also clears raw-only and disables the raw controls.
  EXPECT_FALSE(dialog.RawFilesOnly());
  EXPECT_FALSE(dialog.RawControlsEnabled());
  dialog.SetRawFilesOnly(true);  // disabled: no effect
  EXPECT_FALSE(dialog.RawFilesOnly());
  dialog.Types().ClickGroup(0);
  // Parsed as 1234, with the trailing x ignored.
  dialog.EditSizeText(u"1234x");
  dialog.ApplyTo(s);
  EXPECT_EQ(s.RecoverRawFiles, 0);
  EXPECT_EQ(s.RawFilesOnly, 0);
  EXPECT_EQ(s.MaxRawFileSize, 1234u);
  // ApplyTo writes only the dialog's own fields; CheckEntryDates keeps the 0 set before.
  EXPECT_EQ(s.CheckEntryDates, 0);
  // The selection comes from the disabled tree, in tree order.
  EXPECT_EQ(s.SelectedFileTypes, Concat({&kDocuments, &kArchives, &kMultimedia, &kEmail, &kDatabases}));
}

TEST(AdvancedSettings, RawOnlyAndDefaults) {
  ScanSettings s;
  s.RecoverRawFiles = 0;
  s.MaxRawFileSize = 7;
  AdvancedSettingsModel dialog(s);
  EXPECT_FALSE(dialog.RawControlsEnabled());
  // A fresh record's empty selection leaves every type unchecked.
  EXPECT_EQ(dialog.Types().Selection(), std::vector<int32_t>{});
  // Restores the record defaults: raw recovery on, the 50,000,000 cap and every type checked.
  dialog.RestoreDefaults();
  EXPECT_TRUE(dialog.RawControlsEnabled());
  EXPECT_EQ(dialog.SizeText(), u"50000000");
  for (int g = 0; g < dialog.Types().GroupCount(); ++g) {
    EXPECT_EQ(dialog.Types().GroupState(g), CheckState::kChecked);
  }
  dialog.SetRawFilesOnly(true);
  dialog.ApplyTo(s);
  EXPECT_EQ(s.RecoverRawFiles, 1);
  EXPECT_EQ(s.RawFilesOnly, 1);
  EXPECT_EQ(s.MaxRawFileSize, 50'000'000u);
  // The selection written back is in tree order, not the catalogue order SelectAllTypes gives.
  EXPECT_EQ(s.SelectedFileTypes, RebuildSelectedFileTypes([](int32_t) { return true; }));

  // A RAW page that was never shown leaves its values and the selection.
  ScanSettings untouched;
  untouched.SelectedFileTypes = {62, 32};
  AdvancedSettingsModel notShown(untouched);
  // With the page marked as not shown, ApplyTo keeps the raw values and the stored selection, even
  // its order 62, 32.
  notShown.SetRawPageShown(false);
  notShown.SetRecoverRawFiles(false);
  notShown.ApplyTo(untouched);
  EXPECT_EQ(untouched.RecoverRawFiles, 1);
  EXPECT_EQ(untouched.SelectedFileTypes, (std::vector<int32_t>{62, 32}));
}

}  // namespace
}  // namespace cr
