// Broken media and a broken start: a damaged card, a device that fails
// reads, and the command line without a display or with a bad argument.

#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "support/version.h"
#include "tests/common/damage.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/recovery_flow.h"

namespace fs = std::filesystem;

namespace cr::ui::test {

class BadInputTest : public QObject {
  Q_OBJECT

 private:
  ScriptedPrompter prompter_;

 private slots:
  void initTestCase() { SetPrompter(&prompter_); }
  void cleanupTestCase() { SetPrompter(nullptr); }
  void init() { prompter_.Clear(); }

  void DamagedCardStillShowsItsPhotos() {
    QTemporaryDir dir;
    const fs::path image = fs::path(dir.path().toStdString()) / "damaged.img";
    fs::copy_file(cr::test::FixturePath("demo_card/card.img"), image);
    QVERIFY(cr::test::DamageCard(image));
    CCardMainFrame frame;
    frame.show();
    QVERIFY(frame.DevicePage()->OpenImage(QString::fromStdString(image.string())));
    QTest::mouseClick(frame.DevicePage()->NextButton(), Qt::LeftButton);
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    // Every photo of the card is there, by its carved copy at least.
    TreeStatistics s;
    browser->Root()->GetStatistics(&s);
    QVERIFY(s.files >= 11);
    prompter_.AnswerMessage(kAnswerYes);
    frame.close();
  }

  void DeviceFailingReadsGivesResultsWithoutHanging() {
    const auto bytes = cr::test::ReadWholeFile(cr::test::FixturePath("demo_card/card.img"));
    cr::test::MemoryDevice device(bytes);
    // Both FAT copies' first sectors and a stretch of the data area fail.
    for (uint64_t s = 32; s < 40; ++s) device.FailSector(s);
    for (uint64_t s = 40000; s < 40400; ++s) device.FailSector(s);
    CCardMainFrame frame;
    frame.show();
    RunCardFlow(&frame, &device, nullptr, {});
    // The partition's boot sector and the carved photos are readable.
    QVERIFY(TopBrowser(frame) != nullptr);
    prompter_.AnswerMessage(kAnswerYes);
    frame.close();
  }

  void CommandLine() {
    struct Case {
      const char* name;
      QStringList arguments;
      bool display;
      QString line;
    } const cases[] = {
        {"no display",
         {},
         false,
         QStringLiteral(
             "cardrecovery: no display (set DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)\n")},
        {"unknown option",
         {QStringLiteral("-report2")},
         true,
         QStringLiteral("cardrecovery: Invalid command line parameter.\n")},
        {"two arguments",
         {QStringLiteral("-run"), QStringLiteral("-run")},
         true,
         QStringLiteral("cardrecovery: Invalid command line parameter.\n")},
    };
    for (const auto& c : cases) {
      QProcess process;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
      if (c.display) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
      process.setProcessEnvironment(env);
      process.start(QStringLiteral(CR_GUI_PATH), c.arguments);
      QVERIFY2(process.waitForFinished(60000), c.name);
      QCOMPARE(process.exitCode(), 1);
      QCOMPARE(QString::fromLocal8Bit(process.readAllStandardError()), c.line);
    }
  }

  // --version and --help answer on stdout without a display and without
  // starting the launcher; with anything after them they are no option.
  void VersionAndHelp() {
    struct Case {
      const char* name;
      QStringList arguments;
      int code;
      QString out;  // the whole of stdout, or for --help a part of it
    } const cases[] = {
        {"version",
         {QStringLiteral("--version")},
         0,
         QStringLiteral("cardrecovery %1\n").arg(QString::fromLatin1(cr::ProgramVersion()))},
        {"help", {QStringLiteral("--help")}, 0, QStringLiteral("  --version   show the version\n")},
        {"version and more", {QStringLiteral("--version"), QStringLiteral("x")}, 1, QString()},
    };
    for (const auto& c : cases) {
      QProcess process;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
      process.setProcessEnvironment(env);
      process.start(QStringLiteral(CR_GUI_PATH), c.arguments);
      QVERIFY2(process.waitForFinished(60000), c.name);
      QCOMPARE(process.exitCode(), c.code);
      const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
      if (QStringLiteral("help") == QLatin1String(c.name)) {
        QVERIFY2(out.startsWith(QStringLiteral("usage: cardrecovery ")), qPrintable(out));
        QVERIFY2(out.contains(c.out), qPrintable(out));
      } else {
        QCOMPARE(out, c.out);
      }
    }
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::BadInputTest)
#include "bad_input_test.moc"
