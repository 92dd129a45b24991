// The supervisor end to end: a launcher, its working instance and the report
// instance as real processes (a window-free stand-in of the desktop program),
// each case with its own names, runtime folder and state folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "supervisor/launcher.h"
#include "support/log.h"
#include "tests/common/fixtures.h"
#include "tests/common/other_user.h"
#include "tests/common/process.h"

namespace cr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A thin wrapper, so each test reads a whole file with one short call.
std::string ReadText(const fs::path& p) { return test::ReadTextFile(p); }

// WaitFor polls until done returns true or the limit (20 s by default) runs out, and gives back
// whether done came true.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return test::WaitUntil(done, limit);
}

// Each case gets its own temp root holding run, state and bin folders, a shared-object prefix made
// from the pid and the case name, and a fake mail program. Start runs the program with its
// environment pointed at these, so cases share no names or files.
class Sandbox {
 public:
  explicit Sandbox(const std::string& name) {
    // Any old folder of the same pid and name is removed first, so leftovers of an earlier run
    // cannot affect this one.
    root = fs::temp_directory_path() / ("cr-super-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::create_directories(root / "state");
    fs::create_directories(root / "bin");
    // The runtime folder is owner-only (0700).
    fs::permissions(root / "run", fs::perms::owner_all);
    prefix = "/crtest_sup_" + std::to_string(::getpid()) + "_" + name;
    // For example, Sandbox("normal") in pid 4242 gives the prefix "/crtest_sup_4242_normal"; any
    // '-' in it becomes '_'.
    for (char& c : prefix) if (c == '-') c = '_';
    // A mail program that records its arguments, NUL-separated.
    const fs::path mail = root / "bin" / "xdg-email";
    // The script writes each argument followed by a NUL into mail.args and exits with
    // CR_TEST_MAIL_EXIT, or 0 if that is unset. Crash tests wait for this file to know that the
    // report ended, and then check its arguments.
    std::ofstream(mail) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << (root / "mail.args").string()
                        << "\"\nexit ${CR_TEST_MAIL_EXIT:-0}\n";
    fs::permissions(mail, fs::perms::owner_all);
  }
  ~Sandbox() {
    fs::remove_all(root);
  }
  // The program's state folder under XDG_STATE_HOME, where the tests look for the log, the dumps,
  // the archive and report.started.
  fs::path State() const { return root / "state" / "cardrecovery"; }

  // The child sets its environment and then replaces itself with the roles binary. bin comes first
  // on PATH so the fake xdg-email is found. CR_TEST_CRASH is unset so that a value in the runner's
  // environment cannot crash a case meant to run normally. The extra values come last, so they can
  // override any of these.
  pid_t Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> argv{"cardrecovery"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      setenv("CR_SHM_PREFIX", prefix.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("CR_TEST_PROMPTER", (root / "prompts").c_str(), 1);
      setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
      unsetenv("CR_TEST_CRASH");
      for (const auto& [k, v] : extra) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> a;
      // execv needs non-const char pointers; the strings live in the child's copy of argv until
      // exec replaces the process.
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(CR_ROLES_PATH, a.data());
      // 127 is reached only if execv failed.
      _exit(127);
    }
    return pid;
  }

  // Waits for a process to end (killing it after the limit); its status.
  static int Finish(pid_t pid, std::chrono::milliseconds limit = 30s) {
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ADD_FAILURE() << "process " << pid << " did not end";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return status;
  }

  std::string Name(const char* base) const {
    // For example, with the prefix "/crtest_sup_4242_restart", base "ev" and euid 1000, this gives
    // "/crtest_sup_4242_restart_ev-1000".
    return prefix + "_" + base + "-" + std::to_string(::geteuid());
  }

  // Shared objects of this sandbox still in /dev/shm.
  std::vector<std::string> LeftoverNames() const {
    std::vector<std::string> left;
    // The leading '/' is dropped because entries in /dev/shm have none. Any entry that contains
    // the stem counts as left over.
    const std::string stem = prefix.substr(1);
    for (const auto& e : fs::directory_iterator("/dev/shm")) {
      const std::string n = e.path().filename().string();
      if (n.find(stem) != std::string::npos) left.push_back(n);
    }
    return left;
  }

  std::string Log() const { return ReadText(State() / "orvlog.log"); }
  // Every message the program showed the user is looked for in prompts.log in the sandbox root.
  std::string Prompts() const { return ReadText(root.string() + "/prompts.log"); }

  fs::path root;
  std::string prefix;
};

// The worker's lines, in order, in the saved log.
void ExpectWorkerLines(const std::string& log, int count) {
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "worker line %04d", i);
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order";
    at = found;
  }
}

TEST(Supervisor, NormalCloseLeavesAFinalLogAndNoReport) {
  Sandbox box("normal");
  const int status = Sandbox::Finish(box.Start({}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = box.Log();
  ExpectWorkerLines(log, 20);
  EXPECT_NE(log.find("worker ends"), std::string::npos);
  // This pause gives a report instance, had one been started by mistake, time to create
  // report.started before its absence is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(box.State() / "orvdump0.dmp"));
  EXPECT_FALSE(fs::exists(box.State() / "report.started"));
  EXPECT_TRUE(box.LeftoverNames().empty());
}

// Links planted at the names of the saved log, the dump and the archive
// lead nowhere: the file a link names keeps its bytes through a whole crash
// and report, and each link stays a link.
TEST(Supervisor, LinksPlantedAtItsFileNamesAreNotFollowed) {
  // A file outside the state folder is the target of links placed at all three names. It must keep
  // its bytes through a crash and the report that follows.
  Sandbox box("links");
  fs::create_directories(box.State());
  const fs::path victim = box.root / "victim";
  std::ofstream(victim) << "precious";
  const char* names[] = {"orvlog.log", "orvdump0.dmp", "cardrecovery.zip"};
  for (const char* name : names) fs::create_symlink(victim, box.State() / name);
  const int status = Sandbox::Finish(box.Start({}, {{"CR_TEST_CRASH", "segv"}}));
  ASSERT_TRUE(WIFEXITED(status));
  // The "archive failed" prompt shows that the report got as far as the archive and refused the
  // link there. Its text must mention the symbolic link.
  ASSERT_TRUE(WaitFor([&] { return box.Prompts().find("archive failed") != std::string::npos; })) << box.Prompts();
  EXPECT_NE(box.Prompts().find("symbolic link"), std::string::npos) << box.Prompts();
  EXPECT_EQ(ReadText(victim), "precious");
  for (const char* name : names) EXPECT_TRUE(fs::is_symlink(box.State() / name)) << name;
}

struct CrashRow {
  const char* kind;
  int signal;
  bool memory;
};

class SupervisorCrash : public ::testing::TestWithParam<CrashRow> {};

TEST_P(SupervisorCrash, KeepsLogAndDumpAndReportsThemOnce) {
  const CrashRow& row = GetParam();
  std::string name = row.kind;
  for (char& c : name) if (c == '-') c = '_';
  Sandbox box("crash_" + name);
  const int status = Sandbox::Finish(box.Start({}, {{"CR_TEST_CRASH", row.kind}}));
  ASSERT_TRUE(WIFEXITED(status));
  // The report instance runs on its own after the launcher has gone.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(box.root / "mail.args"); })) << box.Prompts();
  ExpectWorkerLines(box.Log(), 20);
  const std::string dump = ReadText(box.State() / "orvdump0.dmp");
  EXPECT_NE(dump.find("signal: " + std::to_string(row.signal) + " ("), std::string::npos);
  EXPECT_NE(dump.find("\nmaps:\n"), std::string::npos);
  EXPECT_NE(dump.find("Crash"), std::string::npos) << "no frame of ours in the backtrace";

  // The archive: exactly the log and the dump, byte for byte.
  const fs::path archive = box.State() / "cardrecovery.zip";
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  // The archive must hold exactly two entries: the log and the dump.
  ASSERT_EQ(zip_get_num_entries(z, 0), 2);
  for (const char* entry : {"orvlog.log", "orvdump0.dmp"}) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, entry, 0, &st), 0) << entry;
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen(z, entry, 0);
    ASSERT_NE(f, nullptr);
    // Each entry is read whole, by its stored size, and must match the file on disk byte for byte.
    zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    EXPECT_EQ(bytes, ReadText(box.State() / entry)) << entry;
  }
  zip_close(z);

  std::vector<std::string> args;
  std::stringstream in(ReadText(box.root / "mail.args"));
  // The script ended each argument with a NUL, so splitting on NUL gives the argument list back.
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  EXPECT_EQ(args, (std::vector<std::string>{"--subject", "Error report for Card Recovery", "--body",
                                            "test description", "--attach", archive.string(),
                                            "support@cardrecovery.invalid"}));
  // The memory-problem text must appear in the prompts for bad-alloc only.
  EXPECT_EQ(box.Prompts().find("memory problem") != std::string::npos, row.memory) << box.Prompts();
  EXPECT_TRUE(box.LeftoverNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, SupervisorCrash,
                         ::testing::Values(CrashRow{"segv", SIGSEGV, false},
                                           CrashRow{"thread-segv", SIGSEGV, false},
                                           CrashRow{"abort", SIGABRT, false},
                                           CrashRow{"bad-alloc", SIGABRT, true},
                                           CrashRow{"stack", SIGSEGV, false}),
                         [](const auto& info) {
                           std::string n = info.param.kind;
                           for (char& c : n) if (c == '-') c = '_';
                           return n;
                         });

TEST(Supervisor, SecondInstanceIsRefusedAndTheFirstGoesOn) {
  Sandbox box("second");
  const pid_t first = box.Start({}, {{"CR_TEST_WORKER_STAY", "1"}});
  ASSERT_TRUE(WaitFor([&] { return box.Log().find("worker line 0019") != std::string::npos; }));
  // A second launcher, and a second working instance started directly.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-run"}}) {
    const int status = Sandbox::Finish(box.Start(args), 10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(box.Prompts(), "This program is already running!\nThis program is already running!\n");
  // The first launcher's names are intact: its worker still logs through
  // them and it still saves.
  ::kill(first, SIGTERM);
  const int status = Sandbox::Finish(first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(box.Log().find("worker ends"), std::string::npos);
  EXPECT_FALSE(fs::exists(box.State() / "orvdump0.dmp"));
  EXPECT_TRUE(box.LeftoverNames().empty());
}

// Collects the pid after each "worker started, pid " in order. atoi stops at the first non-digit,
// and each search resumes one character past the last match.
std::vector<int> WorkerPids(const std::string& log) {
  std::vector<int> pids;
  const std::string mark = "worker started, pid ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    pids.push_back(std::atoi(log.c_str() + at + mark.size()));
  }
  return pids;
}

TEST(Supervisor, RestartEventStartsANewWorkerAndTheLogGoesOn) {
  Sandbox box("restart");
  const pid_t launcher = box.Start({}, {{"CR_TEST_WORKER_STAY", "1"}});
  ASSERT_TRUE(WaitFor([&] { return !WorkerPids(box.Log()).empty(); }));
  NamedSemaphore restart;
  // The restart event is opened under the sandbox's own name and posted once; a second worker with
  // a new pid is then expected.
  ASSERT_TRUE(restart.OpenExisting(box.Name(kRestartEventBase)));
  ASSERT_TRUE(restart.Post());
  ASSERT_TRUE(WaitFor([&] { return WorkerPids(box.Log()).size() >= 2; }));
  const std::vector<int> pids = WorkerPids(box.Log());
  EXPECT_NE(pids[0], pids[1]);
  ::kill(launcher, SIGTERM);
  Sandbox::Finish(launcher);
  const std::string log = box.Log();
  // One file: the first worker's end comes before the second one's start.
  EXPECT_LT(log.find("worker ends, pid " + std::to_string(pids[0])),
            log.find("worker started, pid " + std::to_string(pids[1])));
  EXPECT_FALSE(fs::exists(box.State() / "report.started"));
}

// SIGKILL to both processes lets no cleanup run, and the non-empty leftover list confirms that
// stale names remain. The next start must still run normally, show no prompt, and leave no names
// behind.
TEST(Supervisor, StaleNamesOfAKilledRunDoNotStopTheNextStart) {
  Sandbox box("stale");
  const pid_t launcher = box.Start({}, {{"CR_TEST_WORKER_STAY", "1"}});
  ASSERT_TRUE(WaitFor([&] { return !WorkerPids(box.Log()).empty(); }));
  const int worker = WorkerPids(box.Log())[0];
  ::kill(launcher, SIGKILL);
  ::kill(worker, SIGKILL);
  Sandbox::Finish(launcher);
  EXPECT_FALSE(box.LeftoverNames().empty());
  const int status = Sandbox::Finish(box.Start({}));
  ASSERT_TRUE(WIFEXITED(status));
  ExpectWorkerLines(box.Log(), 20);
  EXPECT_EQ(box.Prompts(), "");
  EXPECT_TRUE(box.LeftoverNames().empty());
}

// Sets environment variables for one scope, restoring what was there.
class ScopedEnv {
 public:
  // For each variable, records whether it existed and its old value, then sets the new one. The
  // destructor sets each back, or unsets it if it was absent.
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied, because the pointer from getenv may not stay valid once setenv
      // changes the variable.
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const Saved& s : saved_) {
      if (s.had) setenv(s.name, s.value.c_str(), 1); else unsetenv(s.name);
    }
  }

 private:
  struct Saved {
    const char* name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// An empty crash means the worker stays, the launcher gets SIGTERM, and nothing may be reported.
// Otherwise the worker crashes with that kind and exactly one report is expected.
struct PlantedRow {
  const char* name;
  const char* crash;  // "": the worker stays until it is told to end
};

class SupervisorPlanted : public ::testing::TestWithParam<PlantedRow> {};

// Another local user makes every object of the program's predictable names
// first, open to all, posts the events and holds the locks, and goes on
// posting whatever of ours it can open. None of it is taken: the working
// instance starts and keeps running, no crash report starts, nothing restarts;
// and a real crash is still reported, once.
TEST_P(SupervisorPlanted, ObjectsOfAnotherUserNeitherStopNorFakeACrash) {
  // Acting as another user takes root, so without it the case is skipped.
  if (!test::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const PlantedRow& row = GetParam();
  Sandbox box(std::string("planted_") + row.name);
  // A runtime folder that every user may write to, as /tmp is.
  const fs::path tmp = box.root / "tmp";
  fs::create_directories(tmp);
  ::chmod(box.root.c_str(), 0755);
  ::chmod(tmp.c_str(), 01777);

  std::vector<std::string> events, sections, locks;
  {
    // The names and lock paths are computed with the same prefix and runtime folder the program
    // will get, and the environment is restored when the block ends.
    ScopedEnv env{{"CR_SHM_PREFIX", box.prefix}, {"XDG_RUNTIME_DIR", tmp.string()}};
    events = {SharedObjectName(kCrashEventBase), SharedObjectName(kRestartEventBase)};
    sections = {DefaultLogSectionName(), DefaultLogMutexName()};
    locks = {InstanceLock::LockPath(kSupervisorLockBase), InstanceLock::LockPath(kWorkerLockBase)};
  }
  // The first function creates each object only if it does not exist yet, open to all (0666). It
  // posts each event three times, fills each section with 'X', and takes each lock; any failure
  // returns false, which Ready then reports. The second function opens each event without creating
  // it and posts, skipping names it cannot open.
  test::OtherUserProcess other(
      [&] {
        for (const std::string& name : events) {
          sem_t* s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 0);
          if (s == SEM_FAILED) return false;
          for (int i = 0; i < 3; ++i) ::sem_post(s);
        }
        for (const std::string& name : sections) {
          const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
          // 1 << 17 is 131072 bytes per section.
          if (fd < 0 || ::ftruncate(fd, 1 << 17) != 0) return false;
          void* view = ::mmap(nullptr, 1 << 17, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          if (view == MAP_FAILED) return false;
          std::memset(view, 'X', 1 << 17);
          ::munmap(view, 1 << 17);
        }
        for (const std::string& path : locks) {
          const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
          // The descriptor is kept open, so the lock stays held for as long as the other user's
          // process lives.
          if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
        }
        return true;
      },
      [&] {
        for (const std::string& name : events) {
          sem_t* s = ::sem_open(name.c_str(), 0);
          if (s == SEM_FAILED) continue;
          ::sem_post(s);
          ::sem_close(s);
        }
      });
  ASSERT_TRUE(other.Ready());

  // tmp is the runtime folder here, so the lock paths the program uses are the ones computed
  // above.
  std::map<std::string, std::string> extra{{"XDG_RUNTIME_DIR", tmp.string()}};
  if (*row.crash != '\0') {
    extra["CR_TEST_CRASH"] = row.crash;
  } else {
    extra["CR_TEST_WORKER_STAY"] = "1";
  }
  const pid_t launcher = box.Start({}, extra);
  if (*row.crash == '\0') {
    ASSERT_TRUE(WaitFor([&] { return box.Log().find("worker line 0019") != std::string::npos; }))
        << box.Prompts();
    // The other user has had a second to post whatever it can reach.
    std::this_thread::sleep_for(1s);
    // A single worker pid shows that no posted restart was acted on.
    EXPECT_EQ(WorkerPids(box.Log()).size(), 1u) << "the worker was restarted";
    EXPECT_FALSE(fs::exists(box.State() / "report.started"));
    // waitpid with WNOHANG returns 0 while the launcher is still running.
    EXPECT_EQ(::waitpid(launcher, nullptr, WNOHANG), 0) << "the launcher ended";
    ::kill(launcher, SIGTERM);
  }
  const int status = Sandbox::Finish(launcher);
  ASSERT_TRUE(WIFEXITED(status));
  // No prompt at all, so in particular not "This program is already running!".
  EXPECT_EQ(box.Prompts(), "");
  if (*row.crash != '\0') {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(box.root / "mail.args"); })) << box.Prompts();
    EXPECT_NE(ReadText(box.State() / "orvdump0.dmp").find("signal: "), std::string::npos);
    ExpectWorkerLines(box.Log(), 20);
  } else {
    EXPECT_NE(box.Log().find("worker ends"), std::string::npos);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(box.State() / "report.started"));
    EXPECT_FALSE(fs::exists(box.State() / "orvdump0.dmp"));
  }
  // The lock files are ours and private now.
  for (const std::string& path : locks) {
    struct stat st {};
    // lstat looks at the path itself, so a planted link would be seen as a link. Owner euid and
    // mode 0600 show that the program's own file is at each lock path.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  // The other user's process is stopped before the leftover check.
  other.Stop();
  EXPECT_TRUE(box.LeftoverNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, SupervisorPlanted,
                         ::testing::Values(PlantedRow{"stays", ""}, PlantedRow{"crashes", "segv"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The command-line program works on a 4 MiB image of zeros and crashes there. Hashes taken before
// and after the run show that the crash did not change the image.
TEST(CommandLine, CrashLeavesLogDumpAndALineOnStderr) {
  Sandbox box("cli");
  const fs::path image = box.root / "card.img";
  {
    std::ofstream out(image, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 4; ++i) out << block;
  }
  const std::string before = test::Sha256File(image);
  const fs::path err = box.root / "stderr.txt";
  const pid_t pid = ::fork();
  if (pid == 0) {
    setenv("XDG_STATE_HOME", (box.root / "state").c_str(), 1);
    setenv("CR_TEST_CRASH", "segv", 1);
    // Standard error goes to a file so that the crash line can be read afterwards.
    std::freopen(err.c_str(), "w", stderr);
    ::execl(CR_CLI_PATH, "cardrecovery-cli", "scan", image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int status = Sandbox::Finish(pid);
  // Unlike the launcher, which exits, the command-line program must die by SIGSEGV itself.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string dump = (box.State() / "cardrecovery-cli.dmp").string();
  const std::string log = (box.State() / "DefaultLog.log").string();
  // One stderr line must name the signal number and the full paths of both the log and the dump.
  EXPECT_NE(ReadText(err).find("cardrecovery-cli: crashed (signal 11); log: " + log + "; dump: " + dump + "\n"),
            std::string::npos)
      << ReadText(err);
  // The log must record the command line it was run with, including the image path.
  EXPECT_NE(ReadText(log).find("cardrecovery-cli scan " + image.string()), std::string::npos);
  EXPECT_NE(ReadText(dump).find("signal: 11 (SIGSEGV)"), std::string::npos);
  EXPECT_EQ(test::Sha256File(image), before);
}

}  // namespace
}  // namespace cr
