/*
 * Checks the operations that walk whole trees. These are breadth-first visiting with an optional
 * early stop, disposal of a subtree or of a whole tree with deletions counted per record name, and
 * OwnedTree disposal on scope exit. Trees a hundred thousand levels deep or two hundred thousand
 * children wide are also geometry-queried, checked, refreshed, counted and disposed. Most trees
 * come from TreeBuilder, and a DeletionLog counts how often each named record is deleted, so
 * double or missing deletions show up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "support/text.h"
#include "tests/engine/model/tree_builder.h"

namespace cr {
namespace {

using test::DeletionLog;
using test::MakeRecord;
using test::TreeBuilder;

// Builds root{A{a1, A1{x}}, b, C{c1}}. Breadth-first order is root,A,b,C,a1,A1,c1,x, while a
// depth-first walk would give root,A,a1,A1,x,b,C,c1, so the two orders are told apart.
void BuildLevels(TreeBuilder& t) {
  t.Folder(u"root", u"A");
  t.File(u"root", u"b", 1);
  t.Folder(u"root", u"C");
  t.File(u"A", u"a1", 1);
  t.Folder(u"A", u"A1");
  t.File(u"C", u"c1", 1);
  t.File(u"A1", u"x", 1);
}

// Reads each node's record name, so every node passed in must have a record.
std::u16string Names(const std::vector<CFileNode*>& nodes) {
  std::u16string out;
  for (const CFileNode* n : nodes) {
    if (!out.empty()) out += u',';
    out += n->GetRecord()->GetNameView();
  }
  return out;
}

TEST(VisitBreadthFirst, VisitsLevelByLevelInChildOrder) {
  TreeBuilder t;
  BuildLevels(t);
  std::vector<CFileNode*> seen;
  // A visitor that returns nothing sees every node.
  VisitBreadthFirst(t.root(), [&](CFileNode* n) { seen.push_back(n); });
  EXPECT_EQ(Names(seen), u"root,A,b,C,a1,A1,c1,x");

  seen.clear();
  VisitBreadthFirst(t[u"A"], [&](CFileNode* n) { seen.push_back(n); });
  EXPECT_EQ(Names(seen), u"A,a1,A1,x");

  // A visitor answering false stops the walk.
  seen.clear();
  // The visitor returns false once three nodes are seen, and no further node is visited after
  // that.
  VisitBreadthFirst(t.root(), [&](CFileNode* n) {
    seen.push_back(n);
    return seen.size() < 3;
  });
  EXPECT_EQ(Names(seen), u"root,A,b");

  // A null start node calls the visitor zero times.
  VisitBreadthFirst(nullptr, [&](CFileNode*) { ADD_FAILURE(); });
}

TEST(DisposeTree, DeletesEveryRecordAndNodeExactlyOnce) {
  DeletionLog log;
  TreeBuilder t(&log);
  BuildLevels(t);
  t.SubRoot(u"C", u"part");
  t.File(u"part", u"p1", 1);
  // A record that was moved away from its node is not deleted with it.
  IFileProperties* moved = t[u"b"]->GetRecord();
  // b's node keeps its place but no longer holds a record, so ChildNames shows it as "-" and
  // disposal leaves the record alone.
  t[u"b"]->SetRecord(nullptr);

  // Disposing of a subtree unlinks it from its parent first.
  DisposeTree(t[u"A"]);
  EXPECT_EQ(test::ChildNames(t.root()), u"-,C");
  EXPECT_EQ(t.root()->GetFirstChild()->GetRecord(), nullptr);
  for (const auto* n : {u"A", u"a1", u"A1", u"x"}) EXPECT_EQ(log.deleted[n], 1) << Utf16ToUtf8(n);
  EXPECT_EQ(log.deleted.count(u"root"), 0u);

  DisposeTree(t.Release());
  // A and x appear again here to show that the later whole-tree disposal did not delete them a
  // second time. The nested root part and its child p1 are deleted like any folder.
  for (const auto* n : {u"root", u"C", u"c1", u"part", u"p1", u"A", u"x"}) {
    EXPECT_EQ(log.deleted[n], 1) << Utf16ToUtf8(n);
  }
  EXPECT_EQ(log.deleted.count(u"b"), 0u);
  // The detached record was left for the test to free, and its count reaches 1 only here.
  delete moved;
  EXPECT_EQ(log.deleted[u"b"], 1);
  DisposeTree(nullptr);
}

TEST(DisposeTree, OwnedTreeDisposesOnScopeExit) {
  DeletionLog log;
  {
    // The children appended after construction are disposed of too.
    OwnedTree<CFileSystemNode> tree(
        new CFileSystemNode(MakeRecord(u"r", kAttrFolder, 0, &log)));
    auto* f = new CFileNode(MakeRecord(u"f", 0, 5, &log));
    tree->AppendChild(f);
  }
  EXPECT_EQ(log.deleted[u"r"], 1);
  EXPECT_EQ(log.deleted[u"f"], 1);
}

// A medium decides how deep and how wide a tree is: none of the tree-wide
// operations may recurse. Sized so that a recursive walk would overflow
// the sanitizer build's stack.
TEST(TreeScale, DeepChainIsCheckedRefreshedAndDisposed) {
  // Only the leaf's record is logged; the 100,000 folder records are made without a log.
  constexpr int kDepth = 100'000;
  DeletionLog log;
  auto* root = new CFileSystemNode(MakeRecord(u"root", kAttrFolder));
  CFileNode* folder = root;
  for (int i = 0; i < kDepth; ++i) {
    auto* next = new CFileNode(MakeRecord(u"d", kAttrFolder));
    folder->AppendChild(next);
    folder = next;
  }
  auto* leaf = new CFileNode(MakeRecord(u"leaf", 0, 42, &log));
  folder->AppendChild(leaf);

  uint64_t origin = 0;
  int32_t spc = 0;
  root->SetClusterGeometry(7, 4);
  // The leaf's geometry comes from the root, 100,001 levels above it.
  EXPECT_TRUE(leaf->GetClusterGeometry(&origin, &spc));
  EXPECT_EQ(origin, 7u);

  // Toggling the only file checks it and moves the change up to every ancestor, so the root ends
  // kChecked. The statistics then count one selected file of 42 bytes.
  root->SetCheckState(leaf, false, kCheckToggle);
  EXPECT_EQ(root->GetRecord()->GetCheckState(), kChecked);
  TreeStatistics s;
  root->GetStatistics(&s);
  EXPECT_EQ(s.selected_files, 1u);
  EXPECT_EQ(s.selected_size, 42u);

  // Setting the leaf's record directly does not update its ancestors. RefreshCheckStates
  // recomputes them, bringing the root back to kUnchecked.
  leaf->GetRecord()->SetCheckState(kUnchecked);
  RefreshCheckStates(root);
  EXPECT_EQ(root->GetRecord()->GetCheckState(), kUnchecked);
  root->GetStatistics(&s);
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(s.selected_files, 0u);

  // Toggling the root carries the check all the way down to the leaf.
  root->SetCheckState(root, false, kCheckToggle);
  EXPECT_EQ(leaf->GetRecord()->GetCheckState(), kChecked);

  DisposeTree(root);
  EXPECT_EQ(log.deleted[u"leaf"], 1);
}

TEST(TreeScale, WideFolderIsCountedAndDisposed) {
  constexpr int kWidth = 200'000;
  auto* root = new CFileSystemNode(MakeRecord(u"root", kAttrFolder));
  // Every index divisible by 3 is prepended and the others appended. Index 199,999 leaves
  // remainder 1, so the last child is an appended file.
  for (int i = 0; i < kWidth; ++i) {
    auto* f = new CFileNode(MakeRecord(u"f", 0, 2));
    // Mix the three insertions; appending stays constant-time.
    if (i % 3 == 0) {
      root->PrependChild(f);
    } else {
      root->AppendChild(f);
    }
  }
  // The totals are recounted after the bulk insertions. The expected total size is 2 × 200,000 =
  // 400,000.
  root->RecountStatistics();
  TreeStatistics s;
  root->GetStatistics(&s);
  EXPECT_EQ(s.files, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(s.total_size, 2u * kWidth);
  // Checking one file out of 200,000 leaves the root kPartlyChecked.
  root->SetCheckState(root->GetLastChild(), false, kCheckToggle);
  EXPECT_EQ(root->GetRecord()->GetCheckState(), kPartlyChecked);
  DisposeTree(root);
}

}  // namespace
}  // namespace cr
