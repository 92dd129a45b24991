#include "platform/named_objects.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/shm_section.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

// Each test gets its own runtime folder and name prefix.
class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cr-named-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("CR_SHM_PREFIX", ("/crtest_named_" + std::to_string(::getpid())).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("CR_SHM_PREFIX");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(NamedObjectsTest, OneHolderOfALockAtATime) {
  InstanceLock first;
  InstanceLock second;
  ASSERT_EQ(first.Acquire("{LOCK}"), InstanceLock::Result::kAcquired);
  EXPECT_EQ(fs::path(first.Path()).parent_path(), dir_);
  EXPECT_NE(first.Path().find(std::to_string(::geteuid())), std::string::npos);
  EXPECT_EQ(second.Acquire("{LOCK}"), InstanceLock::Result::kHeldElsewhere);
  EXPECT_EQ(second.Acquire("{OTHER}"), InstanceLock::Result::kAcquired);
  first.Release();
  InstanceLock third;
  EXPECT_EQ(third.Acquire("{LOCK}"), InstanceLock::Result::kAcquired);
  EXPECT_EQ(fs::status(third.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(NamedObjectsTest, AKilledHolderLeavesTheLockFree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLock lock;
    const char ok = lock.Acquire("{LOCK}") == InstanceLock::Result::kAcquired ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  InstanceLock mine;
  EXPECT_EQ(mine.Acquire("{LOCK}"), InstanceLock::Result::kHeldElsewhere);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(mine.Acquire("{LOCK}"), InstanceLock::Result::kAcquired);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(NamedObjectsTest, APlantedLinkIsNeverFollowed) {
  const fs::path target = dir_ / "victim";
  { std::FILE* f = std::fopen(target.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  fs::create_symlink(target, InstanceLock::LockPath("{LOCK}"));
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire("{LOCK}"), InstanceLock::Result::kFailed);
  EXPECT_EQ(fs::file_size(target), 4u);
}

TEST_F(NamedObjectsTest, SemaphoreIsAnAutoResetEvent) {
  const std::string name = SharedObjectName("{EVENT}");
  NamedSemaphore::Unlink(name);
  NamedSemaphore missing;
  EXPECT_FALSE(missing.OpenExisting(name));
  NamedSemaphore a;
  NamedSemaphore b;
  ASSERT_TRUE(a.OpenOrCreate(name));
  ASSERT_TRUE(b.OpenExisting(name));
  EXPECT_FALSE(b.TryWait());
  EXPECT_EQ(b.TimedWait(30), NamedSemaphore::WaitResult::kTimeout);
  EXPECT_TRUE(a.Post());
  EXPECT_EQ(b.TimedWait(1000), NamedSemaphore::WaitResult::kSignalled);
  EXPECT_FALSE(a.TryWait());
  EXPECT_TRUE(NamedSemaphore::Unlink(name));
  EXPECT_FALSE(NamedSemaphore::Unlink(name));
}

}  // namespace
}  // namespace cr
