// End-to-end: cardrecovery-cli cat gives one found file's bytes, through a
// pipe or saved with --out, equal to what the tools wrote; a path shared by
// several entries, a folder and a terminal are refused; the scanned image
// never changes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/common/cli_run.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// One manifest row: the file's path, its size, its SHA-256 and a state such as deleted or live,
// which is empty when the row has three fields.
struct ManifestEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha;
  std::string state;
};

// path<TAB>size<TAB>sha256[<TAB>state] lines.
std::vector<ManifestEntry> Manifest(const fs::path& file) {
  std::vector<ManifestEntry> out;
  for (const std::string& line : ReadManifestLines(file)) {
    std::vector<std::string> f;
    size_t start = 0;
    while (true) {
      // With no TAB left, npos - start still takes the rest of the line, and the loop ends after
      // that last field; "a\tb" gives {"a", "b"}.
      const size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Each line must have at least path, size and hash; a fourth field becomes the state.
    out.push_back({f[0], std::stoull(f[1]), f[2], f.size() > 3 ? f[3] : ""});
  }
  return out;
}

// Returns the first row with the path and, if a state is given, that state. With no match it
// records a failure and returns an empty entry, so the test goes on.
const ManifestEntry& Find(const std::vector<ManifestEntry>& m, const std::string& path, const std::string& state = "") {
  for (const auto& e : m)
    if (e.path == path && (state.empty() || e.state == state)) return e;
  // Static, so the returned reference stays valid after the call.
  static const ManifestEntry none;
  ADD_FAILURE() << "not in the manifest: " << path;
  return none;
}

class CatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process and test name, so concurrent runs do not share stderr.txt or their
    // outputs.
    dir_ = fs::temp_directory_path() / ("cr_cat_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    same_ = FixturePath("same_name/card.img");
    demo_ = FixturePath("demo_card/card.img");
    // Hashes taken before any step and checked again in TearDown, so every test also shows that
    // the images were only read.
    same_sha_ = Sha256File(same_);
    demo_sha_ = Sha256File(demo_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    EXPECT_EQ(Sha256File(same_), same_sha_) << "the scanned image changed";
    EXPECT_EQ(Sha256File(demo_), demo_sha_) << "the scanned image changed";
  }

  // Runs cat; standard output is popen's pipe (the bytes), standard error
  // goes to a file.
  CommandResult Cat(const fs::path& image, const std::string& args, const std::string& env = "") {
    // The env text comes first, so the shell sets those variables for this program alone, for
    // example CR_CLI_INTERRUPT_IN=save.
    return RunCommand(env + " " + std::string(CR_CLI_PATH) + " cat " + Quote(image.string()) + " " + args + " 2>" +
                      Quote(Err().string()));
  }
  fs::path Err() const { return dir_ / "stderr.txt"; }
  std::string ErrText() const { return ReadTextFile(Err()); }

  fs::path dir_, same_, demo_;
  std::string same_sha_, demo_sha_;
};

TEST_F(CatE2E, ToStandardOutputThroughAPipe) {
  const auto same = Manifest(FixturePath("same_name/card.manifest"));
  const auto& plan = Find(same, "Docs/Plan for the year.bin");
  CommandResult r = Cat(same_, Quote("1 FAT32/Docs/Plan for the year.bin"));
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  // Both size and hash must match, so a truncated or padded output fails.
  EXPECT_EQ(r.out.size(), plan.size);
  EXPECT_EQ(Sha256Hex(r.out.data(), r.out.size()), plan.sha);

  // The sample card in the complete mode, which prints its partition table:
  // that goes to standard error, never among the bytes. A live photo and a
  // deleted document.
  const auto live = Manifest(FixturePath("demo_card/live.manifest"));
  const auto deleted = Manifest(FixturePath("demo_card/deleted.manifest"));
  const auto& photo = Find(live, "/DCIM/100CARD/IMG_0001.JPG");
  r = Cat(demo_, Quote("1 FAT32/DCIM/100CARD/IMG_0001.JPG") + " --mode complete");
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  EXPECT_EQ(Sha256Hex(r.out.data(), r.out.size()), photo.sha);
  EXPECT_NE(ErrText().find("Partition"), std::string::npos) << ErrText();
  const auto& letter = Find(deleted, "/Documents/Letter to Anna.txt");
  r = Cat(demo_, Quote("1 FAT32/Documents/Letter to Anna.txt"));
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  EXPECT_EQ(Sha256Hex(r.out.data(), r.out.size()), letter.sha);
}

TEST_F(CatE2E, ToAFileWithOut) {
  const auto same = Manifest(FixturePath("same_name/card.manifest"));
  const auto& keep = Find(same, "Docs/Old/Keep this.txt");
  const fs::path out = dir_ / "kept.txt";
  const std::string path = Quote("1 FAT32/Docs/Old/Keep this.txt");
  CommandResult r = Cat(same_, path + " --out " + Quote(out.string()));
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  // With --out the bytes go to the file, and standard output gets only the completion line.
  EXPECT_EQ(r.out, "Recover completed!\n");
  EXPECT_EQ(Sha256File(out), keep.sha);

  // An existing file is replaced only with --yes.
  const auto& plan = Find(same, "Docs/Plan for the year.bin");
  r = Cat(same_, Quote("1 FAT32/Docs/Plan for the year.bin") + " --out " + Quote(out.string()));
  // An existing file without --yes gives exit code 1, and the earlier content stays.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(ErrText().find("--yes"), std::string::npos) << ErrText();
  EXPECT_EQ(Sha256File(out), keep.sha);
  r = Cat(same_, Quote("1 FAT32/Docs/Plan for the year.bin") + " --out " + Quote(out.string()) + " --yes");
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  EXPECT_EQ(Sha256File(out), plan.sha);
}

// Destinations that cannot take the file: the message, and nothing written.
TEST_F(CatE2E, BadDestinationsWriteNothing) {
  const std::string path = Quote("1 FAT32/Docs/Plan for the year.bin");
  struct Case {
    std::string out;
    std::string message;
  };
  const fs::path copy = dir_ / "copy.img";
  // The third case names the image itself as the destination; --yes is carried inside its out
  // text, so the refusal to overwrite is not what stops it.
  fs::copy_file(same_, copy);
  const Case cases[] = {
      {(dir_ / "missing" / "plan.bin").string(), "The destination folder does not exist!"},
      {"/proc/plan.bin", "The drive is not writable!"},
      {copy.string() + " --yes", "The file you chose is the disk image being recovered from!"},
  };
  for (const Case& c : cases) {
    // The image being read is the copy, so that a fault could not harm the
    // fixture.
    const std::string out = c.out;
    // out is passed unquoted so that " --yes" in the third case becomes an argument of its own.
    CommandResult r = RunCommand(std::string(CR_CLI_PATH) + " cat " + Quote(copy.string()) + " " + path + " --out " +
                                 out + " 2>" + Quote(Err().string()));
    EXPECT_EQ(r.exit_code, 1) << c.out;
    EXPECT_NE(ErrText().find(c.message), std::string::npos) << c.out << ": " << ErrText();
  }
  // Only the copy and the captured stderr may be left: none of the runs may leave a partial file
  // or a new folder.
  EXPECT_EQ(Sha256File(copy), same_sha_);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"copy.img", "stderr.txt"}));
}

// A destination too small for the file: its message, nothing written.
TEST_F(CatE2E, AFullDestinationWritesNothing) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  // Mounting needs privileges; without them the test is skipped, not failed.
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + Quote(small.string()) + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  CommandResult r =
      Cat(same_, Quote("1 FAT32/Docs/Plan for the year.bin") + " --out " + Quote((small / "plan.bin").string()));
  // Checked before unmounting, because after umount the folder shows what lies under the mount,
  // not what was written.
  const bool empty = fs::is_empty(small);
  std::system(("umount " + Quote(small.string())).c_str());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(ErrText().find("The free space is not enough, please select other drives!"), std::string::npos)
      << ErrText();
  EXPECT_TRUE(empty);
}

// Ctrl-C while saving: the unfinished file is deleted.
TEST_F(CatE2E, StoppedSaveLeavesNoFile) {
  const fs::path out = dir_ / "map.png";
  // The hook makes the program act as if Ctrl-C came during the save phase; builds without test
  // hooks ignore it.
  CommandResult r = Cat(demo_, Quote("1 FAT32/Holiday/Map of the island.png") + " --out " + Quote(out.string()),
                        "CR_CLI_INTERRUPT_IN=save");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(ErrText().find("Save is cancelled."), std::string::npos) << ErrText();
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CatE2E, ASharedPathIsListedAndNthPicks) {
  const auto same = Manifest(FixturePath("same_name/card.manifest"));
  const auto& old_notes = Find(same, "Docs/Meeting notes.txt", "deleted");
  const auto& new_notes = Find(same, "Docs/Meeting notes.txt", "live");
  const std::string path = Quote("1 FAT32/Docs/Meeting notes.txt");

  CommandResult r = Cat(same_, path);
  // An ambiguous path gives exit code 2 and nothing on standard output.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
  const std::string err = ErrText();
  EXPECT_NE(err.find("names 2 entries"), std::string::npos) << err;
  // Each candidate line gives its --nth number, path, size and state, separated by TABs; here
  // entry 1 is the deleted one of 3000 bytes.
  EXPECT_NE(err.find("--nth 1\t1 FAT32/Docs/Meeting notes.txt\t3000\tdeleted"), std::string::npos) << err;
  EXPECT_NE(err.find("--nth 2\t1 FAT32/Docs/Meeting notes.txt\t5000\t"), std::string::npos) << err;
  // --out writes nothing either.
  r = Cat(same_, path + " --out " + Quote((dir_ / "notes.txt").string()));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(dir_ / "notes.txt"));

  r = Cat(same_, path + " --nth 1");
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  EXPECT_EQ(Sha256Hex(r.out.data(), r.out.size()), old_notes.sha);
  // --nth=2 checks the joined form of the option as well as the separate one.
  r = Cat(same_, path + " --nth=2");
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  EXPECT_EQ(Sha256Hex(r.out.data(), r.out.size()), new_notes.sha);
  // A pick that is out of range, zero or not a number is a usage error (2) and gives no bytes.
  for (const char* bad : {"--nth 3", "--nth 0", "--nth x"}) {
    r = Cat(same_, path + " " + bad);
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_TRUE(r.out.empty()) << bad;
  }
  // The deleted-files mode lists only the deleted one: no choice to make.
  r = Cat(same_, path + " --mode deleted");
  EXPECT_EQ(r.exit_code, 0) << ErrText();
  EXPECT_EQ(Sha256Hex(r.out.data(), r.out.size()), old_notes.sha);
}

TEST_F(CatE2E, FoldersAndUnknownPathsAreRefused) {
  // A folder is refused with exit code 1 whether or not it has a trailing slash.
  for (const char* folder : {"1 FAT32/Docs", "1 FAT32/Docs/", "1 FAT32/Docs/Old/"}) {
    CommandResult r = Cat(same_, Quote(folder));
    EXPECT_EQ(r.exit_code, 1) << folder;
    EXPECT_TRUE(r.out.empty()) << folder;
    EXPECT_NE(ErrText().find("is a folder"), std::string::npos) << ErrText();
  }
  CommandResult r = Cat(same_, Quote("1 FAT32/Docs/nothing.txt"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(ErrText().find("no such entry"), std::string::npos) << ErrText();
  // An empty path is a usage error (2), while an unknown path gives 1.
  r = Cat(same_, "");
  EXPECT_EQ(r.exit_code, 2);
}

// A terminal never gets the bytes: refused before anything is read.
TEST_F(CatE2E, ATerminalIsRefused) {
  // A pseudo-terminal gives the child a real terminal as standard output, which a pipe from popen
  // cannot.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int err = ::open(Err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit codes 100 and 101 mark setup failures in the child and cannot be mistaken for the
    // program's own 2.
    if (tty < 0 || err < 0) ::_exit(100);
    ::dup2(tty, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execl(CR_CLI_PATH, CR_CLI_PATH, "cat", same_.c_str(), "1 FAT32/Docs/Plan for the year.bin", nullptr);
    ::_exit(101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(ErrText().find("terminal"), std::string::npos) << ErrText();
}

// A reader that stops early ends cat as it ends cat(1): by SIGPIPE, with
// nothing said.
TEST_F(CatE2E, AClosedPipeEndsItQuietly) {
  // The braces group cat with the echo, so $? is cat's own status written to rc, and only cat's
  // standard output goes to head, which closes the pipe after 100 bytes.
  const std::string command = "{ " + std::string(CR_CLI_PATH) + " cat " + Quote(demo_.string()) + " " +
                              Quote("1 FAT32/Holiday/Map of the island.png") + " 2>" + Quote(Err().string()) +
                              "; echo $? >" + Quote((dir_ / "rc").string()) + "; } | head -c 100 | wc -c";
  CommandResult r = RunCommand(command);
  EXPECT_EQ(r.out, "100\n");
  // 141 is 128 + 13, the status the shell reports for a process ended by SIGPIPE.
  EXPECT_EQ(ReadTextFile(dir_ / "rc"), "141\n");
  // No message may be printed when the pipe breaks.
  EXPECT_EQ(ErrText(), "");
}

// Two entries of one name in one folder: the second is saved numbered, and
// the report gives it back its name on the medium.
TEST_F(CatE2E, ARenamedFileKeepsItsOriginalNameInTheReport) {
  const fs::path out = dir_ / "out";
  const fs::path report = dir_ / "report.xml";
  CommandResult r =
      RunCli("recover " + Quote(same_) + " --out " + Quote(out) + " --report " + Quote(report));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The numbered copy is saved with the _000 suffix.
  ASSERT_TRUE(fs::exists(out / "1 FAT32/Docs/Meeting notes_000.txt")) << r.out;
  std::ifstream in(report);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // original_filename must come right after filename, with this indentation, so that it belongs to
  // the renamed entry.
  EXPECT_NE(xml.find("<filename>1 FAT32/Docs/Meeting notes_000.txt</filename>\n"
                     "    <original_filename>Meeting notes.txt</original_filename>"),
            std::string::npos)
      << xml;
  // Only the renamed one carries it.
  size_t count = 0;
  // Counts every opening tag by searching again from one past each hit.
  for (size_t at = xml.find("<original_filename>"); at != std::string::npos;
       at = xml.find("<original_filename>", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << xml;
}

}  // namespace
}  // namespace cr::test
