// The image command on a failing medium: card.img served by nbdkit, whose
// ddrescue filter fails reads of chosen areas, as a file through nbdfuse.
// Our image and map against GNU ddrescue's from the same source in the same
// run; ddrescuelog reading our map; a copy killed half-way and run again;
// recover on the image with its map.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/device/rescue_map.h"
#include "tests/common/dfxml.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

extern char** environ;

namespace cr::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kCardSectors = 16 * 1024 * 1024 / 512;

struct BadArea {
  uint64_t first, count;
};

std::vector<BadArea> BadAreas() {
  std::vector<BadArea> out;
  for (const std::string& line : ReadManifestLines(FixturePath("imaging") / "card.bad.list")) {
    std::istringstream in(line);
    BadArea a{};
    in >> a.first >> a.count;
    out.push_back(a);
  }
  return out;
}

bool IsBad(uint64_t sector) {
  static const std::vector<BadArea> bad = BadAreas();
  return std::any_of(bad.begin(), bad.end(), [&](const BadArea& a) {
    return sector >= a.first && sector < a.first + a.count;
  });
}

// A child process started without a shell, ended by its id.
class Child {
 public:
  // `log`: where its standard error goes (empty: ours).
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 const std::string& log = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = env;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty())
      posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    if (::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Kill(SIGTERM); }
  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// card.img failing in its bad areas, as `mount/disk`, while it lives.
class FailingCard {
 public:
  // `read_delay`: nbdkit's delay filter holds each read that long ("20ms").
  explicit FailingCard(const fs::path& mount, const std::string& read_delay = {}) : mount_(mount) {
    fs::create_directories(mount_);
    const fs::path set = FixturePath("imaging");
    std::vector<std::string> argv = {"nbdfuse", (mount_ / "disk").string(), "--command", "nbdkit",
                                     "-s",      "--filter=ddrescue"};
    if (!read_delay.empty()) argv.push_back("--filter=delay");
    argv.push_back("file");
    argv.push_back((set / "card.img").string());
    argv.push_back("ddrescue-mapfile=" + (set / "card.bad.map").string());
    if (!read_delay.empty()) argv.push_back("rdelay=" + read_delay);
    // The failed reads nbdfuse reports go to a log beside the mount.
    child_ = std::make_unique<Child>(argv, std::vector<std::string>{}, mount_.string() + ".log");
    ready_ = WaitUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(mount_ / "disk", ec) == kCardSectors * 512;
        },
        std::chrono::seconds(20));
  }
  ~FailingCard() {
    RunCommand("fusermount3 -u " + Quote(mount_.string()) + " 2>/dev/null");
    WaitUntil([&] { return !child_->Running(); }, std::chrono::seconds(10));
    child_.reset();
  }
  bool ready() const { return ready_; }
  std::string disk() const { return (mount_ / "disk").string(); }

 private:
  fs::path mount_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

CRescueMap ReadMap(const fs::path& path) {
  CRescueMap map;
  std::string error;
  EXPECT_TRUE(ReadRescueMapFile(path.string(), &map, &error)) << error;
  return map;
}

class ImagingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/dev/fuse"))
      GTEST_SKIP() << "no /dev/fuse here: nbdfuse cannot serve the failing card";
    work_ = fs::temp_directory_path() /
            ("cr_imaging_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    RunCommand("fusermount3 -u " + Quote((work_ / "mnt").string()) + " 2>/dev/null");
    fs::remove_all(work_);
    fs::create_directories(work_);
    card_ = ReadWholeFile(FixturePath("imaging") / "card.img");
    ASSERT_EQ(card_.size(), kCardSectors * 512);
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  CommandResult Image(const std::string& source, const fs::path& out,
                      const std::string& extra = "") {
    return RunCommand(std::string(CR_CLI_PATH) + " image " + Quote(source) + " " +
                      Quote(out.string()) + " " + extra + " 2>&1");
  }

  // Every good sector of the card is in `image`, bit-exact; the bad ones are
  // zeros.
  void ExpectCardCopy(const fs::path& image) {
    const std::vector<uint8_t> got = ReadWholeFile(image);
    ASSERT_EQ(got.size(), card_.size());
    for (uint64_t s = 0; s < kCardSectors; ++s) {
      const uint8_t* g = got.data() + s * 512;
      if (IsBad(s)) {
        ASSERT_TRUE(std::all_of(g, g + 512, [](uint8_t b) { return b == 0; }))
            << "bad sector " << s << " not a hole";
      } else {
        ASSERT_EQ(std::memcmp(g, card_.data() + s * 512, 512), 0) << "sector " << s;
      }
    }
  }

  fs::path work_;
  std::vector<uint8_t> card_;
};

TEST_F(ImagingE2E, SameRescueAsDdrescueAndDdrescuelogReadsOurMap) {
  FailingCard card(work_ / "mnt");
  ASSERT_TRUE(card.ready()) << "nbdfuse did not serve the card";
  const fs::path ours = work_ / "ours.img", ours_map = work_ / "ours.map";
  const fs::path theirs = work_ / "dd.img", theirs_map = work_ / "dd.map";
  const CommandResult r = Image(card.disk(), ours, "--map " + Quote(ours_map.string()));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const CommandResult d =
      RunCommand("ddrescue -q " + Quote(card.disk()) + " " + Quote(theirs.string()) + " " +
                 Quote(theirs_map.string()) + " 2>&1");
  ASSERT_EQ(d.exit_code, 0) << d.out;

  ExpectCardCopy(ours);
  // The same rescued bytes and bad areas as ddrescue's.
  const CRescueMap mine = ReadMap(ours_map), reference = ReadMap(theirs_map);
  EXPECT_EQ(mine.Size(), reference.Size());
  EXPECT_EQ(mine.BlocksWith(rescue::kFinished), reference.BlocksWith(rescue::kFinished));
  EXPECT_EQ(mine.BlocksWith(rescue::kBadSector), reference.BlocksWith(rescue::kBadSector));
  const std::vector<uint8_t> ddimage = ReadWholeFile(theirs);
  const std::vector<uint8_t> ourimage = ReadWholeFile(ours);
  for (const auto& b : reference.BlocksWith(rescue::kFinished)) {
    ASSERT_LE(b.pos + b.size, ddimage.size());
    EXPECT_EQ(std::memcmp(ourimage.data() + b.pos, ddimage.data() + b.pos, b.size), 0)
        << "block at " << b.pos;
  }
  // Exactly the fixture's bad areas.
  std::vector<RescueBlock> expected;
  for (const BadArea& a : BadAreas())
    expected.push_back({a.first * 512, a.count * 512, rescue::kBadSector});
  EXPECT_EQ(mine.BlocksWith(rescue::kBadSector), expected);

  // ddrescuelog lists the same rescued and bad sectors from both maps.
  for (const char* type : {"+", "-"}) {
    SCOPED_TRACE(type);
    const CommandResult a =
        RunCommand(std::string("ddrescuelog -b512 -l") + type + " " + Quote(ours_map.string()));
    const CommandResult b =
        RunCommand(std::string("ddrescuelog -b512 -l") + type + " " + Quote(theirs_map.string()));
    ASSERT_EQ(a.exit_code, 0);
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out);
  }
  const CommandResult done = RunCommand("ddrescuelog -D " + Quote(ours_map.string()) + " 2>&1");
  EXPECT_EQ(done.exit_code, 1) << "a map with bad sectors is not a finished rescue: " << done.out;
}

// A copy killed (SIGKILL) half-way goes on from its map and ends with the
// same image and map as one that ran through; Ctrl-C stops it the same way.
TEST_F(ImagingE2E, KilledCopyResumesToTheSameImage) {
  const fs::path whole = work_ / "whole.img";
  {
    FailingCard card(work_ / "mnt");
    ASSERT_TRUE(card.ready());
    const CommandResult r = Image(card.disk(), whole);
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  ExpectCardCopy(whole);
  const CRescueMap whole_map = ReadMap(whole.string() + ".map");

  // Slow reads, so that the kill lands in the copying pass.
  const fs::path killed = work_ / "killed.img";
  {
    FailingCard card(work_ / "mnt", "20ms");
    ASSERT_TRUE(card.ready());
    Child copy({CR_CLI_PATH, "image", card.disk(), killed.string()},
               {"CR_IMAGE_MAP_INTERVAL_MS=0"});
    ASSERT_GT(copy.pid(), 0);
    const fs::path map_path = killed.string() + ".map";
    const bool half = WaitUntil(
        [&] {
          CRescueMap m;
          std::string error;
          return ReadRescueMapFile(map_path.string(), &m, &error) &&
                 m.Total(rescue::kFinished) > 2 * 1024 * 1024 && m.Total(rescue::kNonTried) > 0;
        },
        std::chrono::seconds(60));
    copy.Kill(SIGKILL);
    ASSERT_TRUE(half) << "the copy never got half-way";
    const CRescueMap at_kill = ReadMap(map_path);
    EXPECT_GT(at_kill.Total(rescue::kNonTried), 0u);
  }
  {
    FailingCard card(work_ / "mnt");
    ASSERT_TRUE(card.ready());
    const CommandResult r = Image(card.disk(), killed);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("resuming from"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ReadWholeFile(killed), ReadWholeFile(whole));
  EXPECT_EQ(ReadMap(killed.string() + ".map").Blocks(), whole_map.Blocks());

  // Ctrl-C (at the first progress call) stops with a map to go on from.
  const fs::path stopped = work_ / "stopped.img";
  {
    FailingCard card(work_ / "mnt");
    ASSERT_TRUE(card.ready());
    const CommandResult r =
        RunCommand("CR_CLI_INTERRUPT_IN=image " + std::string(CR_CLI_PATH) + " image " +
                   Quote(card.disk()) + " " + Quote(stopped.string()) + " 2>&1");
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("run the same command again"), std::string::npos) << r.out;
    EXPECT_NE(ReadMap(stopped.string() + ".map").current_status, rescue::kFinished);
    const CommandResult again = Image(card.disk(), stopped);
    ASSERT_EQ(again.exit_code, 0) << again.out;
  }
  EXPECT_EQ(ReadWholeFile(stopped), ReadWholeFile(whole));
}

// Only the files on the bad areas are incomplete, with their missing bytes
// where the bad sectors lie; with the map beside the image (by name) or
// given with --map. Without a map the holes would read as zeros.
TEST_F(ImagingE2E, RecoverFromTheImageNamesFilesOnBadAreasIncomplete) {
  const fs::path image = work_ / "copy.img";
  {
    FailingCard card(work_ / "mnt");
    ASSERT_TRUE(card.ready());
    const CommandResult r =
        Image(card.disk(), image, "--map " + Quote((work_ / "copy.map").string()));
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  fs::create_directories(work_ / "elsewhere");
  fs::copy_file(work_ / "copy.map", work_ / "elsewhere" / "given.map");
  struct Case {
    const char* what;
    std::string args;
  };
  const Case cases[] = {
      {"the map beside the image", ""},
      {"the map given", "--map " + Quote((work_ / "elsewhere" / "given.map").string())},
  };
  const auto manifest = ReadManifestLines(FixturePath("imaging") / "card.img.manifest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "the map given")
      fs::rename(work_ / "copy.map", work_ / "elsewhere" / "moved.map");
    const fs::path out = work_ / "out", report = work_ / "report.xml";
    fs::remove_all(out);
    const CommandResult r = RunCommand(
        std::string(CR_CLI_PATH) + " recover " + Quote(image.string()) + " --out " +
        Quote(out.string()) + " --yes --report " + Quote(report.string()) + " " + c.args + " 2>&1");
    EXPECT_EQ(r.exit_code, 4) << r.out;
    EXPECT_NE(r.out.find("HIT.BIN"), std::string::npos) << r.out;
    const Report parsed = ReadReport(report);
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    for (const std::string& line : manifest) {
      std::istringstream fields(line);
      std::string name, size, sha;
      uint64_t first = 0;
      fields >> name >> size >> sha >> first;
      SCOPED_TRACE(name);
      fs::path saved;
      for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.path().filename() == name) saved = e.path();
      }
      ASSERT_FALSE(saved.empty()) << r.out;
      const std::vector<uint8_t> bytes = ReadWholeFile(saved);
      ASSERT_EQ(std::to_string(bytes.size()), size);
      const auto file =
          std::find_if(parsed.files.begin(), parsed.files.end(),
                       [&](const ReportFile& f) { return f.filename.ends_with(name); });
      ASSERT_NE(file, parsed.files.end());
      if (name != "HIT.BIN") {
        EXPECT_EQ(Sha256File(saved), sha);
        EXPECT_FALSE(file->unreadable);
        continue;
      }
      // HIT.BIN: the card's bytes except 24 sectors of zeros where the
      // bad area lies, and one run in the report saying so.
      const uint64_t bad_first = BadAreas()[0].first, bad_count = BadAreas()[0].count;
      const uint64_t at = (bad_first - first) * 512;
      for (uint64_t k = 0; k < bytes.size(); ++k) {
        const bool lost = k >= at && k < at + bad_count * 512;
        ASSERT_EQ(bytes[k], lost ? 0 : card_[first * 512 + k]) << "byte " << k;
      }
      EXPECT_TRUE(file->unreadable);
      const bool named =
          std::any_of(file->runs.begin(), file->runs.end(), [&](const ReportRun& run) {
            return (run.unreadable || run.fill) && run.file_offset == at &&
                   run.len == bad_count * 512;
          });
      EXPECT_TRUE(named) << "no run for the lost bytes at " << at;
    }
  }
}

// Nothing the command writes lands on what it reads: the image or the map
// named as the source (under its own name or a link) is refused before
// anything is written, and so is one file for both. Wrong arguments are
// usage errors.
TEST_F(ImagingE2E, RefusesOutputsOnTheSourceAndBadArguments) {
  const fs::path source = work_ / "source.img";
  fs::copy_file(FixturePath("imaging") / "card.img", source);
  fs::create_symlink(source, work_ / "link.img");
  const std::string before = Sha256File(source);
  struct Case {
    const char* what;
    std::string args;
    int exit_code;
    const char* says;
  };
  const std::string src = Quote(source.string());
  const Case cases[] = {
      {"the image is the source", src + " " + src, 1, "source is read from"},
      {"the image is a link to the source", src + " " + Quote((work_ / "link.img").string()), 1,
       "symbolic link"},
      {"the map is the source", src + " " + Quote((work_ / "out.img").string()) + " --map " + src,
       1, "source is read from"},
      {"one file for both",
       src + " " + Quote((work_ / "out.img").string()) + " --map " +
           Quote((work_ / "out.img").string()),
       1, "one file"},
      {"no OUT", src, 2, "OUT is missing"},
      {"a bad retry count", src + " " + Quote((work_ / "out.img").string()) + " --retries many", 2,
       "--retries"},
      {"an unknown option", src + " " + Quote((work_ / "out.img").string()) + " --fast", 2,
       "unknown option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult r = RunCommand(std::string(CR_CLI_PATH) + " image " + c.args + " 2>&1");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(Sha256File(source), before) << "the source changed";
    EXPECT_FALSE(fs::exists(work_ / "out.img.map"));
  }
}

}  // namespace
}  // namespace cr::test
