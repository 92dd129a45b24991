// End-to-end: the search filters of ls and recover on the demo card list and
// save exactly the subset of its manifests that the criteria pick, refuse bad
// masks, dates and numbers with exit 2, and never change the card.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// Prefix that ls puts before every path on the card's first partition; the manifest path's folder
// part is appended straight after it, and the carved copies sit under it in "Raw Files".
constexpr char kPartition[] = "1 FAT32";
// Printed on stderr when nothing is picked, while the exit code stays 0 and stdout stays empty.
constexpr char kNoMatch[] = "No files found matching your criteria.";

// A trailing separator gives no empty last item, so the final newline of ls output adds no line,
// while an empty field between two separators is kept.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// One manifest row turned into what ls prints for it, so a filter's expected subset can be
// compared with the listing directly.
struct ManifestFile {
  std::string shown;  // the path as ls prints it
  uint64_t size = 0;
  std::string sha256;
  bool deleted = false;
};

// The demo card's files as ls shows them: a deleted file stored under a
// short name alone shows "#" for its first character.
std::vector<ManifestFile> DemoCardFiles() {
  std::vector<ManifestFile> files;
  for (const char* manifest : {"demo_card/live.manifest", "demo_card/deleted.manifest"}) {
    // Whether a file counts as deleted comes only from which of the two manifests it is read from.
    const bool deleted = std::string(manifest).find("deleted") != std::string::npos;
    for (const auto& line : ReadManifestLines(FixturePath(manifest))) {
      const auto f = Split(line, '\t');
      ManifestFile m;
      // If the path has no slash, rfind gives npos and npos + 1 wraps to 0, so the whole field is
      // the name.
      std::string name = f[0].substr(f[0].rfind('/') + 1);
      // A name with no space and no lower-case letter has only a short name; deleted,
      // "IMG_0003.JPG" is shown as "#MG_0003.JPG", which is why the "?MG_000?.JPG" case matches on
      // "MG_000".
      const bool short_only = name.find(' ') == std::string::npos &&
                              std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::islower(c); });
      if (deleted && short_only) name[0] = '#';
      m.shown = kPartition + f[0].substr(0, f[0].rfind('/') + 1) + name;
      // Manifest columns are path, size in bytes and SHA-256, separated by tabs.
      m.size = std::stoull(f[1]);
      m.sha256 = f[2];
      m.deleted = deleted;
      files.push_back(m);
    }
  }
  return files;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWith(const std::string& s, const std::string& end) {
  // The size test comes first so that s.size() - end.size() cannot wrap around.
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

class SearchFiltersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = FixturePath("demo_card/card.img").string();
    // The process id and test name keep the output folder apart from other runs and tests; it is
    // removed before and after each test.
    out_ = fs::temp_directory_path() / ("cr_search_e2e_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  // Runs the program; stdout and stderr apart.
  CommandResult Run(const std::string& args, std::string* err = nullptr) {
    // Stderr goes to a sibling file of out_, which is read only when asked for and always deleted,
    // so stdout alone is parsed.
    const fs::path err_file = out_.string() + ".err";
    CommandResult r = RunCommand(std::string(CR_CLI_PATH) + " " + args + " 2>" + Quote(err_file.string()));
    if (err != nullptr) *err = ReadTextFile(err_file);
    fs::remove(err_file);
    return r;
  }

  // The paths ls prints, with their sizes.
  std::map<std::string, uint64_t> Listed(const std::string& filters, std::string* err = nullptr) {
    CommandResult r = Run("ls " + Quote(card_) + " " + filters, err);
    EXPECT_EQ(r.exit_code, 0) << filters << "\n" << r.out;
    std::map<std::string, uint64_t> out;
    for (const auto& line : Split(r.out, '\n')) {
      const auto f = Split(line, '\t');
      // Each listed line is path, tab, size; lines with fewer than two fields are skipped. A bad
      // exit code is an EXPECT, so the map is still returned and compared.
      if (f.size() >= 2) out[f[0]] = std::stoull(f[1]);
    }
    return out;
  }

  std::string card_;
  fs::path out_;
};

// Each filter against the manifests: the file-system part of the result is
// exactly the manifest's subset (the carved copies are checked apart).
TEST_F(SearchFiltersE2E, LsFiltersGiveTheManifestSubset) {
  const auto files = DemoCardFiles();
  ASSERT_EQ(files.size(), 15u);
  // Each case pairs ls arguments with the predicate that should pick the same manifest files; the
  // size cases show that KB means 1024 bytes and both bounds are inclusive, and the reversed date
  // range still picks every file-system file.
  struct Case {
    const char* filters;
    std::function<bool(const ManifestFile&)> picks;
  } cases[] = {
      {"--name '*.jpg'", [](const ManifestFile& f) { return EndsWith(Lower(f.shown), ".jpg"); }},
      {"--name '*.jpg' --case-sensitive", [](const ManifestFile& f) { return EndsWith(f.shown, ".jpg"); }},
      {"--name IMG", [](const ManifestFile& f) { return f.shown.find("IMG") != std::string::npos; }},
      {"--name '?MG_000?.JPG'",
       [](const ManifestFile& f) { return f.shown.find("MG_000") != std::string::npos; }},
      {"--type '*.txt;*.png'",
       [](const ManifestFile& f) { return EndsWith(f.shown, ".txt") || EndsWith(f.shown, ".png"); }},
      {"--bigger-than 200", [](const ManifestFile& f) { return f.size >= 200 * 1024; }},
      {"--smaller-than 94", [](const ManifestFile& f) { return f.size <= 94 * 1024; }},
      {"--in '1 FAT32/Holiday'", [](const ManifestFile& f) { return f.shown.find("/Holiday/") != std::string::npos; }},
      {"--name beach --in '1 FAT32/Holiday/Beach/'",
       [](const ManifestFile& f) { return f.shown.find("beach") != std::string::npos; }},
      // The file system's files have times, the carved ones none.
      {"--date modified --from '2000-01-01' --to '2100-01-01 00:00'", [](const ManifestFile&) { return true; }},
      {"--date accessed --from 2100-01-01 --to 2000-01-01", [](const ManifestFile&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    const auto listed = Listed(c.filters);
    std::map<std::string, uint64_t> file_system, expected;
    for (const auto& [path, size] : listed) {
      // Carved copies have no manifest entry, so they are set aside here and counted below.
      if (path.rfind(std::string(kPartition) + "/Raw Files/", 0) == 0) continue;
      file_system[path] = size;
    }
    for (const ManifestFile& f : files)
      if (c.picks(f)) expected[f.shown] = f.size;
    EXPECT_EQ(file_system, expected);
    // Keeps a case from passing when both the listing and the expected set come out empty.
    EXPECT_FALSE(expected.empty());
  }
  // The carved copies: names FILE###.JPG/PNG and no times.
  const auto jpg = Listed("--name '*.jpg'");
  EXPECT_EQ(std::count_if(jpg.begin(), jpg.end(), [](const auto& e) { return e.first.find("/Raw Files/") != std::string::npos; }), 6);
  const auto dated = Listed("--date modified --from 2000-01-01 --to 2100-01-01");
  for (const auto& [path, size] : dated) EXPECT_EQ(path.find("/Raw Files/"), std::string::npos) << path;
  // Folders are never listed.
  for (const auto& [path, size] : Listed("--name '*'")) EXPECT_NE(path.back(), '/') << path;
}

// Each filter is valid but picks nothing: exit 0, nothing on stdout, the message on stderr.
TEST_F(SearchFiltersE2E, NoMatchSaysSoAndSucceeds) {
  for (const char* filters : {"--name nothing-like-this", "--date created --from 1990-01-01 --to 1990-12-31",
                              "--bigger-than 100000", "--name '*.JPG' --case-sensitive --in '1 FAT32/Documents'"}) {
    std::string err;
    CommandResult r = Run("ls " + Quote(card_) + " " + filters, &err);
    EXPECT_EQ(r.exit_code, 0) << filters;
    EXPECT_EQ(r.out, "") << filters;
    EXPECT_NE(err.find(kNoMatch), std::string::npos) << filters << "\n" << err;
  }
}

TEST_F(SearchFiltersE2E, BadMasksDatesAndNumbersExitTwo) {
  // Each is refused with exit 2 and a reason on stderr, such as a path separator in a mask, an
  // impossible day or hour, a date kind with no range, a negative or non-numeric count, two
  // relative windows, bounds that cross, a size beyond 64 bits, a repeated option or an unknown
  // folder.
  const char* cases[] = {
      "--name ''",
      "--name 'a/b'",
      "--name 'c:x'",
      "--name 'a|b'",
      "--type '*.jpg;a<b'",
      "--date modified --from 2024-02-30 --to 2024-03-01",
      "--date modified --from 2024-01-01 --to '2024-03-01 25:00'",
      "--date modified --from 2024-01-01",
      "--date modified",
      "--date changed --last-days 3",
      "--date modified --last-days -1",
      "--date modified --last-days 3 --last-months 1",
      "--last-months x",
      "--smaller-than 1.5",
      "--bigger-than ''",
      "--smaller-than 10 --bigger-than 20",
      "--smaller-than 99999999999999999999",
      "--name a --name b",
      "--in 'no such folder'",
  };
  for (const char* filters : cases) {
    std::string err;
    CommandResult r = Run("ls " + Quote(card_) + " " + filters, &err);
    EXPECT_EQ(r.exit_code, 2) << filters << "\n" << err;
    EXPECT_FALSE(err.empty()) << filters;
  }
  // A type list of 1025 characters is refused; one of 1024 is taken.
  std::string list(1025, '*');
  EXPECT_EQ(Run("ls " + Quote(card_) + " --type '" + list + "'").exit_code, 2);
  std::string heavy;
  while (heavy.size() < 1024) heavy += "*?";
  std::string err;
  CommandResult r = Run("ls " + Quote(card_) + " --type '" + heavy + "'", &err);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(err.find(kNoMatch), std::string::npos);
}

TEST_F(SearchFiltersE2E, RecoverSavesOnlyTheMatches) {
  // The card's hash before and after proves the run only reads it.
  const std::string before = Sha256File(card_);
  CommandResult r = Run("recover " + Quote(card_) + " --out " + Quote(out_.string()) +
                        " --name '*.jpg' --in '1 FAT32/DCIM' --bigger-than 94");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(before, Sha256File(card_)) << "the scanned medium changed";
  std::set<std::string> expected, saved;
  for (const ManifestFile& f : DemoCardFiles()) {
    // Saved files are compared by content hash, not by name or folder; in a set, a carved copy
    // equal to a file-system file counts once.
    if (f.shown.find("/DCIM/") != std::string::npos && f.size >= 94 * 1024) expected.insert(f.sha256);
  }
  for (auto& e : fs::recursive_directory_iterator(out_)) {
    if (e.is_regular_file()) saved.insert(Sha256File(e.path()));
  }
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(expected.size(), 4u);  // IMG_0003, 0004, 0006 and 0008

  // Nothing matches: nothing is saved, and the run still succeeds.
  fs::remove_all(out_);
  std::string err;
  r = Run("recover " + Quote(card_) + " --out " + Quote(out_.string()) + " --name nothing-like-this", &err);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(err.find(kNoMatch), std::string::npos) << err;
  // The output folder may be left absent or empty.
  EXPECT_FALSE(fs::exists(out_) && !fs::is_empty(out_));
  EXPECT_EQ(before, Sha256File(card_));
  // A bad filter is refused before anything is read or made.
  EXPECT_EQ(Run("recover " + Quote(card_) + " --out " + Quote(out_.string()) + " --smaller-than x").exit_code, 2);
}

}  // namespace
}  // namespace cr::test
