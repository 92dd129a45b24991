// What the scanning display shows: bar scaling, throttles, estimate and
// elapsed clock.

#include <gtest/gtest.h>

#include "workflow/scan/scan_progress.h"

namespace cr {
namespace {

// The lambda captures this, so the FakeClock must outlive the CScanProgress that holds the clock.
// Tests move time only by assigning now.
struct FakeClock {
  uint64_t now = 0;
  CScanProgress::Clock Get() {
    return [this] { return now; };
  }
};

TEST(ScanProgressTest, RangeIsScaledToAtMostAThousandSteps) {
  struct Case {
    uint64_t first, last, scale, range;
  };
  // Scale is the smallest power of ten that brings (last - first) / scale to at most 1000. For
  // 0..1001, 1001 exceeds 1000, so the scale is 10 and the range is 100. For 0..10010, dividing by
  // 10 gives 1001, so the scale is 100. A reversed range such as 7..3 gives 0 steps. UINT64_MAX /
  // 1e17 truncates to 184.
  for (const auto& c : {Case{0, 0, 1, 0}, Case{0, 1, 1, 1}, Case{0, 1000, 1, 1000}, Case{0, 1001, 10, 100},
                        Case{0, 10000, 10, 1000}, Case{0, 10001, 10, 1000}, Case{0, 10010, 100, 100}, Case{500, 1500, 1, 1000},
                        Case{0, 123456789, 1000000, 123}, Case{7, 3, 1, 0},
                        Case{0, UINT64_MAX, 100000000000000000ull, 184}}) {
    CScanProgress p;
    p.SetRange(c.first, c.last);
    EXPECT_EQ(p.Scale(), c.scale) << c.first << ".." << c.last;
    EXPECT_EQ(p.BarRange(), c.range) << c.first << ".." << c.last;
  }
}

TEST(ScanProgressTest, ProgressIsThrottledAndTheFirstCallOnlyStartsTheClock) {
  FakeClock clock;
  CScanProgress p(clock.Get());
  p.SetRange(0, 5000);  // scale 10, 500 steps
  // The first SetProgress only starts the throttle clock, returns false and leaves the bar at 0.
  clock.now = 1000;
  EXPECT_FALSE(p.SetProgress(100));
  EXPECT_EQ(p.BarPosition(), 0u);
  clock.now = 1300;
  // 300 ms since the clock started is still throttled, and 301 ms repaints. 250 / scale 10 puts
  // the bar at 25 of 500 steps, which is 5 percent.
  EXPECT_FALSE(p.SetProgress(200));
  clock.now = 1301;
  EXPECT_TRUE(p.SetProgress(250));
  EXPECT_EQ(p.BarPosition(), 25u);
  EXPECT_EQ(p.Percent(), 5);
  clock.now = 1400;
  // Only 99 ms after the last repaint, so the update is dropped and the bar keeps its old
  // position.
  EXPECT_FALSE(p.SetProgress(4999));
  EXPECT_EQ(p.BarPosition(), 25u);
}

TEST(ScanProgressTest, EstimateInIntegerArithmetic) {
  FakeClock clock;
  CScanProgress p(clock.Get());
  EXPECT_EQ(p.EstimateText(), "Calculating...");
  p.SetRange(0, 100);
  clock.now = 10;
  p.SetProgress(0);  // starts the throttle clock
  // 2 s for 10 of 100 steps: (100 - 10) * (2000 / 100) / 10 * 100 = 18000 ms.
  clock.now = 2000;
  ASSERT_TRUE(p.SetProgress(10));
  EXPECT_EQ(p.EstimateText(), "0:0:18");
  // 1 h 1 min 1 s and more: no zero padding.
  clock.now = 2000 + 366100;
  ASSERT_TRUE(p.SetProgress(11));
  // The expected text repeats the integer formula of the worked example above, so truncation
  // happens at the same steps.
  EXPECT_EQ(p.EstimateText(), CScanProgress::FormatHms((100 - 11) * (368100 / 100) / 11 * 100));
  EXPECT_EQ(CScanProgress::FormatHms(3661000), "1:1:1");
  EXPECT_EQ(CScanProgress::FormatHms(999), "0:0:0");
}

TEST(ScanProgressTest, ZeroEstimateShowsCalculatingOnlyUntilAnEstimateWasShown) {
  FakeClock clock;
  CScanProgress p(clock.Get());
  p.SetRange(0, 1000);
  p.SetProgress(0);
  clock.now = 400;
  // (1000 - 999) * (400 / 1000) / 999 * 1000 gives 0 in integers. No estimate has been shown yet,
  // so the text stays "Calculating...".
  ASSERT_TRUE(p.SetProgress(999));  // 1 step left after 0.4 s: 0:0:0
  EXPECT_EQ(p.EstimateText(), "Calculating...");
  clock.now = 100000;
  ASSERT_TRUE(p.SetProgress(500));
  // (1000 - 500) * (100000 / 1000) / 500 * 1000 = 100000 ms, which reads as 0:1:40.
  EXPECT_EQ(p.EstimateText(), "0:1:40");
  clock.now = 100400;
  ASSERT_TRUE(p.SetProgress(1000));
  // An estimate has been shown by now, so an estimate of zero reads as 0:0:0 and no longer as
  // "Calculating...".
  EXPECT_EQ(p.EstimateText(), "0:0:0");
}

TEST(ScanProgressTest, StatisticsAreKeptAlwaysAndRepaintedAtMostEvery301Ms) {
  FakeClock clock;
  CScanProgress p(clock.Get());
  SearchStatistics s{};
  s[SearchStatistics::FatBoot] = 3;
  clock.now = 5000;
  EXPECT_TRUE(p.SetStatistics(s));
  s[SearchStatistics::FatBoot] = 4;
  clock.now = 5300;
  // The repaint is refused after 300 ms, yet the new counts are stored, as GetStatistics returning
  // 4 shows.
  EXPECT_FALSE(p.SetStatistics(s));
  SearchStatistics copy{};
  p.GetStatistics(&copy);
  EXPECT_EQ(copy[SearchStatistics::FatBoot], 4u);
  clock.now = 5301;
  EXPECT_TRUE(p.SetStatistics(s));
}

TEST(ScanProgressTest, ElapsedClockCountsSecondsMinutesHours) {
  CScanProgress p;
  // Before the first tick the text is zero-padded. After ticks, each field appears without
  // padding.
  EXPECT_EQ(p.ElapsedText(), "00:00:00");
  p.Tick();
  EXPECT_EQ(p.ElapsedText(), "0:0:1");
  for (int i = 1; i < 3661; ++i) p.Tick();
  EXPECT_EQ(p.ElapsedText(), "1:1:1");
}

TEST(ScanProgressTest, CancelFlag) {
  CScanProgress p;
  EXPECT_FALSE(p.IsCancelled());
  p.Cancel();
  EXPECT_TRUE(p.IsCancelled());
}

}  // namespace
}  // namespace cr
