/*
 * Checks the crash report helpers against real files in a scratch folder: which files the report
 * offers, how the archive path is named, what the ZIP archive holds, how the mail body is cut, the
 * fixed texts and the xdg-email command line. The fixture gives each test its own empty folder.
 * ReadArchive opens each built archive with libzip so tests can compare entry names and bytes
 * directly. The last test builds its own folder and shows that the archive is created owner-only
 * and is refused when a symbolic link stands at its path or in place of a listed file.
 */
#include "supervisor/report.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace cr {
namespace {

namespace fs = std::filesystem;

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so separate test processes and
    // separate tests do not share a folder.
    dir_ = fs::temp_directory_path() /
           ("cr-report-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything that an earlier run with the same pid and test name left
    // behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps the CRLF line endings in the samples exactly as given, so the archive can be
  // compared byte for byte.
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

// Names and contents of every entry of a ZIP archive.
std::map<std::string, std::string> ReadArchive(const fs::path& path) {
  std::map<std::string, std::string> entries;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // If libzip cannot open the archive, the result is an empty map, which the tests then see as a
  // size or lookup mismatch.
  if (z == nullptr) return entries;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // Each entry is sized from its stat size first, so an entry that cannot be opened still
    // appears, filled with zero bytes.
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f != nullptr) {
      zip_fread(f, bytes.data(), st.size);
      zip_fclose(f);
    }
    entries[st.name] = bytes;
  }
  zip_close(z);
  return entries;
}

TEST_F(ReportTest, OffersTheLogAndTheFirstDumpOnly) {
  struct Case {
    bool log, dump0, dump1;
    std::vector<std::string> listed;
  };
  // In every row only orvlog.log and orvdump0.dmp are offered, log first; orvdump1.dmp is ignored,
  // so the last row lists nothing.
  const Case cases[] = {
      {false, false, false, {}},
      {true, false, false, {"orvlog.log"}},
      {false, true, false, {"orvdump0.dmp"}},
      {true, true, true, {"orvlog.log", "orvdump0.dmp"}},
      {false, false, true, {}},
  };
  for (const Case& c : cases) {
    // The folder is emptied for each row, so files from the previous row do not show up in this
    // listing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.log) Write("orvlog.log", "log text\r\n");
    if (c.dump0) Write("orvdump0.dmp", "dump");
    if (c.dump1) Write("orvdump1.dmp", "second");
    const auto files = ListReportFiles(dir_.string());
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.name);
    EXPECT_EQ(names, c.listed);
    for (const auto& f : files) {
      EXPECT_EQ(f.size, fs::file_size(dir_ / f.name));
      EXPECT_EQ(f.description, f.name == "orvlog.log" ? "log file" : "crash dump file");
      EXPECT_EQ(f.type, f.name == "orvlog.log" ? "Text Document" : "DMP File");
    }
  }
  // An empty folder path yields no files.
  EXPECT_TRUE(ListReportFiles("").empty());
}

TEST_F(ReportTest, ArchiveHoldsExactlyTheFilesUnderBareNames) {
  // The 70,000 bytes of i*31 wrap through every byte value, zeros included, and must come back
  // byte for byte.
  std::string binary(70000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 31);
  Write("orvlog.log", "line 1\r\nline 2\r\n");
  Write("orvdump0.dmp", binary);
  // The archive takes the base name of the program path: /usr/bin/cardrecovery becomes
  // cardrecovery.zip in the given folder.
  const std::string archive = ReportArchivePath(dir_.string(), "/usr/bin/cardrecovery");
  EXPECT_EQ(archive, (dir_ / "cardrecovery.zip").string());
  // A stale file at the archive path must be replaced rather than added to, since the archive must
  // then hold exactly two entries.
  Write("cardrecovery.zip", "an old archive, replaced");
  std::string error;
  ASSERT_TRUE(BuildReportArchive(archive, ListReportFiles(dir_.string()), "", &error)) << error;
  const auto entries = ReadArchive(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("orvlog.log"), "line 1\r\nline 2\r\n");
  EXPECT_EQ(entries.at("orvdump0.dmp"), binary);
}

TEST_F(ReportTest, ALongDescriptionIsCutForTheMailAndKeptWholeInTheArchive) {
  // 131,072 characters of three UTF-8 bytes each: far more than one argument.
  std::string description;
  // 131,072 three-byte characters make 393,216 bytes, which MailBody must cut below
  // kMaxArgumentBytes.
  for (int i = 0; i < 131072; ++i) description += "\xE6\xBC\xA2";  // U+6F22
  bool cut = false;
  const std::string body = MailBody(description, &cut);
  EXPECT_TRUE(cut);
  EXPECT_LT(body.size(), kMaxArgumentBytes);
  // A cut on a character boundary leaves a length divisible by three, and the kept part must be a
  // prefix of the description.
  EXPECT_EQ(body.size() % 3, 0u) << "cut inside a character";
  EXPECT_EQ(description.compare(0, body.size(), body), 0);

  Write("orvlog.log", "x");
  const std::string archive = ReportArchivePath(dir_.string(), "cardrecovery");
  std::string error;
  // With a non-empty description, the archive gets a description.txt entry beside the listed
  // files, holding the whole uncut text.
  ASSERT_TRUE(BuildReportArchive(archive, ListReportFiles(dir_.string()), description, &error));
  const auto entries = ReadArchive(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("description.txt"), description);

  // The flag starts true so the check shows that MailBody clears it when no cut is needed.
  bool shortCut = true;
  EXPECT_EQ(MailBody("short", &shortCut), "short");
  EXPECT_FALSE(shortCut);
}

TEST_F(ReportTest, AFolderAtTheArchivePathIsAnError) {
  Write("orvlog.log", "x");
  // A directory standing at the archive path must make the build fail with a reason in error.
  fs::create_directories(dir_ / "cardrecovery.zip");
  std::string error;
  EXPECT_FALSE(BuildReportArchive((dir_ / "cardrecovery.zip").string(),
                                  ListReportFiles(dir_.string()), "", &error));
  EXPECT_FALSE(error.empty());
}

TEST(ReportTexts, AsShown) {
  EXPECT_EQ(ReportHeadline("Card Recovery"),
            "Card Recovery has encountered a problem and needs to close.  We are sorry for the "
            "inconvenience.");
  EXPECT_EQ(ReportSubject("Card Recovery"), "Error report for Card Recovery");
  EXPECT_EQ(ReportNotSentText("/s/cardrecovery.zip", "a@b"),
            "The error report was not sent.  Please send the file\r\n    '/s/cardrecovery.zip'\r\nto a@b.");
  EXPECT_EQ(MailCommand("S", "B", "/s/x.zip", "a@b"),
            (std::vector<std::string>{"xdg-email", "--subject", "S", "--body", "B", "--attach", "/s/x.zip", "a@b"}));
  // With an empty attachment path, the --attach pair is left out entirely.
  EXPECT_EQ(MailCommand("S", "B", "", "a@b"),
            (std::vector<std::string>{"xdg-email", "--subject", "S", "--body", "B", "a@b"}));
}

}  // namespace
}  // namespace cr

namespace cr {
namespace {

// The archive is a private file written only under its own name: a link
// planted there is not followed, and a link in place of a listed file does
// not carry that file into the archive.
TEST(ReportArchive, NeverWrittenOrFilledThroughALink) {
  const fs::path dir = fs::temp_directory_path() / ("cr-report-links-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "precious";
  std::ofstream(dir / "orvlog.log") << "log text\r\n";
  std::vector<ReportFile> files = ListReportFiles(dir.string());
  ASSERT_EQ(files.size(), 1u);

  std::string error;
  const fs::path archive = dir / "cardrecovery.zip";
  ASSERT_TRUE(BuildReportArchive(archive.string(), files, "what happened", &error)) << error;
  // Only the owner may read and write the archive.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadArchive(archive).at("orvlog.log"), "log text\r\n");

  fs::remove(archive);
  // With a link at the archive path pointing to victim, the build must fail, name the link in the
  // error, and leave both the link and victim as they were.
  fs::create_symlink(victim, archive);
  EXPECT_FALSE(BuildReportArchive(archive.string(), files, "what happened", &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_symlink(archive));

  // The log swapped for a link after it was listed.
  fs::remove(archive);
  fs::remove(dir / "orvlog.log");
  // files still lists the log from before, so this shows the file is checked again at build time
  // and refused once it has become a link.
  fs::create_symlink(victim, dir / "orvlog.log");
  EXPECT_FALSE(BuildReportArchive(archive.string(), files, "", &error));
  // A failed build leaves no partial archive behind.
  EXPECT_FALSE(fs::exists(archive));

  std::ifstream in(victim);
  std::string text;
  std::getline(in, text);
  // victim keeps its text through both refused builds.
  EXPECT_EQ(text, "precious");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cr
