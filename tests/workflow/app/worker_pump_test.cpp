// Work on a worker thread while the caller pumps, and the deleted-files mode
// on top of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/device/image_dev.h"
#include "tests/common/fixtures.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/pipeline/worker_pump.h"

namespace cr::app {
namespace {

TEST(WorkerPump, RunsOnAWorkerWhileThePumpIsCalled) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  std::atomic<bool> release{false};
  int pumps = 0;
  const int result = RunWhilePumping<int>(
      [&] {
        ran_on = std::this_thread::get_id();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 42;
      },
      [&] {
        // The pump sees the worker still running; the third call lets it end.
        if (++pumps == 3) release.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
  EXPECT_EQ(result, 42);
  EXPECT_NE(ran_on, caller);
  EXPECT_GE(pumps, 3);
}

TEST(WorkerPump, WithoutAPumpRunsHereAndPassesExceptionsOn) {
  std::thread::id ran_on;
  RunWhilePumping([&] { ran_on = std::this_thread::get_id(); }, {});
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto pump = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  EXPECT_THROW(RunWhilePumping([] { throw std::runtime_error("x"); }, pump), std::runtime_error);
}

// The tree-building dialog's callback cancels through CheckCancel only and
// leaves IsBuildCancelled at its default 0.
class CheckCancelOnly : public CPlainDIRBuildCallback {
 public:
  int32_t IsBuildCancelled() override { return 0; }
};

TEST(DeletedMode, CancelSeenThroughCheckCancelGivesNoResult) {
  CImageDev card(test::FixturePath("demo_card/card.img").string());
  ASSERT_TRUE(card.IsOpen());
  const PartitionInfo entry = ProbedVolumeEntry(&card);
  ASSERT_EQ(entry.fs_kind, kFsFat32);

  CheckCancelOnly cancelled;
  cancelled.CancelAfterCalls(3);
  OwnedTree<CFileSystemNode> root;
  auto pump = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  EXPECT_EQ(RunDeletedMode(&card, entry, false, &cancelled, pump, &root), ModeStatus::kCancelled);
  EXPECT_FALSE(root);

  CheckCancelOnly plain;
  EXPECT_EQ(RunDeletedMode(&card, entry, false, &plain, pump, &root), ModeStatus::kOk);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->HasChildren());

  PartitionInfo unknown = ProbedVolumeEntry(&card);
  unknown.fs_kind = kFsNone;
  EXPECT_EQ(RunDeletedMode(&card, unknown, false, &plain, pump, &root), ModeStatus::kNotRecognized);
}

}  // namespace
}  // namespace cr::app
