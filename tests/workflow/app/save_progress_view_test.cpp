// The saving dialog's numbers without the dialog.

#include <gtest/gtest.h>

#include "workflow/app/save_progress_view.h"

namespace cr::app {
namespace {

constexpr uint64_t kGiB = CSaveProgressView::kGiB;
constexpr uint64_t kMiB = CSaveProgressView::kMiB;

TEST(SaveProgressView, RangeAndPositionSwitchToMebibytesAtOneGibibyte) {
  struct Case {
    uint64_t total, written, range, position;
  };
  const Case cases[] = {
      {0, 0, 1, 0},
      {0, 500, 1, 1},                          // never beyond the range
      {1, 1, 1, 1},
      {kGiB - 1, kGiB - 1, kGiB - 1, kGiB - 1},  // still bytes
      {kGiB, kGiB / 2, 1024, 512},               // now MiB
      {kGiB, kGiB + 10 * kMiB, 1024, 1024},      // written past the total
      {uint64_t{3} << 40, uint64_t{1} << 40, uint64_t{3} << 20, uint64_t{1} << 20},
  };
  for (const auto& c : cases) {
    CSaveProgressView view(c.total);
    EXPECT_EQ(view.BarRange(), c.range) << c.total;
    EXPECT_EQ(view.BarPosition(c.written), c.position) << c.total << " " << c.written;
    EXPECT_LE(view.Percent(c.written), 100);
  }
}

TEST(SaveProgressView, SizeTextsAtTheirBounds) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 Byte"},           {1023, "1023 Byte"},      {1024, "1.00 KB"},
      {kMiB - 1, "1024.00 KB"}, {kMiB, "1.00 MB"},        {kGiB - 1, "1024.00 MB"},
      {kGiB, "1.00 GB"},        {5 * kGiB / 2, "2.50 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(CSaveProgressView::SizeText(c.bytes), c.text) << c.bytes;
}

TEST(SaveProgressView, ClockAndEstimate) {
  EXPECT_EQ(CSaveProgressView::ClockText(0), "00:00:00");
  EXPECT_EQ(CSaveProgressView::ClockText(3661), "01:01:01");
  EXPECT_EQ(CSaveProgressView::ClockText(100 * 3600), "100:00:00");

  CSaveProgressView view(1000);
  EXPECT_EQ(view.RemainingText(4999, 500), "Calculating...");  // the first five seconds
  EXPECT_EQ(view.RemainingText(60000, 0), "Calculating...");   // nothing written yet
  EXPECT_EQ(view.RemainingText(10000, 500), "00:00:11");       // 10 s left, plus one
  // Written past the total (padding not yet taken back): no wrap to a huge
  // unsigned difference.
  EXPECT_EQ(view.RemainingText(10000, 1500), "00:00:01");

  // A long save of a large selection: the product of bytes and milliseconds
  // overflows 64 bits in integer arithmetic.
  CSaveProgressView big(uint64_t{2} << 40);
  const uint64_t elapsed = 20ULL * 3600 * 1000;  // 20 hours for the first TiB
  EXPECT_EQ(big.RemainingText(elapsed, uint64_t{1} << 40), "20:00:01");
}

}  // namespace
}  // namespace cr::app
