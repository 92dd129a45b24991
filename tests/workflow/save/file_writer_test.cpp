#include "workflow/save/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <thread>
#include <fstream>
#include <limits>

#include "platform/source_files.h"
#include "tests/common/fixtures.h"
#include "tests/workflow/save/save_test_util.h"
#include "workflow/save/file_recover_callback.h"
#include "workflow/save/save_jobs.h"

namespace cr {
namespace {

namespace fs = std::filesystem;
using test::RecordSpec;

constexpr uint64_t kOrigin = 100;  // device sector of extent unit 0
constexpr int32_t kSpc = 4;        // sectors per cluster
constexpr uint64_t kCluster = kSpc * kSectorSize;

class FileWriterTest : public ::testing::Test {
 protected:
  FileWriterTest() : dev_(4096) {
    test::FillPattern(dev_);
    part_ = tree_.AddPartition(u"1 FAT32", kOrigin, kSpc);
    folder_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  }
  ~FileWriterTest() override { ::close(folder_fd_); }

  // The device bytes of cluster `c` (extent units).
  std::vector<uint8_t> Cluster(int64_t c, int64_t count = 1) {
    return test::DeviceBytes(dev_, kOrigin + static_cast<uint64_t>(c) * kSpc,
                             static_cast<uint64_t>(count) * kSpc);
  }

  SaveResult Save(CFileNode* node, const std::string& name, IFileRecoverCallback* cb = nullptr) {
    writer_ = std::make_unique<FileWriter>(cb, &dev_);
    return writer_->SaveFile(node, folder_fd_, name);
  }

  test::MemoryDevice dev_;
  test::TestTree tree_;
  CFileSystemNode* part_;
  test::TempDir dir_;
  int folder_fd_ = -1;
  std::unique_ptr<FileWriter> writer_;
};

TEST_F(FileWriterTest, CopiesExtentsInOrderAndStopsAtTheSize) {
  // 40 clusters in one extent (160 sectors: two pieces), then two short
  // extents; the last one covers more than the file needs.
  const uint64_t size = 42 * kCluster + 100;
  RecordSpec spec{.name = u"data.bin", .size = size, .extents = {{200, 40}, {7, 2}, {3, 5}}};
  CFileNode* file = tree_.AddFile(part_, spec);

  ASSERT_EQ(Save(file, "data.bin"), kSaveDone);

  std::vector<uint8_t> expected = Cluster(200, 40);
  auto b = Cluster(7, 2);
  expected.insert(expected.end(), b.begin(), b.end());
  auto c = Cluster(3, 1);
  expected.insert(expected.end(), c.begin(), c.begin() + 100);
  EXPECT_EQ(test::FileBytes(dir_.path() / "data.bin"), expected);
  // Only the sectors the file needs were read, in pieces of 128 sectors at
  // most.
  EXPECT_EQ(dev_.sectors_read, 42u * kSpc + 1);
  EXPECT_EQ(dev_.reads, 4u);
  EXPECT_EQ(writer_->Counts().files_saved, 1u);
  EXPECT_EQ(writer_->Counts().bytes_saved, size);
  EXPECT_EQ(writer_->Counts().bytes_written, size);
}

TEST_F(FileWriterTest, SparseAndUnreadablePiecesBecomeZerosAndTheSaveGoesOn) {
  // Extent 1 is sparse; in extent 2 (40 clusters = two pieces) sector 5 of
  // the first piece fails; a damaged start that leads past any sector number
  // comes last.
  const uint64_t size = 43 * kCluster;
  RecordSpec spec{.name = u"holes.bin",
                  .size = size,
                  .extents = {{kSparseExtentStart, 2},
                              {300, 40},
                              {std::numeric_limits<int64_t>::max(), 1}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  const uint64_t failing = kOrigin + 300 * kSpc + 5;
  dev_.FailSector(failing);

  ASSERT_EQ(Save(file, "holes.bin"), kSaveDone);

  std::vector<uint8_t> expected(2 * kCluster, 0);
  auto data = Cluster(300, 40);
  // The failed piece is read again sector by sector: only the failing
  // sector stays zero.
  std::fill(data.begin() + 5 * kSectorSize, data.begin() + 6 * kSectorSize, 0);
  expected.insert(expected.end(), data.begin(), data.end());
  expected.resize(size, 0);
  EXPECT_EQ(test::FileBytes(dir_.path() / "holes.bin"), expected);
  // One failing sector and the four sectors of the damaged extent.
  EXPECT_EQ(writer_->Counts().unreadable_sectors, 5u);
  EXPECT_EQ(writer_->Counts().files_saved, 1u);
  EXPECT_EQ(writer_->Counts().files_incomplete, 1u);
  EXPECT_TRUE(writer_->LastFileIncomplete());
  EXPECT_NE(test::LogText().find("read source fail, 5 sectors written as zeros, :holes.bin"),
            std::string::npos);
}

TEST_F(FileWriterTest, ExtentsShorterThanTheSizeAreFilledWithZerosAndLogged) {
  const uint64_t size = 3 * kCluster + 10;
  RecordSpec spec{.name = u"short.jpg", .size = size, .extents = {{9, 1}}};
  CFileNode* file = tree_.AddFile(part_, spec);

  ASSERT_EQ(Save(file, "short.jpg"), kSaveDone);

  std::vector<uint8_t> expected = Cluster(9, 1);
  expected.resize(size, 0);
  EXPECT_EQ(test::FileBytes(dir_.path() / "short.jpg"), expected);
  EXPECT_EQ(writer_->Counts().files_zero_filled, 1u);
  EXPECT_EQ(writer_->Counts().files_saved, 1u);
  EXPECT_EQ(writer_->Counts().files_incomplete, 1u);
  const uint64_t missing = size - kCluster;
  EXPECT_NE(test::LogText().find("file data incomplete, " + std::to_string(missing) + " of " +
                                 std::to_string(size) + " bytes written as zeros, :short.jpg"),
            std::string::npos);
}

TEST_F(FileWriterTest, FilesWithoutExtentList) {
  struct Case {
    uint64_t size;
    bool has_runs;
    SaveResult result;
  };
  const Case cases[] = {
      {0, false, kSaveDone},    // an empty file
      {0, true, kSaveDone},     // empty list, empty file
      {10, false, kSaveFailed}, // data but nowhere to read it from
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "f" + std::to_string(i++);
    RecordSpec spec{.name = test::Utf16(name), .size = c.size, .has_runs = c.has_runs};
    CFileNode* file = tree_.AddFile(part_, spec);
    EXPECT_EQ(Save(file, name), c.result) << name;
    if (c.result == kSaveDone) {
      EXPECT_EQ(fs::file_size(dir_.path() / name), 0u);
      EXPECT_EQ(writer_->Counts().files_saved, 1u);
    } else {
      EXPECT_EQ(writer_->Counts().files_failed, 1u);
      // Nothing that could not be written stays behind under its name.
      EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
    }
  }
}

TEST_F(FileWriterTest, NodesThatCannotBeSaved) {
  // A folder, a node without a record, a file with no root above it, and a
  // file directly under the whole-device root (geometry 0/0).
  CFileNode* folder = tree_.AddFolder(part_, u"DCIM");
  CFileNode bare;
  RecordSpec spec{.name = u"x", .size = 512, .extents = {{0, 1}}};
  CFileNode orphan(new test::TestRecord(spec));
  CFileNode* under_root = tree_.AddFile(tree_.root(), spec);
  EXPECT_EQ(Save(folder, "a"), kSaveFailed);
  EXPECT_EQ(Save(&bare, "b"), kSaveFailed);
  EXPECT_EQ(Save(&orphan, "c"), kSaveFailed);
  EXPECT_EQ(Save(under_root, "d"), kSaveFailed);
  delete orphan.GetRecord();
}

// Times as the writer sets them, by the record's valid-fields mask.
TEST_F(FileWriterTest, TimesAndReadOnlyAttribute) {
  const FileTime mtime = test::MakeFileTime(2019, 6, 1, 12, 30, 10) + 1234567;  // +0.1234567 s
  const FileTime atime = test::MakeFileTime(2020, 2, 29, 8, 0, 0);
  const FileTime ctime = test::MakeFileTime(2018, 1, 1, 0, 0, 0);
  struct Case {
    const char* name;
    uint16_t attributes;
    int32_t valid;
    FileTime modification;
    bool expect_mtime;  // else: the time of the save
    bool expect_atime;
    bool read_only;
  };
  const Case cases[] = {
      {"plain", 0x20, kValidAllFileSystem, mtime, true, true, false},
      // Linux: times go on before the read-only bit, so they stay.
      {"readonly", kAttrReadOnly | 0x20, kValidAllFileSystem, mtime, true, true, true},
      // RAW records carry no times.
      {"raw", 0, kValidRaw, mtime, false, false, false},
      // A zero time is never set, although the mask says it exists.
      {"zero", 0, kValidAllFileSystem, 0, false, true, false},
      // Creation time only: Linux keeps none, so nothing is set.
      {"creation", 0, kValidName | kValidSize | kValidCreationTime, mtime, false, false, false},
  };
  for (const auto& c : cases) {
    RecordSpec spec{.name = test::Utf16(c.name),
                    .size = 700,
                    .attributes = c.attributes,
                    .creation = ctime,
                    .modification = c.modification,
                    .access = atime,
                    .valid = c.valid,
                    .extents = {{1, 1}}};
    CFileNode* file = tree_.AddFile(part_, spec);
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(Save(file, c.name), kSaveDone) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / c.name).c_str(), &st), 0);
    if (c.expect_mtime) {
      const UnixTimeSpec want = FileTimeToUnixTimeSpec(mtime);
      EXPECT_EQ(st.st_mtim.tv_sec, want.seconds) << c.name;
      EXPECT_EQ(st.st_mtim.tv_nsec, want.nanoseconds) << c.name;
    } else {
      EXPECT_GE(st.st_mtim.tv_sec, before) << c.name;
    }
    if (c.expect_atime) {
      EXPECT_EQ(st.st_atim.tv_sec, FileTimeToUnix(atime)) << c.name;
    }
    EXPECT_EQ((st.st_mode & 0222) == 0, c.read_only) << c.name;
  }
}

TEST_F(FileWriterTest, StopKeepsWhatWasWritten) {
  RecordSpec spec{.name = u"big.mov", .size = 64 * kCluster, .extents = {{0, 64}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  CSaveProgressCallback cb;
  cb.StopAfterCalls(2);  // BeginFile, then the first piece's BytesWritten
  EXPECT_EQ(Save(file, "big.mov", &cb), kSaveStopped);
  EXPECT_EQ(fs::file_size(dir_.path() / "big.mov"), kSaveBufferBytes);
  EXPECT_EQ(writer_->Counts().files_saved, 0u);
  EXPECT_EQ(writer_->Counts().files_failed, 0u);

  // A callback that stops at BeginFile: nothing is created.
  CSaveProgressCallback stop_now;
  stop_now.RequestStop();
  EXPECT_EQ(Save(file, "never.mov", &stop_now), kSaveStopped);
  EXPECT_FALSE(fs::exists(dir_.path() / "never.mov"));
}

TEST_F(FileWriterTest, ReportsProgressThroughTheCallback) {
  RecordSpec spec{.name = u"p.bin", .size = 40 * kCluster + 1, .extents = {{0, 41}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  CSaveProgressCallback cb;
  ASSERT_EQ(Save(file, "p.bin", &cb), kSaveDone);
  const SaveProgress p = cb.Snapshot();
  EXPECT_EQ(p.bytes_written, 40 * kCluster + 1);
  EXPECT_EQ(p.files_done, 1);
  EXPECT_EQ(p.current_file, u"p.bin");
}

TEST_F(FileWriterTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  test::TempDir outside;
  const fs::path victim = outside.path() / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  fs::create_symlink(victim, dir_.path() / "a.txt");

  RecordSpec spec{.name = u"a.txt", .size = 600, .extents = {{0, 1}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  ASSERT_EQ(Save(file, "a.txt"), kSaveDone);

  EXPECT_FALSE(fs::is_symlink(dir_.path() / "a.txt"));
  EXPECT_EQ(fs::file_size(dir_.path() / "a.txt"), 600u);
  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(FileWriterTest, PathFormNeedsAnExistingFolder) {
  RecordSpec spec{.name = u"one.txt", .size = 10, .extents = {{0, 1}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  FileWriter writer(nullptr, &dev_);
  EXPECT_EQ(writer.SaveFile(file, dir_.path() / "named by user.txt"), kSaveDone);
  EXPECT_EQ(fs::file_size(dir_.path() / "named by user.txt"), 10u);
  EXPECT_EQ(writer.SaveFile(file, dir_.path() / "missing" / "x.txt"), kSaveFailed);
  EXPECT_EQ(writer.Counts().files_saved, 1u);
  EXPECT_EQ(writer.Counts().files_failed, 1u);
}

// Everything a descriptor gives until its writer closes it.
std::vector<uint8_t> DrainPipe(int fd) {
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

TEST_F(FileWriterTest, DataIntoADescriptorGoesInOrderThroughAPipe) {
  // Two pieces and a cut last extent: a pipe cannot seek, so any write out
  // of order or any truncate would show here.
  const uint64_t size = 41 * kCluster + 7;
  RecordSpec spec{.name = u"piped.bin",
                  .size = size,
                  .modification = 130000000000000000,
                  .extents = {{200, 40}, {3, 2}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<uint8_t> got;
  std::thread reader([&] { got = DrainPipe(fds[0]); });
  FileWriter writer(nullptr, &dev_);
  const SaveResult result = writer.WriteData(file, fds[1]);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ASSERT_EQ(result, kSaveDone);
  std::vector<uint8_t> expected = Cluster(200, 40);
  auto tail = Cluster(3, 2);
  expected.insert(expected.end(), tail.begin(), tail.begin() + kCluster + 7);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(writer.Counts().files_saved, 1u);
  EXPECT_EQ(writer.Counts().bytes_saved, size);
}

TEST_F(FileWriterTest, DataIntoADescriptorSetsNoTimesAndRemovesNothing) {
  RecordSpec spec{.name = u"ro.txt",
                  .size = 600,
                  .attributes = kAttrReadOnly,
                  .modification = 130000000000000000,
                  .extents = {{0, 1}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  const fs::path target = dir_.path() / "chosen";
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  FileWriter writer(nullptr, &dev_);
  ASSERT_EQ(writer.WriteData(file, fd), kSaveDone);
  struct stat after {};
  ASSERT_EQ(::fstat(fd, &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);  // still writable, 0600
  EXPECT_NE(after.st_mtim.tv_sec, FileTimeToUnix(130000000000000000));
  EXPECT_EQ(after.st_size, 600);
  ::close(fd);

  // A descriptor that cannot take the data fails; the caller's file stays.
  const int ro = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(writer.WriteData(file, ro), kSaveFailed);
  ::close(ro);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(writer.WriteData(file, -1), kSaveFailed);
  EXPECT_EQ(writer.Counts().files_failed, 2u);
}

TEST_F(FileWriterTest, DataIntoADescriptorStopsAndFailsLikeAFile) {
  RecordSpec spec{.name = u"big.mov", .size = 64 * kCluster, .extents = {{0, 64}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  test::TempDir out;
  const int fd = ::open((out.path() / "t").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  CSaveProgressCallback cb;
  cb.StopAfterCalls(2);  // BeginFile, then the first piece
  FileWriter writer(&cb, &dev_);
  EXPECT_EQ(writer.WriteData(file, fd), kSaveStopped);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSaveBufferBytes);
  EXPECT_EQ(writer.Counts().files_saved + writer.Counts().files_failed, 0u);
  ::close(fd);

  // A reader that went away: EPIPE (SIGPIPE ignored, as the command line
  // does), a failure.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FileWriter plain(nullptr, &dev_);
  EXPECT_EQ(plain.WriteData(file, fds[1]), kSaveFailed);
  ::close(fds[1]);
  std::signal(SIGPIPE, SIG_DFL);
}

TEST_F(FileWriterTest, SaveJobWritesIntoADescriptorOnItsWorker) {
  RecordSpec spec{.name = u"job.bin", .size = 3 * kCluster, .extents = {{9, 3}}};
  CFileNode* file = tree_.AddFile(part_, spec);
  test::TempDir out;
  const int fd = ::open((out.path() / "t").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  FileSaveJob job(nullptr, &dev_, file, fd);
  job.Start();
  EXPECT_EQ(job.Wait(), kSaveDone);
  EXPECT_EQ(job.Counts().files_saved, 1u);
  EXPECT_EQ(test::FileBytes(out.path() / "t"), Cluster(9, 3));
  // The descriptor is the caller's: still open.
  EXPECT_EQ(::fcntl(fd, F_GETFD) >= 0, true);
  ::close(fd);
}

}  // namespace
}  // namespace cr

namespace cr {
namespace {

// A target that is a file the source reads (an image beside the destination,
// under its own name or a hard link) is never opened: the save of that file
// fails, the source file keeps its bytes and its name.
using test::RecordSpec;

TEST(FileWriterSource, NeverWritesAFileTheSourceReads) {
  test::MemoryDevice dev(256);
  test::FillPattern(dev);
  test::TestTree tree;
  CFileSystemNode* part = tree.AddPartition(u"1 FAT32", 0, 1);
  CFileNode* file = tree.AddFile(part, RecordSpec{.name = u"one.txt", .size = 10, .extents = {{0, 1}}});
  test::TempDir dir;
  const fs::path image = dir.path() / "card.img";
  std::ofstream(image, std::ios::binary) << std::string(4096, 'S');
  fs::create_hard_link(image, dir.path() / "card-link.img");
  platform::SourceFileRegistration source;
  ASSERT_TRUE(source.AddPath(image.string()));

  FileWriter writer(nullptr, &dev);
  for (const char* name : {"card.img", "card-link.img"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(writer.SaveFile(file, dir.path() / name), kSaveFailed);
    EXPECT_TRUE(fs::exists(dir.path() / name));
  }
  EXPECT_EQ(test::ReadWholeFile(image), std::vector<uint8_t>(4096, 'S'));
  // The same name once the image is no source any more is an ordinary target.
  source.Clear();
  EXPECT_EQ(writer.SaveFile(file, dir.path() / "card.img"), kSaveDone);
  EXPECT_EQ(fs::file_size(image), 10u);
}

}  // namespace
}  // namespace cr
