/*
 * Tests the logging support: FormatLogLine turns a printf-style narrow or wide format into one
 * UTF-8 line ending in CRLF and cut to fit kLogLineChars, CFileLog writes such lines to a file it
 * creates, and SelectLog, GetLog and the LogLevelN calls pick one log per process and drop lines
 * below its minimum level. Tests of that process-wide choice run their body in a death-test child,
 * so each starts with nothing selected, and share one temporary folder through the environment.
 * GetStateFolder is checked for its environment fallbacks and its ownership rules.
 */
#include "support/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>

namespace cr {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the CRLF endings exactly as the log wrote them.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Owns a fresh folder made by mkdtemp under the system temporary folder and removes it with all
// its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "crlogXXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern's own buffer is passed and then taken
    // as the path.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Saves one environment variable when built and on destruction puts its value back, or unsets it
// if it had none, so a test may change it freely.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, value_.c_str(), 1); else unsetenv(name_);
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive the guard; the string
  // literals used here do.
  const char* name_;
  bool had_ = false;
  std::string value_;
};

// The printf attribute lets the compiler check each call's arguments against its format; the
// va_list then goes to the narrow FormatLogLine.
std::string Narrow(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Narrow(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = FormatLogLine(format, args);
  va_end(args);
  return line;
}

// Same as Narrow for a wchar_t format, reaching the wide overload of FormatLogLine.
std::string Wide(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = FormatLogLine(format, args);
  va_end(args);
  return line;
}

// ---------------------------------------------------------------------------
// Formatting

TEST(LogFormat, LinesEndInCrLfAndWideTextBecomesUtf8) {
  EXPECT_EQ(Narrow("open %s failed: %d", "/dev/sdb", 13), "open /dev/sdb failed: 13\r\n");
  // Even empty text gets the CRLF.
  EXPECT_EQ(Narrow("%s", ""), "\r\n");
  // Wide %ls text comes out as UTF-8, with a multi-byte sequence for each non-ASCII character.
  EXPECT_EQ(Wide(L"name %ls size %d", L"Fot\u00f6 \u540d\u524d", 42),
            "name Fot\xc3\xb6 \xe5\x90\x8d\xe5\x89\x8d size 42\r\n");
  // A character outside the BMP becomes a single four-byte UTF-8 sequence.
  EXPECT_EQ(Wide(L"%ls", L"\U0001F600"), "\xf0\x9f\x98\x80\r\n");
  // A lone surrogate value is no character: it becomes U+FFFD, not a failure.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  EXPECT_EQ(Wide(L"%ls", lone), "a\xef\xbf\xbd" "b\r\n");
  // A null format with a null va_list gives an empty string, without even the line ending.
  EXPECT_EQ(FormatLogLine(static_cast<const char*>(nullptr), nullptr), "");
}

TEST(LogFormat, LongLinesAreCutToTheBuffer) {
  struct Case {
    std::string name;
    std::string line;
    std::string expectedText;  // without "\r\n"
  };
  // The expected texts show that 2046 bytes of text fit before the CRLF; the narrow UTF-8 case has
  // 2045 plus a two-byte character, 2047 bytes, so that character is dropped.
  const std::string a3000(3000, 'a');
  const std::string a2045(2045, 'a');
  const std::string a2046(2046, 'a');
  const std::wstring w5000(5000, L'x');
  const std::wstring cjk(2000, L'\u540d');   // 3 bytes each in UTF-8
  const std::wstring two(1100, L'\u00e9');   // 2 bytes each
  std::string cjkExpected;
  // A 683rd character would need 2049 bytes, so the cut keeps only whole characters.
  for (int i = 0; i < 682; ++i) cjkExpected += "\xe5\x90\x8d";  // 682 * 3 = 2046
  std::string twoExpected;
  // 1100 such characters are 2200 bytes; a 1024th would pass 2046.
  for (int i = 0; i < 1023; ++i) twoExpected += "\xc3\xa9";    // 1023 * 2 = 2046
  const Case cases[] = {
      {"narrow exact fit", Narrow("%s", a2046.c_str()), a2046},
      {"narrow one over", Narrow("%s!", a2046.c_str()), a2046},
      {"narrow far over", Narrow("%s", a3000.c_str()), std::string(2046, 'a')},
      // A two-byte character across the cut is left out whole.
      {"narrow utf8 boundary", Narrow("%s\xc3\xa9", a2045.c_str()), a2045},
      {"wide far over", Wide(L"%ls", w5000.c_str()), std::string(2046, 'x')},
      {"wide three-byte chars", Wide(L"%ls", cjk.c_str()), cjkExpected},
      {"wide two-byte chars", Wide(L"%ls", two.c_str()), twoExpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bounds the whole line, CRLF included, before the content is compared.
    ASSERT_LE(c.line.size(), static_cast<size_t>(kLogLineChars));
    EXPECT_EQ(c.line, c.expectedText + "\r\n");
  }
}

// ---------------------------------------------------------------------------
// CFileLog

TEST(FileLog, CreatesReplacesAndWrites) {
  TempDir dir;
  const fs::path path = dir.path() / "a.log";
  { std::ofstream(path) << "old content that must go"; }
  CFileLog log;
  // Write reports whether the bytes reached a file: false before any open and for a negative
  // length, true for zero bytes.
  EXPECT_FALSE(log.Write("x", 1));  // not open yet
  ASSERT_TRUE(log.OpenAnsi(path.string()));
  EXPECT_TRUE(log.Write("one\r\n", 5));
  EXPECT_TRUE(log.Write("", 0));
  EXPECT_FALSE(log.Write("x", -1));
  EXPECT_TRUE(log.Write("two\r\n", 5));
  // The old content is gone, so opening replaces the file rather than appending, and the empty
  // write added nothing.
  EXPECT_EQ(ReadText(path), "one\r\ntwo\r\n");

  // The wide path and a re-open: the first file is closed, the second new.
  const fs::path other = dir.path() / "\u00e9t\u00e9.log";
  // Open takes a UTF-16 path; opening again switches files and leaves the first one as it was, as
  // the check below shows.
  ASSERT_TRUE(log.Open(other.u16string()));
  EXPECT_TRUE(log.Write("three\r\n", 7));
  EXPECT_EQ(ReadText(other), "three\r\n");
  EXPECT_EQ(ReadText(path), "one\r\ntwo\r\n");
}

TEST(FileLog, AFileThatCannotBeCreatedDropsEveryLine) {
  TempDir dir;
  CFileLog log;
  // Opening fails when the parent folder does not exist and for an empty path; the log stays
  // closed, so later writes return false.
  EXPECT_FALSE(log.OpenAnsi((dir.path() / "missing" / "a.log").string()));
  EXPECT_FALSE(log.OpenAnsi(""));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(log.Write("line\r\n", 6));
}

// ---------------------------------------------------------------------------
// Process-wide selection and levels. Each case runs in a fresh process (the
// selection is made once per process).

// The "threadsafe" death-test style runs the test body again in a new process
// up to the statement; the parent hands its temporary folder down through
// the environment so that both sides use the same one.
class LogGlobals : public ::testing::Test {
 protected:
  // Wraps the shared path so tests read it as dir_.path(), as with a TempDir, whether or not this
  // process owns the folder.
  struct Folder {
    fs::path path() const { return path_; }
    fs::path path_;
  };

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child the variable is already set, so no TempDir is made there and only the parent
    // removes the folder.
    if (const char* inherited = std::getenv("CR_LOGTEST_DIR")) {
      dir_.path_ = inherited;
    } else {
      owned_ = std::make_unique<TempDir>();
      dir_.path_ = owned_->path();
      setenv("CR_LOGTEST_DIR", dir_.path_.c_str(), 1);
    }
  }
  void TearDown() override {
    // Only the owning parent clears the variable, so the next test makes a folder of its own.
    if (owned_) unsetenv("CR_LOGTEST_DIR");
  }

  // Holding the TempDir ties the folder's removal to the fixture's end in the parent.
  std::unique_ptr<TempDir> owned_;
  Folder dir_;
};

TEST_F(LogGlobals, WithoutSelectionDefaultLogInTheStateFolder) {
  const fs::path state = dir_.path() / "state";
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  // The child sets the state home, turns stderr output off and moves to another folder, so a log
  // made in the working folder would show up there; exit code 3 marks a failed chdir and 4 a wrong
  // level or selection.
  EXPECT_EXIT(
      {
        setenv("XDG_STATE_HOME", state.c_str(), 1);
        unsetenv("CR_LOG_STDERR");
        if (chdir(work.c_str()) != 0) _exit(3);
        LogLevel1(L"wide one %d", 1);
        LogLevel1("narrow one %d", 1);
        LogLevel2("narrow two %s", "x");
        LogLevel2(L"wide two %ls", L"y");
        LogLevel3("narrow three");
        LogLevel3(L"wide three");
        LogLevel4("narrow four");
        LogLevel4(L"wide four");
        LogLine(0, L"wide zero");
        LogLine(0, "narrow zero");
        LogLine(5, L"wide five");
        LogLine(-1, "narrow minus");
        _exit(GetLogMinimumLevel() == 0 && GetSelectedLog() == GetLog(kLogKindFile) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // By the expected text, the narrow level-1 and level-0 lines do not reach the file while their
  // wide forms do, and levels 5 and -1 write nothing.
  EXPECT_EQ(ReadText(state / "cardrecovery" / "DefaultLog.log"),
            "wide one 1\r\nnarrow two x\r\nwide two y\r\nnarrow three\r\nwide three\r\n"
            "narrow four\r\nwide four\r\nwide zero\r\n");
  // The log goes only to the state folder, not to the working folder.
  EXPECT_FALSE(fs::exists(work / "DefaultLog.log"));
}

// The first SelectLog fixes the file and minimum level 2; later calls return false and change
// neither the log nor the level.
TEST_F(LogGlobals, MinimumLevelAndTheFirstSelectionHold) {
  const fs::path path = dir_.path() / "chosen.log";
  const fs::path second = dir_.path() / "second.log";
  EXPECT_EXIT(
      {
        if (!SelectLog(path.string(), 2, kLogKindFile)) _exit(3);
        // Later selections change nothing.
        if (SelectLog(second.string(), 0, kLogKindFile)) _exit(4);
        if (SelectLog(u"", 0, kLogKindMapping)) _exit(5);
        LogLevel1(L"level one dropped");
        LogLevel3(L"level three kept");
        LogLevel2("level two kept %d", 2);
        LogLevel1("narrow one dropped");
        _exit(GetLogMinimumLevel() == 2 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
  // Lines keep call order, not level order, and both level-1 lines are dropped.
  EXPECT_EQ(ReadText(path), "level three kept\r\nlevel two kept 2\r\n");
  // The refused second selection does not even create its file.
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(LogGlobals, DebuggerOutputGoesToStderrOnlyWhenAsked) {
  const fs::path path = dir_.path() / "d.log";
  // With CR_LOG_STDERR set to 1, the narrow level-1 and level-0 lines appear on stderr, where the
  // pattern matches them in order.
  EXPECT_EXIT(
      {
        setenv("CR_LOG_STDERR", "1", 1);
        SelectLog(path.string(), 0, kLogKindFile);
        LogLevel1("debug line %d", 7);
        LogLine(0, "debug zero");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "debug line 7\r\ndebug zero");
  // Neither of those lines reaches the selected file.
  EXPECT_EQ(ReadText(path), "");
  // With the variable set to 0, the anchored pattern allows nothing on stderr but the child's own
  // end marker.
  EXPECT_EXIT(
      {
        setenv("CR_LOG_STDERR", "0", 1);
        SelectLog(path.string(), 0, kLogKindFile);
        LogLevel1("quiet line");
        std::fputs("end", stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "^end$");
}

TEST_F(LogGlobals, WorkingInstanceWritesIntoTheSupervisorsBlock) {
  // Restores CR_SHM_PREFIX at the end, since the setenv below changes it for this process and its
  // children.
  EnvGuard keepPrefix("CR_SHM_PREFIX");
  // A prefix made from the unique temporary folder's name keeps the shared-memory names of
  // parallel runs apart.
  const std::string prefix = "/crlogtest_" + dir_.path().filename().string();
  setenv("CR_SHM_PREFIX", prefix.c_str(), 1);
  {
    // The supervisor lives through the child run, so the section exists when the child selects the
    // mapping log.
    CFMappingLog supervisor(false);  // creates the section under the prefix
    ASSERT_TRUE(supervisor.HasView());
    // The child logs at minimum level 2 into the supervisor's block, so its level-1 line is
    // dropped.
    EXPECT_EXIT(
        {
          SelectLog("", 2, kLogKindMapping);
          LogLevel2("started %d", 1);
          LogLevel1("dropped");
          LogLevel4(L"wide %ls", L"\u00e9");
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const fs::path saved = dir_.path() / "orvlog.log";
    FILE* f = std::fopen(saved.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // SaveAsFile writes the block's lines to the given descriptor; the file shows them in call
    // order, with the wide text as UTF-8.
    EXPECT_TRUE(supervisor.SaveAsFile(fileno(f)));
    std::fclose(f);
    EXPECT_EQ(ReadText(saved), "started 1\r\nwide \xc3\xa9\r\n");
    // After RemoveStaleLogObjects the supervisor's section name no longer opens.
    RemoveStaleLogObjects();
    SharedMemorySection gone;
    EXPECT_FALSE(gone.OpenExisting(supervisor.SectionName(), kLogBlockSize));
  }
  // Without a supervisor there is no section: lines are dropped silently.
  EXPECT_EXIT(
      {
        SelectLog("", 2, kLogKindMapping);
        LogLevel2("nobody reads this");
        _exit(static_cast<CFMappingLog*>(GetLog(kLogKindMapping))->HasView() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  RemoveStaleLogObjects();
}

TEST(LogGlobalsNoFork, GetLogKinds) {
  // Kinds outside the known ones give null, and a known kind gives the same object on each call.
  EXPECT_EQ(GetLog(2), nullptr);
  EXPECT_EQ(GetLog(-1), nullptr);
  EXPECT_NE(GetLog(kLogKindFile), nullptr);
  EXPECT_EQ(GetLog(kLogKindFile), GetLog(kLogKindFile));
}

TEST(StateFolder, FollowsXdgStateHomeElseHome) {
  TempDir dir;
  EnvGuard state("XDG_STATE_HOME");
  EnvGuard home("HOME");
  // HOME is set too, so the fallback cases below land inside the temporary folder.
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  // The result drops the trailing slash, and the cardrecovery folder is created under the state
  // home.
  setenv("XDG_STATE_HOME", (dir.path() / "deep" / "er/").c_str(), 1);
  EXPECT_EQ(GetStateFolder(), (dir.path() / "deep" / "er" / "cardrecovery").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "deep" / "er" / "cardrecovery"));
  // A relative value is no valid state home: the home folder's is used.
  setenv("XDG_STATE_HOME", "relative/dir", 1);
  // The relative value is ignored just as if the variable were unset.
  EXPECT_EQ(GetStateFolder(), (dir.path() / "home" / ".local" / "state" / "cardrecovery").string());
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(GetStateFolder(), (dir.path() / "home" / ".local" / "state" / "cardrecovery").string());
  // A state home that cannot be made gives no folder (and so no log file).
  const fs::path file = dir.path() / "plain";
  { std::ofstream(file) << "x"; }
  // A plain file where the state home should be makes folder creation fail, which gives an empty
  // string.
  setenv("XDG_STATE_HOME", file.c_str(), 1);
  EXPECT_EQ(GetStateFolder(), "");
}

}  // namespace
}  // namespace cr

namespace cr {
namespace {

// A state folder is used only when every folder on the way to it belongs to
// this user or to root and no other user may swap one of them; otherwise no
// log, dump or report goes there.
TEST(StateFolder, RefusedWhenAnotherUserCouldControlIt) {
  // Giving folders to another owner needs root, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  TempDir dir;
  EnvGuard state("XDG_STATE_HOME");
  const fs::path home = dir.path() / "state";
  const fs::path folder = home / "cardrecovery";
  setenv("XDG_STATE_HOME", home.c_str(), 1);
  struct Case {
    const char* name;
    fs::path chown_to_nobody;  // empty: none
    fs::perms add = fs::perms::none;
    fs::path perms_of;
    bool used;
  };
  const Case cases[] = {
      {"own folders", {}, fs::perms::none, {}, true},
      {"state folder of another user", folder, fs::perms::none, {}, false},
      {"a folder above it of another user", home, fs::perms::none, {}, false},
      {"a folder above it others may write", {}, fs::perms::others_write, home, false},
      {"a folder above it others may write, with the sticky bit", {}, fs::perms::others_write | fs::perms::sticky_bit,
       home, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the tree and makes home owner-only, so only the bits a case adds loosen
    // it.
    fs::remove_all(home);
    fs::create_directories(folder);
    fs::permissions(home, fs::perms::owner_all);
    if (!c.chown_to_nobody.empty()) {
      // Gives the path to uid and gid 65534, an owner that is neither root nor this user.
      ASSERT_EQ(::chown(c.chown_to_nobody.c_str(), 65534, 65534), 0);
    }
    if (!c.perms_of.empty()) fs::permissions(c.perms_of, c.add, fs::perm_options::add);
    // The sticky-bit case is accepted: others may write to the folder but cannot rename or remove
    // entries they do not own.
    EXPECT_EQ(GetStateFolder(), c.used ? folder.string() : std::string());
  }
  // A link to a folder of root's put where the state folder goes, by a user
  // who owns the folder above it, is refused too.
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path roots = dir.path() / "roots";
  fs::create_directories(roots);
  fs::create_symlink(roots, folder);
  // lchown changes the link itself, not its root-owned target, so both the link and the folder
  // above it belong to another user.
  ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  EXPECT_EQ(GetStateFolder(), "");
}

// The log file: never opened through a link, never one with other names,
// created private.
TEST(FileLog, OpensOnlyAPrivateFileOfItsOwn) {
  // Each case plants something at the log's path, opens it, writes one line, then checks that the
  // victim file is untouched.
  TempDir dir;
  const fs::path log = dir.path() / "DefaultLog.log";
  const fs::path victim = dir.path() / "victim";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& log, const fs::path& victim);
    bool opens;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}, true},
      {"its old log", [](const fs::path& l, const fs::path&) { std::ofstream(l) << "old lines\r\n"; }, true},
      {"a symbolic link", [](const fs::path& l, const fs::path& v) { fs::create_symlink(v, l); }, false},
      {"a hard link", [](const fs::path& l, const fs::path& v) { fs::create_hard_link(v, l); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts fresh: the last case's log or link is removed and the victim is written
    // again.
    fs::remove(log);
    { std::ofstream(victim) << "precious"; }
    c.plant(log, victim);
    {
      // The scope closes the log before the files are read.
      CFileLog file;
      EXPECT_EQ(file.OpenAnsi(log.string()), c.opens);
      // Write succeeds only when the open did.
      EXPECT_EQ(file.Write("line\r\n", 6), c.opens);
    }
    EXPECT_EQ(ReadText(victim), "precious");
    if (c.opens) {
      // The old log's lines are replaced, not appended to.
      EXPECT_EQ(ReadText(log), "line\r\n");
      // The file is made with owner read and write and no other permission bits.
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

}  // namespace
}  // namespace cr
