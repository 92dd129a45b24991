// The device page on a fake system tree: which disks each list shows, the
// partitions of an MBR disk, Refresh with a new disk and an opened image, the
// empty list, the language change that renews the page, and the volumes of
// dynamic disks opened as images, one of them scanned with a member left out.

#include <sys/stat.h>
#include <unistd.h>

#include <QPushButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "tests/common/fake_system.h"
#include "tests/common/fixtures.h"
#include "engine/model/file_node.h"
#include "support/format_size.h"
#include "support/text.h"
#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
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

QString DynamicImage(const char* name) {
  return QString::fromStdString(cr::test::FixturePath(std::string("dynamic_disks/mbr/") + name).string());
}

QPushButton* ButtonNamed(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The dynamic-volume rows: column texts joined by "|".
QStringList DynamicRows(CCardPartiPage* page) {
  QStringList out;
  PartitionListModel* m = page->Model();
  for (int r = 0; r < m->rowCount(); ++r) {
    if (m->Row(r).entry == nullptr || !m->Row(r).entry->dynamic) continue;
    QStringList columns;
    for (int c = 0; c < 5; ++c) columns << m->data(m->index(r, c), Qt::DisplayRole).toString().trimmed();
    out << columns.join(QLatin1Char('|'));
  }
  return out;
}

// With CR_UI_SCREENSHOTS set (a folder), a picture for the documentation;
// never compared.
void Shot(QWidget* w, const char* name) {
  const QByteArray dir = qgetenv("CR_UI_SCREENSHOTS");
  if (dir.isEmpty()) return;
  QCoreApplication::processEvents();
  w->grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

bool TreeHoldsFile(CFileNode* top, const std::u16string& name) {
  bool found = false;
  VisitBreadthFirst(top, [&](CFileNode* n) {
    if (n->GetRecord() && !n->GetRecord()->IsFolder() && n->GetRecord()->GetNameView() == name) found = true;
  });
  return found;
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

  // The three disks of a dynamic group opened together: every volume is a
  // row of the default list (images are not local) with its layout,
  // members, size, kind and label.
  void DynamicVolumesOfOpenedImages() {
    FakeSystem sys;
    CCardMainFrame frame;
    frame.resize(900, 600);
    frame.show();
    CCardPartiPage* page = frame.DevicePage();
    prompter_.AnswerFiles({DynamicImage("d0.img"), DynamicImage("d1.img"), DynamicImage("d2.img")});
    QTest::mouseClick(ButtonNamed(page, QStringLiteral("Open Disk Image\u2026")), Qt::LeftButton);
    QCOMPARE(prompter_.Pending(), size_t{0});
    QCOMPARE(DiskRows(page), (QStringList{QStringLiteral("d0.img"), QStringLiteral("d1.img"), QStringLiteral("d2.img")}));
    QCOMPARE(page->Model()->Row(page->SelectedRow()).disk->name, QStringLiteral("d0.img"));
    auto size = [](uint64_t sectors) { return QString::fromStdString(FormatSize(sectors * 512)); };
    const QStringList expected = {
        QStringLiteral("SIMPLE1|SIMPLE: d0.img||%1|FAT16").arg(size(8192)),
        QStringLiteral("SPANNED1|SPANNED: d0.img, d1.img||%1|FAT16").arg(size(8192)),
        QStringLiteral("STRIPED1|STRIPPED: d0.img, d1.img, d2.img||%1|FAT16").arg(size(12288)),
        QStringLiteral("MIRROR1|MIRROR: d2.img, d1.img||%1|FAT16").arg(size(8192)),
        QStringLiteral("RAID5VOL|RAID5: d0.img, d1.img, d2.img||%1|FAT16").arg(size(8192)),
        QStringLiteral("NTFSSTRIPE|STRIPPED: d0.img, d1.img, d2.img||%1|NTFS").arg(size(12288)),
    };
    QStringList rows = DynamicRows(page);
    rows.sort();
    QStringList sorted = expected;
    sorted.sort();
    QCOMPARE(rows, sorted);
    Shot(&frame, "device-page-dynamic");

    // Refresh keeps the images and lists the same volumes again.
    page->Refresh();
    rows = DynamicRows(page);
    rows.sort();
    QCOMPARE(rows, sorted);
    // With local drives shown, nothing changes for images.
    page->SetShowLocalDrives(true);
    QCOMPARE(DynamicRows(page).size(), expected.size());
  }

  // The RAID-5 volume with its middle disk left out still reads as a whole:
  // Next on its row leads to the file browser with the volume's files. Every
  // volume stays listed, the missing member named as such.
  void Raid5WithOneImageOutReachesTheFileBrowser() {
    FakeSystem sys;
    CCardMainFrame frame;
    frame.show();
    CCardPartiPage* page = frame.DevicePage();
    prompter_.AnswerFiles({DynamicImage("d0.img"), DynamicImage("d2.img")});
    QTest::mouseClick(ButtonNamed(page, QStringLiteral("Open Disk Image\u2026")), Qt::LeftButton);
    int raid = -1;
    QStringList labels;
    PartitionListModel* m = page->Model();
    for (int r = 0; r < m->rowCount(); ++r) {
      if (m->Row(r).entry == nullptr || !m->Row(r).entry->dynamic) continue;
      const QString label = m->data(m->index(r, 0), Qt::DisplayRole).toString().trimmed();
      labels << label;
      if (label == QStringLiteral("RAID5VOL")) {
        raid = r;
        QCOMPARE(m->data(m->index(r, 1), Qt::DisplayRole).toString(), QStringLiteral("RAID5: d0.img, missing, d2.img"));
      }
    }
    labels.sort();
    QCOMPARE(labels, (QStringList{QStringLiteral("MIRROR1"), QStringLiteral("NTFSSTRIPE"), QStringLiteral("RAID5VOL"),
                                  QStringLiteral("SIMPLE1"), QStringLiteral("SPANNED1"), QStringLiteral("STRIPED1")}));
    QVERIFY(raid >= 0);
    page->SelectRow(raid);
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    Shot(&frame, "raid5-one-missing-browser");
    // Every file the fixture put on the volume is in the tree.
    int files = 0;
    for (const auto& line : cr::test::ReadManifestLines(cr::test::FixturePath("dynamic_disks/files.tsv"))) {
      const std::string prefix = "mbr/Raid5_1:/";
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string path = line.substr(prefix.size(), line.find('\t') - prefix.size());
      const std::string name = path.substr(path.rfind('/') + 1);
      QVERIFY2(TreeHoldsFile(browser->Root(), Utf8ToUtf16(name)), name.c_str());
      ++files;
    }
    QVERIFY(files > 0);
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
