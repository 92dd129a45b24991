// Reading media and image files: pread at any offset, end of file is a
// failure, and only regular files and block devices are opened.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/read_only_file.h"

namespace cr::platform {
namespace {

namespace fs = std::filesystem;

// The fixture writes 4096 bytes in which byte i holds the low 8 bits of i * 7; byte 1000, for
// example, holds 7000 mod 256 = 88.
class ReadOnlyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cr_rofile_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "img.bin").string();
    std::ofstream out(path_, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 7));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(ReadOnlyFileTest, ReadsAtOffsetsAndFailsPastTheEnd) {
  ReadOnlyFile f;
  ASSERT_TRUE(f.Open(path_));
  EXPECT_FALSE(f.IsBlockDevice());
  EXPECT_EQ(f.Size().value(), 4096u);

  std::vector<uint8_t> buf(600, 0xEE);
  // A read wholly inside the file returns the full count, and each byte matches the fixture's
  // pattern.
  EXPECT_EQ(f.ReadAt(buf.data(), 1000, 600), 600u);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>((1000 + i) * 7));

  // A read across the end returns what was there and reports the shortfall.
  EXPECT_EQ(f.ReadAt(buf.data(), 3800, 600), 296u);
  // The read above from 3800 stopped at the end after 296 bytes (3800 + 296 = 4096). A read
  // starting exactly at the end returns nothing.
  EXPECT_EQ(f.ReadAt(buf.data(), 4096, 1), 0u);
}

// Two threads read the one open file at the same time. Each checks only the first byte of its
// 256-byte reads: thread 0 reads offsets 0, 256, 512 and 768, and thread 1 reads (4 + round % 4) *
// 256, which is 1024 to 1792. If the reads shared a file position, a read would land on the wrong
// offset and its first byte would not match.
TEST_F(ReadOnlyFileTest, TwoThreadsReadWithoutSharingAPosition) {
  ReadOnlyFile f;
  ASSERT_TRUE(f.Open(path_));
  bool ok[2] = {true, true};
  auto reader = [&](int which) {
    std::vector<uint8_t> buf(512);
    for (int round = 0; round < 2000; ++round) {
      uint64_t off = (which * 4 + round % 4) * 256;
      if (f.ReadAt(buf.data(), off, 256) != 256 || buf[0] != static_cast<uint8_t>(off * 7)) ok[which] = false;
    }
  };
  std::thread a(reader, 0), b(reader, 1);
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

// A missing path, a directory and the /dev/null character device are each refused, and each keeps
// its own errno. After a failed Open the object reports itself as not open and has no size.
TEST_F(ReadOnlyFileTest, RefusesWhatIsNotAMedium) {
  struct Case {
    std::string path;
    int error;
  };
  for (const auto& c : {Case{(dir_ / "missing").string(), ENOENT}, Case{dir_.string(), EISDIR},
                        Case{"/dev/null", ENODEV}}) {
    ReadOnlyFile f;
    EXPECT_FALSE(f.Open(c.path)) << c.path;
    EXPECT_EQ(f.Error(), c.error) << c.path;
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.Size().has_value());
  }
  // ErrorText gives the system's message for an errno value.
  EXPECT_EQ(ErrorText(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace cr::platform
