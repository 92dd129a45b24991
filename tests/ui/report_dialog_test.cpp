// The crash report dialog and its contents window: what is offered, when it
// stays open, and what it tells when mailing fails.

#include <zip.h>

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/format_size.h"
#include "tests/common/process.h"
#include "tests/ui/ui_test_support.h"
#include "ui/prompter.h"
#include "ui/report_dialog.h"

namespace fs = std::filesystem;

namespace cr::ui::test {
namespace {

std::string ReadText(const fs::path& p) { return cr::test::ReadTextFile(p); }

// Splits on NUL bytes, matching the mail script's printf '%s\0': "a\0b\0" gives {"a","b"} because
// getline stops at the end without an empty last piece, and empty text gives an empty vector.
std::vector<std::string> Split0(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

// Lists entry names in archive order using libzip; an archive that cannot be opened gives an empty
// list.
std::vector<std::string> ArchiveNames(const fs::path& path) {
  std::vector<std::string> names;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  zip_close(z);
  return names;
}

}  // namespace

class ReportDialogTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  ScriptedPrompter prompter_;
  // The PATH at start, restored in cleanupTestCase.
  QByteArray oldPath_;

  fs::path Folder() const { return fs::path(dir_.path().toStdString()) / "state"; }
  fs::path Bin() const { return fs::path(dir_.path().toStdString()) / "bin"; }
  // Clears the state folder, the recorded mail arguments and the prompter records, so each test
  // and data row starts alone.
  void Reset() {
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    fs::remove(fs::path(dir_.path().toStdString()) / "mail.args");
    prompter_.Clear();
  }
  // Binary mode keeps "\r\n" as written.
  void Write(const std::string& name, const std::string& bytes) { std::ofstream(Folder() / name, std::ios::binary) << bytes; }
  // A mail program that records its arguments and ends with `code`; none at
  // all for a negative code.
  void MailProgram(int code) {
    // Bin is emptied first, so a negative code leaves no program from an earlier row.
    fs::remove_all(Bin());
    fs::create_directories(Bin());
    if (code < 0) return;
    const fs::path mail = Bin() / "xdg-email";
    // The script writes each of its arguments followed by a NUL into mail.args, then exits with
    // code.
    std::ofstream(mail) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << dir_.path().toStdString() << "/mail.args\"\nexit "
                        << code << "\n";
    // owner_all makes the script executable.
    fs::permissions(mail, fs::perms::owner_all);
  }
  std::vector<std::string> MailArgs() const { return Split0(ReadText(fs::path(dir_.path().toStdString()) / "mail.args")); }

 private slots:
  void initTestCase() {
    SetPrompter(&prompter_);
    oldPath_ = qgetenv("PATH");
    // Bin comes first, so the script shadows any other xdg-email.
    qputenv("PATH", QByteArray::fromStdString(Bin().string()) + ":/usr/bin:/bin");
  }
  void cleanupTestCase() {
    SetPrompter(nullptr);
    qputenv("PATH", oldPath_);
  }

  // Only orvlog.log and orvdump0.dmp are ever listed; orvdump1.dmp is not, even when it is the
  // only file.
  void offersTheLogAndTheFirstDump_data() {
    QTest::addColumn<bool>("log");
    QTest::addColumn<bool>("dump0");
    QTest::addColumn<bool>("dump1");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("none") << false << false << false << QStringList{};
    QTest::newRow("log") << true << false << false << QStringList{"orvlog.log"};
    QTest::newRow("dump") << false << true << false << QStringList{"orvdump0.dmp"};
    QTest::newRow("both, and a second dump") << true << true << true << QStringList{"orvlog.log", "orvdump0.dmp"};
    QTest::newRow("only a second dump") << false << false << true << QStringList{};
  }
  void offersTheLogAndTheFirstDump() {
    QFETCH(bool, log);
    QFETCH(bool, dump0);
    QFETCH(bool, dump1);
    QFETCH(QStringList, listed);
    Reset();
    if (log) Write("orvlog.log", std::string(3000, 'l'));
    if (dump0) Write("orvdump0.dmp", "dump");
    if (dump1) Write("orvdump1.dmp", "second");
    CErrorReportDlg dialog(Folder().string(), "cardrecovery");
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Card Recovery"));
    QCOMPARE(dialog.Headline(), QStringLiteral("Card Recovery has encountered a problem and needs to close.  "
                                               "We are sorry for the inconvenience."));
    QStringList names;
    for (int i = 0; i < dialog.FileList()->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = dialog.FileList()->topLevelItem(i);
      names << item->text(0);
      // The size column must equal FormatSize of the file's size on disk.
      const auto size = fs::file_size(Folder() / item->text(0).toStdString());
      QCOMPARE(item->text(3), QString::fromStdString(FormatSize(size)));
      QCOMPARE(item->text(1), item->text(0) == "orvlog.log" ? QStringLiteral("log file") : QStringLiteral("crash dump file"));
      QCOMPARE(item->text(2), item->text(0) == "orvlog.log" ? QStringLiteral("Text Document") : QStringLiteral("DMP File"));
    }
    QCOMPARE(names, listed);
  }

  void staysOpenWithNothingToSend() {
    Reset();
    MailProgram(0);
    CErrorReportDlg dialog(Folder().string(), "cardrecovery");
    // With no file and no description, Send returns false, the dialog stays open, one prompt asks
    // for input and the mail program is not run.
    QVERIFY(!dialog.Send());
    QCOMPARE(dialog.Result(), CErrorReportDlg::Outcome::kOpen);
    QCOMPARE(prompter_.Records().size(), size_t{1});
    QCOMPARE(prompter_.Records()[0].prompt.text,
             QStringLiteral("Please select a file to send, or enter  \r\na message describing the problem."));
    QVERIFY(!fs::exists(fs::path(dir_.path().toStdString()) / "mail.args"));
  }

  void mailOutcomes_data() {
    QTest::addColumn<int>("code");  // -1: no mail program
    QTest::addColumn<bool>("sent");
    QTest::newRow("no xdg-email") << -1 << false;
    QTest::newRow("exit 1") << 1 << false;
    QTest::newRow("exit 0") << 0 << true;
  }
  void mailOutcomes() {
    QFETCH(int, code);
    QFETCH(bool, sent);
    Reset();
    MailProgram(code);
    Write("orvlog.log", "lines\r\n");
    Write("orvdump0.dmp", "dump");
    CErrorReportDlg dialog(Folder().string(), "/usr/bin/cardrecovery");
    dialog.Description()->setPlainText(QStringLiteral("it stopped"));
    // Send returns true once the archive is made, even when mailing fails; Result tells the
    // outcomes apart.
    QVERIFY(dialog.Send());
    // The archive is named after the program's base name ("/usr/bin/cardrecovery" gives
    // cardrecovery.zip) and holds the log then the dump.
    const fs::path archive = Folder() / "cardrecovery.zip";
    QCOMPARE(ArchiveNames(archive), (std::vector<std::string>{"orvlog.log", "orvdump0.dmp"}));
    QCOMPARE(dialog.Result(), sent ? CErrorReportDlg::Outcome::kSent : CErrorReportDlg::Outcome::kNotSent);
    if (sent) {
      QCOMPARE(prompter_.Records().size(), size_t{0});
    } else {
      QCOMPARE(prompter_.Records().size(), size_t{1});
      // When mailing fails the message names the archive's full path for the user to send by hand.
      QCOMPARE(prompter_.Records()[0].prompt.text,
               QString::fromStdString("The error report was not sent.  Please send the file\r\n    '" + archive.string() +
                                      "'\r\nto support@cardrecovery.invalid."));
    }
    // Arguments exist only when a mail program ran.
    if (code >= 0) {
      QCOMPARE(MailArgs(), (std::vector<std::string>{"--subject", "Error report for Card Recovery", "--body", "it stopped",
                                                     "--attach", archive.string(), "support@cardrecovery.invalid"}));
    }
  }

  void longDescriptionIsCutForTheMailAndKeptInTheArchive() {
    Reset();
    MailProgram(0);
    Write("orvlog.log", "x");
    CErrorReportDlg dialog(Folder().string(), "cardrecovery");
    // One character more than the box takes, each three bytes in UTF-8.
    const QString typed(kReportDescriptionChars + 1, QChar(0x6F22));
    dialog.Description()->setPlainText(typed);
    // The box holds at most kReportDescriptionChars characters, dropping the extra one.
    QCOMPARE(dialog.Description()->toPlainText().size(), kReportDescriptionChars);
    QVERIFY(dialog.Send());
    QCOMPARE(dialog.Result(), CErrorReportDlg::Outcome::kSent);
    const std::vector<std::string> args = MailArgs();
    QCOMPARE(args.size(), size_t{7});
    // The mailed body stays under kMaxArgumentBytes and is a whole number of three-byte
    // characters, so it is never cut inside a character.
    QVERIFY(args[3].size() < kMaxArgumentBytes);
    QCOMPARE(args[3].size() % 3, size_t{0});
    // The full description goes into the archive as description.txt after the log.
    QCOMPARE(ArchiveNames(Folder() / "cardrecovery.zip"), (std::vector<std::string>{"orvlog.log", "description.txt"}));
  }

  void dontSendClosesWithoutAnArchive() {
    Reset();
    MailProgram(0);
    Write("orvlog.log", "x");
    CErrorReportDlg dialog(Folder().string(), "cardrecovery");
    // DontSend closes with kClosed, builds no archive and does not run the mail program.
    dialog.DontSend();
    QCOMPARE(dialog.Result(), CErrorReportDlg::Outcome::kClosed);
    QVERIFY(!fs::exists(Folder() / "cardrecovery.zip"));
    QVERIFY(!fs::exists(fs::path(dir_.path().toStdString()) / "mail.args"));
  }

  void clickHereShowsTheFiles() {
    Reset();
    Write("orvlog.log", "first line\r\nsecond line\r\n");
    Write("orvdump0.dmp", "cardrecovery crash dump\nsignal: 11 (SIGSEGV)\n");
    CErrorReportDlg dialog(Folder().string(), "cardrecovery");
    QStringList seen;
    QString shown;
    // The contents window is found by its title; the callback records its list, selects row 1 (the
    // dump), reads the shown text and rejects the window so ShowContents returns.
    WidgetDriver driver([&](QWidget* w) {
      auto* contents = qobject_cast<QDialog*>(w);
      if (contents == nullptr || contents->windowTitle() != QStringLiteral("Error Report Contents")) return false;
      auto* c = static_cast<CReportContentsDlg*>(contents);
      for (int i = 0; i < c->List()->count(); ++i) seen << c->List()->item(i)->text();
      c->List()->setCurrentRow(1);
      shown = c->ShownText();
      c->reject();
      return true;
    });
    dialog.ShowContents();
    QCOMPARE(seen, (QStringList{"orvlog.log  (log file)", "orvdump0.dmp  (crash dump file)"}));
    QCOMPARE(shown, QStringLiteral("cardrecovery crash dump\nsignal: 11 (SIGSEGV)\n"));
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::ReportDialogTest)
#include "report_dialog_test.moc"
