#include "workflow/save/destination.h"

#include "engine/device/dynamic_volume.h"
#include "engine/device/image_dev.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include <fstream>

#include "support/text.h"
#include "tests/workflow/save/save_test_util.h"

namespace cr {
namespace {

namespace fs = std::filesystem;
using test::RecordSpec;

// A path of exactly `chars` UTF-16 characters below `dir`, padded with `fill`.
std::string PathOfLength(const fs::path& dir, size_t chars, const std::string& fill = "a") {
  std::string p = dir.string() + "/";
  while (Utf8ToUtf16(p).size() < chars) p += fill;
  return p;
}

TEST(ValidateDestination, Codes) {
  test::TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directory(dir.path() / "exists");
  struct Case {
    std::string path;
    int32_t code;
  };
  const std::string long_name(NAME_MAX, 'n');
  const Case cases[] = {
      {"", kDestNoFolder},
      {std::string("a\0b", 3), kDestInvalidSymbol},
      // What Linux takes is taken: dots, hidden folders, Windows' reserved
      // characters, long paths.
      {d + "/a/./b", kDestValid},
      {d + "/exists/../b", kDestValid},
      {d + "/.hidden", kDestValid},
      {d + "/exists/.", kDestValid},
      {"../up", kDestValid},
      {"./relative-folder", kDestValid},
      {".", kDestValid},
      {"relative-folder", kDestValid},
      {d + "/a*b?c:d\"e<f>g|h", kDestValid},
      {PathOfLength(dir.path(), 400, "x/"), kDestValid},
      {d + "/" + long_name, kDestValid},
      // What no Linux file system takes.
      {d + "/" + long_name + "n", kDestPathTooLong},
      {d + "/" + std::string(PATH_MAX, 'p'), kDestPathTooLong},
      {d + "/exists", kDestValid},
      {d + "/exists/", kDestValid},
      {d + "/not/yet/made", kDestValid},
      // The write test fails where no file can be made, even for root.
      {"/proc", kDestNotWritable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateDestination(c.path), c.code) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "exists" / kWriteTestFileName));
}

TEST(ValidateDestination, AFileOfTheTestNameIsLeftAlone) {
  test::TempDir dir;
  { std::ofstream(dir.path() / kWriteTestFileName) << "mine"; }
  EXPECT_EQ(ValidateDestination(dir.path().string()), kDestValid);
  EXPECT_EQ(fs::file_size(dir.path() / kWriteTestFileName), 4u);
}

TEST(ValidateDestination, Messages) {
  const std::pair<int32_t, std::u16string> messages[] = {
      {1, u"No disk in the drive!"},        {2, u"The specified drive does not exist!"},
      {3, u"The drive is not formatted!"},  {4, u"Invalid path!"},
      {5, u"The drive is RAM disk!"},       {6, u"The drive is not ready!"},
      {7, u"The drive is not writable!"},   {8, u"Invalid path!"},
      {9, u"Invalid parameter!"},           {10, u"Invalid symbol!"},
      {11, u"Path is too long!"},           {12, u"Please select a folder to recover!"},
      {13, u"Unknown error!"},              {20, u"Unknown error!"},
  };
  for (const auto& [code, text] : messages) EXPECT_EQ(DestinationCheckMessage(code), text);
}

TEST(FindFileTooLargeForFat, FirstTickedFileOfFourGiBOrMore) {
  test::TestTree tree;
  CFileSystemNode* part = tree.AddPartition(u"1 NTFS", 0, 8);
  CFileNode* folder = tree.AddFolder(part, u"videos");
  tree.AddFile(folder, {.name = u"just.fits", .size = 0xFFFFFFFFull});
  EXPECT_EQ(FindFileTooLargeForFat(tree.root()), nullptr);

  CFileNode* skipped = tree.AddFolder(part, u"unticked", kUnchecked);
  tree.AddFile(skipped, {.name = u"big1", .size = 0x100000000ull});
  tree.AddFile(part, {.name = u"big2", .size = 0x100000000ull, .check = kUnchecked});
  EXPECT_EQ(FindFileTooLargeForFat(tree.root()), nullptr);

  CFileNode* deep = tree.AddFolder(folder, u"deep");
  CFileNode* first = tree.AddFile(deep, {.name = u"big3", .size = 0x100000000ull});
  tree.AddFile(part, {.name = u"big4", .size = 0x200000000ull});
  EXPECT_EQ(FindFileTooLargeForFat(tree.root()), first);
}

class CheckDestinationTest : public ::testing::Test {
 protected:
  CheckDestinationTest() {
    part_ = tree_.AddPartition(u"1 FAT32", 0, 1);
    tree_.AddFile(part_, {.name = u"a.jpg", .size = 1000, .extents = {{0, 2}}});
    tree_.Refresh();
  }
  DestinationCheckResult Check(const fs::path& dest, const SaveSource& source = {},
                               const ConfirmFunction& confirm = nullptr) {
    return CheckDestination(tree_.root(), source, dest, confirm);
  }

  test::TestTree tree_;
  CFileSystemNode* part_;
  test::TempDir dir_;
};

TEST_F(CheckDestinationTest, StepsInOrder) {
  // Valid and roomy.
  DestinationCheckResult ok = Check(dir_.path());
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok.volume.ok);
  EXPECT_EQ(ok.folder, dir_.path());
  EXPECT_FALSE(ok.on_source);

  // 1. The path itself.
  DestinationCheckResult bad = Check(dir_.path() / std::string(NAME_MAX + 1, 'n'));
  EXPECT_EQ(bad.check, DestinationCheck::kInvalidPath);
  EXPECT_EQ(bad.code, kDestPathTooLong);
  EXPECT_EQ(bad.message, u"Path is too long!");

  // 2. A folder that does not exist is refused here already.
  DestinationCheckResult missing = Check(dir_.path() / "missing");
  EXPECT_EQ(missing.check, DestinationCheck::kFolderMissing);
  EXPECT_EQ(missing.message, u"The destination folder does not exist!");

  // 6. Free space below the selection.
  CFileNode* huge = tree_.AddFile(part_, {.name = u"huge.bin", .size = uint64_t{1} << 60});
  tree_.Refresh();
  DestinationCheckResult full = Check(dir_.path());
  EXPECT_EQ(full.check, DestinationCheck::kNotEnoughSpace);
  EXPECT_EQ(full.message, u"The free space is not enough, please select other drives!");

  // Encrypted files are written in their raw backup form on any
  // destination: they change nothing, the space check still speaks.
  tree_.AddFile(part_, {.name = u"secret.doc", .size = 10, .attributes = kAttrEncrypted});
  tree_.Refresh();
  DestinationCheckResult enc = Check(dir_.path());
  EXPECT_EQ(enc.check, DestinationCheck::kNotEnoughSpace);
  (void)huge;
}

TEST_F(CheckDestinationTest, SizesThatWouldWrapStillFailTheSpaceCheck) {
  // Two files claiming 2^63 bytes each (sizes from a damaged medium): the
  // selection total stops at the largest value instead of wrapping to 1000.
  tree_.AddFile(part_, {.name = u"a.chm", .size = uint64_t{1} << 63});
  tree_.AddFile(part_, {.name = u"b.chm", .size = uint64_t{1} << 63});
  tree_.Refresh();
  TreeStatistics s;
  tree_.root()->GetStatistics(&s);
  EXPECT_EQ(s.selected_size, UINT64_MAX);
  EXPECT_EQ(Check(dir_.path()).check, DestinationCheck::kNotEnoughSpace);
  // Unticking one of them leaves a sound (still too large) total.
  tree_.root()->SetCheckState(part_->GetLastChild(), false, kUnchecked);
  tree_.root()->GetStatistics(&s);
  EXPECT_GT(s.selected_size, uint64_t{1} << 62);
  EXPECT_EQ(Check(dir_.path()).check, DestinationCheck::kNotEnoughSpace);
}

TEST_F(CheckDestinationTest, ADiskImageIsNeverTheDestinationsDevice) {
  const fs::path image = dir_.path() / "card.img";
  { std::ofstream(image) << std::string(4096, '\0'); }
  int asked = 0;
  DestinationCheckResult r =
      Check(dir_.path(), SaveSource{image.string()}, [&](std::u16string_view) {
        ++asked;
        return false;
      });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(IsOnSourceDevice(SaveSource{}, dir_.path()));
}

// The destination on the scanned device itself: a block-device node of the
// device that holds the temporary folder stands for the scanned medium.
TEST_F(CheckDestinationTest, DestinationOnTheSourceAsksFirst) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  const fs::path sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev));
  const fs::path node = dir_.path() / "source-dev";
  if (!fs::exists(sys) || ::mknod(node.c_str(), S_IFBLK | 0600, st.st_dev) != 0) {
    GTEST_SKIP() << "the temporary folder is not on a block device we can name";
  }
  const SaveSource source{node.string()};
  EXPECT_TRUE(IsOnSourceDevice(source, dir_.path()));

  std::u16string question;
  auto answer = [&question](bool yes) {
    return [&question, yes](std::u16string_view q) {
      question.assign(q);
      return yes;
    };
  };
  DestinationCheckResult no = Check(dir_.path(), source, answer(false));
  EXPECT_EQ(no.check, DestinationCheck::kOnSourceRefused);
  EXPECT_EQ(question,
            u"The destination path you have selected is on the source partition/disk. We "
            u"strongly suggest you use another drive.\n Do you want to continue?");
  DestinationCheckResult yes = Check(dir_.path(), source, answer(true));
  EXPECT_TRUE(yes.ok());
  EXPECT_TRUE(yes.on_source);
  EXPECT_EQ(Check(dir_.path(), source, nullptr).check, DestinationCheck::kOnSourceRefused);

  // Only a part of that device was scanned, far from anything: a partition
  // window past the end of the device does not hold the destination.
  const SaveSource elsewhere{node.string(), uint64_t{1} << 50, 100};
  EXPECT_FALSE(IsOnSourceDevice(elsewhere, dir_.path()));
}

// A dynamic volume is on the source when one of its members' areas holds
// the destination.
TEST_F(CheckDestinationTest, DynamicVolumeIsTheSourceThroughItsMembers) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  const fs::path sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev));
  const fs::path node = dir_.path() / "member-dev";
  if (!fs::exists(sys) || ::mknod(node.c_str(), S_IFBLK | 0600, st.st_dev) != 0) {
    GTEST_SKIP() << "the temporary folder is not on a block device we can name";
  }
  CImageDev member(node.string());
  const fs::path image = dir_.path() / "other.img";
  { std::ofstream(image) << std::string(4096, '\0'); }
  CImageDev other(image.string());
  auto member_at = [](IStorageDev* disk, uint64_t start, uint64_t size) {
    DynamicMember m;
    m.disk = disk;
    m.disk_start = start;
    m.size = size;
    return m;
  };
  VolumeDescription d;
  d.size = 16;
  // Far beyond the device's end on the member, and an image: not the source.
  auto far = CreateSpannedVolume(LayoutSpanned, d, {member_at(&other, 0, 8), member_at(&member, uint64_t{1} << 50, 8)});
  ASSERT_TRUE(far);
  const SaveSource far_source = SaveSourceOf(far.get());
  ASSERT_EQ(far_source.parts.size(), 2u);
  EXPECT_EQ(far_source.parts[1].first_sector, uint64_t{1} << 50);
  EXPECT_FALSE(IsOnSourceDevice(far_source, dir_.path()));
  // From the member device's start on: the destination lies on it.
  auto near = CreateSpannedVolume(LayoutSpanned, d, {member_at(&other, 0, 8), member_at(&member, 0, uint64_t{1} << 40)});
  EXPECT_TRUE(IsOnSourceDevice(SaveSourceOf(near.get()), dir_.path()));
}

}  // namespace
}  // namespace cr
