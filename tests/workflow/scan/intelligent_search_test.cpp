// The scan driver: block loop, call order, cancel, exception guard, failed
// reads and statistics, with recording controllers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/image_dev.h"
#include "tests/common/memory_device.h"
#include "workflow/scan/intelligent_search.h"

namespace cr {
namespace {

using test::FillPattern;
using test::MemoryDevice;
using test::PatternSectorNumber;

// One SearchBlock call, given as its first sector and sector count.
struct Block {
  uint64_t first, count;
  bool operator==(const Block&) const = default;
};

// Records everything the driver asks of it. Each lifecycle call goes into a log shared with other
// controllers, prefixed with this controller's name, and each block goes into blocks. Tests can
// make it throw, and can make it read every sector of a block and check the fill pattern.
class RecordingController : public IFileSystemSearchController {
 public:
  RecordingController(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

  void SetDevice(IStorageDev* device) override {
    device_ = device;
    Log("SetDevice");
    // Stores -1 when the driver passes no device.
    device_type = device ? device->GetDeviceType() : -1;
  }
  void SetBlockSectors(int32_t sectors) override {
    block_sectors = sectors;
    Log("SetBlockSectors");
  }
  void BeginSearch() override {
    Log("BeginSearch");
    if (throw_in_begin) throw std::runtime_error("begin");
  }
  void EndSearch() override { Log("EndSearch"); }
  int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) override {
    // throw_at_block is a block index, and blocks are 1000 sectors long, so index 1 matches first
    // == 1000. It throws before the block is recorded.
    if (throw_at_block >= 0 && first == static_cast<uint64_t>(throw_at_block) * 1000) throw std::runtime_error("bad block");
    blocks.push_back({first, count});
    // Any nonzero block counter on entry was left by an earlier controller, or an earlier block,
    // without a reset in between.
    for (int k : SearchStatistics::kBlockCounters) {
      if ((*stats)[k] != 0) stale_working_counter = true;
    }
    (*stats)[SearchStatistics::TotalFilesFound] += 1;
    // Adds 1 to every counter from BlockSpare8 through BlockFilesFound.
    for (int k = SearchStatistics::BlockSpare8; k <= SearchStatistics::BlockFilesFound; ++k) (*stats)[k] += 1;
    if (read_sectors) {
      std::vector<uint8_t> buf(count * kSectorSize);
      for (uint64_t s = 0; s < count; ++s) {
        uint8_t* sector = buf.data() + s * kSectorSize;
        // A failed read is zeroed here, so an all-zero sector marks a failure. A nonzero sector
        // whose pattern number differs from its index means stale or misplaced bytes.
        if (!device_->ReadSectors(sector, first + s, 1)) std::memset(sector, 0, kSectorSize);
        bool zero = std::all_of(sector, sector + kSectorSize, [](uint8_t b) { return b == 0; });
        if (zero) {
          zero_sectors.push_back(first + s);
        } else if (PatternSectorNumber(sector) != first + s) {
          wrong_sectors.push_back(first + s);
        }
      }
    }
    return 0;
  }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>&) override {}
  void SetRawFileSet(CRawFileSet*) override {}
  int32_t GetControllerKind() override { return ControllerKindRaw; }
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo*, IStorageDev*, int32_t, int32_t, int32_t,
                                      IDIRBuildCallback*) override {
    return nullptr;
  }

  std::vector<Block> blocks;
  int32_t block_sectors = 0;
  int32_t device_type = -1;
  int64_t throw_at_block = -1;
  bool throw_in_begin = false;
  bool read_sectors = false;
  bool stale_working_counter = false;
  std::vector<uint64_t> zero_sectors, wrong_sectors;

 private:
  void Log(const char* what) { log_->push_back(name_ + "." + what); }
  std::string name_;
  std::vector<std::string>* log_;
  IStorageDev* device_ = nullptr;
};

class RecordingCallback : public IIntelligentSearchCallback {
 public:
  void SetProgress(uint64_t position) override { progress.push_back(position); }
  void SetRange(uint64_t first, uint64_t last) override {
    range_first = first;
    range_last = last;
    ++ranges;
  }
  // Turns true on call cancel_after + 1. For example, 2 lets two checks pass and cancels on the
  // third.
  bool IsCancelled() override { return ++cancel_checks > cancel_after; }
  void DispatchPendingMessages() override { ++dispatches; }
  void GetStatistics(SearchStatistics* out) override { *out = last; }
  void SetStatistics(const SearchStatistics* in) override { last = *in; }

  int cancel_after = 1 << 30;  // IsCancelled turns true after this many calls
  int cancel_checks = 0;
  int ranges = 0;
  // 99 shows whether SetRange ran at all.
  uint64_t range_first = 99, range_last = 99;
  std::vector<uint64_t> progress;
  int dispatches = 0;
  SearchStatistics last{};
};

// A is added before B, so the shared log shows the order in which the driver calls them.
struct Scan {
  std::vector<std::string> log;
  RecordingController a{"A", &log};
  RecordingController b{"B", &log};
  RecordingCallback callback;
  CIntelligentSearchController driver;

  bool Run(IStorageDev* device) {
    driver.AddController(&a);
    driver.AddController(&b);
    driver.SetDevice(device);
    return driver.Run(&callback);
  }
};

// Splits the device into 1000-sector blocks, the last one shorter. 2500 gives {0,1000},
// {1000,1000}, {2000,500}, and 0 gives none.
std::vector<Block> ExpectedBlocks(uint64_t sectors) {
  std::vector<Block> out;
  for (uint64_t f = 0; f < sectors; f += 1000) out.push_back({f, std::min<uint64_t>(1000, sectors - f)});
  return out;
}

class BlockLoopTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(BlockLoopTest, EveryControllerSeesEveryBlockOnceInOrder) {
  const uint64_t sectors = GetParam();
  MemoryDevice dev(sectors);
  Scan scan;
  ASSERT_TRUE(scan.Run(&dev));
  EXPECT_TRUE(scan.driver.IsDone());

  const auto expected = ExpectedBlocks(sectors);
  EXPECT_EQ(scan.a.blocks, expected);
  EXPECT_EQ(scan.b.blocks, expected);
  EXPECT_EQ(scan.a.block_sectors, 1000);
  EXPECT_EQ(scan.a.device_type, DeviceTypeCache);
  // The range runs from 0 to the block count. Progress reports each block index once, and the
  // driver dispatches messages once per block.
  EXPECT_EQ(scan.callback.ranges, 1);
  EXPECT_EQ(scan.callback.range_first, 0u);
  EXPECT_EQ(scan.callback.range_last, expected.size());
  std::vector<uint64_t> progress;
  for (uint64_t i = 0; i < expected.size(); ++i) progress.push_back(i);
  EXPECT_EQ(scan.callback.progress, progress);
  EXPECT_EQ(scan.callback.dispatches, static_cast<int>(expected.size()));

  // Each phase runs on every controller before the next phase starts.
  std::vector<std::string> order = {"A.SetDevice", "B.SetDevice", "A.SetBlockSectors", "B.SetBlockSectors",
                                    "A.BeginSearch", "B.BeginSearch", "A.EndSearch", "B.EndSearch"};
  EXPECT_EQ(scan.log, order);
}

// Counts on both sides of the 1000-sector block edges, plus an empty device.
INSTANTIATE_TEST_SUITE_P(SectorCounts, BlockLoopTest,
                         ::testing::Values(0, 1, 999, 1000, 1001, 2500, 3000, 7777));

TEST(ScanDriverTest, ReadAheadChangesNothingTheControllersSee) {
  MemoryDevice dev(4321);
  FillPattern(dev);
  for (uint64_t s : {7, 1500, 3999}) dev.FailSector(s);
  Scan scan;
  scan.a.read_sectors = true;
  scan.driver.SetReadAhead(true);
  ASSERT_TRUE(scan.Run(&dev));
  EXPECT_EQ(scan.a.blocks, ExpectedBlocks(4321));
  EXPECT_EQ(scan.b.blocks, ExpectedBlocks(4321));
  EXPECT_EQ(scan.a.zero_sectors, (std::vector<uint64_t>{7, 1500, 3999}));
  EXPECT_TRUE(scan.a.wrong_sectors.empty());
}

TEST(ScanDriverTest, CancelBeforeTheFirstBlockStillEndsTheSearch) {
  MemoryDevice dev(5000);
  Scan scan;
  // The first cancel check is already true, so no block is scanned, but EndSearch still runs on
  // both controllers.
  scan.callback.cancel_after = 0;
  ASSERT_TRUE(scan.Run(&dev));
  EXPECT_TRUE(scan.a.blocks.empty());
  EXPECT_TRUE(scan.b.blocks.empty());
  EXPECT_TRUE(scan.callback.progress.empty());
  EXPECT_EQ(scan.log.back(), "B.EndSearch");
  EXPECT_EQ(scan.log[scan.log.size() - 2], "A.EndSearch");
}

TEST(ScanDriverTest, CancelBetweenBlocksKeepsWhatWasScanned) {
  MemoryDevice dev(5000);
  Scan scan;
  scan.callback.cancel_after = 2;
  ASSERT_TRUE(scan.Run(&dev));
  EXPECT_EQ(scan.a.blocks, (std::vector<Block>{{0, 1000}, {1000, 1000}}));
  EXPECT_EQ(scan.b.blocks.size(), 2u);
  EXPECT_EQ(scan.log.back(), "B.EndSearch");
}

TEST(ScanDriverTest, AControllerThatThrowsCostsThatBlockOnly) {
  MemoryDevice dev(3500);
  Scan scan;
  scan.a.throw_at_block = 1;
  ASSERT_TRUE(scan.Run(&dev));
  // Block 1 is skipped for both controllers, but progress still reports all four block indices.
  EXPECT_EQ(scan.a.blocks, (std::vector<Block>{{0, 1000}, {2000, 1000}, {3000, 500}}));
  EXPECT_EQ(scan.b.blocks, scan.a.blocks) << "controllers after the thrower skip the block too";
  EXPECT_EQ(scan.callback.progress, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(scan.log.back(), "B.EndSearch");
}

TEST(ScanDriverTest, AControllerThatThrowsOnBeginDoesNotStopTheScan) {
  MemoryDevice dev(1500);
  Scan scan;
  scan.a.throw_in_begin = true;
  ASSERT_TRUE(scan.Run(&dev));
  EXPECT_EQ(scan.b.blocks.size(), 2u);
  EXPECT_EQ(scan.log.back(), "B.EndSearch");
}

TEST(ScanDriverTest, UnreadableSectorsAreSeenAsZerosNeverAsStaleBytes) {
  MemoryDevice dev(3300);
  FillPattern(dev);
  // 1999 and 2000 fall on either side of a block edge; 3299 is the device's last sector.
  for (uint64_t s : {5, 1003, 1999, 2000, 3299}) dev.FailSector(s);
  Scan scan;
  scan.a.read_sectors = true;
  ASSERT_TRUE(scan.Run(&dev));
  EXPECT_EQ(scan.a.blocks.size(), 4u) << "the scan goes on to the end";
  EXPECT_EQ(scan.a.zero_sectors, (std::vector<uint64_t>{5, 1003, 1999, 2000, 3299}));
  EXPECT_TRUE(scan.a.wrong_sectors.empty());
}

TEST(ScanDriverTest, WorkingCountersAreResetBeforeEveryBlock) {
  MemoryDevice dev(4000);
  Scan scan;
  ASSERT_TRUE(scan.Run(&dev));
  // Each controller adds 1 to every working counter per block: the driver
  // zeroes the block counters first, so B always found A's 1 in those, but
  // A found zeros.
  EXPECT_FALSE(scan.a.stale_working_counter);
  EXPECT_TRUE(scan.b.stale_working_counter);
  const SearchStatistics& s = scan.driver.GetStatistics();
  // Four blocks times two controllers gives 8. Block counters are zeroed before each block, so
  // they hold only the last block's 2. The other counters that the loop increments keep adding up
  // to 8.
  EXPECT_EQ(s[SearchStatistics::TotalFilesFound], 8u);
  for (int k : SearchStatistics::kBlockCounters) EXPECT_EQ(s[k], 2u) << k;
  for (int k : {SearchStatistics::ControllerSpare10, SearchStatistics::NtfsBootSectors,
                SearchStatistics::NtfsBlockFileRecords}) {
    EXPECT_EQ(s[k], 8u) << k;
  }
  // The final statistics also reached the callback through SetStatistics.
  EXPECT_EQ(scan.callback.last[SearchStatistics::TotalFilesFound], 8u);
}

TEST(ScanDriverTest, CallingThreadPumpsWhileTheWorkerScans) {
  // The controller holds the scan until the pump has run, so the pump must
  // be called while the worker is busy.
  struct WaitForPump : RecordingController {
    using RecordingController::RecordingController;
    std::atomic<bool>* pumped = nullptr;
    // Spins until the pump has run, for up to 10 seconds, so the scan can only go on if the
    // calling thread pumps while the worker is busy.
    void BeginSearch() override {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!pumped->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
  };
  std::vector<std::string> log;
  std::atomic<bool> pumped{false};
  WaitForPump controller("W", &log);
  controller.pumped = &pumped;
  MemoryDevice dev(10);
  CIntelligentSearchController driver;
  driver.AddController(&controller);
  driver.SetDevice(&dev);
  int pumps = 0;
  // Uses no callback, only a pump function; 10 sectors make one block.
  ASSERT_TRUE(driver.Run(nullptr, [&] {
    ++pumps;
    pumped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_GE(pumps, 1);
  EXPECT_EQ(controller.blocks.size(), 1u);
}

TEST(ScanDriverTest, EmptyImageIsScannedAsNothing) {
  // A zero-length image gives an empty range, yet BeginSearch and EndSearch each still run exactly
  // once.
  auto path = std::filesystem::temp_directory_path() / ("cr_empty_" + std::to_string(::getpid()) + ".img");
  std::ofstream(path).close();
  CImageDev image(path.string());
  ASSERT_TRUE(image.IsOpen());
  Scan scan;
  ASSERT_TRUE(scan.Run(&image));
  std::filesystem::remove(path);
  EXPECT_TRUE(scan.a.blocks.empty());
  EXPECT_EQ(scan.callback.range_last, 0u);
  EXPECT_EQ(std::count(scan.log.begin(), scan.log.end(), "A.BeginSearch"), 1);
  EXPECT_EQ(std::count(scan.log.begin(), scan.log.end(), "A.EndSearch"), 1);
}

}  // namespace
}  // namespace cr
