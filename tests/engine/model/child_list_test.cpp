/*
 * Checks how CFileNode keeps its child list, and how CFileSystemNode and the nodes below it answer
 * questions about geometry, labels, statistics and record marks. The first test runs scripted
 * append, prepend, insert and remove steps. After each script it checks the order of the children,
 * each child's parent pointer and the tail pointer. Each script runs on a fresh parent, a second
 * folder and a pool of nodes. Records made by MakeRecord are not freed by the nodes, so each case
 * detaches every node and deletes every record itself. The remaining tests build trees with
 * TreeBuilder, which disposes of its own tree when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "tests/engine/model/tree_builder.h"

namespace cr {
namespace {

using test::ChildNames;
using test::MakeRecord;

// 'A' append a, 'P' prepend a, 'I' insert b after a, 'R' remove a.
struct Op {
  Op(char k, std::u16string first, std::u16string second = u"",
     bool result = true)
      : kind(k), a(std::move(first)), b(std::move(second)), expected(result) {}
  char kind;
  std::u16string a;
  std::u16string b;
  bool expected;  // result of I and R
};

// One script. children holds comma-joined names in list order, as ChildNames produces them, and is
// empty for an empty list.
struct ChildListCase {
  const char* what;
  std::vector<Op> ops;
  std::u16string children;  // expected order
};

// The list is consistent: every child points back at the parent, the tail
// pointer is the node the walk ends on, and the tail ends the list.
void ExpectConsistent(const CFileNode& parent, const char* what) {
  // last ends on the final node reached by following next-sibling links from the head, so it is
  // null only when the parent has no children.
  const CFileNode* last = nullptr;
  for (const CFileNode* c = parent.GetFirstChild(); c != nullptr;
       c = c->GetNextSibling()) {
    EXPECT_EQ(c->GetParent(), &parent) << what;
    last = c;
  }
  // A tail that is stale after a removal would differ from the node the walk ends on, and a later
  // append would be linked after it.
  EXPECT_EQ(parent.GetLastChild(), last) << what;
  if (last == nullptr) {
    EXPECT_EQ(parent.GetFirstChild(), nullptr) << what;
  }
}

TEST(ChildList, MaintainsOrderHeadAndTail) {
  const std::vector<ChildListCase> cases = {
      {"appends keep order", {{'A', u"a"}, {'A', u"b"}, {'A', u"c"}}, u"a,b,c"},
      {"prepend to empty is first and last, append lands after it",
       {{'P', u"a"}, {'A', u"b"}}, u"a,b"},
      {"prepend to non-empty keeps the tail",
       {{'A', u"a"}, {'P', u"b"}, {'A', u"c"}}, u"b,a,c"},
      {"prepends reverse", {{'P', u"a"}, {'P', u"b"}, {'P', u"c"}}, u"c,b,a"},
      {"insert after the tail becomes the tail",
       {{'A', u"a"}, {'I', u"a", u"b"}, {'A', u"c"}}, u"a,b,c"},
      {"insert in the middle",
       {{'A', u"a"}, {'A', u"c"}, {'I', u"a", u"b"}}, u"a,b,c"},
      {"remove the only child empties the list, append refills it",
       {{'A', u"a"}, {'R', u"a"}, {'A', u"b"}}, u"b"},
      {"remove the head", {{'A', u"a"}, {'A', u"b"}, {'R', u"a"}}, u"b"},
      {"remove the tail moves it to the predecessor",
       {{'A', u"a"}, {'A', u"b"}, {'A', u"c"}, {'R', u"c"}, {'A', u"d"}},
       u"a,b,d"},
      {"remove from the middle",
       {{'A', u"a"}, {'A', u"b"}, {'A', u"c"}, {'R', u"b"}}, u"a,c"},
      {"remove a node that is not a child changes nothing",
       {{'A', u"a"}, {'A', u"b"}, {'R', u"x", u"", false}}, u"a,b"},
      {"remove from an empty list", {{'R', u"x", u"", false}}, u""},
      {"remove twice", {{'A', u"a"}, {'R', u"a"}, {'R', u"a", u"", false}}, u""},
      {"insert after a node that is not a child changes nothing",
       {{'A', u"a"}, {'I', u"x", u"b", false}}, u"a"},
      {"removed node can be put back",
       {{'A', u"a"}, {'A', u"b"}, {'R', u"a"}, {'A', u"a"}}, u"b,a"},
  };
  for (const auto& c : cases) {
    // Both folders are made anew for each case, so no list state carries from one script to the
    // next.
    CFileNode parent(MakeRecord(u"P", kAttrFolder));
    CFileNode other(MakeRecord(u"Q", kAttrFolder));
    std::map<std::u16string, std::unique_ptr<CFileNode>> pool;
    // Every name a script can use gets its own node. pool.at throws on any other name, so a typo
    // in a case fails loudly.
    for (const auto* n : {u"a", u"b", u"c", u"d", u"x"}) {
      pool[n] = std::make_unique<CFileNode>(MakeRecord(n, 0));
    }
    other.AppendChild(pool[u"x"].get());  // x belongs to another folder
    for (const Op& op : c.ops) {
      CFileNode* a = pool.at(op.a).get();
      switch (op.kind) {
        case 'A': parent.AppendChild(a); break;
        case 'P': parent.PrependChild(a); break;
        // InsertAfter(a, b) places b right after a. It answers false when a is not a child of
        // parent, as in the case with x.
        case 'I':
          EXPECT_EQ(parent.InsertAfter(a, pool.at(op.b).get()), op.expected)
              << c.what;
          break;
        // RemoveChild answers false for a node outside the list, including one removed earlier, as
        // the "remove twice" case checks.
        case 'R': EXPECT_EQ(parent.RemoveChild(a), op.expected) << c.what; break;
      }
    }
    // Worked case "remove the tail": a,b,c, then removing c must move the tail to b, so appending
    // d gives a,b,d.
    EXPECT_EQ(ChildNames(&parent), c.children) << c.what;
    ExpectConsistent(parent, c.what);
    // The foreign node is untouched by failed operations.
    EXPECT_EQ(pool[u"x"]->GetParent(), &other) << c.what;
    ExpectConsistent(other, c.what);
    // Nodes own nothing: detach before the pool and parents go away.
    while (CFileNode* f = parent.GetFirstChild()) parent.RemoveChild(f);
    other.RemoveChild(pool[u"x"].get());
    // Each record was allocated by MakeRecord and is reached through its node. The test deletes
    // them here; the nodes themselves are freed when pool and the two folders leave scope.
    for (auto& [name, node] : pool) delete node->GetRecord();
    delete parent.GetRecord();
    delete other.GetRecord();
  }
}

// RemoveChild only unlinks the node. Its record is deleted later by DisposeTree(a), and the
// builder's own disposal of root then reaches b and F but not a.
TEST(ChildList, RemovedNodeIsDetachedNotDeleted) {
  test::DeletionLog log;
  {
    test::TreeBuilder t(&log);
    t.Folder(u"root", u"F");
    CFileNode* a = t.File(u"F", u"a", 1);
    t.File(u"F", u"b", 1);
    ASSERT_TRUE(t[u"F"]->RemoveChild(a));
    EXPECT_EQ(a->GetParent(), nullptr);
    EXPECT_EQ(a->GetNextSibling(), nullptr);
    EXPECT_TRUE(log.deleted.empty());
    // a is detached, so this disposes of only a. The builder's later disposal of root cannot reach
    // a again, which keeps its count at 1.
    DisposeTree(a);
    EXPECT_EQ(log.deleted[u"a"], 1);
  }
  EXPECT_EQ(log.deleted[u"b"], 1);
  EXPECT_EQ(log.deleted[u"F"], 1);
  EXPECT_EQ(log.deleted[u"a"], 1);
}

TEST(Geometry, AskedOfTheNearestRootAbove) {
  // A node with no root above it.
  CFileNode lone;
  CFileNode child;
  lone.AppendChild(&child);
  // Both outputs are seeded with 99, so the zeros expected below show that a failed lookup still
  // writes its outputs.
  uint64_t origin = 99;
  int32_t spc = 99;
  EXPECT_FALSE(child.GetClusterGeometry(&origin, &spc));
  EXPECT_EQ(origin, 0u);
  EXPECT_EQ(spc, 0);
  EXPECT_EQ(child.GetFileSystemType(), kFsNone);
  EXPECT_EQ(lone.GetFileSystemType(), kFsNone);
  EXPECT_EQ(child.GetOwningRoot(), nullptr);
  // Both nodes live on the stack, so the child is unlinked before they go out of scope.
  lone.RemoveChild(&child);

  test::TreeBuilder t;
  t.root()->SetClusterGeometry(0, 1);
  t.root()->SetFileSystemType(kFsRawView);
  CFileSystemNode* part = t.SubRoot(u"root", u"part");
  // The origin is 2048 + 32 = 2080. Files below part must see this value rather than root's origin
  // of 0.
  part->SetClusterGeometry(2048 + 32, 8);
  part->SetFileSystemType(kFsFat32);
  t.Folder(u"part", u"DCIM");
  CFileNode* file = t.File(u"DCIM", u"IMG.JPG", 10);
  // top_file hangs directly under root, so its nearest root is t.root(), with origin 0, one sector
  // per cluster and kFsRawView.
  CFileNode* top_file = t.File(u"root", u"top.bin", 1);

  EXPECT_TRUE(file->GetClusterGeometry(&origin, &spc));
  EXPECT_EQ(origin, 2080u);
  EXPECT_EQ(spc, 8);
  EXPECT_EQ(file->GetFileSystemType(), kFsFat32);
  EXPECT_EQ(file->GetOwningRoot(), part);
  EXPECT_TRUE(top_file->GetClusterGeometry(&origin, &spc));
  EXPECT_EQ(origin, 0u);
  EXPECT_EQ(spc, 1);
  EXPECT_EQ(top_file->GetFileSystemType(), kFsRawView);
  // A root answers for itself, not for the root above it.
  EXPECT_TRUE(part->GetClusterGeometry(&origin, &spc));
  EXPECT_EQ(origin, 2080u);
  EXPECT_EQ(part->GetFileSystemType(), kFsFat32);
}

// A fresh root answers true for geometry but with zeros, has no label, and clears any statistics
// or description buffer it is handed.
TEST(FileSystemNode, StartsEmptyAndKeepsLabelAndDescription) {
  CFileSystemNode root;
  EXPECT_TRUE(root.IsFileSystemRoot());
  EXPECT_EQ(root.GetFileSystemType(), kFsNone);
  uint64_t origin = 1;
  int32_t spc = 1;
  EXPECT_TRUE(root.GetClusterGeometry(&origin, &spc));
  EXPECT_EQ(origin, 0u);
  EXPECT_EQ(spc, 0);
  EXPECT_EQ(root.GetVolumeLabel(), nullptr);
  EXPECT_EQ(root.GetVolumeLabelLength(), 0);
  // Every field is pre-set to 1, so comparing with a value-initialised struct shows that
  // GetStatistics cleared all of them; it also returns 1.
  TreeStatistics stats{1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(root.GetStatistics(&stats), 1);
  EXPECT_EQ(stats, TreeStatistics{});
  PartitionDescription d;
  // The 0xAA fill shows that GetPartitionDescription overwrites the whole block rather than
  // leaving it untouched.
  d.bytes.fill(0xAA);
  root.GetPartitionDescription(&d);
  EXPECT_EQ(d, PartitionDescription{});

  const std::u16string fifty(50, u'L');
  // Fifty characters go in and only the first 40 are kept, with GetVolumeLabelLength reporting 40.
  root.SetVolumeLabel(fifty.c_str());
  EXPECT_EQ(std::u16string(root.GetVolumeLabel()), fifty.substr(0, 40));
  EXPECT_EQ(root.GetVolumeLabelLength(), 40);
  // With an explicit count of 7, only "NO NAME" is stored and the trailing spaces beyond it are
  // not.
  root.SetVolumeLabel(u"NO NAME    ", 7);
  EXPECT_EQ(std::u16string(root.GetVolumeLabel()), u"NO NAME");
  root.SetVolumeLabel(u"");
  ASSERT_NE(root.GetVolumeLabel(), nullptr);  // empty, but present
  EXPECT_EQ(root.GetVolumeLabelLength(), 0);
  root.SetVolumeLabel(nullptr);
  EXPECT_EQ(root.GetVolumeLabel(), nullptr);

  PartitionDescription in;
  for (std::size_t i = 0; i < in.bytes.size(); ++i) {
    in.bytes[i] = static_cast<uint8_t>(i * 7);
  }
  // After SetKind, bytes 4 and 5 hold 2 and 0, and GetWord(1) reads 2. GetWord(66) lies past the
  // block and answers 0.
  in.SetKind(kDescriptionWholeView);
  EXPECT_EQ(in.bytes[4], 2);
  EXPECT_EQ(in.bytes[5], 0);
  EXPECT_EQ(in.GetWord(1), 2u);
  EXPECT_EQ(in.GetWord(66), 0u);  // past the block
  root.SetPartitionDescription(in);
  PartitionDescription out;
  root.GetPartitionDescription(&out);
  EXPECT_EQ(out, in);
}

// SetRecordMark on the root writes the mark into the given node's record and returns the previous
// mark. A null node, or a node without a record, gives 0.
TEST(FileSystemNode, SetRecordMarkGoesThroughTheRecord) {
  test::TreeBuilder t;
  CFileNode* f = t.File(u"root", u"f", 1);
  EXPECT_EQ(t.root()->SetRecordMark(f, 5), 0);  // previous mark of the record
  EXPECT_EQ(f->GetRecord()->GetRecordMark(), 5);
  EXPECT_EQ(t.root()->SetRecordMark(f, 9), 5);
  EXPECT_EQ(t.root()->SetRecordMark(nullptr, 1), 0);
  // A default-constructed node is answered like a null one, with 0.
  CFileNode bare;
  EXPECT_EQ(t.root()->SetRecordMark(&bare, 1), 0);
}

}  // namespace
}  // namespace cr
