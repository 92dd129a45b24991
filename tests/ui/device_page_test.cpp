// The device page on a fake system tree: which disks each list shows, the
// partitions of an MBR disk, Refresh with a new disk and an opened image, the
// empty list, and the language change that renews the page.

#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <fstream>
#include <sstream>

#include "tests/common/fake_system.h"
#include "tests/common/fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/language.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/texts.h"

namespace cr::ui::test {

namespace {

using cr::test::FakeDisk;
using cr::test::FakeSystem;

const char* kUsbPath = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0";
const char* kSataPath = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const char* kSdPath = "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa";
const char* kNvmePath = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";

FakeDisk Disk(const std::string& name, const std::string& path, uint64_t sectors, uint32_t minor, bool removable) {
  FakeDisk d;
  d.name = name;
  d.device_path = path + "/" + name + "_dev";
  d.sectors = sectors;
  d.minor = minor;
  d.removable = removable;
  return d;
}

QStringList DiskRows(CCardPartiPage* page) {
  QStringList names;
  PartitionListModel* m = page->Model();
  for (int r = 0; r < m->rowCount(); ++r)
    if (m->Row(r).entry == nullptr) names << m->data(m->index(r, 0), Qt::DisplayRole).toString();
  return names;
}

}  // namespace

class DevicePageTest : public QObject {
  Q_OBJECT

 private:
  ScriptedPrompter prompter_;

 private slots:
  void initTestCase() { SetPrompter(&prompter_); }
  void cleanupTestCase() { SetPrompter(nullptr); }
  void init() { prompter_.Clear(); }

  void ExternalDisksByDefaultLocalOnesOnRequest() {
    FakeSystem sys;
    sys.AddDisk(Disk("mmcblk0", kSdPath, 4096, 0, true));
    sys.AddDisk(Disk("nvme0n1", kNvmePath, 4096, 16, false));
    sys.AddDisk(Disk("sda", kSataPath, 4096, 32, false));
    FakeDisk usb = Disk("sdb", kUsbPath, 32768, 48, true);
    sys.AddDisk(usb);
    // The USB stick carries the partitions of an MBR fixture.
    const auto bytes = cr::test::ReadWholeFile(cr::test::FixturePath("partitions/mbr-logical.img"));
    sys.WriteDev("sdb", 0, std::string(bytes.begin(), bytes.end()));

    CCardMainFrame frame;
    CCardPartiPage* page = frame.DevicePage();
    QCOMPARE(DiskRows(page), (QStringList{QStringLiteral("mmcblk0"), QStringLiteral("sdb")}));
    QVERIFY(page->EmptyText().isEmpty());

    // The stick's partitions follow its row, labelled and with their kinds.
    PartitionListModel* m = page->Model();
    QStringList below;
    for (int r = 0; r < m->rowCount(); ++r) {
      if (m->Row(r).entry != nullptr && m->Row(r).disk->name == QStringLiteral("sdb")) {
        below << m->data(m->index(r, 0), Qt::DisplayRole).toString().trimmed() + QLatin1Char(' ') +
                     m->data(m->index(r, 4), Qt::DisplayRole).toString();
      }
    }
    QCOMPARE(below, (QStringList{QStringLiteral("PRIMARY FAT16"), QStringLiteral("LOGICAL1 FAT12"),
                                 QStringLiteral("LOGICAL2 FAT16")}));
    QCOMPARE(m->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Volume"));
    QCOMPARE(m->headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Information"));

    page->SetShowLocalDrives(true);
    QCOMPARE(DiskRows(page), (QStringList{QStringLiteral("mmcblk0"), QStringLiteral("nvme0n1"), QStringLiteral("sda"),
                                          QStringLiteral("sdb")}));
    page->SetShowLocalDrives(false);
    QCOMPARE(DiskRows(page).size(), 2);
  }

  void RefreshSeesNewDisksAndKeepsImages() {
    FakeSystem sys;
    CCardMainFrame frame;
    CCardPartiPage* page = frame.DevicePage();
    QCOMPARE(page->EmptyText(),
             QStringLiteral("No card detected. Please connect your card and click the 'Refresh' button."));
    const QString card = QString::fromStdString(cr::test::FixturePath("demo_card/card.img").string());
    QVERIFY(page->OpenImage(card));
    QCOMPARE(DiskRows(page), QStringList{QStringLiteral("card.img")});
    QVERIFY(page->EmptyText().isEmpty());

    sys.AddDisk(Disk("sdc", kUsbPath, 2048, 0, true));
    page->Refresh();
    QCOMPARE(DiskRows(page), (QStringList{QStringLiteral("sdc"), QStringLiteral("card.img")}));

    // A language change renews the page; the image stays and the local
    // drives state too.
    page->SetShowLocalDrives(true);
    QVERIFY(frame.ChangeLanguage(2052));
    QCoreApplication::processEvents();
    CCardPartiPage* renewed = frame.DevicePage();
    QVERIFY(renewed != page);
    QVERIFY(renewed->ShowsLocalDrives());
    QCOMPARE(DiskRows(renewed), (QStringList{QStringLiteral("sdc"), QStringLiteral("card.img")}));
    QCOMPARE(renewed->Model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), Tr(kTxtColVolume));
    QVERIFY(Tr(kTxtColVolume) != QStringLiteral("Volume"));
    QVERIFY(frame.ChangeLanguage(9));
    QCOMPARE(frame.DevicePage()->Model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
             QStringLiteral("Volume"));
  }

  void DisksThatCannotBeOpenedAreNamedWithTheReason() {
    if (geteuid() == 0) QSKIP("root opens any device file");
    FakeSystem sys;
    sys.AddDisk(Disk("sdd", kUsbPath, 2048, 0, true));
    const std::string dev = (sys.Root() / "dev/sdd").string();
    QCOMPARE(::chmod(dev.c_str(), 0), 0);
    CCardMainFrame frame;
    QCOMPARE(frame.DevicePage()->ProblemText(), QStringLiteral("%1 cannot be read: Permission denied")
                                                     .arg(QString::fromStdString(dev)));
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::DevicePageTest)
#include "device_page_test.moc"
