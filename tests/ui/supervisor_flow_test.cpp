// The desktop program's three roles as real processes: the launcher starts
// the main window's process, keeps its log, and after a crash the report
// instance mails the log and the dump. Each case has its own names, runtime
// and state folders; boxes are answered from a file.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "tests/common/fake_system.h"
#include "tests/common/process.h"
#include "tests/ui/ui_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace cr::ui::test {
namespace {

std::string ReadText(const fs::path& p) { return cr::test::ReadTextFile(p); }

// The wait defaults to 60 seconds; callers treat a false result as a timeout.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return cr::test::WaitUntil(done, limit);
}

// Gives one test case its own temporary tree: run, state and bin folders, a shared-memory name
// prefix, a fake xdg-email that records its arguments, and a prompts file that answers the
// program's boxes. Each process started through it receives these through its environment. The
// whole tree goes away with the QTemporaryDir.
class Sandbox {
 public:
  explicit Sandbox(const QString& name) {
    root = fs::path(dir.path().toStdString());
    fs::create_directories(root / "run");
    // The runtime folder is made owner-only, the mode XDG runtime folders are expected to have.
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(root / "state");
    fs::create_directories(root / "bin");
    // The pid and case name keep runs and cases apart. For example, pid 4242 and case
    // "thread-segv" give /crtest_guisup_4242_thread_segv once dashes and spaces become
    // underscores.
    prefix = "/crtest_guisup_" + std::to_string(::getpid()) + "_" + name.toStdString();
    for (char& c : prefix) if (c == '-' || c == ' ') c = '_';
    const fs::path mail = root / "bin" / "xdg-email";
    // The fake xdg-email, found first on PATH, writes each argument followed by a NUL byte. That
    // way arguments containing spaces can be split apart again when read back.
    std::ofstream(mail) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << (root / "mail.args").string() << "\"\n";
    fs::permissions(mail, fs::perms::owner_all);
    // The text after report-description is what the report instance takes as the user's
    // description; the crash case expects it back as the mail body.
    std::ofstream(root / "prompts") << "report-description the window went away\n";
  }
  fs::path State() const { return root / "state" / "cardrecovery"; }

  // With `asUser`, the processes run as that user (the sandbox is theirs).
  pid_t Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
              uid_t asUser = 0) {
    std::vector<std::string> argv{CR_GUI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("CR_SHM_PREFIX", prefix.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
      setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
      setenv("CR_TEST_PROMPTER", (root / "prompts").c_str(), 1);
      setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
      // CR_TEST_CRASH is cleared from the inherited environment so that only a case passing it in
      // extra triggers a crash. Extra is applied last and can override any variable set above.
      unsetenv("CR_TEST_CRASH");
      for (const auto& [k, v] : extra) setenv(k.c_str(), v.c_str(), 1);
      // Supplementary groups and the gid are dropped before the uid, because after setuid to an
      // unprivileged user the other two calls would no longer be allowed. A failure here ends the
      // child with 126; a failed execv ends it with 127.
      if (asUser != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0)) _exit(126);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(CR_GUI_PATH, a.data());
      _exit(127);
    }
    return pid;
  }

  // Polls waitpid without blocking so the limit applies. On timeout the child is killed and reaped
  // so no zombie remains, and -1 is returned, whose low bits make WIFEXITED false so the caller's
  // check fails.
  static int Finish(pid_t pid, std::chrono::milliseconds limit = 60s) {
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return status;
  }

  bool NoNamesLeft() const {
    // POSIX shared-memory names show up in /dev/shm without their leading slash, so the slash is
    // cut before searching. Any entry containing the stem means a name was left behind.
    const std::string stem = prefix.substr(1);
    for (const auto& e : fs::directory_iterator("/dev/shm"))
      if (e.path().filename().string().find(stem) != std::string::npos) return false;
    return true;
  }

  std::string Log() const { return ReadText(State() / "orvlog.log"); }
  // prompts.log holds one line per box the program showed, such as "message This program is
  // already running!".
  std::string Prompts() const { return ReadText(root.string() + "/prompts.log"); }

  QTemporaryDir dir;
  fs::path root;
  std::string prefix;
};

}  // namespace

class SupervisorFlowTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row names the crash passed as CR_TEST_CRASH, the signal the dump must name, and whether
  // the memory-problem box must appear; only bad-alloc expects that box.
  void crashIsLoggedDumpedAndReported_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("memory");
    QTest::newRow("segv") << "segv" << SIGSEGV << false;
    QTest::newRow("thread-segv") << "thread-segv" << SIGSEGV << false;
    QTest::newRow("abort") << "abort" << SIGABRT << false;
    QTest::newRow("bad-alloc") << "bad-alloc" << SIGABRT << true;
    QTest::newRow("stack") << "stack" << SIGSEGV << false;
  }
  void crashIsLoggedDumpedAndReported() {
    QFETCH(QString, kind);
    QFETCH(int, signal);
    QFETCH(bool, memory);
    Sandbox box(kind);
    // No arguments starts the launcher. It must exit normally itself even though the working
    // instance crashed, and the report counts as done once the fake mail program has written
    // mail.args.
    const int status = Sandbox::Finish(box.Start({}, {{"CR_TEST_CRASH", kind.toStdString()}}));
    QVERIFY(WIFEXITED(status));
    QVERIFY2(WaitFor([&] { return fs::exists(box.root / "mail.args"); }), box.Prompts().c_str());

    // The log holds the working instance's lines up to the crash, in order.
    const std::string log = box.Log();
    const size_t started = log.find("Card Recovery started, process ");
    QVERIFY2(started != std::string::npos, log.c_str());
    QVERIFY(log.find("main window shown", started) != std::string::npos);
    QVERIFY(log.find("Card Recovery ends") == std::string::npos);

    const std::string dump = ReadText(box.State() / "orvdump0.dmp");
    QVERIFY(dump.find("signal: " + std::to_string(signal) + " (") != std::string::npos);
    QVERIFY(dump.find("\nmaps:\n") != std::string::npos);
    // _ZN2cr begins the Itanium-mangled name of any function in namespace cr, so the backtrace
    // must carry at least one of the program's own functions.
    QVERIFY2(dump.find("_ZN2cr") != std::string::npos, "no function of ours in the backtrace");

    // One archive with exactly the two files, byte for byte.
    const fs::path archive = box.State() / "cardrecovery.zip";
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    QVERIFY(z != nullptr);
    QCOMPARE(zip_get_num_entries(z, 0), zip_int64_t{2});
    for (const char* entry : {"orvlog.log", "orvdump0.dmp"}) {
      zip_stat_t st;
      QCOMPARE(zip_stat(z, entry, 0, &st), 0);
      // The buffer is sized from zip_stat before reading, then compared whole with the same file
      // still on disk in the state folder.
      std::string bytes(st.size, '\0');
      zip_file_t* f = zip_fopen(z, entry, 0);
      zip_fread(f, bytes.data(), st.size);
      zip_fclose(f);
      QVERIFY(bytes == ReadText(box.State() / entry));
    }
    zip_close(z);

    std::vector<std::string> args;
    std::stringstream in(ReadText(box.root / "mail.args"));
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    // The expected list fixes the order of the arguments passed to xdg-email, with the recipient
    // last.
    QCOMPARE(args, (std::vector<std::string>{"--subject", "Error report for Card Recovery", "--body",
                                             "the window went away", "--attach", archive.string(),
                                             "support@cardrecovery.invalid"}));
    QCOMPARE(box.Prompts().find("has encountered a memory problem and needs to close.") != std::string::npos, memory);
    QVERIFY(box.NoNamesLeft());
  }

  void normalCloseLeavesAFinalLogAndNoReport() {
    Sandbox box("normal");
    const pid_t launcher = box.Start({});
    QVERIFY(WaitFor([&] { return box.Log().find("main window shown") != std::string::npos; }));
    // The launcher passes SIGTERM on; the window closes as its close box
    // would close it.
    ::kill(launcher, SIGTERM);
    const int status = Sandbox::Finish(launcher);
    QVERIFY(WIFEXITED(status));
    std::this_thread::sleep_for(300ms);
    QVERIFY2(box.Log().find("Card Recovery ends") != std::string::npos, box.Log().c_str());
    QVERIFY(!fs::exists(box.State() / "orvdump0.dmp"));
    QVERIFY(!fs::exists(box.root / "mail.args"));
    QVERIFY(box.NoNamesLeft());
  }

  void secondInstanceIsRefused() {
    Sandbox box("second");
    const pid_t first = box.Start({});
    QVERIFY(WaitFor([&] { return box.Log().find("main window shown") != std::string::npos; }));
    // A plain start and one with -run must both be refused while the first instance runs. Each
    // exits 0 after one message, hence exactly two identical lines.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-run"}}) {
      const int status = Sandbox::Finish(box.Start(args));
      QVERIFY(WIFEXITED(status));
      QCOMPARE(WEXITSTATUS(status), 0);
    }
    QCOMPARE(box.Prompts(), std::string("message This program is already running!\nmessage This program is already running!\n"));
    ::kill(first, SIGTERM);
    QVERIFY(WIFEXITED(Sandbox::Finish(first)));
    QVERIFY(box.Log().find("Card Recovery ends") != std::string::npos);
    QVERIFY(box.NoNamesLeft());
  }

  // A user without disk rights is told once, and still opens a disk image.
  void withoutDiskRightsTheUserIsWarnedAndImagesStillOpen() {
    if (::geteuid() != 0) QSKIP("needs root to start the program as another user");
    constexpr uid_t kNobody = 65534;
    // The build folder may be closed to other users (a checkout under /root).
    const pid_t probe = ::fork();
    if (probe == 0) {
      // The probe child becomes nobody the same way Start does and reports through its exit code:
      // 0 if it can execute the program, 1 if not, 2 if switching user failed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
      _exit(::access(CR_GUI_PATH, X_OK) == 0 ? 0 : 1);
    }
    int probed = 0;
    ::waitpid(probe, &probed, 0);
    if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0) QSKIP("the program cannot be run by another user here");
    cr::test::FakeSystem system;
    cr::test::FakeDisk disk;
    disk.name = "sdz";
    disk.device_path = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
    disk.sectors = 2048;
    disk.device_attrs = {{"type", "0"}};
    system.AddDisk(disk);
    // The fake disk node becomes read-write for its owner only, the root test process, so the
    // program running as nobody cannot open it and must warn.
    fs::permissions(system.Root() / "dev" / "sdz", fs::perms::owner_read | fs::perms::owner_write);

    Sandbox box("rights");
    const fs::path image = box.root / "card.img";
    // 1 << 20 zero bytes make a 1 MiB image, which opens without disk rights.
    std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\0');
    // Everything is handed to nobody so the program can write its log and read the image. The root
    // folder is changed on its own because recursive_directory_iterator does not list its starting
    // folder.
    for (const auto& e : fs::recursive_directory_iterator(box.root)) (void)::chown(e.path().c_str(), kNobody, kNobody);
    (void)::chown(box.root.c_str(), kNobody, kNobody);

    const pid_t launcher = box.Start({image.string()}, {{"CR_SYSTEM_ROOT", system.Root().string()}}, kNobody);
    QVERIFY2(WaitFor([&] { return box.Log().find("disk image opened: " + image.string()) != std::string::npos; }),
             (box.Log() + box.Prompts()).c_str());
    // Exactly one line: the rights warning appears once, and no box about the image.
    QCOMPARE(box.Prompts(), std::string("message You must have administrator rights to run this program.\n"));
    ::kill(launcher, SIGTERM);
    QVERIFY(WIFEXITED(Sandbox::Finish(launcher)));
  }

  // A path that cannot be opened starts the window all the same, which says
  // why; the program ends as usual when the window is closed.
  void imagesThatCannotBeOpenedAreExplainedInTheWindow() {
    Sandbox box("unopened");
    const fs::path missing = box.root / "MISSING.img";
    const fs::path empty = box.root / "empty.img";
    std::ofstream(empty).close();
    // Each path gets a fresh launcher in the same sandbox. The missing file's reason is the
    // system's error text; the empty file's reason is the program's own.
    for (const auto& [path, reason] : {std::pair{missing, std::string("No such file or directory")},
                                       std::pair{empty, std::string("the image is empty")}}) {
      const pid_t launcher = box.Start({path.string()});
      const std::string expected = "message cannot open " + path.string() + ": " + reason + "\n";
      QVERIFY2(WaitFor([&] { return box.Prompts().find(expected) != std::string::npos; }),
               (box.Log() + box.Prompts()).c_str());
      QVERIFY(WaitFor([&] {
        return box.Log().find("disk image not opened: " + path.string()) != std::string::npos;
      }));
      ::kill(launcher, SIGTERM);
      QVERIFY(WIFEXITED(Sandbox::Finish(launcher)));
    }
  }

  void invalidArgumentsEndAtOnce() {
    Sandbox box("invalid");
    // A bad option must end the process with status 1 within 20 seconds, a third of the usual
    // limit.
    const int status = Sandbox::Finish(box.Start({"--no-such-option"}), 20s);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 1);
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::SupervisorFlowTest)
#include "supervisor_flow_test.moc"
