// The thumbnail grid's request list: which files may get a picture, front
// insertion with the newest taken first, no file twice, and the bound that
// drops the oldest request.

#include "workflow/preview/thumb_requests.h"

#include <gtest/gtest.h>

#include <vector>

namespace cr {
namespace {

// Distinct node addresses; the list never looks behind them.
struct Nodes {
  explicit Nodes(size_t n) : slots(n) {}
  CFileNode* operator[](size_t i) { return reinterpret_cast<CFileNode*>(&slots[i]); }
  std::vector<long> slots;
};

TEST(ThumbnailWanted, SizeAndAttributeRules) {
  const struct {
    uint64_t size;
    uint16_t attributes;
    bool wanted;
  } cases[] = {
      {0, 0, true},
      {1, 0x20, true},                      // archive
      {15ull * 1024 * 1024, 0, true},       // exactly 15 MiB
      {15ull * 1024 * 1024 + 1, 0, false},  // one byte more
      {UINT64_MAX, 0, false},
      {100, 0x10, false},               // folder
      {100, 0x40, false},               // encrypted
      {100, 0x800, true},               // compressed is read like any file
      {100, 0x01 | 0x02 | 0x04, true},  // read-only, hidden, system
      {100, 0x10 | 0x40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " / 0x" << std::hex << c.attributes);
    EXPECT_EQ(ThumbnailWanted(c.size, c.attributes), c.wanted);
  }
}

TEST(ThumbRequestQueue, NewestFirstNoDuplicatesOldestDropped) {
  Nodes n(100);
  ThumbRequestQueue q;
  EXPECT_EQ(q.limit(), kThumbMaxRequests);
  EXPECT_EQ(q.TakeNewest(), nullptr);
  EXPECT_FALSE(q.Push(nullptr));

  for (size_t i = 0; i < 50; ++i) {
    EXPECT_TRUE(q.Push(n[i]));
    EXPECT_LE(q.size(), kThumbMaxRequests);
  }
  // The forty pushed last, newest first; 0..9 were dropped.
  std::vector<CFileNode*> want;
  for (size_t i = 50; i-- > 10;) want.push_back(n[i]);
  EXPECT_EQ(q.Snapshot(), want);
  EXPECT_FALSE(q.Contains(n[9]));

  // A queued file is not queued again and keeps its place.
  EXPECT_FALSE(q.Push(n[30]));
  EXPECT_FALSE(q.Push(n[49]));
  EXPECT_EQ(q.Snapshot(), want);

  // A dropped file may be asked for again: it comes in front, the oldest goes.
  EXPECT_TRUE(q.Push(n[3]));
  EXPECT_EQ(q.size(), kThumbMaxRequests);
  EXPECT_EQ(q.Snapshot().front(), n[3]);
  EXPECT_FALSE(q.Contains(n[10]));

  // The worker takes the newest first, down to the oldest.
  EXPECT_EQ(q.TakeNewest(), n[3]);
  EXPECT_EQ(q.TakeNewest(), n[49]);
  EXPECT_EQ(q.TakeNewest(), n[48]);
  // A file taken by the worker may be queued again (its picture is not made yet).
  EXPECT_TRUE(q.Push(n[48]));
  EXPECT_EQ(q.TakeNewest(), n[48]);
  size_t left = 0;
  CFileNode* last = nullptr;
  while (CFileNode* node = q.TakeNewest()) {
    last = node;
    ++left;
  }
  EXPECT_EQ(left, kThumbMaxRequests - 3);
  EXPECT_EQ(last, n[11]);
  EXPECT_TRUE(q.empty());
}

TEST(ThumbRequestQueue, SmallLimitsAndClear) {
  Nodes n(4);
  ThumbRequestQueue none(0);
  EXPECT_FALSE(none.Push(n[0]));
  EXPECT_TRUE(none.empty());

  ThumbRequestQueue one(1);
  EXPECT_TRUE(one.Push(n[0]));
  EXPECT_TRUE(one.Push(n[1]));
  EXPECT_EQ(one.Snapshot(), std::vector<CFileNode*>{n[1]});
  one.Clear();
  EXPECT_TRUE(one.empty());
  EXPECT_TRUE(one.Push(n[1]));
}

}  // namespace
}  // namespace cr
