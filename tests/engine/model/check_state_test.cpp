/*
 * Tests how check states spread through a file tree and how the selection totals follow them.
 * SetCheckState, called on the top root, changes a node, its subtree and its ancestors, and
 * updates the selected counts in the root's statistics. StatisticsCollector counts while it
 * overwrites states. RefreshCheckStates rebuilds folder states from their children. Each case
 * writes states as digits (0 unchecked, 1 partly, 2 checked) in a fixed node order. The totals are
 * also compared with a full recount, so incremental bookkeeping and recounting must agree.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "tests/engine/model/tree_builder.h"

namespace cr {
namespace {

using test::TreeBuilder;

// root
//  +- A
//  |   +- a1   100 bytes, compressed
//  |   +- a2   200 bytes, encrypted
//  |   +- A1
//  |       +- a3   300 bytes, compressed and encrypted
//  +- b   1000 bytes
//  +- E   (empty folder)
void BuildSample(TreeBuilder& t) {
  t.Folder(u"root", u"A");
  t.File(u"A", u"a1", 100, kAttrCompressed);
  t.File(u"A", u"a2", 200, kAttrEncrypted);
  t.Folder(u"A", u"A1");
  t.File(u"A1", u"a3", 300, kAttrCompressed | kAttrEncrypted);
  t.File(u"root", u"b", 1000);
  t.Folder(u"root", u"E");
  // The recount sets the fixed whole-tree totals that every case expects. These are 4 files of
  // 1600 bytes (100+200+300+1000), 2 compressed (a1, a3) and 2 encrypted (a2, a3). Folders are
  // never counted.
  t.root()->RecountStatistics();
}

const std::vector<std::u16string> kSampleNames = {u"root", u"A",  u"a1", u"a2",
                                                  u"A1",   u"a3", u"b",  u"E"};

// One digit per node in kSampleNames order. For example, "11200000" means root and A are partly
// checked, a1 is checked and the rest are unchecked.
std::string States(const TreeBuilder& t) {
  std::string out;
  for (const auto& n : kSampleNames) out += char('0' + t.State(n));
  return out;
}

struct Call {
  std::u16string node;
  bool this_node_only;
  uint8_t state;
};

struct Selected {
  uint32_t files;
  uint64_t size;
  uint32_t compressed;
  uint32_t encrypted;
};

struct CheckCase {
  const char* what;
  std::vector<Call> calls;
  std::string states;  // root A a1 a2 A1 a3 b E
  Selected selected;
  bool totals_match_recount = true;
};

constexpr uint8_t T = kCheckToggle;

TEST(SetCheckState, PropagatesAndKeepsSelectionTotals) {
  const std::vector<CheckCase> cases = {
      {"toggle a folder checks its subtree",
       {{u"A", false, T}}, "12222200", {3, 600, 2, 2}},
      {"toggle it again clears the subtree and the selection",
       {{u"A", false, T}, {u"A", false, T}}, "00000000", {0, 0, 0, 0}},
      {"toggle a partly checked folder adds only the unselected files",
       {{u"a1", false, T}, {u"A", false, T}}, "12222200", {3, 600, 2, 2}},
      {"one file checks its parent partly",
       {{u"a1", false, T}}, "11200000", {1, 100, 1, 0}},
      {"the only file of a folder checks it fully",
       {{u"a3", false, T}}, "11002200", {1, 300, 1, 1}},
      {"toggling the root selects every file, folders never count",
       {{u"root", false, T}}, "22222222", {4, 1600, 2, 2}},
      {"unchecking one file of a checked root",
       {{u"root", false, T}, {u"b", false, T}}, "12222202", {3, 600, 2, 2}},
      {"unchecking a checked folder subtracts its previously selected files",
       {{u"root", false, T}, {u"A", false, T}}, "10000022", {1, 1000, 0, 0}},
      {"removing a partly selected folder after a partial add",
       {{u"a2", false, T}, {u"a3", false, T}, {u"A", false, T}, {u"A", false, T}},
       "00000000", {0, 0, 0, 0}},
      {"explicit checked behaves like a toggle on an unchecked folder",
       {{u"A", false, kChecked}}, "12222200", {3, 600, 2, 2}},
      {"explicit unchecked on an unchecked folder changes nothing",
       {{u"A", false, kUnchecked}}, "00000000", {0, 0, 0, 0}},
      {"explicit checked on a checked folder keeps the selection",
       {{u"A", false, T}, {u"A", false, kChecked}}, "12222200", {3, 600, 2, 2}},
      {"explicit unchecked on a partly checked folder",
       {{u"a1", false, T}, {u"A", false, kUnchecked}}, "00000000", {0, 0, 0, 0}},
      {"this node only: no propagation, no totals",
       {{u"A", true, T}}, "02000000", {0, 0, 0, 0}},
      {"this node only on a file leaves the totals alone",
       {{u"b", true, T}}, "00000020", {0, 0, 0, 0}, false},
  };
  // Each case starts from a fresh sample tree, so the cases do not leak state into each other.
  for (const auto& c : cases) {
    TreeBuilder t;
    BuildSample(t);
    for (const Call& call : c.calls) {
      EXPECT_EQ(t.root()->SetCheckState(t[call.node], call.this_node_only,
                                        call.state),
                1)
          << c.what;
    }
    EXPECT_EQ(States(t), c.states) << c.what;
    TreeStatistics s;
    t.root()->GetStatistics(&s);
    // Checking only changes the selected totals; the whole-tree counts stay at 4 files and 1600
    // bytes.
    EXPECT_EQ(s.files, 4u) << c.what;
    EXPECT_EQ(s.total_size, 1600u) << c.what;
    EXPECT_EQ(s.compressed_files, 2u) << c.what;
    EXPECT_EQ(s.encrypted_files, 2u) << c.what;
    EXPECT_EQ(s.selected_files, c.selected.files) << c.what;
    EXPECT_EQ(s.selected_size, c.selected.size) << c.what;
    EXPECT_EQ(s.selected_compressed, c.selected.compressed) << c.what;
    EXPECT_EQ(s.selected_encrypted, c.selected.encrypted) << c.what;
    // Skipped for the this-node-only file case: b ends up checked, so a recount would select it,
    // yet SetCheckState left the totals at zero on purpose.
    if (c.totals_match_recount) {
      t.root()->RecountStatistics();
      TreeStatistics recounted;
      t.root()->GetStatistics(&recounted);
      EXPECT_EQ(recounted, s) << c.what;
    }
  }
}

// A null node, and a node with no record, are both refused with 0.
TEST(SetCheckState, NullNodeOrRecordIsRefused) {
  TreeBuilder t;
  EXPECT_EQ(t.root()->SetCheckState(nullptr, false, T), 0);
  CFileNode bare;
  EXPECT_EQ(t.root()->SetCheckState(&bare, false, T), 0);
}

// The collector counts a file as selected from the state it reads before writing kPartlyChecked.
// Under A, a1 and a3 were checked, giving 2 selected files of 100+300=400 bytes, 2 compressed and
// 1 encrypted. All five nodes of A's subtree, files included, end up at state 1.
TEST(StatisticsCollector, ReadsTheStateBeforeApplyingTheValue) {
  TreeBuilder t;
  BuildSample(t);
  t.SetState(u"a1", kChecked);
  t.SetState(u"a3", kChecked);
  StatisticsCollector collector(true, kPartlyChecked);
  VisitBreadthFirst(t[u"A"], [&](CFileNode* n) { collector(n); });
  const TreeStatistics& s = collector.GetStatistics();
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(s.selected_files, 2u);
  EXPECT_EQ(s.selected_size, 400u);
  EXPECT_EQ(s.selected_compressed, 2u);
  EXPECT_EQ(s.selected_encrypted, 1u);
  EXPECT_EQ(States(t), "01111100");
}

struct RefreshCase {
  const char* what;
  std::map<std::u16string, uint8_t> preset;
  std::u16string top;
  std::string states;  // root A a1 a2 A1 a3 b E
  uint32_t selected_files;
};

// In these cases, presets written straight into records are repaired. Folder states are derived
// from their files, and the root's selected totals are recounted. Folders never add to
// selected_files, even when checked: the empty E case selects 0 files.
TEST(RefreshCheckStates, RecomputesFoldersFromTheirChildren) {
  const std::vector<RefreshCase> cases = {
      {"nothing checked", {}, u"root", "00000000", 0},
      {"stale folder states are cleared",
       {{u"root", 2}, {u"A", 2}, {u"A1", 1}}, u"root", "00000000", 0},
      {"an empty folder keeps its state", {{u"E", 2}}, u"root", "10000002", 0},
      {"all files below a folder checked",
       {{u"a1", 2}, {u"a2", 2}, {u"a3", 2}}, u"root", "12222200", 3},
      {"a partly checked subfolder makes its parent partly checked",
       {{u"a1", 2}, {u"a2", 2}}, u"root", "11220000", 2},
      {"everything checked", {{u"a1", 2}, {u"a2", 2}, {u"a3", 2}, {u"b", 2}, {u"E", 2}},
       u"root", "22222222", 4},
      {"refreshing a subtree still recounts its root",
       {{u"a3", 2}, {u"b", 2}}, u"A", "01002220", 2},
  };
  for (const auto& c : cases) {
    TreeBuilder t;
    BuildSample(t);
    for (const auto& [name, state] : c.preset) t.SetState(name, state);
    RefreshCheckStates(t[c.top]);
    EXPECT_EQ(States(t), c.states) << c.what;
    TreeStatistics s;
    t.root()->GetStatistics(&s);
    EXPECT_EQ(s.selected_files, c.selected_files) << c.what;
    EXPECT_EQ(s.files, 4u) << c.what;
  }
}

// Two subfolders, each holding one checked and one unchecked file. A folder whose children are all
// partly checked is itself partly checked, and this carries up to root.
TEST(RefreshCheckStates, FolderWithOnlyPartlyCheckedChildrenIsPartlyChecked) {
  TreeBuilder t;
  t.Folder(u"root", u"X");
  for (const auto* sub : {u"X1", u"X2"}) {
    t.Folder(u"X", sub);
    t.File(sub, std::u16string(sub) + u"on", 1);
    t.File(sub, std::u16string(sub) + u"off", 1);
    t.SetState(std::u16string(sub) + u"on", kChecked);
  }
  RefreshCheckStates(t.root());
  EXPECT_EQ(t.State(u"X1"), kPartlyChecked);
  EXPECT_EQ(t.State(u"X2"), kPartlyChecked);
  EXPECT_EQ(t.State(u"X"), kPartlyChecked);
  EXPECT_EQ(t.State(u"root"), kPartlyChecked);
}

// Any sequence of check operations leaves a tree that RefreshCheckStates
// would not change, and totals that a recount would not change: checked in
// every root of a tree with a partition root below the top root.
TEST(SetCheckState, RandomOperationsKeepStatesAndTotalsConsistent) {
  // The fixed seed makes the 120-node tree and the 400 operations repeat exactly from run to run.
  TreeBuilder t;
  std::vector<std::u16string> names = {u"root"};
  t.SubRoot(u"root", u"part");
  names.push_back(u"part");
  std::mt19937 rng(1234);
  for (int i = 0; i < 120; ++i) {
    const std::u16string parent = [&] {
      // Picks random existing names until one is a folder. root and part are always folders, so
      // the loop ends.
      for (;;) {
        const auto& n = names[rng() % names.size()];
        if (t[n]->IsFolder()) return n;
      }
    }();
    std::u16string name = u"n";
    for (char ch : std::to_string(i)) name += char16_t(ch);
    const uint16_t extra = (rng() % 3 == 0 ? kAttrCompressed : 0) |
                           (rng() % 4 == 0 ? kAttrEncrypted : 0);
    if (rng() % 3 == 0) {
      t.Folder(parent, name);
    } else {
      t.File(parent, name, rng() % 5000, extra);
    }
    names.push_back(name);
  }
  // part is a second root below the top one and keeps its own statistics, so it is recounted and
  // compared separately.
  auto* part = static_cast<CFileSystemNode*>(t[u"part"]);
  t.root()->RecountStatistics();
  part->RecountStatistics();

  // Toggle appears twice, so it is drawn half the time. The rest is split between explicit checked
  // and explicit unchecked.
  const uint8_t kArgs[] = {kCheckToggle, kCheckToggle, kChecked, kUnchecked};
  for (int step = 0; step < 400; ++step) {
    CFileNode* node = t[names[rng() % names.size()]];
    t.root()->SetCheckState(node, false, kArgs[rng() % 4]);

    std::vector<uint8_t> before;
    VisitBreadthFirst(t.root(), [&](CFileNode* n) {
      before.push_back(n->GetRecord()->GetCheckState());
    });
    TreeStatistics top_before, part_before;
    t.root()->GetStatistics(&top_before);
    part->GetStatistics(&part_before);

    // If SetCheckState kept everything consistent, the refresh and part's recount change no state
    // and no total. Any difference stops the test at that step.
    RefreshCheckStates(t.root());
    part->RecountStatistics();
    std::vector<uint8_t> after;
    VisitBreadthFirst(t.root(), [&](CFileNode* n) {
      after.push_back(n->GetRecord()->GetCheckState());
    });
    TreeStatistics top_after, part_after;
    t.root()->GetStatistics(&top_after);
    part->GetStatistics(&part_after);
    ASSERT_EQ(before, after) << "step " << step;
    ASSERT_EQ(top_before, top_after) << "step " << step;
    ASSERT_EQ(part_before, part_after) << "step " << step;
  }
}

}  // namespace
}  // namespace cr
