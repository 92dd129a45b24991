// Saving one found file under a name the user chose: the checks before
// anything is written (in their order), and the endings of the job: done,
// stopped, failed, and an unfinished file that cannot be deleted.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "workflow/save/destination.h"
#include "workflow/save/save_jobs.h"
#include "workflow/save/save_messages.h"
#include "tests/workflow/save/save_test_util.h"

namespace cr {
namespace {

namespace fs = std::filesystem;
using test::RecordSpec;

// 2^32 = 4294967296 bytes; the FAT cases sit at this size and one byte below it.
constexpr uint64_t k4GiB = uint64_t{1} << 32;

// Total space is always twice the free space. With ok false the error is EIO, which models a
// volume that could not be queried.
platform::DestinationVolume Volume(int32_t fs_code, uint64_t free_bytes, bool ok = true) {
  platform::DestinationVolume v;
  v.ok = ok;
  v.error = ok ? 0 : EIO;
  v.fs_code = fs_code;
  v.free_bytes = free_bytes;
  v.total_bytes = free_bytes * 2;
  return v;
}

// The order of the checks: on the source first (a No stops before anything
// else is looked at), then FAT's 4 GiB limit, then the free space.
TEST(DecideSingleFile, ChecksInOrder) {
  using platform::kDestFsExFat;
  using platform::kDestFsFat12;
  using platform::kDestFsFat16;
  using platform::kDestFsFat32;
  using platform::kDestFsNtfs;
  using platform::kDestFsOther;
  struct Case {
    const char* what;
    uint64_t size;
    bool on_source;
    bool answer;
    platform::DestinationVolume volume;
    SingleFileCheck expected;
    // asked is the number of times the question function must run for this case: 1 when the target
    // is on the source, otherwise 0.
    int asked;
  };
  // The edges: free space equal to the size fits (1000 in 1000), one byte less does not, and 2^32
  // - 1 bytes passes on FAT32. A volume that failed its query has no space even for 1 byte, yet a
  // 0-byte file still passes it.
  const Case cases[] = {
      {"plain", 1000, false, false, Volume(kDestFsOther, 1 << 20), SingleFileCheck::kOk, 0},
      {"on source, No, even when FAT and full", k4GiB, true, false, Volume(kDestFsFat32, 0),
       SingleFileCheck::kOnSourceRefused, 1},
      {"on source, Yes, then FAT", k4GiB, true, true, Volume(kDestFsFat32, k4GiB * 4),
       SingleFileCheck::kFileTooLargeForFat, 1},
      {"on source, Yes, then space", 1000, true, true, Volume(kDestFsOther, 999),
       SingleFileCheck::kNotEnoughSpace, 1},
      {"on source, Yes, fits", 1000, true, true, Volume(kDestFsOther, 1000), SingleFileCheck::kOk, 1},
      {"FAT before space", k4GiB, false, false, Volume(kDestFsFat16, 0), SingleFileCheck::kFileTooLargeForFat, 0},
      {"one byte below 4 GiB on FAT32", k4GiB - 1, false, false, Volume(kDestFsFat32, k4GiB),
       SingleFileCheck::kOk, 0},
      {"4 GiB on exFAT", k4GiB, false, false, Volume(kDestFsExFat, k4GiB), SingleFileCheck::kOk, 0},
      {"4 GiB on NTFS", k4GiB, false, false, Volume(kDestFsNtfs, k4GiB), SingleFileCheck::kOk, 0},
      // FAT12 is not asked about 4 GiB; its space never holds such a file.
      {"4 GiB on FAT12", k4GiB, false, false, Volume(kDestFsFat12, 1 << 20), SingleFileCheck::kNotEnoughSpace, 0},
      {"one byte short", 1000, false, false, Volume(kDestFsOther, 999), SingleFileCheck::kNotEnoughSpace, 0},
      {"a volume that cannot be asked has no space", 1, false, false, Volume(kDestFsOther, 1 << 20, false),
       SingleFileCheck::kNotEnoughSpace, 0},
      {"an empty file needs none", 0, false, false, Volume(kDestFsOther, 0, false), SingleFileCheck::kOk, 0},
  };
  for (const Case& c : cases) {
    int asked = 0;
    // Keeps the text of the last question so it can be compared with kMsgOnSourceQuestion.
    std::u16string question;
    const SingleFileCheckResult r =
        DecideSingleFile(c.size, c.on_source, c.volume, [&](std::u16string_view q) {
          ++asked;
          question.assign(q);
          return c.answer;
        });
    EXPECT_EQ(r.check, c.expected) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    // on_source is echoed from the input whatever the answer was.
    EXPECT_EQ(r.on_source, c.on_source) << c.what;
    if (c.asked > 0) {
      EXPECT_EQ(question, kMsgOnSourceQuestion) << c.what;
    }
    // Each outcome carries one fixed message. A refusal reuses the question text as its message,
    // and kOk has none.
    switch (c.expected) {
      case SingleFileCheck::kOk: EXPECT_TRUE(r.message.empty()) << c.what; break;
      case SingleFileCheck::kOnSourceRefused: EXPECT_EQ(r.message, kMsgOnSourceQuestion) << c.what; break;
      case SingleFileCheck::kFileTooLargeForFat:
        EXPECT_EQ(r.message,
                  u"The file system of the destination volume is FAT, \n FAT format can't support single "
                  u"file larger than 4GB, \nPlease save on the NTFS volume or other volumes that support "
                  u"single file larger than 4GB.")
            << c.what;
        break;
      case SingleFileCheck::kNotEnoughSpace:
        EXPECT_EQ(r.message, u"The free space is not enough, please select other drives!") << c.what;
        break;
      // Catches any check value that this switch does not list.
      default: ADD_FAILURE() << c.what;
    }
  }
  // No question function answers No.
  EXPECT_EQ(DecideSingleFile(1, true, Volume(platform::kDestFsOther, 10), nullptr).check,
            SingleFileCheck::kOnSourceRefused);
}

class SingleFileTargetTest : public ::testing::Test {
 protected:
  // A 64-sector patterned device with one FAT32 partition. photo.jpg is 1500 bytes, and its single
  // extent starts at sector 4 and covers 3 sectors.
  SingleFileTargetTest() : dev_(64) {
    test::FillPattern(dev_);
    part_ = tree_.AddPartition(u"1 FAT32", 0, 1);
    file_ = tree_.AddFile(part_, {.name = u"photo.jpg", .size = 1500, .extents = {{4, 3}}});
    tree_.Refresh();
  }
  // Defaults to an empty source and no confirm function, so the on-source question is never asked
  // unless a test passes one.
  SingleFileCheckResult Check(CFileNode* node, const fs::path& target, const SaveSource& source = {},
                              const ConfirmFunction& confirm = nullptr) {
    return CheckSingleFileTarget(node, source, target, confirm);
  }

  test::MemoryDevice dev_;
  test::TestTree tree_;
  CFileSystemNode* part_;
  CFileNode* file_;
  test::TempDir dir_;
};

// Bad destinations: each gets its message, and nothing is written.
TEST_F(SingleFileTargetTest, BadDestinationsWriteNothing) {
  fs::create_directory(dir_.path() / "a folder");
  // 2^60 bytes exceeds any real free space, so the space check must refuse it.
  CFileNode* huge = tree_.AddFile(part_, {.name = u"huge.bin", .size = uint64_t{1} << 60, .extents = {{0, 1}}});
  // An encrypted record changes nothing: it is written in its backup form.
  CFileNode* secret = tree_.AddFile(part_, {.name = u"secret.doc", .size = 10, .attributes = kAttrEncrypted,
                                            .extents = {{0, 1}}});
  struct Case {
    const char* what;
    CFileNode* node;
    fs::path target;
    SingleFileCheck check;
    std::u16string message;
  };
  // The image source is dir_/card.img. Targeting that file gives kTargetIsSource, while /dev/null,
  // the link and the folder each give "Invalid path!". A name of NAME_MAX + 1 characters is too
  // long.
  const Case cases[] = {
      {"fine", file_, dir_.path() / "photo.jpg", SingleFileCheck::kOk, u""},
      {"encrypted", secret, dir_.path() / "secret.doc", SingleFileCheck::kOk, u""},
      {"no name", file_, "", SingleFileCheck::kInvalidPath, u"Please select a folder to recover!"},
      {"missing folder", file_, dir_.path() / "not" / "there.jpg", SingleFileCheck::kFolderMissing,
       u"The destination folder does not exist!"},
      {"read-only (even for root)", file_, "/proc/photo.jpg", SingleFileCheck::kInvalidPath,
       u"The drive is not writable!"},
      {"a folder", file_, dir_.path() / "a folder", SingleFileCheck::kInvalidPath, u"Invalid path!"},
      {"a name too long", file_, dir_.path() / std::string(NAME_MAX + 1, 'n'), SingleFileCheck::kInvalidPath,
       u"Path is too long!"},
      {"full", huge, dir_.path() / "huge.bin", SingleFileCheck::kNotEnoughSpace,
       u"The free space is not enough, please select other drives!"},
      // Existing names: a plain file may be replaced; a link, a device node
      // or the image being read may not.
      {"an existing file", file_, dir_.path() / "old.jpg", SingleFileCheck::kOk, u""},
      {"a link", file_, dir_.path() / "link.jpg", SingleFileCheck::kInvalidPath, u"Invalid path!"},
      {"a device node", file_, "/dev/null", SingleFileCheck::kInvalidPath, u"Invalid path!"},
      {"the image", file_, dir_.path() / "card.img", SingleFileCheck::kTargetIsSource,
       u"The file you chose is the disk image being recovered from!"},
  };
  { std::ofstream(dir_.path() / "old.jpg") << "old"; }
  { std::ofstream(dir_.path() / "card.img") << std::string(4096, '\0'); }
  // link.jpg points at old.jpg, so the check must refuse the link itself and not follow it to the
  // plain file.
  fs::create_symlink(dir_.path() / "old.jpg", dir_.path() / "link.jpg");
  const SaveSource image{(dir_.path() / "card.img").string()};
  for (const Case& c : cases) {
    const SingleFileCheckResult r = Check(c.node, c.target, image);
    EXPECT_EQ(r.check, c.check) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    // On success the result carries the chosen target and a volume that was queried.
    if (c.check == SingleFileCheck::kOk) {
      EXPECT_EQ(r.target, c.target) << c.what;
      EXPECT_TRUE(r.volume.ok) << c.what;
    }
  }
  // Every check ran, yet the folder still holds only what the test created. The link is still a
  // link, the folder is still empty, and old.jpg keeps its 3 bytes.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a folder", "card.img", "link.jpg", "old.jpg"}));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.jpg"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "a folder"));
  EXPECT_EQ(test::FileBytes(dir_.path() / "old.jpg").size(), 3u);
}

// A small full tmpfs and a read-only one, when this machine lets us mount.
TEST_F(SingleFileTargetTest, FullAndReadOnlyVolumes) {
  test::TempDir full, read_only;
  // Mounting needs privileges, so the test skips when the 8k tmpfs cannot be mounted. The
  // read-only mount is tried separately and checked only if it worked.
  if (std::system(("mount -t tmpfs -o size=8k tmpfs '" + full.path().string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  const bool ro = std::system(("mount -t tmpfs -o size=8k,ro tmpfs '" + read_only.path().string() + "' 2>/dev/null")
                                  .c_str()) == 0;
  // 64 KiB cannot fit in an 8k tmpfs, while the 1500-byte photo fits.
  CFileNode* big = tree_.AddFile(part_, {.name = u"big.bin", .size = 64 * 1024, .extents = {{0, 64}}});
  const SingleFileCheckResult too_big = Check(big, full.path() / "big.bin");
  const SingleFileCheckResult fits = Check(file_, full.path() / "photo.jpg");
  SingleFileCheckResult not_writable;
  if (ro) not_writable = Check(file_, read_only.path() / "photo.jpg");
  // Listed before unmounting, so it shows the tmpfs contents and not the empty folder underneath.
  const std::vector<std::string> left = test::ListTree(full.path());
  std::system(("umount '" + full.path().string() + "'").c_str());
  if (ro) std::system(("umount '" + read_only.path().string() + "'").c_str());

  EXPECT_EQ(too_big.check, SingleFileCheck::kNotEnoughSpace);
  EXPECT_EQ(fits.check, SingleFileCheck::kOk);
  EXPECT_TRUE(left.empty());
  if (ro) {
    EXPECT_EQ(not_writable.check, SingleFileCheck::kInvalidPath);
    EXPECT_EQ(not_writable.message, u"The drive is not writable!");
  }
}

// The target on the scanned device: a block-device node of the device that
// holds the temporary folder stands for the scanned medium.
TEST_F(SingleFileTargetTest, OnTheSourceAsksFirst) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  // The sys path confirms that the temp folder's device number names a real block device. mknod
  // then makes a node with that number to act as the scanned medium. Both steps may fail without
  // privileges, and the test then skips.
  const fs::path sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  const fs::path node = dir_.path() / "source-dev";
  if (!fs::exists(sys) || ::mknod(node.c_str(), S_IFBLK | 0600, st.st_dev) != 0) {
    GTEST_SKIP() << "the temporary folder is not on a block device we can name";
  }
  int asked = 0;
  // answer(yes) builds a confirm function that counts its calls in asked and always returns yes.
  auto answer = [&asked](bool yes) {
    return [&asked, yes](std::u16string_view) {
      ++asked;
      return yes;
    };
  };
  // A No refuses the target but still reports that it was on the source.
  const SingleFileCheckResult no = Check(file_, dir_.path() / "photo.jpg", SaveSource{node.string()}, answer(false));
  EXPECT_EQ(no.check, SingleFileCheck::kOnSourceRefused);
  EXPECT_TRUE(no.on_source);
  const SingleFileCheckResult yes = Check(file_, dir_.path() / "photo.jpg", SaveSource{node.string()}, answer(true));
  EXPECT_TRUE(yes.ok());
  EXPECT_EQ(asked, 2);
  // An image file is a copy: never asked.
  const fs::path image = dir_.path() / "card.img";
  { std::ofstream(image) << std::string(4096, '\0'); }
  // A plain image file as the source never triggers the question, so asked stays at 2.
  EXPECT_TRUE(Check(file_, dir_.path() / "photo.jpg", SaveSource{image.string()}, answer(false)).ok());
  EXPECT_EQ(asked, 2);
  // None of the checks created the target.
  EXPECT_FALSE(fs::exists(dir_.path() / "photo.jpg"));
}

// The endings after the job.
class SingleFileEndTest : public SingleFileTargetTest {
 protected:
  // Runs a FileSaveJob from dev_ to target and blocks until it returns its result.
  SaveResult Save(CFileNode* node, const fs::path& target, IFileRecoverCallback* callback) {
    FileSaveJob job(callback, &dev_, node, target);
    job.Start();
    return job.Wait();
  }
};

TEST_F(SingleFileEndTest, DoneKeepsTheFileAndMakesItWritable) {
  // The record is read-only; after a completed save the written file must still carry the owner
  // write bit.
  CFileNode* ro = tree_.AddFile(part_, {.name = u"ro.txt", .size = 700, .attributes = kAttrReadOnly,
                                        .extents = {{8, 2}}});
  const fs::path target = dir_.path() / "mine.txt";
  const SaveResult result = Save(ro, target, nullptr);
  ASSERT_EQ(result, kSaveDone);
  const SingleFileEnd end = EndSingleFileSave(result, target);
  EXPECT_EQ(end.ending, SingleFileEnding::kCompleted);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  // The saved bytes must equal the first 700 bytes read from the record's extent, which starts at
  // sector 8 and covers 2 sectors.
  const auto bytes = test::FileBytes(target);
  const auto expected = test::DeviceBytes(dev_, 8, 2);
  ASSERT_EQ(bytes.size(), 700u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin()));
}

TEST_F(SingleFileEndTest, StoppedOrFailedDeletesTheTarget) {
  // Stopped after the first piece was written.
  CFileNode* big = tree_.AddFile(part_, {.name = u"big.bin", .size = 32 * 1024, .extents = {{0, 64}}});
  CSaveProgressCallback stop;
  stop.StopAfterCalls(2);  // BeginFile, then the first piece's BytesWritten
  const fs::path target = dir_.path() / "big.bin";
  const SaveResult stopped = Save(big, target, &stop);
  ASSERT_EQ(stopped, kSaveStopped);
  ASSERT_TRUE(fs::exists(target)) << "the writer leaves what it wrote";
  // EndSingleFileSave deletes the partial file left by the stopped job.
  EXPECT_EQ(EndSingleFileSave(stopped, target).ending, SingleFileEnding::kStopped);
  EXPECT_FALSE(fs::exists(target));

  // Failed: a non-empty record without extents.
  CFileNode* broken = tree_.AddFile(part_, {.name = u"broken.bin", .size = 10, .has_runs = false});
  const fs::path broken_target = dir_.path() / "broken.bin";
  const SaveResult failed = Save(broken, broken_target, nullptr);
  ASSERT_EQ(failed, kSaveFailed);
  const SingleFileEnd end = EndSingleFileSave(failed, broken_target);
  EXPECT_EQ(end.ending, SingleFileEnding::kFailed);
  // The partial file was removed without trouble, so no error is reported.
  EXPECT_EQ(end.error, 0);
  // Both big.bin and broken.bin are gone.
  EXPECT_TRUE(test::ListTree(dir_.path()).empty());
}

// While the file was being written, something else took its name (here a
// folder with a file in it): the unfinished file cannot be deleted, what now
// holds the name is left alone, and the ending says so.
TEST_F(SingleFileEndTest, AFailureDeletingTheTargetIsReported) {
  const fs::path target = dir_.path() / "photo.jpg";
  const fs::path moved = dir_.path() / "moved.jpg";
  // On the first progress report with bytes written, this moves the file away and puts a non-empty
  // folder at its name. The check on moved makes it run only once.
  CSaveProgressCallback swap([&](const SaveProgress& p) {
    if (p.bytes_written == 0 || fs::exists(moved)) return;
    fs::rename(target, moved);
    fs::create_directory(target);
    std::ofstream(target / "keep.txt") << "not ours";
  });
  swap.StopAfterCalls(2);
  const SaveResult result = Save(file_, target, &swap);
  ASSERT_EQ(result, kSaveStopped);
  const SingleFileEnd end = EndSingleFileSave(result, target);
  EXPECT_EQ(end.ending, SingleFileEnding::kDeleteFailed);
  EXPECT_EQ(end.result, kSaveStopped);
  // The non-empty folder cannot be deleted, so the ending carries the error and keeps kSaveStopped
  // as the result.
  EXPECT_NE(end.error, 0);
  // ListTree marks folders with a trailing '/'.
  EXPECT_EQ(test::ListTree(dir_.path()), (std::vector<std::string>{"moved.jpg", "photo.jpg/", "photo.jpg/keep.txt"}));

  // A link that took the name is removed itself; its target is untouched.
  const fs::path outside = dir_.path() / "outside.txt";
  { std::ofstream(outside) << "keep"; }
  const fs::path link = dir_.path() / "link.jpg";
  fs::create_symlink(outside, link);
  EXPECT_EQ(EndSingleFileSave(kSaveFailed, link).ending, SingleFileEnding::kFailed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(test::FileBytes(outside).size(), 4u);
}

}  // namespace
}  // namespace cr
