// The search criteria, the walk, checking the matches and "Find Next".

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"
#include "workflow/search/file_search.h"

namespace cr::search {
namespace {

constexpr FileTime kNow = 133'500'000'000'000'000ULL;  // late 2024
constexpr FileTime kDay = kFileTimeTicksPerDay;

// Defaults describe a 100-byte plain file with every file-system field valid and all three times
// at kNow. Brace initialisers fill name, size, attributes and valid in that order.
struct Spec {
  std::u16string name;
  uint64_t size = 100;
  uint16_t attributes = 0;
  int32_t valid = kValidAllFileSystem;
  FileTime modified = kNow;
  FileTime created = kNow;
  FileTime accessed = kNow;
};

// Returns a new heap record that is passed straight to a node constructor.
IFileProperties* Record(const Spec& s) {
  MyFileFields f;
  f.name = s.name;
  f.size = s.size;
  f.attributes = s.attributes;
  f.valid_fields = s.valid;
  f.modification_time = s.modified;
  f.creation_time = s.created;
  f.access_time = s.accessed;
  return new CMyFileProperties(f);
}

// A tree under one root, disposed of at the end.
class Tree {
 public:
  // The root is a CFileSystemNode, the node type on which tests call RecountStatistics,
  // SetCheckState and Statistics.
  Tree() : root_(new CFileSystemNode(Record({u"Root", 0, kAttrFolder}))) {}
  CFileSystemNode* root() { return root_.get(); }
  CFileNode* Folder(CFileNode* parent, std::u16string name) {
    return Add(parent, new CFileNode(Record({std::move(name), 0, kAttrFolder})));
  }
  CFileNode* File(CFileNode* parent, Spec spec) { return Add(parent, new CFileNode(Record(spec))); }
  CFileNode* File(CFileNode* parent, std::u16string name) {
    Spec s;
    s.name = std::move(name);
    return File(parent, s);
  }
  // Returns the appended child so tests can keep handles to nodes and nest further calls.
  CFileNode* Add(CFileNode* parent, CFileNode* node) {
    parent->AppendChild(node);
    return node;
  }

 private:
  OwnedTree<CFileSystemNode> root_;
};

std::vector<std::u16string> Names(const std::vector<CFileNode*>& nodes) {
  std::vector<std::u16string> out;
  for (CFileNode* n : nodes) out.emplace_back(n->GetRecord()->GetNameView());
  return out;
}

// Only location and mask are set. Every other criterion keeps its default, which leaves the other
// parameters off.
SearchCriteria At(CFileNode* location, std::u16string mask = u"*") {
  SearchCriteria c;
  c.location = location;
  c.name_mask = std::move(mask);
  return c;
}

TEST(FileSearch, WalksInPreOrderAndListsOnlyFiles) {
  Tree t;
  CFileNode* a = t.Folder(t.root(), u"A");
  t.File(a, u"a1");
  CFileNode* b = t.Folder(a, u"B");
  t.File(b, u"b1");
  t.File(a, u"a2");
  // A file with entries below it (an odd tree) is still walked into.
  CFileNode* odd = t.File(t.root(), u"odd");
  t.File(odd, u"inner");
  CFileNode* c = t.Folder(t.root(), u"C");
  t.File(c, u"c1");
  t.File(t.root(), u"top");
  // Pre-order walk: b1 inside B comes before a2. Folders A, B and C are not listed, but the file
  // "odd" is listed and its child is walked too.
  EXPECT_EQ(Names(RunSearch(At(t.root()))),
            (std::vector<std::u16string>{u"a1", u"b1", u"a2", u"odd", u"inner", u"c1", u"top"}));
  // The location is not tested itself; only what lies below it.
  EXPECT_EQ(Names(RunSearch(At(a))), (std::vector<std::u16string>{u"a1", u"b1", u"a2"}));
  // A mask without a star finds its text anywhere in the name, so "1" matches a1, b1 and c1.
  EXPECT_EQ(Names(RunSearch(At(t.root(), u"1"))), (std::vector<std::u16string>{u"a1", u"b1", u"c1"}));
  EXPECT_TRUE(RunSearch(At(t.root(), u"nothing")).empty());
}

TEST(FileSearch, DeepChainsNeedNoRecursion) {
  Tree t;
  CFileNode* n = t.root();
  // The file sits 200000 folders deep. The walk must reach it without one call frame per level.
  for (int i = 0; i < 200000; ++i) n = t.Folder(n, u"d");
  t.File(n, u"deep.jpg");
  EXPECT_EQ(Names(RunSearch(At(t.root(), u"*.jpg"))), (std::vector<std::u16string>{u"deep.jpg"}));
}

TEST(FileSearch, NameNeedsItsValidBit) {
  Tree t;
  // Size 1, attributes 0, and valid with the name bit cleared: the name is not believed, so a.jpg
  // is never matched.
  t.File(t.root(), Spec{u"a.jpg", 1, 0, kValidAllFileSystem & ~kValidName});
  t.File(t.root(), u"b.jpg");
  EXPECT_EQ(Names(RunSearch(At(t.root(), u"*.jpg"))), (std::vector<std::u16string>{u"b.jpg"}));
}

TEST(FileSearch, CaseFlagCountsOnlyWithOtherParameters) {
  Tree t;
  t.File(t.root(), u"IMG.JPG");
  SearchCriteria c = At(t.root(), u"*.jpg");
  c.case_sensitive = true;
  // With other parameters off, case_sensitive is ignored. Once kKindOther is on, it applies and
  // IMG.JPG fails "*.jpg". include_encrypted is true so that no other filter removes the file.
  EXPECT_EQ(RunSearch(c).size(), 1u);
  c.enabled = kKindOther;
  c.include_encrypted = true;
  EXPECT_TRUE(RunSearch(c).empty());
}

TEST(FileSearch, Types) {
  Tree t;
  t.File(t.root(), u"x.c");
  t.File(t.root(), u"x.c++");
  t.File(t.root(), u"x.mp3");
  t.File(t.root(), u"x.MP4");
  t.File(t.root(), u"x.mp34");
  SearchCriteria c = At(t.root());
  c.enabled = kKindType;
  // Type masks are split on ';' and compared without case (x.MP4 passes). "?" stands for exactly
  // one character (x.mp34 fails), and "+" is literal (x.c fails).
  c.type_mode = kTypeOther;
  c.type_masks = u"*.c++;*.mp?";
  EXPECT_EQ(Names(RunSearch(c)), (std::vector<std::u16string>{u"x.c++", u"x.mp3", u"x.MP4"}));
  // The first two entries of the list stand for every file, whatever the
  // masks say.
  c.type_mode = kTypeFirstEntry;
  EXPECT_EQ(RunSearch(c).size(), 5u);
  c.type_mode = kTypeSecondEntry;
  EXPECT_EQ(RunSearch(c).size(), 5u);
  // A list longer than the dialog takes: no file passes.
  c.type_mode = kTypeOther;
  c.type_masks = std::u16string(kTypeListMax + 1, u'*');
  EXPECT_TRUE(RunSearch(c).empty());
  // At the limit, a list of wildcards only: no match, and no hang.
  c.type_masks.clear();
  while (c.type_masks.size() < kTypeListMax) c.type_masks += u"*?";
  EXPECT_TRUE(RunSearch(c).empty());
}

TEST(FileSearch, DateWindow) {
  FileTime from = 0, to = 0;
  LastMonthsWindow(kNow, 1, &from, &to);
  // One month counts as 30 days, and the window ends at the given time.
  EXPECT_EQ(from, kNow - 30 * kDay);
  EXPECT_EQ(to, kNow);
  LastDaysWindow(kNow, 7, &from, &to);
  EXPECT_EQ(from, kNow - 7 * kDay);
  // A window of UINT64_MAX days stops at time 0 instead of wrapping below it.
  LastDaysWindow(kNow, UINT64_MAX, &from, &to);
  EXPECT_EQ(from, 0u);

  Tree t;
  const int32_t no_modified = kValidAllFileSystem & ~kValidModificationTime;
  // Both ends of the window are inclusive, one tick beyond either end is out, and a record lacking
  // the modification bit or marked raw is out even inside the window.
  struct Row {
    const char16_t* name;
    FileTime modified;
    int32_t valid;
    bool in_window;
  } rows[] = {
      {u"start", kNow - 30 * kDay, kValidAllFileSystem, true},
      {u"before", kNow - 30 * kDay - 1, kValidAllFileSystem, false},
      {u"end", kNow, kValidAllFileSystem, true},
      {u"after", kNow + 1, kValidAllFileSystem, false},
      {u"inside-no-bit", kNow - kDay, no_modified, false},
      {u"raw", kNow - kDay, kValidRaw, false},
  };
  std::vector<std::u16string> expected;
  for (const Row& r : rows) {
    Spec s;
    s.name = r.name;
    s.modified = r.modified;
    s.valid = r.valid;
    t.File(t.root(), s);
    if (r.in_window) expected.push_back(r.name);
  }
  SearchCriteria c = At(t.root());
  c.enabled = kKindDate;
  c.date_which = kDateModified;
  LastMonthsWindow(kNow, 1, &c.date_from, &c.date_to);
  EXPECT_EQ(Names(RunSearch(c)), expected);
  // The ends given the other way round: the same window.
  std::swap(c.date_from, c.date_to);
  // Swapped ends select the same files, so the order of date_from and date_to does not matter.
  EXPECT_EQ(Names(RunSearch(c)), expected);
}

TEST(FileSearch, DateReadsTheChosenTime) {
  Tree t;
  Spec s;
  s.name = u"f";
  s.modified = kNow - 100 * kDay;
  s.created = kNow;
  s.accessed = kNow - 100 * kDay;
  // The accessed time lacks its valid bit. Only the created time, kNow, falls inside the 10-day
  // window.
  s.valid = kValidAllFileSystem & ~kValidAccessTime;
  t.File(t.root(), s);
  SearchCriteria c = At(t.root());
  c.enabled = kKindDate;
  LastDaysWindow(kNow, 10, &c.date_from, &c.date_to);
  struct {
    uint32_t which;
    size_t found;
  } cases[] = {{kDateModified, 0}, {kDateCreated, 1}, {kDateAccessed, 0}};
  for (const auto& k : cases) {
    c.date_which = k.which;
    EXPECT_EQ(RunSearch(c).size(), k.found) << k.which;
  }
  c.date_which = kDateAccessed;
  // Widening the window to start at 0 would include the access time, yet the file stays out
  // because its valid bit is missing.
  c.date_from = 0;
  EXPECT_EQ(RunSearch(c).size(), 0u) << "access time without its valid bit";
}

TEST(FileSearch, SizeLimitsAreInclusive) {
  Tree t;
  // The sizes lie one byte below, at and one byte above 10240, and each file is named f plus its
  // last digit: f9, f0, f1.
  for (uint64_t size : {10239u, 10240u, 10241u}) {
    t.File(t.root(), Spec{u"f" + std::u16string(1, char16_t(u'0' + size % 10)), size});
  }
  // This file is exactly at the limit but lacks the size bit, so neither operator ever finds it.
  t.File(t.root(), Spec{u"nosize", 10240, 0, kValidAllFileSystem & ~kValidSize});
  SearchCriteria c = At(t.root());
  c.enabled = kKindSize;
  c.size_limit = 10 * 1024;
  c.size_operator = kSizeSmallerThan;
  // The limit is inclusive both ways: f0, at exactly 10240, is found as smaller and as bigger.
  EXPECT_EQ(Names(RunSearch(c)), (std::vector<std::u16string>{u"f9", u"f0"}));
  c.size_operator = kSizeBiggerThan;
  EXPECT_EQ(Names(RunSearch(c)), (std::vector<std::u16string>{u"f0", u"f1"}));
}

TEST(FileSearch, EncryptedRecords) {
  Tree t;
  t.File(t.root(), Spec{u"plain", 1, 0});
  t.File(t.root(), Spec{u"encrypted", 1, kAttrEncrypted});
  // Without the attributes bit the encrypted bit is not believed.
  t.File(t.root(), Spec{u"unsure", 1, kAttrEncrypted, kValidAllFileSystem & ~kValidAttributes});
  SearchCriteria c = At(t.root());
  EXPECT_EQ(RunSearch(c).size(), 3u) << "other parameters off";
  c.enabled = kKindOther;
  c.include_encrypted = false;
  // "unsure" is kept because its encrypted attribute is ignored without the attributes bit.
  EXPECT_EQ(Names(RunSearch(c)), (std::vector<std::u16string>{u"plain", u"unsure"}));
  c.include_encrypted = true;
  EXPECT_EQ(RunSearch(c).size(), 3u);
}

TEST(FileSearch, ParsesDatesAsTheyStand) {
  FileTime t = 0;
  ASSERT_TRUE(ParseDateTime("2024-02-29", &t));
  CalendarTime c = FileTimeToCalendar(t);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 0);
  ASSERT_TRUE(ParseDateTime("2024-02-29 13:45", &t));
  EXPECT_EQ(FileTimeToCalendar(t).minute, 45);
  ASSERT_TRUE(ParseDateTime("2024-02-29 13:45:59", &t));
  EXPECT_EQ(FileTimeToCalendar(t).second, 59);
  // The accepted form is zero-padded YYYY-MM-DD with an optional HH:MM or HH:MM:SS after one
  // space. 2023-02-29 is not a leap day, and hour 24, second 60, a 'T' separator and trailing text
  // are all refused.
  for (const char* bad : {"", "2023-02-29", "2024-13-01", "2024-1-01", "2024-01-01 24:00", "2024-01-01 10",
                          "2024-01-01T10:00", "2024-01-01 10:00:60", "2024-01-01 10:00:00x", "yesterday"}) {
    EXPECT_FALSE(ParseDateTime(bad, &t)) << bad;
  }
}

// Checking the matches in one pass ends where checking them one by one
// through the root does: every check state and every total.
TEST(FileSearch, CheckMatchesEqualsOneByOneToggling) {
  std::mt19937 rng(3);
  for (int round = 0; round < 60; ++round) {
    const uint32_t seed = static_cast<uint32_t>(rng());
    // Each round seeds build with the same value twice, so trees a and b come out identical node
    // for node.
    auto build = [seed](Tree& t, std::vector<CFileNode*>* all) {
      std::mt19937 r(seed);
      std::vector<CFileNode*> folders{t.root()};
      // Partition roots below the whole view now and then.
      for (int i = 0; i < 40; ++i) {
        CFileNode* parent = folders[r() % folders.size()];
        const int kind = static_cast<int>(r() % 10);
        CFileNode* n;
        // r() % 10 gives partition roots for 0 to 1, folders for 2 to 4 and files for 5 to 9.
        // Roots and folders both become possible parents.
        if (kind < 2) {
          n = t.Add(parent, new CFileSystemNode(Record({u"part", 0, kAttrFolder})));
          folders.push_back(n);
        } else if (kind < 5) {
          n = t.Folder(parent, u"dir");
          folders.push_back(n);
        } else {
          Spec s;
          s.name = (r() % 2) ? u"x.jpg" : u"y.txt";
          s.size = r() % 5000;
          s.attributes = static_cast<uint16_t>((r() % 4 == 0 ? kAttrEncrypted : 0) | (r() % 4 == 0 ? kAttrCompressed : 0));
          n = t.File(parent, s);
        }
        // Nodes are kept in creation order, so all_a[i] and all_b[i] are the same node in the two
        // trees.
        all->push_back(n);
      }
      // Some earlier choices of the user.
      VisitBreadthFirst(t.root(), [](CFileNode* n) {
        // The statistics of every root are recounted before any toggle, so totals start from the
        // tree as built.
        if (auto* root = dynamic_cast<CFileSystemNode*>(n)) root->RecountStatistics();
      });
      for (int i = 0; i < 6; ++i) {
        CFileNode* n = (*all)[r() % all->size()];
        // Each toggle goes through the owning root, which keeps parent check states and totals in
        // step.
        n->GetOwningRoot()->SetCheckState(n, false, kCheckToggle);
      }
    };
    Tree a, b;
    std::vector<CFileNode*> all_a, all_b;
    build(a, &all_a);
    build(b, &all_b);
    SearchCriteria ca = At(a.root(), u"*.jpg");
    ca.auto_select = true;
    const std::vector<CFileNode*> found = RunSearch(ca);
    // The one-by-one way.
    for (CFileNode* m : FindMatches(b.root(), CSearchFilter(At(b.root(), u"*.jpg")))) {
      // Only unchecked matches are toggled, since a toggle would uncheck a match that is already
      // checked. The same rule is shown by AutoSelectLeavesCheckedMatchesAlone.
      if (m->GetRecord()->GetCheckState() != kChecked) m->GetOwningRoot()->SetCheckState(m, false, kCheckToggle);
    }
    std::vector<CFileNode*> nodes_a{a.root()}, nodes_b{b.root()};
    nodes_a.insert(nodes_a.end(), all_a.begin(), all_a.end());
    nodes_b.insert(nodes_b.end(), all_b.begin(), all_b.end());
    ASSERT_EQ(nodes_a.size(), nodes_b.size());
    // Every node's check state must agree, and every partition root's statistics too.
    for (size_t i = 0; i < nodes_a.size(); ++i) {
      ASSERT_EQ(nodes_a[i]->GetRecord()->GetCheckState(), nodes_b[i]->GetRecord()->GetCheckState())
          << "round " << round << " node " << i;
      auto* ra = dynamic_cast<CFileSystemNode*>(nodes_a[i]);
      auto* rb = dynamic_cast<CFileSystemNode*>(nodes_b[i]);
      if (ra != nullptr) {
        ASSERT_TRUE(ra->Statistics() == rb->Statistics()) << "round " << round << " root " << i;
      }
    }
  }
}

TEST(FileSearch, AutoSelectLeavesCheckedMatchesAlone) {
  Tree t;
  CFileNode* d = t.Folder(t.root(), u"d");
  CFileNode* x = t.File(d, u"x.jpg");
  CFileNode* y = t.File(d, u"y.jpg");
  t.File(d, u"z.txt");
  t.root()->RecountStatistics();
  // x is checked before the search, and auto-select must not toggle it back off.
  t.root()->SetCheckState(x, false, kCheckToggle);
  SearchCriteria c = At(t.root(), u"*.jpg");
  c.auto_select = true;
  EXPECT_EQ(RunSearch(c).size(), 2u);
  EXPECT_EQ(x->GetRecord()->GetCheckState(), kChecked);
  EXPECT_EQ(y->GetRecord()->GetCheckState(), kChecked);
  // d stays partly checked because z.txt is unchecked. The totals count 2 files of 100 bytes each,
  // 200 in all.
  EXPECT_EQ(d->GetRecord()->GetCheckState(), kPartlyChecked);
  EXPECT_EQ(t.root()->Statistics().selected_files, 2u);
  EXPECT_EQ(t.root()->Statistics().selected_size, 200u);
}

TEST(FileSearch, FindNextResumesAndRestarts) {
  Tree t;
  std::vector<CFileNode*> rows{
      t.File(t.root(), u"a.jpg"), t.Folder(t.root(), u"b.jpg"), t.File(t.root(), u"c.JPG"),
      t.File(t.root(), u"d.txt"), t.File(t.root(), u"e.jpg"),
  };
  CFindNext find;
  // Fields in order: name, match case, whole word, list generation.
  FindQuery q{u"*.jpg", false, false, 1};
  // With no row selected the search starts at row 0. Row 1 is a folder and is skipped, and c.JPG
  // matches without case.
  EXPECT_EQ(find.Next(rows, -1, q), 0);
  // Resumes after the previous find, whatever is selected.
  EXPECT_EQ(find.Next(rows, 0, q), 2);
  EXPECT_EQ(find.Next(rows, 0, q), 4);
  // Past the last match Next returns -1 and does not wrap around, even when asked again.
  EXPECT_EQ(find.Next(rows, 4, q), -1);
  EXPECT_EQ(find.Next(rows, 4, q), -1);
  // A changed option starts again from the selected row, itself included.
  q.match_case = true;
  // With match_case, c.JPG fails, so the search goes on to row 4. Switching back restarts at row
  // 2, which matches itself.
  EXPECT_EQ(find.Next(rows, 2, q), 4);
  q.match_case = false;
  EXPECT_EQ(find.Next(rows, 2, q), 2);
  // So does a changed text, and a list that shows other rows.
  q.name = u"d";
  EXPECT_EQ(find.Next(rows, 0, q), 3);
  q.list_generation = 2;
  // A new list generation restarts at the selected row and finds 3 again. The following call
  // resumes after it and finds nothing.
  EXPECT_EQ(find.Next(rows, 0, q), 3);
  EXPECT_EQ(find.Next(rows, 0, q), -1);
  // Whole word, and the empty name ("*").
  FindQuery w{u"a", false, true, 3};
  // Whole word compares the mask with the entire name, so "a" matches nothing while "a.jpg" finds
  // row 0.
  EXPECT_EQ(find.Next(rows, -1, w), -1);
  w.name = u"a.jpg";
  EXPECT_EQ(find.Next(rows, -1, w), 0);
  FindQuery all{u"", false, false, 4};
  // The selected row 1 is itself included, but it is a folder, so the first file after it, row 2,
  // is returned.
  EXPECT_EQ(find.Next(rows, 1, all), 2);
  // A trailing "?" of find is a star.
  FindQuery trailing{u"*.jp?", false, false, 5};
  rows.push_back(t.File(t.root(), u"f.jp"));
  // "*.jp?" becomes "*.jp*", so the new row f.jp at index 5 matches.
  EXPECT_EQ(find.Next(rows, 5, trailing), 5);
}

// Find Next over the whole result: depth first from the given node, round
// to the start once, the node itself last; folders are never found.
TEST(FileSearch, FindNextInTreeGoesOnThroughEveryFolderAndRoundOnce) {
  Tree t;
  CFileNode* a = t.Folder(t.root(), u"A");
  CFileNode* a1 = t.File(a, u"a1.jpg");
  CFileNode* b = t.Folder(a, u"B.jpg");
  CFileNode* b1 = t.File(b, u"b1.jpg");
  CFileNode* a2 = t.File(a, u"a2.txt");
  CFileNode* c = t.Folder(t.root(), u"C");
  CFileNode* c1 = t.File(c, u"c1.jpg");
  const auto jpg = CMaskMatcher::ForName(u"*.jpg", false, false, kTrailingAlways);
  struct Case {
    CFileNode* from;
    CFileNode* found;
  };
  // Starting from nothing, from the root or from folder A, the search finds a1. The folder B.jpg
  // is never returned. From c1 the search wraps to the start and finds a1.
  const Case cases[] = {
      {nullptr, a1}, {t.root(), a1}, {a, a1},  {a1, b1},
      {b, b1},       {b1, c1},       {a2, c1}, {c1, a1},  // round to the start
      {c, c1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(FindNextInTree(t.root(), cases[i].from, jpg), cases[i].found) << "case " << i;
  }
  // The only match is found again from itself.
  const auto txt = CMaskMatcher::ForName(u"*.txt", false, false, kTrailingAlways);
  // a2 is the only .txt file: starting from it, the search goes all the way round and ends on a2
  // itself.
  EXPECT_EQ(FindNextInTree(t.root(), a2, txt), a2);
  EXPECT_EQ(FindNextInTree(t.root(), c1, txt), a2);
  // Nothing anywhere; a folder's name alone never matches.
  EXPECT_EQ(
      FindNextInTree(t.root(), a1, CMaskMatcher::ForName(u"*.gif", false, false, kTrailingAlways)),
      nullptr);
  // Whole word "B.jpg" fits only the folder of that name, and folders are never found, so the
  // result is null.
  EXPECT_EQ(FindNextInTree(t.root(), nullptr,
                           CMaskMatcher::ForName(u"B.jpg", false, true, kTrailingAlways)),
            nullptr);
}

}  // namespace
}  // namespace cr::search
