#include <gtest/gtest.h>

#include "engine/model/file_node.h"
#include "engine/raw/raw_folder_builder.h"

namespace cr {
namespace {

// A "Raw Files" folder goes first (the file systems' own trees) or last (the
// whole-medium root) beside what the root already holds; an empty one is
// dropped unless the caller keeps it, and a null one changes nothing.
TEST(AttachRawFolderTest, PlacesOrDropsTheFolder) {
  struct Case {
    const char* what;
    bool folder;      // a folder to attach at all
    bool has_files;   // the folder holds something
    RawFolderAt at;
    bool keep_empty;
    bool attached;
  };
  const Case cases[] = {
      {"first, with files", true, true, RawFolderAt::kFirst, false, true},
      {"last, with files", true, true, RawFolderAt::kLast, false, true},
      {"empty, kept first", true, false, RawFolderAt::kFirst, true, true},
      {"empty, kept last", true, false, RawFolderAt::kLast, true, true},
      {"empty, dropped", true, false, RawFolderAt::kFirst, false, false},
      {"empty, dropped at the end", true, false, RawFolderAt::kLast, false, false},
      {"none", false, false, RawFolderAt::kLast, true, false},
  };
  for (const Case& c : cases) {
    OwnedTree<CFileSystemNode> root(new CFileSystemNode());
    auto* existing = new CFileNode();
    root->AppendChild(existing);
    CFileSystemNode* folder = nullptr;
    if (c.folder) {
      folder = new CFileSystemNode();
      if (c.has_files) folder->AppendChild(new CFileNode());
    }
    EXPECT_EQ(AttachRawFolder(root.get(), folder, c.at, c.keep_empty), c.attached) << c.what;
    if (c.attached) {
      EXPECT_EQ(folder->GetParent(), root.get()) << c.what;
      CFileNode* want_first = c.at == RawFolderAt::kFirst ? folder : existing;
      CFileNode* want_last = c.at == RawFolderAt::kFirst ? existing : folder;
      EXPECT_EQ(root->GetFirstChild(), want_first) << c.what;
      EXPECT_EQ(root->GetLastChild(), want_last) << c.what;
    } else {
      // Only what was there before; a dropped folder is disposed of (the
      // leak checker of the sanitizer build sees one that is not).
      EXPECT_EQ(root->GetFirstChild(), existing) << c.what;
      EXPECT_EQ(root->GetLastChild(), existing) << c.what;
    }
  }
}

}  // namespace
}  // namespace cr
