/*
 * Checks how searched partitions are ranked, ordered, suggested and reported. Each test builds
 * owned records with Make and works on a raw-pointer list from View, so the owned vector must stay
 * alive while the list is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "workflow/pipeline/scan_pipeline.h"

namespace cr {
namespace {

struct P {
  uint64_t start, count, boot, folders, files;
};

// Copies only start, count, boot score and matched folder and file counts into each record; every
// other field keeps its default.
std::vector<std::unique_ptr<CSearchedPartitionInfo>> Make(const std::vector<P>& ps) {
  std::vector<std::unique_ptr<CSearchedPartitionInfo>> out;
  for (const auto& p : ps) {
    auto info = std::make_unique<CSearchedPartitionInfo>();
    info->partition_start_sector = p.start;
    info->sector_count = p.count;
    info->boot_score = p.boot;
    info->folders_matched = p.folders;
    info->files_matched = p.files;
    out.push_back(std::move(info));
  }
  return out;
}

SearchedPartitionList View(const std::vector<std::unique_ptr<CSearchedPartitionInfo>>& v) {
  SearchedPartitionList out;
  for (auto& p : v) out.push_back(p.get());
  return out;
}

// The expected ranks fit this rule: a score of 0 or 1 is used as it is and a larger score by its
// natural log, all divided by the log of the largest score, here 110 from the third row; so 1
// gives 1/log 110, 2 gives log 2/log 110 and the largest gives exactly 1.
TEST(RankSearchedPartitions, ScoresOverLogOfLargest) {
  auto owned = Make({{0, 10, 1, 0, 0}, {0, 10, 2, 0, 0}, {0, 10, 10, 3, 5}, {0, 10, 0, 0, 0}});
  auto list = View(owned);
  RankSearchedPartitions(list);
  const double d = std::log(10.0 + 90 + 10);
  EXPECT_DOUBLE_EQ(list[0]->rank, 1.0 / d);
  EXPECT_DOUBLE_EQ(list[1]->rank, std::log(2.0) / d);
  EXPECT_DOUBLE_EQ(list[2]->rank, 1.0);
  EXPECT_DOUBLE_EQ(list[3]->rank, 0.0);
}

TEST(RankSearchedPartitions, SmallScoresAreNotScaled) {
  // Every score 0 or 1: the denominator is 1 and ranks equal the scores.
  auto owned = Make({{0, 1, 1, 0, 0}, {0, 1, 0, 0, 0}});
  auto list = View(owned);
  RankSearchedPartitions(list);
  EXPECT_EQ(list[0]->rank, 1.0);
  EXPECT_EQ(list[1]->rank, 0.0);

  // A score of 1 beside a largest of 2 ranks above 1 (not clamped).
  auto owned2 = Make({{0, 1, 1, 0, 0}, {0, 1, 2, 0, 0}});
  auto list2 = View(owned2);
  RankSearchedPartitions(list2);
  EXPECT_NEAR(list2[0]->rank, 1.0 / std::log(2.0), 1e-12);
}

// Ranks 5, 9, 5 sort high first and the two equal ranks keep their input order, so the starts read
// 2, 1, 3.
TEST(SortSearchedPartitions, StableForEqualRanks) {
  auto owned = Make({{1, 1, 5, 0, 0}, {2, 1, 9, 0, 0}, {3, 1, 5, 0, 0}});
  auto list = View(owned);
  RankSearchedPartitions(list);
  SortSearchedPartitions(list);
  EXPECT_EQ(list[0]->partition_start_sector, 2u);
  EXPECT_EQ(list[1]->partition_start_sector, 1u);
  EXPECT_EQ(list[2]->partition_start_sector, 3u);
}

struct SuggestCase {
  const char* name;
  std::vector<P> partitions;  // already in list order; rank = boot score
  uint64_t device_sectors;
  std::vector<bool> suggested;
};

class SuggestTest : public ::testing::TestWithParam<SuggestCase> {};

TEST_P(SuggestTest, Suggests) {
  const auto& c = GetParam();
  auto owned = Make(c.partitions);
  auto list = View(owned);
  // The rank comes straight from the boot score, so each case sets ranks without
  // RankSearchedPartitions.
  for (auto* p : list) p->rank = static_cast<double>(p->boot_score);
  SelectSuggestedPartitions(list, c.device_sectors);
  ASSERT_EQ(list.size(), c.suggested.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->suggested, c.suggested[i]) << "partition " << i;
}

// In cut_leaves_both_sides the rank-9 range 400..500 is taken, 0..400 and 500..1000 only touch it
// and are taken too, and 300..500 overlaps it and is left out; overlap_only_higher shows the
// higher rank wins even when listed second.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuggestTest,
    ::testing::Values(
        SuggestCase{"equal_ranks_first_wins", {{0, 100, 2, 0, 0}, {0, 100, 2, 0, 0}}, 1000, {true, false}},
        SuggestCase{"overlap_only_higher", {{0, 100, 1, 0, 0}, {50, 100, 3, 0, 0}}, 1000, {false, true}},
        SuggestCase{"disjoint_both", {{0, 100, 3, 0, 0}, {100, 100, 1, 0, 0}}, 1000, {true, true}},
        SuggestCase{"past_the_end_never", {{900, 200, 5, 0, 0}, {0, 100, 1, 0, 0}}, 1000, {false, true}},
        SuggestCase{"exactly_to_the_end", {{900, 100, 5, 0, 0}}, 1000, {true}},
        SuggestCase{"rank_zero_never", {{0, 100, 0, 0, 0}}, 1000, {false}},
        SuggestCase{"wrapping_range_never", {{UINT64_MAX - 5, 100, 4, 0, 0}}, 1000, {false}},
        SuggestCase{"empty_device", {{0, 0, 4, 0, 0}}, 0, {false}},
        SuggestCase{"cut_leaves_both_sides",
                    {{400, 100, 9, 0, 0}, {0, 400, 2, 0, 0}, {500, 500, 1, 0, 0}, {300, 200, 5, 0, 0}},
                    1000,
                    {true, true, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// 0.125 is 12.5 and rounds up to 13%; 1/log 2 ≈ 1.4427 gives 144%, so values above 1 are not
// capped.
TEST(FormatRank, RoundsHalfUp) {
  EXPECT_EQ(FormatRank(1.0), "100%");
  EXPECT_EQ(FormatRank(0.125), "13%");
  EXPECT_EQ(FormatRank(0.124), "12%");
  EXPECT_EQ(FormatRank(1.0 / std::log(2.0)), "144%");
  EXPECT_EQ(FormatRank(0.0), "0%");
}

}  // namespace
}  // namespace cr

namespace cr {
namespace {

// A count of 0 or of more than 8 gives a message; 1 to 8 gives an empty string.
TEST(ChosenPartitionsMessage, AtLeastOneAtMostEight) {
  struct Case {
    size_t count;
    std::string message;
  };
  for (const Case& c : {Case{0, "Please check the partitions you want to recover."}, Case{1, ""}, Case{8, ""},
                        Case{9, "Please select no more than 8 partitions."}}) {
    EXPECT_EQ(ChosenPartitionsMessage(c.count), c.message) << c.count;
  }
}

}  // namespace
}  // namespace cr
