/*
 * Tests the build-progress callback: the defaults that a minimal implementation inherits for the
 * step total and cancellation, and the plain implementation. The plain one counts phases,
 * positions, work and status calls, cancels on request or after a chosen number of calls, and can
 * print each phase's text with coarse percentage lines to a stdio stream. Every call returns
 * either kBuildContinue or kBuildCancelled.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "engine/model/file_node.h"
#include "support/string_table.h"

namespace cr {
namespace {

// The bare interface: only the abstract slots implemented.
class MinimalCallback : public IDIRBuildCallback {
 public:
  int32_t BeginPhase(std::u16string_view, int32_t) override { return 0; }
  int32_t Step(int32_t) override { return 0; }
  int32_t SetPosition(int32_t) override { return 0; }
  int32_t EndPhase() override { return 0; }
  int32_t CheckCancel() override { return 0; }
  std::u16string GetText(int32_t) override { return {}; }
};

// With only the abstract slots filled in, SetStepTotal returns 0 and is ignored, so GetStepTotal
// stays at 1, and the build never reports itself cancelled.
TEST(DIRBuildCallback, InterfaceDefaults) {
  MinimalCallback cb;
  IDIRBuildCallback& i = cb;
  EXPECT_EQ(i.GetStepTotal(), 1);
  EXPECT_EQ(i.SetStepTotal(77), 0);
  EXPECT_EQ(i.GetStepTotal(), 1);
  EXPECT_EQ(i.IsBuildCancelled(), 0);
}

TEST(PlainDIRBuildCallback, CountsPhasesAndWork) {
  CPlainDIRBuildCallback cb;
  IDIRBuildCallback& i = cb;
  EXPECT_EQ(i.GetText(kStrReadingPartitionInfo),
            u"Reading partition information...");
  EXPECT_EQ(i.GetText(-12345), u"");
  EXPECT_EQ(i.BeginPhase(u"Reading", 100), kBuildContinue);
  EXPECT_EQ(cb.GetPhaseText(), u"Reading");
  EXPECT_EQ(cb.GetPhaseTotal(), 100);
  EXPECT_EQ(i.Step(10), kBuildContinue);
  EXPECT_EQ(i.Step(5), kBuildContinue);
  EXPECT_EQ(cb.GetPosition(), 15);
  EXPECT_EQ(cb.GetWorkDone(), 15);
  EXPECT_EQ(i.SetPosition(60), kBuildContinue);
  EXPECT_EQ(cb.GetPosition(), 60);
  // SetPosition moves the position to 60 but adds one unit of work, so work done goes from 15 to
  // 16 rather than jumping to 60.
  EXPECT_EQ(cb.GetWorkDone(), 16);
  // Ending a phase moves the position to its total (100) and resets the work done to 0.
  EXPECT_EQ(i.EndPhase(), kBuildContinue);
  EXPECT_EQ(cb.GetPosition(), 100);
  EXPECT_EQ(cb.GetWorkDone(), 0);
  EXPECT_EQ(i.SetStepTotal(500), 0);
  EXPECT_EQ(i.GetStepTotal(), 500);
  EXPECT_EQ(i.IsBuildCancelled(), 0);
  EXPECT_EQ(cb.GetPhaseCount(), 1);
  // Five status calls: BeginPhase, two Steps, SetPosition and EndPhase. GetText, SetStepTotal and
  // IsBuildCancelled do not count.
  EXPECT_EQ(cb.GetStatusCalls(), 5);
}

TEST(PlainDIRBuildCallback, CancelsOnRequestOrAfterChosenCalls) {
  CPlainDIRBuildCallback after;
  after.CancelAfterCalls(3);
  EXPECT_EQ(after.BeginPhase(u"x", 10), kBuildContinue);
  EXPECT_EQ(after.Step(1), kBuildContinue);
  EXPECT_EQ(after.IsBuildCancelled(), 0);
  // The first two calls still continue, CheckCancel then reports cancellation, and every later
  // call keeps returning kBuildCancelled.
  EXPECT_EQ(after.CheckCancel(), kBuildCancelled);
  EXPECT_EQ(after.IsBuildCancelled(), 1);
  EXPECT_EQ(after.Step(1), kBuildCancelled);  // stays cancelled
  EXPECT_EQ(after.EndPhase(), kBuildCancelled);

  CPlainDIRBuildCallback asked;
  EXPECT_EQ(asked.CheckCancel(), kBuildContinue);
  // A cancel requested on another thread is seen by CheckCancel on this thread once that thread
  // has been joined.
  std::thread other([&] { asked.RequestCancel(); });
  other.join();
  EXPECT_EQ(asked.CheckCancel(), kBuildCancelled);
  EXPECT_NE(asked.IsBuildCancelled(), 0);
}

TEST(PlainDIRBuildCallback, PrintsPhaseAndCoarseProgress) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    CPlainDIRBuildCallback cb(out);
    cb.BeginPhase(u"Building FAT directory tree\u2026", 1000);
    for (int i = 0; i < 1000; ++i) cb.Step(1);
    cb.EndPhase();
    cb.BeginPhase(u"empty", 0);  // no division by zero, no percentages
    cb.Step(3);
  }
  std::rewind(out);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  std::fclose(out);
  // 1000 unit steps print eleven lines, one at each tenth from 0% to 100%, right-aligned to width
  // four. The phase text is written as UTF-8. A phase with a total of 0 prints only its name.
  EXPECT_EQ(text,
            "Building FAT directory tree\xE2\x80\xA6\n"
            "    0%\n   10%\n   20%\n   30%\n   40%\n   50%\n"
            "   60%\n   70%\n   80%\n   90%\n  100%\n"
            "empty\n");
}

}  // namespace
}  // namespace cr
