/*
 * Tests for BuildFilteredTree. Each test builds a source tree of CFileNode objects holding Rec
 * records, filters it with CFileStateFilter(7) and checks the result: which nodes survive, in what
 * order, and what geometry and file-system type they read from their roots. The build takes over
 * the source tree, so each test also checks, through the global g_deleted tally, that every record
 * not kept is destroyed exactly once and that kept records are not destroyed.
 */
#include "engine/raw/filtered_tree.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/model/file_filter.h"
#include "engine/raw/raw_file_properties.h"
#include "support/text.h"
#include "workflow/config/file_type_ids.h"
#include "workflow/scan/raw_file_info.h"

namespace cr::test {
namespace {

// Counts destructor calls per record name. It is global and shared by all tests, so each test
// clears it first.
std::map<std::u16string, int> g_deleted;

// Every file-system field is marked valid so the filter can read the state. The destructor logs
// the name, which shows whether the build freed the record or moved it into the output tree.
class Rec : public CMyFileProperties {
 public:
  Rec(const std::u16string& name, uint16_t attributes, uint8_t state, uint64_t size = 10) {
    MyFileFields f;
    f.name = name;
    f.attributes = attributes;
    f.state = state;
    f.size = size;
    f.valid_fields = kValidAllFileSystem;
    Assign(f);
  }
  ~Rec() override { ++g_deleted[std::u16string(GetNameView())]; }
};

// Returns the child so callers can go on building below it.
CFileNode* Add(CFileNode* parent, CFileNode* child) {
  parent->AppendChild(child);
  return child;
}
CFileNode* Folder(CFileNode* parent, const std::u16string& name, uint8_t state = 0) {
  return Add(parent, new CFileNode(new Rec(name, kAttrFolder, state)));
}
CFileNode* File(CFileNode* parent, const std::u16string& name, uint8_t state) {
  return Add(parent, new CFileNode(new Rec(name, kAttrArchive, state)));
}

// Child names in sibling order, converted to UTF-8 so they compare against plain string literals.
std::vector<std::string> Names(CFileNode* n) {
  std::vector<std::string> out;
  for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
    out.push_back(Utf16ToUtf8(c->GetRecord()->GetNameView()));
  }
  return out;
}

// A FAT-like tree: a deleted file three folders down, live files, an empty
// folder, a folder with only live files, and a nested "Raw Files" root with
// its own geometry.
TEST(FilteredTree, KeepsMatchingFilesTheirFoldersAndNestedRoots) {
  g_deleted.clear();
  auto* src = new CFileSystemNode(new Rec(u"NO NAME", kAttrFolder, 0));
  src->SetClusterGeometry(2048, 8);
  src->SetFileSystemType(kFsFat32);
  src->SetVolumeLabel(u"CARD");
  CFileNode* a = Folder(src, u"A");
  CFileNode* b = Folder(a, u"B");
  CFileNode* c = Folder(b, u"C");
  File(c, u"deep.jpg", kStateDeleted);
  File(c, u"live.jpg", 0);
  File(src, u"gone.txt", kStateDeleted);
  File(src, u"kept.txt", 0);
  Folder(src, u"empty", kStateDeleted);
  CFileNode* livefolder = Folder(src, u"livefolder");
  File(livefolder, u"x.doc", 0);
  // release() passes ownership of the folder record to the node.
  auto* raw = new CFileSystemNode(CRAWFileProperties::MakeFolder(u"Raw Files").release());
  raw->SetClusterGeometry(0, 1);
  raw->SetFileSystemType(kFsRawView);
  src->AppendChild(raw);
  CFileNode* jpgs = Add(raw, new CFileNode(CRAWFileProperties::MakeFolder(u"JPEG").release()));
  Add(jpgs, new CFileNode(new CRAWFileProperties(CRawFileInfo(5000, 1200, kTypeJpg, kTypeJpg),
                                                 u"FILE001.JPG")));

  // The expectations below show that this filter keeps deleted files, every folder above them, and
  // the nested raw root with its carved file. Live files and the deleted but empty folder are
  // dropped.
  CFileStateFilter filter(7);
  OwnedTree<CFileSystemNode> out(BuildFilteredTree(src, &filter));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetRecord()->GetNameView(), u"NO NAME");
  // The view's root stands for the partition, not for carved files.
  EXPECT_EQ(out->GetRecord()->GetState(), 0);
  EXPECT_EQ(std::u16string(out->GetVolumeLabel()), u"CARD");
  uint64_t origin = 0;
  int32_t spc = 0;
  out->GetClusterGeometry(&origin, &spc);
  EXPECT_EQ(origin, 2048u);
  EXPECT_EQ(spc, 8);
  EXPECT_EQ(out->GetFileSystemType(), kFsFat32);
  PartitionDescription d;
  out->GetPartitionDescription(&d);
  EXPECT_EQ(d.GetKind(), kDescriptionWholeView);

  // Kept children come out in reverse order.
  EXPECT_EQ(Names(out.get()), (std::vector<std::string>{"Raw Files", "gone.txt", "A"}));
  // Children come out reversed, so "A" is the third child and not the first.
  CFileNode* na = out->GetFirstChild()->GetNextSibling()->GetNextSibling();
  ASSERT_EQ(Names(na), std::vector<std::string>{"B"});
  ASSERT_EQ(Names(na->GetFirstChild()), std::vector<std::string>{"C"});
  CFileNode* nc = na->GetFirstChild()->GetFirstChild();
  EXPECT_EQ(Names(nc), std::vector<std::string>{"deep.jpg"});
  CFileNode* deep = nc->GetFirstChild();
  deep->GetClusterGeometry(&origin, &spc);
  EXPECT_EQ(origin, 2048u);
  EXPECT_EQ(spc, 8);

  // The nested root is still a root with its own geometry and type, so its
  // files are read in sectors from the device start.
  CFileNode* nraw = out->GetFirstChild();
  ASSERT_TRUE(nraw->IsFileSystemRoot());
  EXPECT_EQ(nraw->GetFileSystemType(), kFsRawView);
  CFileNode* carved = nraw->GetFirstChild()->GetFirstChild();
  ASSERT_NE(carved, nullptr);
  carved->GetClusterGeometry(&origin, &spc);
  EXPECT_EQ(origin, 0u);
  EXPECT_EQ(spc, 1);
  EXPECT_EQ(carved->GetFileSystemType(), kFsRawView);

  // Everything not kept was deleted exactly once; kept records live on.
  for (const char16_t* n : {u"live.jpg", u"kept.txt", u"empty", u"livefolder", u"x.doc"}) {
    EXPECT_EQ(g_deleted[n], 1) << Utf16ToUtf8(n);
  }
  // The source root's record is freed, while the output root holds its own record with the same
  // name.
  EXPECT_EQ(g_deleted[u"NO NAME"], 1);
  for (const char16_t* n : {u"deep.jpg", u"gone.txt", u"A", u"B", u"C"}) {
    EXPECT_EQ(g_deleted[n], 0) << Utf16ToUtf8(n);
  }
  // The three files are deep.jpg, gone.txt and the carved FILE001.JPG.
  TreeStatistics st;
  out->GetStatistics(&st);
  EXPECT_EQ(st.files, 3u);
}

TEST(FilteredTree, NoMatchGivesAnEmptyRootAndDepthIsNoProblem) {
  g_deleted.clear();
  auto* src = new CFileSystemNode(new Rec(u"root", kAttrFolder, 0));
  CFileNode* n = src;
  // The chain is 100,000 folders deep, so any build or teardown that recursed once per level would
  // need a very deep stack.
  for (int i = 0; i < 100000; ++i) n = Folder(n, u"d");
  File(n, u"f", 0);
  CFileStateFilter filter(7);
  OwnedTree<CFileSystemNode> out(BuildFilteredTree(src, &filter));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetFirstChild(), nullptr);
  // With no match, every folder in the chain and the live file are freed.
  EXPECT_EQ(g_deleted[u"d"], 100000);
  EXPECT_EQ(g_deleted[u"f"], 1);

  auto* src2 = new CFileSystemNode(new Rec(u"root", kAttrFolder, 0));
  n = src2;
  for (int i = 0; i < 100000; ++i) n = Folder(n, u"d");
  File(n, u"f", kStateDeleted);
  OwnedTree<CFileSystemNode> out2(BuildFilteredTree(src2, &filter));
  int depth = 0;
  for (CFileNode* p = out2.get(); p->GetFirstChild(); p = p->GetFirstChild()) ++depth;
  // 100,000 folders plus the deleted file make 100,001 levels below the root.
  EXPECT_EQ(depth, 100001);
}

}  // namespace
}  // namespace cr::test
