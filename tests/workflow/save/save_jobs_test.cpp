/*
 * Tests the saving workflow end to end. CreateNumberedFolder and CreateTargetFile choose a free
 * name in a directory given by descriptor, numbering on collisions. SaveCheckedItems walks a
 * hand-built tree from the root, reads each ticked file's extents from a MemoryDevice and writes
 * the files under a destination folder. It returns a SaveRunResult with the outcome, the counts,
 * the folder that holds the output and any error text. The TreeSaveTest fixture shares one tree
 * across most tests. Other cases drive stops through the progress callback, a worker thread, a
 * full filesystem, names that try to leave the destination, and TreeSaveJob and FileSaveJob
 * directly.
 */
#include "workflow/save/save_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/text.h"
#include "tests/workflow/save/save_test_util.h"
#include "workflow/save/save_messages.h"

namespace cr {
namespace {

namespace fs = std::filesystem;
using test::RecordSpec;
using Names = std::vector<std::string>;

// Opens a directory as a descriptor for the functions that take directory descriptors, and closes
// it on destruction. The descriptor stays open even after the directory itself is removed.
class DirFd {
 public:
  explicit DirFd(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~DirFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(NumberedNames, FoldersAndFilesThatExistGetTheNextNumber) {
  test::TempDir dir;
  DirFd fd(dir.path());
  std::string created;
  Names folders;
  for (int i = 0; i < 4; ++i) {
    // The new subfolder's descriptor is returned and its chosen name is written to created. The
    // caller closes the descriptor.
    const int sub = CreateNumberedFolder(fd.get(), "name", &created);
    ASSERT_GE(sub, 0);
    ::close(sub);
    folders.push_back(created);
  }
  EXPECT_EQ(folders, (Names{"name", "name_000", "name_001", "name_002"}));

  struct Case {
    std::string name;
    Names expected;  // names made by three creations in a row
  };
  const Case cases[] = {
      {"a.txt", {"a.txt", "a_000.txt", "a_001.txt"}},
      {"README", {"README", "README_000", "README_001"}},
      {"photo.tar.gz", {"photo.tar.gz", "photo.tar_000.gz", "photo.tar_001.gz"}},
  };
  for (const auto& c : cases) {
    Names made;
    for (int i = 0; i < 3; ++i) {
      // The returned descriptor is the folder the file was actually made in, here the folder
      // itself.
      ASSERT_EQ(CreateTargetFile(fd.get(), fd.get(), c.name, &created), fd.get());
      made.push_back(created);
    }
    EXPECT_EQ(made, c.expected);
  }
  // A folder of the file's name counts as existing too.
  ASSERT_EQ(CreateTargetFile(fd.get(), fd.get(), "name", &created), fd.get());
  EXPECT_EQ(created, "name_003");
}

TEST(NumberedNames, FilesFallBackToTheDestinationFolder) {
  test::TempDir dir;
  DirFd destination(dir.path());
  std::string created;
  // Folder unknown: straight into the destination, numbered there.
  ASSERT_EQ(CreateTargetFile(-1, destination.get(), "x.jpg", &created), destination.get());
  EXPECT_EQ(created, "x.jpg");
  ASSERT_EQ(CreateTargetFile(-1, destination.get(), "x.jpg", &created), destination.get());
  EXPECT_EQ(created, "x_000.jpg");

  // A folder that vanished (not found): the destination again.
  fs::create_directory(dir.path() / "gone");
  DirFd gone(dir.path() / "gone");
  // The descriptor now refers to a removed directory, so creation in it fails as not found. The
  // file falls back to the destination, where x.jpg and x_000.jpg already exist.
  fs::remove(dir.path() / "gone");
  ASSERT_EQ(CreateTargetFile(gone.get(), destination.get(), "x.jpg", &created),
            destination.get());
  EXPECT_EQ(created, "x_001.jpg");
}

// A card with folders, deleted files and unticked items, a second partition
// that is not ticked, and the RAW folder.
class TreeSaveTest : public ::testing::Test {
 protected:
  // With origin 64 and 2 sectors per cluster, cluster n of this partition starts at sector 64 +
  // 2n, the layout the byte checks below compute with.
  TreeSaveTest() : dev_(2048) {
    test::FillPattern(dev_);
    part_ = tree_.AddPartition(u"1 FAT32", 64, 2);
    CFileNode* dcim = tree_.AddFolder(part_, u"DCIM");
    CFileNode* canon = tree_.AddFolder(dcim, u"100CANON");
    img_ = tree_.AddFile(canon, {.name = u"IMG_0001.JPG", .size = 3000, .extents = {{10, 3}}});
    tree_.AddFile(canon, {.name = u"_MG_0002.JPG", .size = 1024, .extents = {{20, 1}}});
    tree_.AddFile(canon, {.name = u"skip.jpg", .size = 5, .check = kUnchecked,
                          .extents = {{30, 1}}});
    // The unticked MISC folder and its unticked file must not appear in the output.
    CFileNode* misc = tree_.AddFolder(part_, u"MISC", kUnchecked);
    tree_.AddFile(misc, {.name = u"no.txt", .size = 5, .check = kUnchecked,
                         .extents = {{31, 1}}});
    // A zero-size file with no extent list is still saved, as an empty file. The 100-byte lost.doc
    // below shows that the same lack fails once there is data to read.
    tree_.AddFile(part_, {.name = u"notes.txt", .size = 0, .has_runs = false});
    // The whole unticked second partition is left out of the save.
    CFileSystemNode* other = tree_.AddPartition(u"2 FAT16", 1000, 1, kUnchecked);
    tree_.AddFile(other, {.name = u"other.txt", .size = 3, .check = kUnchecked,
                          .extents = {{0, 1}}});
    // With origin 0 and one sector per cluster, the raw file's extent {1500, 2} maps straight to
    // sectors 1500 and 1501.
    raw_ = tree_.AddPartition(u"Raw Files", 0, 1);
    CFileNode* jpg = tree_.AddFolder(raw_, u"JPG");
    tree_.AddFile(jpg, {.name = u"FILE001.jpg", .size = 700, .valid = kValidRaw,
                        .extents = {{1500, 2}}});
    // Refresh is called after all nodes are added, so the folders' check states and the root's
    // totals reflect them before saving.
    tree_.Refresh();
  }

  test::MemoryDevice dev_;
  test::TestTree tree_;
  CFileSystemNode* part_;
  CFileSystemNode* raw_;
  CFileNode* img_;
  test::TempDir out_;
};

TEST_F(TreeSaveTest, SavesTheTickedItemsWithTheirFolders) {
  CSaveProgressCallback cb;
  const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, out_.path(), &cb);
  ASSERT_EQ(r.result, kSaveRunFinished) << r.error;
  EXPECT_EQ(test::ListTree(out_.path()),
            (Names{"1 FAT32/", "1 FAT32/DCIM/", "1 FAT32/DCIM/100CANON/",
                   "1 FAT32/DCIM/100CANON/IMG_0001.JPG", "1 FAT32/DCIM/100CANON/_MG_0002.JPG",
                   "1 FAT32/notes.txt", "Raw Files/", "Raw Files/JPG/",
                   "Raw Files/JPG/FILE001.jpg"}));
  // Three clusters of 2 sectors are 6 sectors from sector 84, which is 3072 bytes at the test's
  // 512-byte sectors. That is trimmed to the file size of 3000.
  auto expected = test::DeviceBytes(dev_, 64 + 10 * 2, 6);
  expected.resize(3000);
  EXPECT_EQ(test::FileBytes(out_.path() / "1 FAT32/DCIM/100CANON/IMG_0001.JPG"), expected);
  auto raw = test::DeviceBytes(dev_, 1500, 2);
  raw.resize(700);
  EXPECT_EQ(test::FileBytes(out_.path() / "Raw Files/JPG/FILE001.jpg"), raw);

  // Two folders were made side by side: the destination holds them.
  EXPECT_EQ(r.folder, out_.path());
  EXPECT_EQ(r.counts.files_saved, 4u);
  EXPECT_EQ(r.counts.files_failed, 0u);
  // The empty notes.txt counts as saved, which makes 4 files, but it adds no bytes.
  EXPECT_EQ(r.counts.bytes_saved, 3000u + 1024 + 0 + 700);
  const SaveProgress p = cb.Snapshot();
  EXPECT_EQ(p.files_total, 4);
  EXPECT_EQ(p.bytes_total, 3000u + 1024 + 700);
  EXPECT_EQ(p.files_done, 4);

  const auto lines = SaveResultLines(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], u"Saving is completed.");
  EXPECT_EQ(lines[1], u"4 files have already been recovered.");
  // 4724 bytes / 1024 = 4.613, shown to three decimals.
  EXPECT_EQ(lines[2], u"Total recovered size 4.613 KB.");
  EXPECT_EQ(lines[3], u"Files are saved in: " + Utf8ToUtf16(out_.path().string()));
}

TEST_F(TreeSaveTest, ASecondSaveIntoTheSameFolderGetsNumberedTopFolders) {
  ASSERT_EQ(SaveCheckedItems(tree_.root(), &dev_, out_.path(), nullptr).result,
            kSaveRunFinished);
  // "1 FAT32" already exists, so the second run numbers its top folder "1 FAT32_000". The result
  // still names the destination.
  const SaveRunResult again = SaveCheckedItems(tree_.root(), &dev_, out_.path(), nullptr);
  ASSERT_EQ(again.result, kSaveRunFinished);
  EXPECT_EQ(again.folder, out_.path());
  EXPECT_TRUE(fs::exists(out_.path() / "1 FAT32_000/DCIM/100CANON/IMG_0001.JPG"));
}

TEST_F(TreeSaveTest, TheResultCountsFilesThatFailed) {
  // Data without any extent list cannot be saved; the save goes on.
  tree_.AddFile(part_, {.name = u"lost.doc", .size = 100, .has_runs = false});
  tree_.Refresh();
  const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, out_.path(), nullptr);
  EXPECT_EQ(r.result, kSaveRunFinished);
  EXPECT_EQ(r.counts.files_saved, 4u);
  EXPECT_EQ(r.counts.files_failed, 1u);
  EXPECT_TRUE(fs::exists(out_.path() / "Raw Files/JPG/FILE001.jpg"));
  // It is named with its folder, and nothing of it stays behind.
  EXPECT_EQ(r.counts.failed_paths, std::vector<std::string>{"1 FAT32/lost.doc"});
  EXPECT_FALSE(fs::exists(out_.path() / "1 FAT32/lost.doc"));
  // The failure is also written to the test log, which the global environment below selected
  // before any test ran.
  EXPECT_NE(test::LogText().find("recover file fail, :1 FAT32/lost.doc\r\n"), std::string::npos);
}

TEST_F(TreeSaveTest, FilesWithUnreadableSectorsAreKeptAndReportedIncomplete) {
  // 64 + 10 * 2 + 1 = 85. The file covers sectors 84 to 89.
  dev_.FailSector(64 + 10 * 2 + 1);  // the second sector of IMG_0001.JPG
  const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, out_.path(), nullptr);
  EXPECT_EQ(r.result, kSaveRunFinished);
  EXPECT_EQ(r.counts.files_failed, 0u);
  EXPECT_EQ(r.counts.files_incomplete, 1u);
  EXPECT_EQ(r.counts.unreadable_sectors, 1u);
  EXPECT_EQ(r.counts.incomplete_paths, std::vector<std::string>{"1 FAT32/DCIM/100CANON/IMG_0001.JPG"});
  const auto bytes = test::FileBytes(out_.path() / "1 FAT32/DCIM/100CANON/IMG_0001.JPG");
  ASSERT_EQ(bytes.size(), 3000u);
  const auto sector0 = test::DeviceBytes(dev_, 64 + 20, 1);
  const auto sector2 = test::DeviceBytes(dev_, 64 + 22, 1);
  EXPECT_TRUE(std::equal(sector0.begin(), sector0.end(), bytes.begin()));
  // The unreadable sector's 512 bytes are written as zeros, so the data after it stays at its true
  // offset.
  EXPECT_TRUE(std::all_of(bytes.begin() + 512, bytes.begin() + 1024, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(sector2.begin(), sector2.end(), bytes.begin() + 1024));
}

// A destination that fills up: what does not fit fails and is removed, what
// was saved before stays, and every failed file is named.
TEST(SaveToAFullDestination, FailedFilesAreRemovedAndNamed) {
  test::TempDir mount_point;
  // Mounting needs privileges, so without them the test is skipped rather than failed.
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + mount_point.path().string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  test::MemoryDevice dev(2048);
  test::FillPattern(dev);
  test::TestTree tree;
  CFileSystemNode* part = tree.AddPartition(u"1 FAT32", 0, 8);
  // Each extent is 5 clusters of 8 sectors, 40 sectors of 512 bytes or 20 KiB. Starting clusters
  // 0, 5, 10, … keep the files apart.
  for (int i = 0; i < 6; ++i) {
    // 20 KiB each: three fit in 64 KiB, the rest do not.
    tree.AddFile(part, {.name = test::Utf16("photo" + std::to_string(i) + ".jpg"), .size = 20 * 1024,
                        .extents = {{int64_t(i) * 5, 5}}});
  }
  tree.Refresh();
  const SaveRunResult r = SaveCheckedItems(tree.root(), &dev, mount_point.path(), nullptr);
  // File names are collected before unmounting, because the tmpfs content is gone afterwards.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(mount_point.path()))
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  std::system(("umount '" + mount_point.path().string() + "'").c_str());

  // Running out of space fails single files, not the whole run.
  EXPECT_EQ(r.result, kSaveRunFinished);
  EXPECT_GE(r.counts.files_failed, 1u);
  EXPECT_EQ(r.counts.files_saved + r.counts.files_failed, 6u);
  EXPECT_EQ(r.counts.failed_paths.size(), r.counts.files_failed);
  // Only whole files are left.
  EXPECT_EQ(left.size(), r.counts.files_saved);
  for (const auto& path : r.counts.failed_paths) {
    EXPECT_EQ(std::find(left.begin(), left.end(), fs::path(path).filename().string()), left.end()) << path;
  }
}

TEST_F(TreeSaveTest, AMissingDestinationIsRefusedAndNothingIsWritten) {
  const fs::path missing = out_.path() / "not-there";
  CSaveProgressCallback cb;
  const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, missing, &cb);
  // The check happens before anything is created, so the destination's parent stays empty.
  EXPECT_EQ(r.result, kSaveRunFailed);
  EXPECT_NE(r.error.find("does not exist"), std::string::npos);
  EXPECT_EQ(r.counts.files_saved, 0u);
  EXPECT_TRUE(test::ListTree(out_.path()).empty());

  // The same refusal applies when a TreeSaveJob is run directly on one partition.
  TreeSaveJob job(&cb, &dev_, part_, missing);
  EXPECT_EQ(job.Run(), TreeSaveJob::kFailed);
  EXPECT_TRUE(job.CreatedFolder().empty());
  EXPECT_FALSE(job.Error().empty());
  EXPECT_TRUE(test::ListTree(out_.path()).empty());

  // A file in place of the folder is refused the same way.
  { std::ofstream(out_.path() / "file") << "x"; }
  EXPECT_EQ(SaveCheckedItems(tree_.root(), &dev_, out_.path() / "file", nullptr).result,
            kSaveRunFailed);
}

TEST_F(TreeSaveTest, StoppingInTheFirstItemLeavesEmptyTopFoldersForTheOthers) {
  CSaveProgressCallback cb;
  // The third callback call is the first BytesWritten for IMG_0001.JPG, the first file saved.
  cb.StopAfterCalls(3);  // BeginSave, BeginFile, first BytesWritten
  const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, out_.path(), &cb);
  EXPECT_EQ(r.result, kSaveRunStopped);
  // The folder structure of both ticked top items exists, but no file does.
  EXPECT_EQ(test::ListTree(out_.path()),
            (Names{"1 FAT32/", "1 FAT32/DCIM/", "1 FAT32/DCIM/100CANON/", "Raw Files/",
                   "Raw Files/JPG/"}));
  // The file being written when the stop came is removed again and named.
  EXPECT_EQ(r.counts.unfinished_removed, "1 FAT32/DCIM/100CANON/IMG_0001.JPG");
  EXPECT_EQ(r.counts.files_saved, 0u);
  EXPECT_EQ(SaveResultLines(r)[0], u"Save is cancelled.");
}

// Where the stop comes decides what stays: a file cut short never stays under
// its name; one the stop came after (at its FilesDone) is whole and counted.
TEST_F(TreeSaveTest, AStopRemovesOnlyTheFileItCutShort) {
  struct Case {
    int64_t calls;  // the stop answers the last of these calls
    bool kept;
    const char* removed;
  };
  // Stopping at call 2 removes nothing because nothing was written yet. At call 3 the partly
  // written file is removed and named. At call 5 the file is already whole, so it stays and counts
  // as saved.
  const Case cases[] = {
      {2, false, ""},                                    // at BeginFile: nothing was written
      {3, false, "1 FAT32/DCIM/100CANON/IMG_0001.JPG"},  // at its BytesWritten
      {5, true, ""},                                     // at its FilesDone: whole
  };
  for (const Case& c : cases) {
    // Each case gets its own empty destination, so a file kept by one case cannot affect the next.
    test::TempDir out;
    CSaveProgressCallback cb;
    cb.StopAfterCalls(c.calls);
    const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, out.path(), &cb);
    EXPECT_EQ(r.result, kSaveRunStopped) << c.calls;
    EXPECT_EQ(fs::exists(out.path() / "1 FAT32/DCIM/100CANON/IMG_0001.JPG"), c.kept) << c.calls;
    EXPECT_EQ(r.counts.files_saved, c.kept ? 1u : 0u) << c.calls;
    EXPECT_EQ(r.counts.unfinished_removed, c.removed) << c.calls;
    if (c.kept) {
      EXPECT_EQ(fs::file_size(out.path() / "1 FAT32/DCIM/100CANON/IMG_0001.JPG"), 3000u);
    }
  }
}

TEST_F(TreeSaveTest, WorkerThreadGivesTheSameResult) {
  std::atomic<int> pumps{0};
  SaveRunOptions options;
  options.use_worker_thread = true;
  // The counter only records calls to pump. The test checks that the worker-thread run matches the
  // synchronous counts and output.
  options.pump = [&pumps] { ++pumps; };
  const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, out_.path(), nullptr, options);
  EXPECT_EQ(r.result, kSaveRunFinished);
  EXPECT_EQ(r.counts.files_saved, 4u);
  EXPECT_TRUE(fs::exists(out_.path() / "1 FAT32/DCIM/100CANON/_MG_0002.JPG"));
}

TEST_F(TreeSaveTest, NamesFromTheMediumStayInsideTheDestination) {
  // The partition and the folder are both named "..", so each is saved as "__", one inside the
  // other.
  CFileSystemNode* evil = tree_.AddPartition(u"..", 64, 2);
  CFileNode* dots = tree_.AddFolder(evil, u"..");
  tree_.AddFile(dots, {.name = u"../../../escaped.txt", .size = 4, .extents = {{0, 1}}});
  tree_.AddFile(dots, {.name = u"/tmp/abs.txt", .size = 4, .extents = {{0, 1}}});
  tree_.AddFile(dots, {.name = u".", .size = 4, .extents = {{0, 1}}});
  tree_.AddFile(dots, {.name = u"", .size = 4, .extents = {{0, 1}}});
  tree_.Refresh();
  const fs::path dest = out_.path() / "dest";
  fs::create_directory(dest);

  const SaveRunResult r = SaveCheckedItems(tree_.root(), &dev_, dest, nullptr);
  EXPECT_EQ(r.result, kSaveRunFinished);
  EXPECT_EQ(r.counts.files_failed, 0u);
  // Nothing next to the destination; everything below it.
  EXPECT_EQ(test::ListTree(out_.path()).front(), "dest/");
  for (const auto& entry : test::ListTree(out_.path())) {
    EXPECT_EQ(entry.rfind("dest/", 0), 0u) << entry;
  }
  const Names inside = test::ListTree(dest / "__" / "__");
  // "." becomes "_". "" also becomes "_", which now exists, so NumberedName gives "_" + "_000" =
  // "__000".
  EXPECT_EQ(inside, (Names{".._.._.._escaped.txt", "_", "__000", "_tmp_abs.txt"}));
}

TEST_F(TreeSaveTest, FileSaveJobsForOneNodeRunOneAfterTheOther) {
  // Both jobs read the same node img_. Both must finish and produce identical 3000-byte files.
  FileSaveJob first(nullptr, &dev_, img_, out_.path() / "one.jpg");
  FileSaveJob second(nullptr, &dev_, img_, out_.path() / "two.jpg");
  first.Start();
  second.Start();
  EXPECT_EQ(first.Wait(), kSaveDone);
  EXPECT_EQ(second.Wait(), kSaveDone);
  EXPECT_EQ(test::FileBytes(out_.path() / "one.jpg"), test::FileBytes(out_.path() / "two.jpg"));
  EXPECT_EQ(fs::file_size(out_.path() / "one.jpg"), 3000u);

  FileSaveJob missing(nullptr, &dev_, img_, out_.path() / "no" / "x.jpg");
  // The parent folder "no" does not exist, so the synchronous Run fails instead of creating it.
  EXPECT_EQ(missing.Run(), kSaveFailed);
}

}  // namespace
}  // namespace cr
