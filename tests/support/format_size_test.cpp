/*
 * Checks FormatSize against a table of byte counts: the count is scaled by 1024 up to TB at most
 * and shown with four significant digits, so the decimals fall from three to none as the number
 * grows from 1 to 1000.
 */
#include <gtest/gtest.h>

#include "support/format_size.h"

namespace cr {
namespace {

TEST(FormatSizeTest, PrecisionFollowsTheMagnitude) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
  // For example 1536 / 1024 = 1.5, shown as 1.500 KB; UINT64_MAX / TB is just under 2^24 and
  // rounds to 16777216.
  for (const auto& c : {Case{0, "0.000 B"}, Case{1, "1.000 B"}, Case{9, "9.000 B"}, Case{10, "10.00 B"},
                        Case{99, "99.00 B"}, Case{100, "100.0 B"}, Case{999, "999.0 B"},
                        Case{1000, "1000 B"}, Case{1023, "1023 B"}, Case{1024, "1.000 KB"},
                        Case{1536, "1.500 KB"}, Case{512000, "500.0 KB"}, Case{MB, "1.000 MB"},
                        Case{GB * 31 + GB / 2, "31.50 GB"}, Case{256 * GB, "256.0 GB"},
                        Case{2 * TB, "2.000 TB"}, Case{1023 * TB, "1023 TB"},
                        Case{1024 * TB, "1024 TB"},  // no unit beyond TB
                        Case{UINT64_MAX, "16777216 TB"}}) {
    EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace cr
