// The copy in passes on an in-memory medium that fails chosen sectors: every
// good sector lands in the image at its place, bad ones stay holes and the
// map names exactly them; a stopped copy resumed from its map ends as an
// uninterrupted one; retries rescue sectors that come back; a failed write
// never leaves a map that claims what is not in the image.

#include "workflow/imaging/imager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/common/memory_device.h"

namespace cr::imaging {
namespace {

namespace fs = std::filesystem;
using test::MemoryDevice;

constexpr uint64_t kSectors = 6000;

struct Range {
  uint64_t first, count;
};

class ImagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cr_imager_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::unique_ptr<MemoryDevice> Medium(const std::vector<Range>& bad) {
    auto dev = std::make_unique<MemoryDevice>(kSectors);
    test::FillPattern(*dev);
    for (const Range& r : bad) dev->FailRange(r.first, r.count);
    return dev;
  }

  // Copies `dev` to `name` (resuming from NAME.map when it exists) and
  // returns the result; `stop_when` may stop it at a progress call.
  ImagingResult Copy(IStorageDev* dev, const std::string& name, int retries = 0,
                     const std::function<bool(const ImagingFigures&)>& stop_when = {}) {
    const std::string image = (dir_ / name).string(), map_path = image + ".map";
    CRescueMap map(dev->GetSectorCount() * kSectorSize);
    if (fs::exists(map_path)) {
      std::string error;
      EXPECT_TRUE(ReadRescueMapFile(map_path, &map, &error)) << error;
    }
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    std::string error;
    EXPECT_TRUE(SizeImageFile(fd, map.Size(), &error)) << error;
    ImagingOptions options;
    options.run_sectors = 256;
    options.retries = retries;
    options.progress_interval = std::chrono::milliseconds(0);
    std::atomic<bool> stop{false};
    CImager imager(dev, fd, &map, map_path, options);
    const ImagingResult result = imager.Run(&stop, [&](const ImagingFigures& f) {
      if (stop_when && stop_when(f)) stop = true;
    });
    ::close(fd);
    return result;
  }

  std::vector<uint8_t> Bytes(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  CRescueMap Map(const std::string& name) {
    CRescueMap map;
    std::string error;
    EXPECT_TRUE(ReadRescueMapFile((dir_ / (name + ".map")).string(), &map, &error)) << error;
    return map;
  }

  fs::path dir_;
};

const std::vector<std::vector<Range>> kLayouts = {
    {},
    {{0, 1}},
    {{1000, 1}},
    {{250, 12}},                                        // across a run boundary
    {{1024, 256}},                                      // exactly one run
    {{1500, 1800}},                                     // a long stretch: the copy skips ahead
    {{kSectors - 5, 5}},                                // the end
    {{10, 1}, {12, 1}, {14, 3}, {4000, 2}, {4003, 1}},  // scattered
    {{0, kSectors}},                                    // nothing reads
};

TEST_F(ImagerTest, GoodSectorsLandInPlaceAndTheMapNamesTheBadOnes) {
  for (const auto& bad : kLayouts) {
    SCOPED_TRACE(::testing::PrintToString(bad.size()) + " bad ranges, first at " +
                 (bad.empty() ? std::string("-") : std::to_string(bad[0].first)));
    auto dev = Medium(bad);
    fs::remove(dir_ / "copy.img");
    fs::remove(dir_ / "copy.img.map");
    ASSERT_EQ(Copy(dev.get(), "copy.img"), ImagingResult::kFinished);

    std::set<uint64_t> failing;
    for (const Range& r : bad)
      for (uint64_t s = r.first; s < r.first + r.count; ++s) failing.insert(s);
    const std::vector<uint8_t> image = Bytes("copy.img");
    ASSERT_EQ(image.size(), kSectors * kSectorSize);
    for (uint64_t s = 0; s < kSectors; ++s) {
      const uint8_t* got = image.data() + s * kSectorSize;
      if (failing.count(s)) {
        ASSERT_TRUE(std::all_of(got, got + kSectorSize, [](uint8_t b) { return b == 0; }))
            << "sector " << s;
      } else {
        ASSERT_EQ(std::memcmp(got, dev->Sector(s), kSectorSize), 0) << "sector " << s;
      }
    }
    const CRescueMap map = Map("copy.img");
    EXPECT_EQ(map.current_status, rescue::kFinished);
    EXPECT_EQ(map.Total(rescue::kFinished), (kSectors - failing.size()) * kSectorSize);
    EXPECT_EQ(map.Total(rescue::kBadSector), failing.size() * kSectorSize);
    for (const auto& b : map.BlocksWith(rescue::kBadSector)) {
      for (uint64_t s = b.pos / kSectorSize; s < (b.pos + b.size) / kSectorSize; ++s) {
        EXPECT_TRUE(failing.count(s)) << "sector " << s << " marked bad";
      }
    }
  }
}

// A copy stopped in each pass and run again from its map ends with the same
// image and map as one that ran through.
TEST_F(ImagerTest, StoppedCopyResumesToTheSameImageAndMap) {
  const std::vector<Range> bad = {{300, 40}, {1500, 1800}, {5000, 3}};
  auto whole_dev = Medium(bad);
  ASSERT_EQ(Copy(whole_dev.get(), "whole.img"), ImagingResult::kFinished);
  const std::vector<uint8_t> whole = Bytes("whole.img");
  const auto whole_blocks = Map("whole.img").Blocks();

  struct Case {
    const char* what;
    std::function<bool(const ImagingFigures&)> stop_when;
  };
  const Case cases[] = {
      {"copying",
       [](const ImagingFigures& f) {
         return f.phase == '?' && f.rescued_bytes > 1000 * kSectorSize;
       }},
      {"trimming", [](const ImagingFigures& f) { return f.phase == '*'; }},
      {"scraping",
       [](const ImagingFigures& f) {
         return f.phase == '/' && f.current_pos > 1600 * kSectorSize;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("stopped-") + c.what + ".img";
    auto dev = Medium(bad);
    ASSERT_EQ(Copy(dev.get(), name, 0, c.stop_when), ImagingResult::kStopped);
    const CRescueMap half = Map(name);
    EXPECT_GT(half.Total(rescue::kNonTried) + half.Total(rescue::kNonTrimmed) +
                  half.Total(rescue::kNonScraped),
              0u)
        << "the copy was not stopped half-way";
    // What the map claims is in the image already.
    const std::vector<uint8_t> partial = Bytes(name);
    for (const auto& b : half.BlocksWith(rescue::kFinished)) {
      ASSERT_EQ(std::memcmp(partial.data() + b.pos, whole.data() + b.pos, b.size), 0);
    }
    const uint64_t reads_before = dev->reads;
    ASSERT_EQ(Copy(dev.get(), name), ImagingResult::kFinished);
    EXPECT_LT(dev->reads - reads_before, whole_dev->reads)
        << "the resumed copy read everything again";
    EXPECT_EQ(Bytes(name), whole);
    EXPECT_EQ(Map(name).Blocks(), whole_blocks);
  }
}

// A sector that comes back after the scraping is rescued by a retry; one
// that never does stays bad however often it is tried.
class HealingDevice : public MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    for (uint64_t s : sick) {
      if (s >= first && s < first + count) return false;
    }
    return MemoryDevice::ReadSectors(buffer, first, count);
  }
  std::set<uint64_t> sick;
};

TEST_F(ImagerTest, RetriesRescueSectorsThatComeBack) {
  struct Case {
    int retries;
    uint64_t bad_left;
  };
  for (const Case c : {Case{0, 2}, Case{1, 1}, Case{3, 1}}) {
    SCOPED_TRACE(c.retries);
    HealingDevice dev(kSectors);
    test::FillPattern(dev);
    dev.sick = {2000, 3000};
    const std::string name = "retry" + std::to_string(c.retries) + ".img";
    // 3000 heals once the retries have begun (after the read of 2000).
    ASSERT_EQ(Copy(&dev, name, c.retries,
                   [&](const ImagingFigures& f) {
                     if (f.phase == rescue::kBadSector) dev.sick.erase(3000);
                     return false;
                   }),
              ImagingResult::kFinished);
    const CRescueMap map = Map(name);
    EXPECT_EQ(map.Total(rescue::kBadSector), c.bad_left * kSectorSize);
    EXPECT_FALSE(map.Rescued(2000 * kSectorSize, kSectorSize));
    if (c.retries > 0) {
      EXPECT_TRUE(map.Rescued(3000 * kSectorSize, kSectorSize));
      EXPECT_EQ(std::memcmp(Bytes(name).data() + 3000 * kSectorSize, dev.Sector(3000), kSectorSize),
                0);
    }
  }
}

TEST_F(ImagerTest, FailedWriteLeavesAMapThatClaimsNothingUnwritten) {
  auto dev = Medium({});
  const std::string image = (dir_ / "ro.img").string();
  { std::ofstream(image) << ""; }
  const int fd = ::open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  CRescueMap map(kSectors * kSectorSize);
  CImager imager(dev.get(), fd, &map, image + ".map", {});
  EXPECT_EQ(imager.Run(nullptr, {}), ImagingResult::kWriteFailed);
  ::close(fd);
  EXPECT_NE(imager.Error().find("cannot write"), std::string::npos) << imager.Error();
  EXPECT_EQ(Map("ro.img").Total(rescue::kFinished), 0u);
}

}  // namespace
}  // namespace cr::imaging
