// End-to-end: names and labels that hold control characters (ESC sequences,
// BEL, CR, LF, TAB, DEL, a C1 control) never reach the terminal as they are.
// Every command prints one line per entry with the characters escaped, and
// --json gives the names back exactly. The card is made by
// tools/fixtures/control_names.sh.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/fake_system.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// The names as the card holds them, and as text output shows them.
const std::string kEvil = "folder_\x1b\x07\r\n/evil_\x1b[2J\x07\r\n.txt";
const std::string kEvilShown = "folder_\\e\\x07\\r\\n/evil_\\e[2J\\x07\\r\\n.txt";
const std::string kAmbiguous = "amb_\x1b\n\x07\rZ.txt";
const std::string kAmbiguousShown = "amb_\\e\\n\\x07\\rZ.txt";
const std::string kC1 = "cone_\xc2\x9b\x7fZ_name.txt";
const std::string kC1Shown = "cone_\\u{9b}\\x7fZ_name.txt";
const std::string kTabs = "tab_\t\t_name.txt";
const std::string kTabsShown = "tab_\\t\\t_name.txt";
const std::string kBig = "bigfile_\n_data.bin";
const std::string kBigShown = "bigfile_\\n_data.bin";

// The first control byte in `text` other than the line ends and the column
// separators (TAB), as "0xNN at offset N", or "" when there is none: C0
// controls, DEL and C1 controls in their UTF-8 form.
std::string FirstRawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
      char where[64];
      std::snprintf(where, sizeof where, "0x%02x at offset %zu", c1 ? static_cast<unsigned char>(text[i + 1]) : c, i);
      return where;
    }
  }
  return "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class ControlNames : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("cr_control_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    fs::create_directories(work_);
    card_ = FixturePath("control_names/card.img");
    ASSERT_TRUE(fs::exists(card_));
    sha_ = Sha256File(card_);
  }
  void TearDown() override {
    EXPECT_EQ(Sha256File(card_), sha_) << "the scanned image changed";
    fs::remove_all(work_);
  }

  // Standard output and standard error together (never a terminal, so no
  // progress lines).
  CommandResult Run(const std::string& args) {
    return RunCommand(std::string(CR_CLI_PATH) + " " + args + " 2>&1 </dev/null");
  }

  // The card cut inside the data of its last file: that file is saved
  // incomplete.
  fs::path CutCard() {
    uint64_t big = 0;
    for (const std::string& line : ReadManifestLines(FixturePath("control_names/card.info"))) {
      if (line.rfind("big_offset\t", 0) == 0) big = std::stoull(line.substr(11));
    }
    EXPECT_GT(big, 0u);
    const std::vector<uint8_t> whole = ReadWholeFile(card_);
    const fs::path cut = work_ / "cut.img";
    std::ofstream(cut, std::ios::binary)
        .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(big + 20 * 512));
    return cut;
  }

  fs::path work_;
  fs::path card_;
  std::string sha_;
};

struct TextCase {
  const char* what;
  std::string args;  // "IMG" stands for the card
  int exit_code;
  std::vector<std::string> shown;  // must appear, escaped
  bool line_per_entry;             // as many lines as `ls --json` lists entries
  size_t columns;                  // TAB-separated columns of every line; 0: not checked
};

size_t Columns(const std::string& line) { return static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1; }

TEST_F(ControlNames, TextOutputHoldsNoRawControl) {
  // How many entries the tree has, from the JSON listing.
  const CommandResult listed = RunCommand(std::string(CR_CLI_PATH) + " ls " + Quote(card_.string()) + " --json");
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  const size_t entries = nlohmann::json::parse(listed.out)["entries"].size();
  ASSERT_GE(entries, 8u);

  const fs::path cut = CutCard();
  const std::vector<TextCase> cases = {
      {"ls", "ls IMG", 0, {kEvilShown + "\t3000", kAmbiguousShown, kC1Shown, kTabsShown, kBigShown}, true, 3},
      {"ls --long", "ls IMG --long", 0, {kEvilShown + "\t3000", kAmbiguousShown, kC1Shown, kTabsShown}, true, 7},
      {"ls --name", "ls IMG --name evil", 0, {kEvilShown}, false, 3},
      {"scan", "scan IMG", 0, {"LBL"}, false, 1},
      {"scan complete", "scan IMG --mode complete", 0, {"LBL"}, false, 1},
      {"partitions", "partitions IMG", 0, {"LBL"}, false, 1},
      {"cat, ambiguous", "cat IMG " + Quote("1 FAT16/" + kAmbiguous), 2,
       {"  --nth 1\t1 FAT16/" + kAmbiguousShown + "\t", "  --nth 2\t1 FAT16/" + kAmbiguousShown + "\t"}, false, 0},
      {"cat, missing", "cat IMG " + Quote("1 FAT16/" + kEvil + "\x1b]0;title\x07"), 1, {kEvilShown + "\\e]0;title"},
       false, 1},
      {"recover, incomplete list", "recover " + Quote(cut.string()) + " --out " + Quote((work_ / "out").string()), 4,
       {"  1 FAT16/" + kBigShown + "\n"}, false, 1},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string args = c.args;
    if (const size_t at = args.find("IMG"); at != std::string::npos) args.replace(at, 3, Quote(card_.string()));
    fs::remove_all(work_ / "out");
    const CommandResult r = Run(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_EQ(FirstRawControl(r.out), "") << r.out;
    for (const std::string& shown : c.shown) EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    if (c.line_per_entry) {
      EXPECT_EQ(Lines(r.out).size(), entries) << r.out;
    }
    for (const std::string& line : Lines(r.out)) {
      if (c.columns != 0) {
        EXPECT_EQ(Columns(line), c.columns) << line;
      } else if (line.rfind("  --nth", 0) == 0) {
        EXPECT_EQ(Columns(line), 4u) << line;
      }
    }
  }
  // The saved names are the real ones.
  EXPECT_TRUE(fs::exists(work_ / "out" / "1 FAT16" / kEvil));
}

// --json: escapes as JSON does, and a JSON reader gets every name back.
TEST_F(ControlNames, JsonGivesTheNamesBack) {
  const CommandResult ls = Run("ls " + Quote(card_.string()) + " --long --json");
  ASSERT_EQ(ls.exit_code, 0) << ls.out;
  EXPECT_EQ(FirstRawControl(ls.out), "") << ls.out;
  EXPECT_NE(ls.out.find("\\u001b[2J\\u0007\\r\\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("\\u009b\\u007f"), std::string::npos) << ls.out;
  const nlohmann::json doc = nlohmann::json::parse(ls.out);
  std::vector<std::string> paths;
  for (const auto& e : doc["entries"]) paths.push_back(e["path"].get<std::string>());
  for (const std::string& name : {kEvil, kC1, kTabs, kBig}) {
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "1 FAT16/" + name), 1) << ::testing::PrintToString(name);
  }
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "1 FAT16/" + kAmbiguous), 2);

  for (const std::string args : {"scan IMG --json", "partitions IMG --json"}) {
    SCOPED_TRACE(args);
    std::string command = args;
    command.replace(command.find("IMG"), 3, Quote(card_.string()));
    const CommandResult r = Run(command);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(FirstRawControl(r.out), "") << r.out;
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    EXPECT_NE(r.out.find("LBL"), std::string::npos) << r.out;
  }
}

// devices: vendor and product from sysfs and the mount point from mountinfo
// (whose \NNN escapes the system decodes) are shown escaped too.
TEST_F(ControlNames, DevicesShowsSysfsAndMountTextsEscaped) {
  FakeSystem sys;
  FakeDisk d;
  d.name = "sda";
  d.device_path = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0";
  d.removable = true;
  d.device_attrs = {{"vendor", "Ven\x1b[2Jdor"}, {"model", "Mod\x07" "el\xc2\x9b" "1m\n"}};
  d.sectors = fs::file_size(card_) / 512;
  d.make_dev_file = false;
  sys.AddDisk(d);
  fs::copy_file(card_, sys.Root() / "dev" / "sda");
  sys.AddMountInfo("36 25 8:0 / /media/card\\033]0;x\\007 rw - vfat /dev/sda rw");
  const std::string run = "CR_SYSTEM_ROOT=" + Quote(sys.Root().string()) + " " + CR_CLI_PATH + " devices";

  const CommandResult text = RunCommand(run + " 2>&1");
  ASSERT_EQ(text.exit_code, 0) << text.out;
  EXPECT_EQ(FirstRawControl(text.out), "") << text.out;
  EXPECT_NE(text.out.find("Ven\\e[2Jdor"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Mod\\x07el\\u{9b}1m"), std::string::npos) << text.out;

  const CommandResult json = RunCommand(run + " --json 2>/dev/null");
  ASSERT_EQ(json.exit_code, 0) << json.out;
  EXPECT_EQ(FirstRawControl(json.out), "") << json.out;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["disks"].size(), 1u);
  EXPECT_EQ(doc["disks"][0]["vendor"], "Ven\x1b[2Jdor");
  ASSERT_EQ(doc["entries"].size(), 1u) << json.out;
  EXPECT_EQ(doc["entries"][0]["mount_point"], "/media/card\x1b]0;x\x07");
  EXPECT_NE(text.out.find("/media/card\\e]0;x\\x07"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace cr::test
