// Nothing the command line writes ever lands on a file the source is read
// from, or anywhere a planted link points:
//  - `recover --report FILE` and `cat --out FILE --yes` name a segment of a
//    split E01, the flat extent of a VMDK or a member disk of an ldm: volume,
//    directly, through a symbolic link or through a hard link: refused with
//    one line and exit code 1, every source file as it was;
//  - the log, the report and the crash dump are private files that are never
//    opened through a link planted at their names, and the crash dump never
//    overwrites a file that is read as the source;
//  - a state folder that belongs to another user is not written at all.
// The sources are copies in a folder of the test's own, so a fault damages
// nothing shared.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

struct SourceSet {
  const char* name;
  std::vector<std::pair<const char*, const char*>> copies;  // fixture file -> copy
  const char* source;                                       // the SOURCE argument, copies relative to the folder
  std::vector<const char*> disks;                           // --disk arguments
  const char* aim;                                          // the source file the outputs are aimed at
  const char* entry;                                        // a file of the tree, for cat
};

const std::vector<SourceSet>& Sets() {
  static const std::vector<SourceSet> sets = {
      {"split E01",
       {{"outputs/e01/card.E01", "card.E01"},
        {"outputs/e01/card.E02", "card.E02"},
        {"outputs/e01/card.E03", "card.E03"},
        {"outputs/e01/card.E04", "card.E04"},
        {"outputs/e01/card.E05", "card.E05"}},
       "card.E01",
       {},
       "card.E03",
       "1 FAT16/NOTE.TXT"},
      {"flat VMDK",
       {{"outputs/flat/card.vmdk", "card.vmdk"}, {"outputs/flat/card-flat.vmdk", "card-flat.vmdk"}},
       "card.vmdk",
       {},
       "card-flat.vmdk",
       "1 FAT16/NOTE.TXT"},
      {"ldm volume",
       {{"dynamic_disks/gpt/g0.img", "g0.img"}, {"dynamic_disks/gpt/g1.img", "g1.img"}},
       "ldm:GptSpan",
       {"g0.img", "g1.img"},
       "g1.img",
       "1 FAT16/b.txt"},
  };
  return sets;
}

class OutputSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cr-output-safety-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Copies the set into its own folder; returns the folder.
  fs::path Copy(const SourceSet& set) {
    const fs::path folder = dir_ / ("set" + std::to_string(copies_++));
    fs::create_directories(folder);
    for (const auto& [from, to] : set.copies) fs::copy_file(FixturePath(from), folder / to);
    return folder;
  }

  static std::map<std::string, std::string> Hashes(const SourceSet& set, const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& [from, to] : set.copies) out[to] = Sha256File(folder / to);
    return out;
  }

  static std::string SourceArgs(const SourceSet& set, const fs::path& folder) {
    std::string args = set.disks.empty() ? Quote(folder / set.source) : std::string(set.source);
    for (const char* d : set.disks) args += " --disk " + Quote(folder / d);
    return args;
  }

  // The command line with its own state folder (log and dumps).
  CommandResult Cli(const std::string& args, const std::string& env = "") {
    return RunCommand("XDG_STATE_HOME=" + Quote(dir_ / "state") + " " + env + " " + CR_CLI_PATH + " " + args);
  }

  fs::path State() const { return dir_ / "state" / "cardrecovery"; }

  fs::path dir_;
  int copies_ = 0;
};

// The three names of one source file an output may be given.
enum class Way { kItself, kSymlink, kHardLink };

fs::path NameFor(Way way, const fs::path& file, const fs::path& folder, const std::string& stem) {
  if (way == Way::kItself) return file;
  const fs::path name = folder / (stem + (way == Way::kSymlink ? ".sym" : ".hard"));
  if (way == Way::kSymlink) {
    fs::create_symlink(file, name);
  } else {
    fs::create_hard_link(file, name);
  }
  return name;
}

TEST_F(OutputSafetyTest, NoOutputIsWrittenOverAFileTheSourceReads) {
  const struct {
    Way way;
    const char* text;
  } ways[] = {{Way::kItself, "the file itself"}, {Way::kSymlink, "a symbolic link"}, {Way::kHardLink, "a hard link"}};
  for (const SourceSet& set : Sets()) {
    const fs::path folder = Copy(set);
    const auto before = Hashes(set, folder);
    int n = 0;
    for (const auto& way : ways) {
      const fs::path aim = folder / set.aim;
      SCOPED_TRACE(std::string(set.name) + ", " + way.text);
      {
        const fs::path report = NameFor(way.way, aim, folder, "report" + std::to_string(n));
        const fs::path out = folder / ("out" + std::to_string(n++));
        const auto r = Cli("recover " + SourceArgs(set, folder) + " --out " + Quote(out) + " --report " +
                           Quote(report) + " 2>&1");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        // The SOURCE argument itself keeps its shorter line.
        const bool named = way.way == Way::kItself && aim == folder / set.source;
        EXPECT_NE(r.out.find("cannot write the report " + report.string() + ": " +
                             (named ? "it is the source" : "it is one of the files the source is read from")),
                  std::string::npos)
            << r.out;
        // Refused before the scan: nothing was saved, the folder made for it is gone again.
        EXPECT_FALSE(fs::exists(out));
      }
      {
        const fs::path target = NameFor(way.way, aim, folder, "cat" + std::to_string(n++));
        const auto r = Cli("cat " + SourceArgs(set, folder) + " " + Quote(set.entry) + " --out " + Quote(target) +
                           " --yes 2>&1");
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find("The file you chose is the disk image being recovered from!"), std::string::npos)
            << r.out;
      }
      EXPECT_EQ(Hashes(set, folder), before);
    }
    // Standard output that is a source file (appended to, so the shell
    // itself empties nothing) carries neither the report nor a file's bytes.
    SCOPED_TRACE(std::string(set.name) + ", standard output");
    const fs::path aim = folder / set.aim;
    auto r = Cli("recover " + SourceArgs(set, folder) + " --out " + Quote(folder / "out-stdout") +
                 " --report - 2>" + Quote(dir_ / "err.txt") + " >>" + Quote(aim));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(ReadTextFile(dir_ / "err.txt").find("standard output is one of the files the source is read from"),
              std::string::npos)
        << ReadTextFile(dir_ / "err.txt");
    r = Cli("cat " + SourceArgs(set, folder) + " " + Quote(set.entry) + " 2>" + Quote(dir_ / "err.txt") + " >>" +
            Quote(aim));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(ReadTextFile(dir_ / "err.txt").find("standard output is one of the files the source is read from"),
              std::string::npos)
        << ReadTextFile(dir_ / "err.txt");
    EXPECT_EQ(Hashes(set, folder), before);
  }
}

TEST_F(OutputSafetyTest, SavingIntoTheFolderOfTheSourceLeavesItsFilesAlone) {
  // The destination holds the segments; the saved files go beside them.
  const SourceSet& set = Sets()[0];
  const fs::path folder = Copy(set);
  const auto before = Hashes(set, folder);
  const auto r = Cli("recover " + SourceArgs(set, folder) + " --out " + Quote(folder) + " --report " +
                     Quote(folder / "report.xml") + " 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(folder / "1 FAT16" / "NOTE.TXT"));
  EXPECT_EQ(Hashes(set, folder), before);
}

TEST_F(OutputSafetyTest, NewLogReportAndDumpArePrivate) {
  const fs::path image = dir_ / "card.img";
  fs::copy_file(FixturePath("outputs/card.img"), image);
  auto r = Cli("recover " + Quote(image) + " --out " + Quote(dir_ / "out") + " --report " +
               Quote(dir_ / "report.xml") + " 2>&1");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  r = Cli("scan " + Quote(image) + " 2>&1", "CR_TEST_CRASH=segv");
  ASSERT_NE(r.out.find("crashed (signal 11)"), std::string::npos) << r.out;
  for (const fs::path& file : {dir_ / "report.xml", State() / "DefaultLog.log", State() / "cardrecovery-cli.dmp"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(OutputSafetyTest, LinksPlantedAtTheLogReportAndDumpNamesAreNotFollowed) {
  const fs::path image = dir_ / "card.img";
  fs::copy_file(FixturePath("outputs/card.img"), image);
  fs::create_directories(State());
  const fs::path victim = dir_ / "victim";
  {
    std::ofstream(victim) << "precious";
  }
  const struct {
    const char* name;
    fs::path link;
  } planted[] = {{"log", State() / "DefaultLog.log"},
                 {"dump", State() / "cardrecovery-cli.dmp"},
                 {"report", dir_ / "report.xml"}};
  for (const auto& p : planted) fs::create_symlink(victim, p.link);

  auto r = Cli("recover " + Quote(image) + " --out " + Quote(dir_ / "out") + " --report " +
               Quote(dir_ / "report.xml") + " 2>&1");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("cannot write the report " + (dir_ / "report.xml").string() + ": it is a symbolic link"),
            std::string::npos)
      << r.out;
  r = Cli("scan " + Quote(image) + " 2>&1", "CR_TEST_CRASH=segv");
  EXPECT_NE(r.out.find("crashed (signal 11)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; dump: none"), std::string::npos) << r.out;

  EXPECT_EQ(ReadTextFile(victim), "precious");
  for (const auto& p : planted) EXPECT_TRUE(fs::is_symlink(p.link)) << p.name;
}

TEST_F(OutputSafetyTest, CrashDumpNeverOverwritesTheSource) {
  // The file scanned is the one the dump would be written to: by that name,
  // and by a hard link under that name.
  fs::create_directories(State());
  const fs::path dump = State() / "cardrecovery-cli.dmp";
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "a hard link" : "the file itself");
    fs::remove(dump);
    const fs::path image = dir_ / "card.img";
    fs::remove(image);
    fs::copy_file(FixturePath("outputs/card.img"), hard_link ? image : dump);
    if (hard_link) fs::create_hard_link(image, dump);
    const std::string before = Sha256File(dump);
    const auto r = Cli("scan " + Quote(hard_link ? image : dump) + " 2>&1", "CR_TEST_CRASH=segv");
    EXPECT_NE(r.out.find("crashed (signal 11)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("; dump: none"), std::string::npos) << r.out;
    EXPECT_EQ(Sha256File(dump), before);
  }
}

TEST_F(OutputSafetyTest, StateFolderOfAnotherUserIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(State());
  ASSERT_EQ(::chown(State().c_str(), 65534, 65534), 0);
  const fs::path image = dir_ / "card.img";
  fs::copy_file(FixturePath("outputs/card.img"), image);
  auto r = Cli("scan " + Quote(image) + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  r = Cli("scan " + Quote(image) + " 2>&1", "CR_TEST_CRASH=segv");
  EXPECT_NE(r.out.find("log: none; dump: none"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(State()));
  // A folder above it that belongs to another user is refused as well.
  ASSERT_EQ(::chown(State().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((dir_ / "state").c_str(), 65534, 65534), 0);
  r = Cli("scan " + Quote(image) + " 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::is_empty(State()));
}

}  // namespace
}  // namespace cr::test
