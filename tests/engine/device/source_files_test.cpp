// Every file a source reads is known as a source file while the device is
// open, whatever name leads to it: an image, each segment of a split
// evidence file, the extent files of a VMDK. Writers ask this register
// before they create or empty anything (platform/output_file.h).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/container_dev.h"
#include "platform/source_files.h"
#include "tests/common/fixtures.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

struct SourceCase {
  const char* opened;                  // relative to the fixture folder
  std::vector<const char*> files;      // every file it reads
  std::vector<const char*> not_files;  // files beside it that it does not read
};

class SourceFilesTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceFilesTest, EveryFileTheSourceReadsIsASourceWhileItIsOpen) {
  const SourceCase& c = GetParam();
  const fs::path dir = test::FixturePath("outputs");
  const fs::path links = fs::temp_directory_path() / ("cr-source-files-" + std::to_string(::getpid()));
  fs::remove_all(links);
  fs::create_directories(links);
  for (const char* f : c.files) ASSERT_FALSE(platform::IsSourceFile((dir / f).string())) << f;

  std::string error;
  std::unique_ptr<IStorageDev> device = OpenImageFile((dir / c.opened).string(), &error);
  ASSERT_NE(device, nullptr) << error;
  int n = 0;
  for (const char* f : c.files) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(platform::IsSourceFile((dir / f).string()));
    // Under another name: a symbolic link and a hard link.
    const fs::path sym = links / ("sym" + std::to_string(n));
    const fs::path hard = links / ("hard" + std::to_string(n++));
    fs::create_symlink(dir / f, sym);
    std::error_code ec;
    fs::create_hard_link(dir / f, hard, ec);
    EXPECT_TRUE(platform::IsSourceFile(sym.string()));
    if (!ec) {
      EXPECT_TRUE(platform::IsSourceFile(hard.string()));
    }
  }
  for (const char* f : c.not_files) EXPECT_FALSE(platform::IsSourceFile((dir / f).string())) << f;

  device.reset();
  for (const char* f : c.files) EXPECT_FALSE(platform::IsSourceFile((dir / f).string())) << f << " after close";
  fs::remove_all(links);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceFilesTest,
    ::testing::Values(
        SourceCase{"card.img", {"card.img"}, {"flat/card-flat.vmdk"}},
        SourceCase{"e01/card.E01",
                   {"e01/card.E01", "e01/card.E02", "e01/card.E03", "e01/card.E04", "e01/card.E05"},
                   {"card.img"}},
        SourceCase{"flat/card.vmdk", {"flat/card.vmdk", "flat/card-flat.vmdk"}, {"card.img", "e01/card.E01"}}),
    [](const auto& info) {
      std::string name = info.param.opened;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(SourceFiles, TwoDevicesOnOneImageKeepItASourceUntilBothAreGone) {
  const std::string image = (test::FixturePath("outputs") / "card.img").string();
  std::string error;
  auto first = OpenImageFile(image, &error);
  auto second = OpenImageFile(image, &error);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first.reset();
  EXPECT_TRUE(platform::IsSourceFile(image));
  second.reset();
  EXPECT_FALSE(platform::IsSourceFile(image));
}

}  // namespace
}  // namespace cr
