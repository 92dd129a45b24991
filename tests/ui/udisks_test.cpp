// The device page of a user who may not read a disk, with UDisks2 on the
// system bus. Run by tests/scripts/udisks_access.sh as that user, with its own
// bus, polkitd and udisksd: CR_UDISKS_TEST_DEVICE names the loop device that
// holds a FAT32 card, CR_UDISKS_TEST_EXPECT says what polkit grants:
//   "opened"   - a rule lets the user open it: the disk and its FAT32
//                partition are listed and can be read;
//   "password" - no rule: the disk is listed as "Needs your password", and
//                Next (no polkit agent to ask) ends in one line of refusal.
// Skipped anywhere else.

#include <QPushButton>
#include <QTest>

#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/texts.h"

namespace cr::ui::test {

namespace {

// The row of the disk at `path`; -1 when not listed.
int DiskRow(PartitionListModel* m, const QString& path) {
  for (int r = 0; r < m->rowCount(); ++r) {
    if (m->Row(r).entry == nullptr && m->Row(r).disk && m->Row(r).disk->path == path) return r;
  }
  return -1;
}

void Shot(QWidget* w, const char* name) {
  const QByteArray dir = qgetenv("CR_UI_SCREENSHOTS");
  if (dir.isEmpty()) return;
  QCoreApplication::processEvents();
  w->grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name) +
                 QStringLiteral(".png"));
}

}  // namespace

class UdisksTest : public QObject {
  Q_OBJECT

 private:
  ScriptedPrompter prompter_;
  QString device_;
  QString expect_;

 private slots:
  void initTestCase() {
    device_ = QString::fromLocal8Bit(qgetenv("CR_UDISKS_TEST_DEVICE"));
    expect_ = QString::fromLocal8Bit(qgetenv("CR_UDISKS_TEST_EXPECT"));
    if (device_.isEmpty())
      QSKIP("needs the services of tests/scripts/udisks_access.sh (CR_UDISKS_TEST_DEVICE)");
    SetPrompter(&prompter_);
  }
  void cleanupTestCase() { SetPrompter(nullptr); }

  void DevicePageOfAUserWithoutRights() {
    CCardMainFrame frame;
    frame.resize(900, 560);
    frame.show();
    CCardPartiPage* page = frame.DevicePage();
    page->SetShowLocalDrives(true);
    PartitionListModel* m = page->Model();
    const int row = DiskRow(m, device_);
    QVERIFY2(row >= 0, qPrintable(device_ + QStringLiteral(" is not listed")));
    const QString info = m->data(m->index(row, 4), Qt::DisplayRole).toString();

    if (expect_ == QStringLiteral("opened")) {
      QVERIFY(!m->Row(row).disk->needs_password);
      QCOMPARE(info, device_);
      QVERIFY2(!page->ProblemText().contains(device_), qPrintable(page->ProblemText()));
      // Its partition was read through the descriptor UDisks2 gave.
      QVERIFY(row + 1 < m->rowCount());
      QCOMPARE(m->Row(row + 1).disk, m->Row(row).disk);
      QCOMPARE(m->data(m->index(row + 1, 4), Qt::DisplayRole).toString(), QStringLiteral("FAT32"));
      Shot(&frame, "device-page-udisks-opened");
      return;
    }

    QCOMPARE(expect_, QStringLiteral("password"));
    QVERIFY(m->Row(row).disk->needs_password);
    QCOMPARE(info, Tr(kTxtNeedsPassword));
    QVERIFY(m->data(m->index(row, 3), Qt::DisplayRole).toString() != QStringLiteral("0 B"));
    // Not a problem line: it can be opened.
    QVERIFY2(!page->ProblemText().contains(device_), qPrintable(page->ProblemText()));
    // No places of it are listed while it is not open.
    QVERIFY(row + 1 >= m->rowCount() || m->Row(row + 1).disk != m->Row(row).disk);
    page->SelectRow(row);
    Shot(&frame, "device-page-needs-password");

    // Next asks UDisks2 with a prompt; with no polkit agent the answer is
    // a refusal, shown as one line, and the page stays as it was.
    prompter_.AnswerMessage(kAnswerOk);
    page->Next();
    QCOMPARE(frame.DevicePage(), page);
    bool refused = false;
    for (const auto& r : prompter_.Records()) {
      if (r.kind != QStringLiteral("message")) continue;
      QVERIFY2(!r.prompt.text.contains(QLatin1Char('\n')), qPrintable(r.prompt.text));
      refused = refused || r.prompt.text.startsWith(QStringLiteral("cannot open ") + device_ +
                                                    QStringLiteral(": UDisks2 refused access"));
    }
    QVERIFY(refused);
    QVERIFY(page->Model()->Row(DiskRow(page->Model(), device_)).disk->needs_password);
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::UdisksTest)
#include "udisks_test.moc"
