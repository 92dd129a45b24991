/*
 * Tests the per-user named objects: the instance lock file, the named semaphore, and the
 * shared-memory section with its robust mutex. Each test points XDG_RUNTIME_DIR and CR_SHM_PREFIX
 * at a folder and prefix of its own, so the paths from InstanceLock::LockPath and the names from
 * SharedObjectName land there and runs cannot meet. The first tests check plain behaviour in one
 * or two processes. The later ones have another user create an object under the expected name
 * first. They then check that our code replaces or refuses that object instead of using it, and
 * that the result is ours with mode 0600.
 */
#include "platform/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/shm_mutex.h"
#include "platform/shm_section.h"
#include "tests/common/other_user.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

// Each test gets its own runtime folder and name prefix.
class NamedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the pid and the test's name. The remove_all that follows clears
    // anything a killed earlier run left under the same name.
    dir_ = fs::temp_directory_path() / ("cr-named-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set before any object is made: LockPath and SharedObjectName read these variables when
    // called, which the PlantedLock test relies on when it moves XDG_RUNTIME_DIR part-way through.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("CR_SHM_PREFIX", ("/crtest_named_" + std::to_string(::getpid())).c_str(), 1);
  }
  void TearDown() override {
    // Unset so that tests run later in the same process do not inherit this test's folder or
    // prefix.
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("CR_SHM_PREFIX");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Two InstanceLock objects in one process still exclude each other on the same name, while a
// different name is independent. After Release the name can be taken again.
TEST_F(NamedObjectsTest, OneHolderOfALockAtATime) {
  InstanceLock first;
  InstanceLock second;
  ASSERT_EQ(first.Acquire("{LOCK}"), InstanceLock::Result::kAcquired);
  EXPECT_EQ(fs::path(first.Path()).parent_path(), dir_);
  // The lock path contains the effective uid in decimal, so each user has a separate lock.
  EXPECT_NE(first.Path().find(std::to_string(::geteuid())), std::string::npos);
  EXPECT_EQ(second.Acquire("{LOCK}"), InstanceLock::Result::kHeldElsewhere);
  EXPECT_EQ(second.Acquire("{OTHER}"), InstanceLock::Result::kAcquired);
  first.Release();
  InstanceLock third;
  EXPECT_EQ(third.Acquire("{LOCK}"), InstanceLock::Result::kAcquired);
  // Masking with fs::perms::all drops the set-id and sticky bits, leaving only read and write for
  // the owner to compare.
  EXPECT_EQ(fs::status(third.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The child takes the lock, reports 'y' or 'n' over the pipe, and then pauses forever so that it
// never releases the lock itself. Once it is killed and reaped, the lock must be free again
// without any cleanup by its holder.
TEST_F(NamedObjectsTest, AKilledHolderLeavesTheLockFree) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLock lock;
    const char ok = lock.Acquire("{LOCK}") == InstanceLock::Result::kAcquired ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    // Keeps the lock held until the parent's SIGKILL.
    for (;;) ::pause();
  }
  char ok = 0;
  // Blocks until the child has answered, so the kHeldElsewhere check below cannot run before the
  // child holds the lock.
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

// A symbolic link planted under the lock's name must make Acquire fail. The target must keep its 4
// bytes ("keep"), so the link was not followed to truncate or write the file.
TEST_F(NamedObjectsTest, APlantedLinkIsNeverFollowed) {
  const fs::path target = dir_ / "victim";
  { std::FILE* f = std::fopen(target.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  fs::create_symlink(target, InstanceLock::LockPath("{LOCK}"));
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire("{LOCK}"), InstanceLock::Result::kFailed);
  EXPECT_EQ(fs::file_size(target), 4u);
}

// One Post satisfies exactly one wait and is then used up: after b's TimedWait succeeds, a's
// TryWait finds nothing, as with an auto-reset event. The first Unlink clears a leftover from an
// earlier run, and the second Unlink fails because the name is already gone.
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

// --- objects planted by another user --------------------------------------
//
// /tmp and /dev/shm are shared by every user and the names are predictable:
// another user can make an object of the name first, open to everyone. None
// of them may be taken as ours.

struct Owner {
  uid_t uid = 0;
  mode_t mode = 0;
};

// Uses lstat so that a link is reported as itself. If the path is missing it returns uid -1, which
// no check below expects.
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0};
  // The 07777 mask keeps the permission, set-id and sticky bits and drops the file-type bits.
  return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// POSIX shared-memory names start with '/' and appear as files under /dev/shm, so "/x" becomes
// "/dev/shm/x".
std::string ShmFile(const std::string& name) { return "/dev/shm" + name; }

struct PlantedLockCase {
  const char* what;
  bool plantedByOther;  // else made by us with `mode`
  mode_t mode;
};

class PlantedLock : public NamedObjectsTest, public ::testing::WithParamInterface<PlantedLockCase> {};

// The other user holds a lock on the file at the name: taking that file would
// make us believe another instance of ours runs.
TEST_P(PlantedLock, IsReplacedByAPrivateFileOfOurs) {
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const PlantedLockCase& c = GetParam();
  const fs::path shared = dir_ / "shared";
  // The runtime folder becomes 0755 so the other user can reach into it, and "shared" becomes
  // world-writable with the sticky bit, so the other user can create a file there.
  fs::create_directories(shared);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);  // like /tmp
  setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
  const std::string path = InstanceLock::LockPath("{LOCK}");
  // In the "ours" case we make the file first with O_EXCL, then fchmod it to the case's mode,
  // which sets the mode exactly, without the umask.
  if (!c.plantedByOther) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, c.mode);
    ::close(fd);
  }
  // As the other user, either create the file with the case's mode or open our existing one for
  // reading. Then take a non-blocking exclusive flock on it. Ready() is true only if that lock was
  // taken.
  test::OtherUserProcess other([&] {
    const int fd = c.plantedByOther ? ::open(path.c_str(), O_RDWR | O_CREAT, c.mode) : ::open(path.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // held until the process ends
  });
  ASSERT_TRUE(other.Ready());

  InstanceLock lock;
  // Acquire still succeeds. The owner and mode checks that follow show that the file now at the
  // name is a new one of ours, not the planted or loose one.
  EXPECT_EQ(lock.Acquire("{LOCK}"), InstanceLock::Result::kAcquired);
  const Owner owner = OwnerOf(path);
  EXPECT_EQ(owner.uid, ::geteuid());
  EXPECT_EQ(owner.mode, 0600u);
  // And it is a real lock.
  InstanceLock second;
  EXPECT_EQ(second.Acquire("{LOCK}"), InstanceLock::Result::kHeldElsewhere);
  // The other user cannot open ours to lock it against us.
  EXPECT_FALSE(test::RunAsOtherUser([&] { return ::open(path.c_str(), O_RDONLY) >= 0; }));
}

// Each case is named after its `what` text, so a failure names the planted situation.
INSTANTIATE_TEST_SUITE_P(Cases, PlantedLock,
                         ::testing::Values(PlantedLockCase{"planted_open_to_all", true, 0666},
                                           PlantedLockCase{"planted_private", true, 0600},
                                           PlantedLockCase{"ours_readable_by_others", false, 0644}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(NamedObjectsTest, APlantedSemaphoreIsNeverWaitedOn) {
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // The other user makes the semaphore first with mode 0666 and posts it three times. OpenOrCreate
  // and OpenExisting must both refuse it. CreateFresh must replace it with one of ours that starts
  // at zero.
  const std::string name = SharedObjectName("{EVENT}");
  NamedSemaphore::Unlink(name);
  ASSERT_TRUE(test::RunAsOtherUser([&] {
    sem_t* s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 0);
    if (s == SEM_FAILED) return false;
    for (int i = 0; i < 3; ++i) ::sem_post(s);
    return true;
  }));
  // Confirms that the semaphore was really planted by the other user before checking that we
  // refuse it.
  ASSERT_EQ(OwnerOf(NamedSemaphore::BackingFile(name)).uid, test::kOtherUser);

  NamedSemaphore opened;
  EXPECT_FALSE(opened.OpenOrCreate(name));
  EXPECT_FALSE(opened.OpenExisting(name));
  // `opened` holds no semaphore after both refusals, so TryWait cannot take one of the planted
  // posts.
  EXPECT_FALSE(opened.TryWait());

  NamedSemaphore fresh;
  ASSERT_TRUE(fresh.CreateFresh(name));
  // Had the planted semaphore been reused, its count of 3 would make this TryWait succeed.
  EXPECT_FALSE(fresh.TryWait()) << "the planted posts came along";
  const Owner owner = OwnerOf(NamedSemaphore::BackingFile(name));
  EXPECT_EQ(owner.uid, ::geteuid());
  EXPECT_EQ(owner.mode, 0600u);
  // The other user can neither post ours nor take the name back.
  EXPECT_FALSE(test::RunAsOtherUser([&] { return ::sem_open(name.c_str(), 0) != SEM_FAILED; }));
  EXPECT_FALSE(test::RunAsOtherUser([&] { return ::sem_unlink(name.c_str()) == 0; }));
  // Our count is still zero after the other user's failed open and unlink.
  EXPECT_FALSE(fresh.TryWait());
  // Ours opens again as before.
  NamedSemaphore again;
  ASSERT_TRUE(again.OpenOrCreate(name));
  EXPECT_TRUE(again.Post());
  // `again` opened the same semaphore as `fresh`, so its Post is what fresh's TryWait takes.
  EXPECT_TRUE(fresh.TryWait());
  NamedSemaphore::Unlink(name);
}

TEST_F(NamedObjectsTest, PlantedSharedMemoryIsNeverUsed) {
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // Both names go through SharedObjectName, so they carry the test's prefix and the uid suffix, as
  // the code under test would compute them.
  const std::string section = SharedObjectName("ORV{SECTION}");
  const std::string mutex = SharedObjectName("ORV_MUTEX{SECTION}");
  SharedMemorySection::Unlink(section);
  RobustSharedMutex::Unlink(mutex);
  // The other user creates both objects with mode 0666 and 8192 bytes each, every byte set to 'X'.
  constexpr size_t kSize = 8192;
  ASSERT_TRUE(test::RunAsOtherUser([&] {
    for (const std::string& name : {section, mutex}) {
      const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0 || ::ftruncate(fd, kSize) != 0) return false;
      void* view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (view == MAP_FAILED) return false;
      std::memset(view, 'X', kSize);  // a planted length and a planted "mutex"
      ::munmap(view, kSize);
      ::close(fd);
    }
    return true;
  }));

  SharedMemorySection opened;
  // OpenExisting refuses the planted section even though its name and size match.
  EXPECT_FALSE(opened.OpenExisting(section, kSize));
  SharedMemorySection made;
  ASSERT_TRUE(made.Create(section, kSize));
  // A reused planted section would start with 'X' here instead of zero.
  EXPECT_EQ(made.data()[0], 0) << "the planted section was taken";
  RobustSharedMutex m;
  ASSERT_TRUE(m.OpenOrCreate(mutex));
  // The mutex object made over the planted name must lock normally, which it could not do if it
  // used the 'X' bytes as a mutex.
  EXPECT_EQ(m.Lock(1000), MutexLockResult::kLocked);
  m.Unlock();
  for (const std::string& name : {section, mutex}) {
    const Owner owner = OwnerOf(ShmFile(name));
    EXPECT_EQ(owner.uid, ::geteuid()) << name;
    EXPECT_EQ(owner.mode, 0600u) << name;
    EXPECT_FALSE(test::RunAsOtherUser([&] { return ::shm_open(name.c_str(), O_RDONLY, 0) >= 0; })) << name;
  }
  // A section of ours that others may open is not trusted either.
  ASSERT_EQ(::chmod(ShmFile(section).c_str(), 0644), 0);
  // After the chmod to 0644, OpenExisting refuses even our own section because others may read it.
  SharedMemorySection loose;
  EXPECT_FALSE(loose.OpenExisting(section, kSize));
  SharedMemorySection::Unlink(section);
  RobustSharedMutex::Unlink(mutex);
}

}  // namespace
}  // namespace cr
