// The shared-memory log block between processes: robust mutex, block limits,
// saving, and a writer killed while it holds the mutex.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shm_mutex.h"
#include "platform/shm_section.h"
#include "support/log.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

// Unique names for one test, removed at the end.
class ShmNames {
 public:
  // The pid plus a process-wide counter make each instance's names unique, even when one test
  // makes several or the tests run in parallel. Both names begin with '/', as POSIX shared-memory
  // names do.
  ShmNames() {
    static std::atomic<int> counter{0};
    const std::string tag = "crshm" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    section = "/" + tag + "_log";
    mutex = "/" + tag + "_mtx";
  }
  ~ShmNames() {
    // The results are ignored: a test may already have unlinked the name itself.
    SharedMemorySection::Unlink(section);
    RobustSharedMutex::Unlink(mutex);
  }
  std::string section;
  std::string mutex;
};

// Saves the log into a temporary file through its descriptor, then rewinds and reads the text
// back. `ok` receives SaveAsFile's result. A save also empties the block, as the tests below check
// through GetUsedLength.
std::string SaveToString(CFMappingLog& log, bool* ok = nullptr) {
  FILE* f = std::tmpfile();
  const bool saved = log.SaveAsFile(fileno(f));
  if (ok) *ok = saved;
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

std::string NumberedLine(const char* who, int i) {
  char line[64];
  std::snprintf(line, sizeof line, "%s line %04d\r\n", who, i);
  return line;
}

// An unset or empty prefix gives "/" plus the base name. A prefix gets a leading '/' and an '_'
// joining it to the base, and every inner '/' becomes '_'. Every name ends in "-" plus the
// effective uid, so ("/a/b", "c/d") gives "/a_b_c_d-1000" for uid 1000.
TEST(SharedObjectName, PrefixFromTheEnvironment) {
  // The caller's value is copied first and restored at the end, so the test leaves the environment
  // as it found it.
  const char* old = std::getenv("CR_SHM_PREFIX");
  const std::string saved = old ? old : "";
  struct Case {
    const char* prefix;  // null: unset
    std::string base;
    std::string name;
  };
  const Case cases[] = {
      {nullptr, "ORV{X}", "/ORV{X}"},
      {"", "ORV{X}", "/ORV{X}"},
      {"/crtest_test_platform", "ORV{X}", "/crtest_test_platform_ORV{X}"},
      {"crtest", "ORV_MUTEX{Y}", "/crtest_ORV_MUTEX{Y}"},
      {"/a/b", "c/d", "/a_b_c_d"},
  };
  const std::string uid = "-" + std::to_string(::geteuid());
  for (const auto& c : cases) {
    if (c.prefix) setenv("CR_SHM_PREFIX", c.prefix, 1); else unsetenv("CR_SHM_PREFIX");
    EXPECT_EQ(SharedObjectName(c.base), c.name + uid);
  }
  if (old) setenv("CR_SHM_PREFIX", saved.c_str(), 1); else unsetenv("CR_SHM_PREFIX");
}

// OpenExisting fails for a missing name and for a size larger than the object. A second mapping
// sees a byte the first one wrote. Unlink succeeds once and then fails.
TEST(SharedMemorySection, OpenExistingNeedsTheNameAndTheSize) {
  ShmNames names;
  SharedMemorySection missing;
  EXPECT_FALSE(missing.OpenExisting(names.section, 4096));
  SharedMemorySection owner;
  ASSERT_TRUE(owner.Create(names.section, 4096));
  owner.data()[100] = 0x5A;
  SharedMemorySection tooBig;
  EXPECT_FALSE(tooBig.OpenExisting(names.section, 8192));
  SharedMemorySection other;
  ASSERT_TRUE(other.OpenExisting(names.section, 4096));
  EXPECT_EQ(other.data()[100], 0x5A);
  EXPECT_TRUE(SharedMemorySection::Unlink(names.section));
  EXPECT_FALSE(SharedMemorySection::Unlink(names.section));
}

// The child locks the mutex and exits while holding it. The parent's next Lock reports kRecovered,
// and after an Unlock the next one is an ordinary kLocked. A mutex that was never opened fails to
// lock.
TEST(RobustSharedMutex, HolderThatDiesIsRecovered) {
  ShmNames names;
  RobustSharedMutex mutex;
  ASSERT_TRUE(mutex.OpenOrCreate(names.mutex));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RobustSharedMutex m;
    if (!m.OpenOrCreate(names.mutex) || m.Lock(1000) != MutexLockResult::kLocked) _exit(2);
    // _exit runs no destructors, so nothing unlocks the mutex before the process ends.
    _exit(0);  // ends holding it
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mutex.Lock(1000), MutexLockResult::kRecovered);
  mutex.Unlock();
  EXPECT_EQ(mutex.Lock(1000), MutexLockResult::kLocked);
  mutex.Unlock();

  RobustSharedMutex closed;
  EXPECT_EQ(closed.Lock(10), MutexLockResult::kFailed);
}

// Write refuses a zero or negative length and a null pointer, and SaveAsFile refuses descriptor
// -1. The first 4 bytes of the block hold the used length, so kLogBlockSize - 4 bytes remain for
// text.
TEST(MappingLog, BlockLimitsSavingAndBadCalls) {
  ShmNames names;
  CFMappingLog log(false, names.section, names.mutex);
  ASSERT_TRUE(log.HasView());
  EXPECT_TRUE(log.Open(u"ignored"));
  EXPECT_TRUE(log.OpenAnsi("ignored"));
  EXPECT_EQ(log.GetUsedLength(), 0u);

  EXPECT_FALSE(log.Write("x", 0));
  EXPECT_FALSE(log.Write("x", -3));
  EXPECT_FALSE(log.Write(nullptr, 3));
  EXPECT_FALSE(log.SaveAsFile(-1));

  // Fill the block to exactly 131,072 - 4 bytes of text.
  const uint32_t room = kLogBlockSize - 4;
  // Whole 1000-byte chunks fill the block, and `rest` fills the remainder exactly. With the
  // 131,072-byte block that is 131 chunks (131,000 bytes) plus 68 bytes of 'b'.
  const std::string chunk(1000, 'a');
  uint32_t used = 0;
  while (used + chunk.size() <= room) {
    ASSERT_TRUE(log.Write(chunk.data(), static_cast<int32_t>(chunk.size())));
    used += static_cast<uint32_t>(chunk.size());
  }
  const std::string rest(room - used, 'b');
  ASSERT_TRUE(log.Write(rest.data(), static_cast<int32_t>(rest.size())));
  EXPECT_EQ(log.GetUsedLength(), room);
  // Full: even one more byte is refused, and a refused line leaves no trace.
  EXPECT_FALSE(log.Write("c", 1));
  EXPECT_EQ(log.GetUsedLength(), room);

  // The save returns all the text, ending in the last 'b', and resets the used length to zero.
  bool ok = false;
  const std::string saved = SaveToString(log, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(saved.size(), room);
  EXPECT_EQ(saved.back(), 'b');
  EXPECT_EQ(log.GetUsedLength(), 0u);
  // Room again after the save.
  EXPECT_TRUE(log.Write("after\r\n", 7));
  EXPECT_EQ(SaveToString(log), "after\r\n");

  // A line too long for an empty block is dropped whole.
  const std::string huge(room + 1, 'h');
  // The line is refused even with the block empty, and it leaves the used length at zero.
  EXPECT_FALSE(log.Write(huge.data(), static_cast<int32_t>(huge.size())));
  EXPECT_EQ(log.GetUsedLength(), 0u);
}

// Making the stored used length equal to the whole block makes it impossible. Write then refuses,
// and the save writes nothing and reports failure. The save still resets the length to zero, so
// the next Write succeeds.
TEST(MappingLog, CorruptUsedLengthIsNotWrittenAndTheBlockIsEmptied) {
  ShmNames names;
  CFMappingLog log(false, names.section, names.mutex);
  ASSERT_TRUE(log.HasView());
  SharedMemorySection raw;
  ASSERT_TRUE(raw.OpenExisting(names.section, kLogBlockSize));
  const uint32_t bad = kLogBlockSize;  // more than the block can hold
  // The used length is the block's first 4 bytes as a native-order uint32_t, the same layout the
  // killed-writer test reads.
  std::memcpy(raw.data(), &bad, 4);
  EXPECT_FALSE(log.Write("x\r\n", 3));
  bool ok = true;
  EXPECT_EQ(SaveToString(log, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(log.GetUsedLength(), 0u);
  EXPECT_TRUE(log.Write("x\r\n", 3));
}

// A log made with true only opens an existing section, so before any section exists it has no view
// and every call fails. Once a log made with false has created the section, InitFileMapping(true)
// maps it and writes reach it.
TEST(MappingLog, WithoutASectionEveryCallFailsQuietly) {
  ShmNames names;
  CFMappingLog log(true, names.section, names.mutex);
  EXPECT_FALSE(log.HasView());
  EXPECT_FALSE(log.Write("line\r\n", 6));
  EXPECT_FALSE(log.SaveAsFile(STDOUT_FILENO));
  EXPECT_EQ(log.GetUsedLength(), 0u);
  // Once the supervisor has made the section, a new mapping finds it.
  CFMappingLog supervisor(false, names.section, names.mutex);
  EXPECT_TRUE(log.InitFileMapping(true));
  EXPECT_TRUE(log.Write("line\r\n", 6));
  EXPECT_EQ(SaveToString(supervisor), "line\r\n");
}

// A worker that opens the section after the supervisor has written keeps the unsaved line and
// appends after it.
TEST(MappingLog, OpeningTheSectionKeepsUnsavedLines) {
  ShmNames names;
  CFMappingLog supervisor(false, names.section, names.mutex);
  ASSERT_TRUE(supervisor.Write("before\r\n", 8));
  CFMappingLog worker(true, names.section, names.mutex);
  ASSERT_TRUE(worker.HasView());
  EXPECT_TRUE(worker.Write("after\r\n", 7));
  EXPECT_EQ(SaveToString(supervisor), "before\r\nafter\r\n");
}

// Another thread holds the log's mutex through its own RobustSharedMutex object. Write and
// SaveAsFile give up and return false, and the refused line is not queued: the later save holds
// only "kept".
TEST(MappingLog, AMutexHeldElsewhereTimesOutAndTheLineIsLost) {
  ShmNames names;
  CFMappingLog log(false, names.section, names.mutex);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    RobustSharedMutex m;
    if (!m.OpenOrCreate(names.mutex) || m.Lock(1000) != MutexLockResult::kLocked) return;
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m.Unlock();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(log.Write("lost\r\n", 6));
  EXPECT_FALSE(log.SaveAsFile(STDOUT_FILENO));
  release = true;
  holder.join();
  EXPECT_TRUE(log.Write("kept\r\n", 6));
  EXPECT_EQ(SaveToString(log), "kept\r\n");
}

// A child writes lines through its own mapping, then takes the mutex and is
// killed while holding it, half-way through copying a further line. The
// parent still gets the mutex, saves every complete line in order, and the
// block works on.
TEST(MappingLog, WriterKilledWhileHoldingTheMutex) {
  ShmNames names;
  CFMappingLog supervisor(false, names.section, names.mutex);
  ASSERT_TRUE(supervisor.HasView());
  constexpr int kLines = 200;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // The child writes through its own mapping opened with true, as a worker process would.
    CFMappingLog worker(true, names.section, names.mutex);
    for (int i = 0; i < kLines; ++i) {
      const std::string line = NumberedLine("child", i);
      if (!worker.Write(line.data(), static_cast<int32_t>(line.size()))) _exit(2);
    }
    RobustSharedMutex m;
    // The child takes the mutex directly, so it is killed while holding it.
    if (!m.OpenOrCreate(names.mutex) || m.Lock(1000) != MutexLockResult::kLocked) _exit(3);
    // Half a line copied past the used length, which is not yet updated.
    SharedMemorySection raw;
    if (!raw.OpenExisting(names.section, kLogBlockSize)) _exit(4);
    uint32_t used;
    // The text starts after the 4-byte length. Copying 20 bytes at offset 4 + used without raising
    // the length leaves a partial line that the save must not include.
    std::memcpy(&used, raw.data(), 4);
    std::memcpy(raw.data() + 4 + used, "child line 9999 (cut", 20);
    const char ready = 'R';
    // The parent is told only after the partial copy, so the kill comes while the mutex is held.
    if (write(pipeFds[1], &ready, 1) != 1) _exit(5);
    for (;;) pause();
  }
  close(pipeFds[1]);
  char ready = 0;
  ASSERT_EQ(read(pipeFds[0], &ready, 1), 1);
  close(pipeFds[0]);
  ASSERT_EQ(ready, 'R');
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  bool ok = false;
  // The save must take the mutex from the dead holder and return exactly the 200 complete lines,
  // without the partial one.
  const std::string saved = SaveToString(supervisor, &ok);
  EXPECT_TRUE(ok);
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += NumberedLine("child", i);
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(supervisor.GetUsedLength(), 0u);
  EXPECT_TRUE(supervisor.Write("parent\r\n", 8));
  EXPECT_EQ(SaveToString(supervisor), "parent\r\n");
}

// Two writer processes and the saver at the same time: no line is torn, none
// is lost, each writer's lines stay in order.
TEST(MappingLog, ConcurrentWritersKeepLinesWhole) {
  // Two children write 1500 lines each while the parent saves in a loop, each save draining the
  // block. The children retry any refused Write, so no line is dropped. The concatenated saves are
  // then checked line by line.
  ShmNames names;
  CFMappingLog supervisor(false, names.section, names.mutex);
  constexpr int kLines = 1500;
  pid_t children[2];
  const char* who[2] = {"alpha", "beta"};
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      CFMappingLog worker(true, names.section, names.mutex);
      for (int i = 0; i < kLines; ++i) {
        const std::string line = NumberedLine(who[c], i);
        // A full block or a busy mutex: try again after a moment.
        while (!worker.Write(line.data(), static_cast<int32_t>(line.size()))) usleep(100);
      }
      _exit(0);
    }
  }
  std::string all;
  int running = 2;
  // Keeps draining until both children have been reaped. The save after the loop picks up lines
  // written after the last save in it.
  while (running > 0) {
    all += SaveToString(supervisor);
    for (pid_t& child : children) {
      int status = 0;
      // WNOHANG keeps the drain loop running. A reaped child's pid is set to 0, so it is not
      // waited on again.
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        child = 0;
        --running;
      }
    }
  }
  all += SaveToString(supervisor);

  int next[2] = {0, 0};
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line, '\n')) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r') << line;
    // rfind at position 0 tests the prefix: lines starting with "alpha" belong to writer 0, all
    // others to writer 1.
    const int c = line.rfind("alpha", 0) == 0 ? 0 : 1;
    // Each line must equal its writer's next expected number. With the counts of 1500 checked
    // below, this shows no line was torn, lost, duplicated or reordered.
    ASSERT_EQ(line + "\n", NumberedLine(who[c], next[c]));
    ++next[c];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
}  // namespace cr
