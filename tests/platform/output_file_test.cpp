// Opening an output file: whatever is planted under the name (a link to
// another file, a hard link to a file the process reads as a source, a pipe)
// is never written or emptied, and a new file is private.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/output_file.h"
#include "platform/source_files.h"

namespace cr::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes into a string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any existing content before writing the text.
void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

constexpr char kVictimText[] = "the victim's bytes";

// The registration lives in the test's Planted value, so a file registered as a source stays
// registered until the test ends; its destructor removes the registration, as the last test shows.
struct Planted {
  fs::path target;  // the output's name
  fs::path victim;  // a file that must stay as it is
  SourceFileRegistration sources;
};

struct OutputCase {
  const char* name;
  std::function<void(Planted&)> plant;
  bool single_link;
  OutputRefusal refusal;  // kNone: opened
  bool created;
};

class OutputFileTest : public ::testing::TestWithParam<OutputCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cr-output-file-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Each case plants something under the name and then opens it. An opened file gets "new" written
// to it and must then hold exactly that; OwnOldFileIsEmptied would leave the tail of its longer
// old text if the file were not truncated. In every case the victim must keep its text.
TEST_P(OutputFileTest, OpensOnlyWhatItMayWrite) {
  const OutputCase& c = GetParam();
  Planted p;
  p.target = dir_ / "out.log";
  p.victim = dir_ / "victim";
  Write(p.victim, kVictimText);
  c.plant(p);

  OutputFileOptions options;
  options.single_link = c.single_link;
  const OutputFile file = OpenOutputFile(p.target.string(), options);
  EXPECT_EQ(file.refusal, c.refusal) << OutputRefusalText(file);
  EXPECT_EQ(file.ok(), c.refusal == OutputRefusal::kNone);
  // If the opened file was just created, its mode must be 0600, ignoring the umask.
  if (file.ok()) {
    EXPECT_EQ(file.created, c.created);
    ASSERT_EQ(::write(file.fd, "new", 3), 3);
    ::close(file.fd);
    EXPECT_EQ(Read(p.target), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(p.target.c_str(), &st), 0);
    if (c.created) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  } else {
    EXPECT_FALSE(OutputRefusalText(file).empty());
  }
  EXPECT_EQ(Read(p.victim), kVictimText);
}

// The link cases run with single_link false, so their refusal comes from the open itself or from
// the source-file check. HardLinkWhenOneNameIsRequired is the only link case with single_link
// true, and it expects kOtherNames.
INSTANTIATE_TEST_SUITE_P(
    Planted, OutputFileTest,
    ::testing::Values(
        OutputCase{"NewFile", [](Planted&) {}, true, OutputRefusal::kNone, true},
        OutputCase{"OwnOldFileIsEmptied", [](Planted& p) { Write(p.target, "an old log, longer than new"); }, true,
                   OutputRefusal::kNone, false},
        OutputCase{"SymlinkToAnotherFile", [](Planted& p) { fs::create_symlink(p.victim, p.target); }, false,
                   OutputRefusal::kOpenFailed, false},
        OutputCase{"HardLinkToASourceFile",
                   [](Planted& p) {
                     // The target is another name of the victim, and only the victim's path is
                     // registered. The refusal shows that sources are matched by file, not by
                     // name.
                     fs::create_hard_link(p.victim, p.target);
                     p.sources.AddPath(p.victim.string());
                   },
                   false, OutputRefusal::kSourceFile, false},
        OutputCase{"TheSourceFileItself",
                   [](Planted& p) {
                     // Renaming and then linking back means the target is the registered file
                     // itself, while the victim name still exists for the final content check.
                     fs::rename(p.victim, p.target);
                     fs::create_hard_link(p.target, p.victim);
                     p.sources.AddPath(p.target.string());
                   },
                   false, OutputRefusal::kSourceFile, false},
        OutputCase{"HardLinkWhenOneNameIsRequired", [](Planted& p) { fs::create_hard_link(p.victim, p.target); },
                   true, OutputRefusal::kOtherNames, false},
        // Without a reader the open fails at once instead of waiting for one.
        OutputCase{"Pipe", [](Planted& p) { ASSERT_EQ(::mkfifo(p.target.c_str(), 0600), 0); }, false,
                   OutputRefusal::kOpenFailed, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An output name that is a link to nothing must be refused. It must not create the file the link
// points to, and the refusal text must mention the symbolic link.
TEST(OutputFile, DanglingSymlinkCreatesNothingWhereItPoints) {
  const fs::path dir = fs::temp_directory_path() / ("cr-output-dangling-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_symlink(dir / "elsewhere", dir / "out.log");
  const OutputFile file = OpenOutputFile((dir / "out.log").string());
  EXPECT_FALSE(file.ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_NE(OutputRefusalText(file).find("symbolic link"), std::string::npos);
  fs::remove_all(dir);
}

// Registering one path marks the file behind it, so the symbolic link and the hard link to it
// count as sources too, while another file with the same content does not. Registering a missing
// path fails.
TEST(SourceFileRegister, AnyNameOfARegisteredFileIsASourceUntilItIsUnregistered) {
  const fs::path dir = fs::temp_directory_path() / ("cr-source-register-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  Write(dir / "image", "sectors");
  Write(dir / "other", "sectors");
  fs::create_symlink(dir / "image", dir / "link");
  fs::create_hard_link(dir / "image", dir / "hard");
  {
    SourceFileRegistration reg;
    ASSERT_TRUE(reg.AddPath((dir / "image").string()));
    EXPECT_FALSE(reg.AddPath((dir / "missing").string()));
    for (const char* name : {"image", "link", "hard"}) EXPECT_TRUE(IsSourceFile((dir / name).string())) << name;
    EXPECT_FALSE(IsSourceFile((dir / "other").string()));
    EXPECT_FALSE(IsSourceFile((dir / "missing").string()));
    // The identity of the hard link matches the registered file, checked through the signal-safe
    // lookup.
    const auto id = IdentityOfPath((dir / "hard").string());
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(IsSourceFileSignalSafe(*id));
  }
  // The registration went out of scope above, so the file is no longer a source.
  EXPECT_FALSE(IsSourceFile((dir / "image").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cr::platform
