// The preview of found files on a card made by mkfs.fat, mtools and
// ImageMagick: pictures in six formats and damaged ones, text files and every
// byte value through the Text, Hex and Picture tabs; the checks on synthetic
// records; and the private temporary files: nothing is left behind by a
// cancel, a failed extraction, a closed preview or a process that previewed
// and exited, and a link at the next file name is never written through.

#include <dirent.h>
#include <unistd.h>

#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QPushButton>
#include <QProgressBar>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "engine/device/image_dev.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_properties.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "tests/common/process.h"
#include "tests/ui/ui_test_support.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/preview_dialogs.h"
#include "ui/preview_viewers.h"
#include "ui/prompter.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/preview/temp_files.h"
#include "workflow/save/file_writer.h"

namespace fs = std::filesystem;

namespace cr::ui::test {

namespace {

// Holds one fixture file's expected byte size, SHA-256 hex digest, and picture width and height.
struct ManifestEntry {
  uint64_t size = 0;
  std::string sha;
  int width = 0, height = 0;
};

// Splits each manifest line on tabs into name, size, sha, width and height. Lines with fewer than
// five fields are skipped, a name that appears again keeps its last line, and a number that does
// not parse becomes 0.
std::map<std::string, ManifestEntry> ReadManifest() {
  std::map<std::string, ManifestEntry> out;
  for (const auto& line : cr::test::ReadManifestLines(cr::test::FixturePath("preview/manifest"))) {
    const QStringList f = QString::fromStdString(line).split(QLatin1Char('\t'));
    if (f.size() < 5) continue;
    out[f[0].toStdString()] = {f[1].toULongLong(), f[2].toStdString(), f[3].toInt(), f[4].toInt()};
  }
  return out;
}

// Breadth-first: the first node of that name.
CFileNode* FindNode(CFileNode* top, const QString& name) {
  // `top` itself is checked first. With two nodes of the same name, the shallower one wins, and at
  // equal depth the earlier sibling wins.
  std::deque<CFileNode*> queue{top};
  while (!queue.empty()) {
    CFileNode* n = queue.front();
    queue.pop_front();
    if (NameOf(n) == name) return n;
    for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) queue.push_back(c);
  }
  return nullptr;
}

// The names in the private temporary folder.
std::vector<std::string> TempEntries() {
  std::vector<std::string> out;
  const fs::path dir = TempFolder::Get().path();
  // An empty path means there is no folder yet, which counts as having no entries.
  if (dir.empty()) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Reads from offset 0 with pread in 64 KiB pieces, so the descriptor's file position is not moved.
// Reading stops at end of file or on the first error, and the whole content is held in memory
// before it is hashed.
std::string Sha256Fd(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (uint64_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    at += static_cast<uint64_t>(n);
  }
  return cr::test::Sha256Hex(bytes.data(), bytes.size());
}

// Reads stay blocked until the gate opens.
class GateDevice : public IStorageDev {
 public:
  explicit GateDevice(IStorageDev* inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }
  // Written by the test's driver callbacks and read by the polling loop; being atomic, each poll
  // sees the write.
  std::atomic<bool> open{false};

 private:
  IStorageDev* inner_;
};

// Sectors in `failing` cannot be read: a read that touches one fills the
// buffer with 0xEE and fails.
class FailingDevice : public IStorageDev {
 public:
  explicit FailingDevice(IStorageDev* inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    // The whole request fails if any sector in [first, first + count) is listed, and all count
    // sectors of the buffer are filled. For example, first = 10, count = 4 and failing = {12}
    // gives four sectors of 0xEE and false, with no read of the inner device.
    for (uint64_t s = first; s < first + count; ++s) {
      if (failing.count(s)) {
        std::memset(buffer, 0xEE, count * kSectorSize);
        return false;
      }
    }
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }
  std::set<uint64_t> failing;

 private:
  IStorageDev* inner_;
};

// A synthetic record with an extent list of sectors.
class RunRecord : public CMyFileProperties {
 public:
  // With has_runs false no run list is made, so GetDataRunList returns null;
  // FailedExtractionLeavesNothing builds a file without data this way.
  RunRecord(const MyFileFields& fields, std::vector<Extent> extents, bool has_runs)
      : CMyFileProperties(fields) {
    if (has_runs) {
      runs_ = std::make_unique<IDataRunList>();
      for (const Extent& e : extents) runs_->AppendRun(e.start, e.length);
    }
  }
  IDataRunList* GetDataRunList() const override { return runs_.get(); }

 private:
  std::unique_ptr<IDataRunList> runs_;
};

struct SyntheticFile {
  const char* name;
  uint64_t size;
  uint16_t attributes;
  int32_t valid;
  bool has_runs;
};

// A RAW-like root (origin 0, one sector a unit) with one file whose data is
// the device's sectors from 0.
CFileNode* AddSynthetic(CFileSystemNode* root, const SyntheticFile& f) {
  MyFileFields fields;
  fields.name = QString::fromLatin1(f.name).toStdU16String();
  fields.size = f.size;
  fields.attributes = f.attributes;
  fields.valid_fields = f.valid;
  // Rounds the size up to whole sectors, so one byte more than a sector gives two, and a size of 0
  // gives a zero-length extent.
  const int64_t sectors = static_cast<int64_t>((f.size + kSectorSize - 1) / kSectorSize);
  auto* node = new CFileNode(new RunRecord(fields, {Extent{0, sectors}}, f.has_runs));
  root->AppendChild(node);
  return node;
}

OwnedTree<CFileSystemNode> SyntheticRoot() {
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
  // Origin 0 and one sector per unit, so extent start 0 is device sector 0.
  root->SetClusterGeometry(0, 1);
  return root;
}

QStringList TabTexts(DRFilePreviewDlg* d) {
  QStringList out;
  for (int i = 0; i < d->Tabs()->count(); ++i) out << d->Tabs()->tabText(i);
  return out;
}

}  // namespace

// initTestCase builds tree_ once from card.img in deleted-file mode, and every slot looks its
// nodes up there. After each slot, cleanup requires the private folder to be empty and
// PreviewTempFile to hold no descriptor (-1). It also requires that no queued prompt was left
// unused, unless the slot has already failed.
class PreviewTest : public QObject {
  Q_OBJECT

 private:
  ScriptedPrompter prompter_;
  std::map<std::string, ManifestEntry> manifest_;
  fs::path files_;
  std::unique_ptr<CImageDev> card_;
  OwnedTree<CFileSystemNode> tree_;

  // Warns with the name when the node is missing, so a later null dereference can be traced.
  CFileNode* Node(const char* name) {
    CFileNode* n = FindNode(tree_.get(), QString::fromLatin1(name));
    if (n == nullptr) qWarning("no node %s", name);
    return n;
  }

  // Previews `node`, hands the preview dialog to `inspect` while it is open
  // (with the temporary file's descriptor), then closes it.
  PreviewOutcome Preview(CFileNode* node, IStorageDev* device,
                         const std::function<void(DRFilePreviewDlg*, int)>& inspect = {}) {
    bool seen = false;
    // `inspect` runs only on the first visible sighting, while the dialog is accepted on every
    // one. A shown outcome with no sighting logs a warning instead of failing.
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<DRFilePreviewDlg*>(w);
      if (d == nullptr || !d->isVisible()) return false;
      if (!seen) {
        seen = true;
        // One file in the private folder while the preview is open.
        [&] { QCOMPARE(TempEntries().size(), size_t{1}); }();
        if (inspect) inspect(d, PreviewTempFile().fd());
      }
      d->accept();
      return true;
    });
    const PreviewOutcome outcome = PreviewFile(nullptr, nullptr, device, node);
    if (outcome == PreviewOutcome::kShown && !seen) qWarning("the preview dialog was never seen");
    return outcome;
  }

 private slots:
  void initTestCase() {
    SetPrompter(&prompter_);
    manifest_ = ReadManifest();
    // The slots read the manifest with at(), which throws for a name that is missing.
    QVERIFY(manifest_.size() >= 14);
    files_ = cr::test::FixturePath("preview/files");
    card_ = std::make_unique<CImageDev>(cr::test::FixturePath("preview/card.img").string());
    const PartitionInfo entry = app::ProbedVolumeEntry(card_.get());
    CPlainDIRBuildCallback callback;
    QVERIFY(app::RunDeletedMode(card_.get(), entry, true, &callback, {}, &tree_) == app::ModeStatus::kOk);
    QVERIFY(Node("photo.webp") != nullptr);
  }
  void cleanupTestCase() {
    // The tree is released while the prompter is still installed, and the prompter is removed
    // afterwards.
    tree_.reset();
    SetPrompter(nullptr);
  }
  void init() { prompter_.Clear(); }
  void cleanup() {
    // Every way out leaves the private folder empty.
    QCOMPARE(TempEntries(), std::vector<std::string>{});
    QCOMPARE(PreviewTempFile().fd(), -1);
    QVERIFY2(prompter_.Unanswered().empty() || QTest::currentTestFailed(), "a prompt nobody expected");
  }

  void PicturesInSixFormats() {
    // For each format, the slot checks the title, the three padded tab labels and the bit-exact
    // temporary file. It also requires the Picture tab to be current, an ARGB32 image of the
    // manifest size, and the same pixels as the fixture file decoded directly.
    for (const char* name : {"photo.jpg", "photo.png", "photo.gif", "photo.bmp", "photo.tif", "photo.webp"}) {
      const ManifestEntry& m = manifest_.at(name);
      bool checked = false;
      const PreviewOutcome outcome = Preview(Node(name), card_.get(), [&](DRFilePreviewDlg* d, int fd) {
        QCOMPARE(d->windowTitle(), QStringLiteral("File Preview - ") + QString::fromLatin1(name));
        QCOMPARE(TabTexts(d), (QStringList{QStringLiteral(" Text "), QStringLiteral(" Hex "), QStringLiteral(" Picture ")}));
        // The temporary file holds the file bit-exact.
        QCOMPARE(Sha256Fd(fd), m.sha);
        CImageWindow* picture = d->PictureView();
        QVERIFY2(picture->HasImage(), name);
        QCOMPARE(d->Tabs()->currentWidget(), static_cast<QWidget*>(picture));
        QCOMPARE(picture->Image().format(), QImage::Format_ARGB32);
        QCOMPARE(picture->Image().size(), QSize(m.width, m.height));
        // The same pixels as the original decoded on its own.
        const QImage original =
            QImage(QString::fromStdString((files_ / name).string())).convertToFormat(QImage::Format_ARGB32);
        QVERIFY(!original.isNull());
        QVERIFY2(picture->Image() == original, name);
        // The client area is larger than the picture: its own size, centred.
        d->resize(700, 500);
        QVERIFY(picture->viewport()->width() > m.width && picture->viewport()->height() > m.height);
        const QRect at = picture->ImageRect();
        QCOMPARE(at.size(), QSize(m.width, m.height));
        QCOMPARE(at.center().x(), picture->viewport()->rect().center().x());
        // Grabs force each tab to paint; the pictures themselves are not used.
        picture->grab();
        // The other tabs paint too.
        d->HexView()->grab();
        d->TextView()->grab();
        checked = true;
      });
      QCOMPARE(outcome, PreviewOutcome::kShown);
      QVERIFY2(checked, name);
    }
    QCOMPARE(prompter_.Records().size(), size_t{0});
  }

  void PicturesFitTheClientKeepingTheirAspect() {
    const struct {
      QSize image, client, shown;
    } cases[] = {
        {{160, 120}, {400, 300}, {160, 120}},    // smaller in both directions: its own size
        {{160, 120}, {160, 120}, {160, 120}},    // exactly the client
        {{800, 600}, {400, 400}, {400, 300}},    // wider: the width fits
        {{600, 800}, {400, 400}, {300, 400}},    // taller: the height fits
        {{1000, 100}, {400, 1000}, {400, 40}},   // larger in one direction only
        {{60000, 1}, {400, 300}, {400, 1}},      // never thinner than one pixel
        {{160, 120}, {0, 0}, {0, 0}},
    };
    // The expected sizes follow from scaling by the smaller of the two ratios, never above 1. For
    // example, 800×600 in 400×400 uses 0.5 and gives 400×300, and 1000×100 in 400×1000 uses 0.4
    // and gives 400×40. For 60000×1 the height would round to 0 and is kept at 1, and a zero
    // client gives 0×0.
    for (const auto& c : cases) QCOMPARE(CImageWindow::FitSize(c.image, c.client), c.shown);

    // Resizing never leaves the picture scrolled past its edge.
    bool checked = false;
    Preview(Node("photo.png"), card_.get(), [&](DRFilePreviewDlg* d, int) {
      CImageWindow* picture = d->PictureView();
      d->Tabs()->setCurrentWidget(picture);
      // After each resize and the events it causes, the picture rectangle must start at
      // non-negative coordinates and fit the viewport, with a size of 0 compared as 1. The scroll
      // position must also be back at (0, 0).
      for (const QSize size : {QSize(120, 90), QSize(640, 480), QSize(90, 200), QSize(700, 500)}) {
        d->resize(size);
        QCoreApplication::processEvents();
        const QRect at = picture->ImageRect();
        QVERIFY(at.width() <= std::max(picture->viewport()->width(), 1));
        QVERIFY(at.height() <= std::max(picture->viewport()->height(), 1));
        QVERIFY(at.left() >= 0 && at.top() >= 0);
        QCOMPARE(picture->ScrollPosition(), QPoint(0, 0));
      }
      checked = true;
    });
    QVERIFY(checked);
  }

  void DamagedPicturesShowTheMessageOrAPart() {
    for (const char* name : {"cut.jpg", "garbage.jpg", "huge.png"}) {
      bool checked = false;
      const PreviewOutcome outcome = Preview(Node(name), card_.get(), [&](DRFilePreviewDlg* d, int) {
        CImageWindow* picture = d->PictureView();
        // Each damaged file is either drawn as an image, which only cut.jpg may do and then with
        // its whole 640×480 frame, or shown without a picture with the Text tab current. Painting
        // the empty Picture tab must still work.
        if (picture->HasImage()) {
          // Only the cut JPEG may show what it holds: its whole frame.
          QCOMPARE(QString::fromLatin1(name), QStringLiteral("cut.jpg"));
          QCOMPARE(picture->Image().size(), QSize(640, 480));
        } else {
          QCOMPARE(d->Tabs()->currentWidget(), static_cast<QWidget*>(d->TextView()));
        }
        d->Tabs()->setCurrentWidget(picture);
        picture->grab();
        checked = true;
      });
      QCOMPARE(outcome, PreviewOutcome::kShown);
      QVERIFY2(checked, name);
    }
    // The 60000 x 60000 header is refused before anything is decoded.
    QVERIFY(QImageReader::allocationLimit() > 0);
  }

  void TextLinesAsDrawn() {
    const struct {
      const char* name;
      QStringList lines;
    } cases[] = {
        {"lf.txt", {QStringLiteral("line one"), QStringLiteral("line two"), QStringLiteral("line three"), QString()}},
        // The last line without a final line feed is drawn whole.
        {"nolf.txt", {QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")}},
    };
    for (const auto& c : cases) {
      bool checked = false;
      Preview(Node(c.name), card_.get(), [&](DRFilePreviewDlg* d, int) {
        QCOMPARE(d->Tabs()->currentWidget(), static_cast<QWidget*>(d->TextView()));
        QStringList lines;
        for (uint64_t i = 0; i < d->TextView()->LineCount(); ++i) lines << d->TextView()->LineText(i);
        QCOMPARE(lines, c.lines);
        d->TextView()->grab();
        checked = true;
      });
      QVERIFY2(checked, c.name);
    }

    // A line feed after 0xE9 as the first byte of the second MiB does not end
    // the line; one after "c" as the first byte of the third does.
    bool checked = false;
    Preview(Node("edge.txt"), card_.get(), [&](DRFilePreviewDlg* d, int) {
      DRTextViewer* text = d->TextView();
      const uint64_t mib = 1 << 20;
      QCOMPARE(text->LineCount(), uint64_t{3});
      QCOMPARE(text->Index().LineStart(1), uint64_t{101});
      QCOMPARE(text->Index().LineStart(2), 2 * mib + 1);
      QCOMPARE(text->LineText(0), QString(100, QLatin1Char('a')));
      // At most 1024 bytes of the long line.
      QCOMPARE(text->LineText(1), QString(1024, QLatin1Char('b')));
      QCOMPARE(text->LineText(2), QStringLiteral("tail"));
      // Scrolling by lines: three lines fit, no scroll range.
      QCOMPARE(text->verticalScrollBar()->maximum(), 0);
      checked = true;
    });
    QVERIFY(checked);
  }

  void HexRowsOfEveryByteValue() {
    bool checked = false;
    // Row r, column i of bytes.bin is expected to hold the byte r × 16 + i, so the 16 rows hold
    // every value from 00 to FF once. The offset is eight uppercase hex digits, so row 3 gives
    // "00000030".
    Preview(Node("bytes.bin"), card_.get(), [&](DRFilePreviewDlg* d, int) {
      DRHexViewer* hex = d->HexView();
      d->Tabs()->setCurrentWidget(hex);
      QCOMPARE(hex->RowCount(), uint64_t{16});
      QString all;
      for (uint64_t r = 0; r < 16; ++r) {
        const DRHexViewer::RowText row = hex->DataRow(r);
        QCOMPARE(row.offset, QStringLiteral("%1").arg(r * 16, 8, 16, QLatin1Char('0')).toUpper());
        QString bytes;
        for (int i = 0; i < 16; ++i) {
          // Each byte is written as two uppercase hex digits and a space, with an extra space
          // after the eighth, as in "00 01 02 03 04 05 06 07  08 … 0F ".
          bytes += QStringLiteral("%1 ").arg(r * 16 + i, 2, 16, QLatin1Char('0')).toUpper();
          if (i == 7) bytes += QLatin1Char(' ');
        }
        QCOMPARE(row.bytes, bytes);
        QCOMPARE(row.chars.size(), qsizetype{16});
        all += row.chars;
      }
      // The character column is checked as one 256-character string. Bytes below 0x1E appear as
      // '.', printable ASCII as itself, each byte from 0xA0 up as the character with the same
      // code, and the rest as the literal tables give them.
      QCOMPARE(all.left(0x1E), QString(0x1E, QLatin1Char('.')));
      QCOMPARE(all.mid(0x1E, 2), QStringLiteral("\u25B2\u25BC"));
      QCOMPARE(all.mid(0x20, 0x5F), QString::fromLatin1(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"));
      QCOMPARE(all.at(0x7F), QChar(0x2302));
      QCOMPARE(all.mid(0x80, 16), QStringLiteral("\u20AC.\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152.\u017D."));
      QCOMPARE(all.mid(0x90, 16), QStringLiteral(".\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A\u0153.\u017E\u0178"));
      for (int b = 0xA0; b < 0x100; ++b) QCOMPARE(all.at(b), QChar(b));

      // Positions in units of the font: "M" width cw, columns at 8 cw + 24
      // and 56 cw + 48, rows 18 pixels apart below the header.
      const int cw = QFontMetrics(hex->ViewFont()).horizontalAdvance(QLatin1Char('M'));
      QCOMPARE(hex->CharWidth(), cw);
      QCOMPARE(hex->ViewFont().pixelSize(), 12);
      // With cw = 7, for example, the byte column starts at 80, the character column at 440, and
      // the total width is 552.
      QCOMPARE(hex->Columns().bytes_x, 8 * cw + 24);
      QCOMPARE(hex->Columns().chars_x, 56 * cw + 48);
      QCOMPARE(hex->Columns().width, 72 * cw + 48);
      d->resize(760, 600);
      QCoreApplication::processEvents();
      // The first data row sits one 18-pixel row below the header, and row 15 is at 16 × 18 = 288.
      QCOMPARE(hex->RowY(0), 18);
      QCOMPARE(hex->RowY(15), 16 * 18);
      QCOMPARE(hex->verticalScrollBar()->maximum(), 0);  // everything fits

      // A client area of five rows: the range is rows + 2 - page.
      d->resize(760, 10);
      // The widget's frame (its height minus its viewport's height) is added to 5 × 18 + 3 = 93
      // pixels of viewport, so exactly five rows fit.
      hex->setFixedHeight(hex->height() - hex->viewport()->height() + 5 * 18 + 3);
      QCoreApplication::processEvents();
      QCOMPARE(hex->PageRows(), 5);
      QScrollBar* bar = hex->verticalScrollBar();
      // The range is 16 + 2 − 5 = 13. End goes to 13, Up to 12, PageUp to 12 − 5 = 7, Down to 8,
      // PageDown to 8 + 5 = 13, and Home to 0.
      QCOMPARE(bar->maximum(), 16 + 2 - 5);
      QCOMPARE(bar->pageStep(), 5);
      hex->setFocus();
      QTest::keyClick(hex, Qt::Key_End);
      QCOMPARE(hex->TopRow(), uint64_t{13});
      // With row 13 on top it is drawn at 18, and row 12, above the view, gives −1.
      QCOMPARE(hex->RowY(13), 18);
      QCOMPARE(hex->RowY(12), -1);
      QTest::keyClick(hex, Qt::Key_Up);
      QCOMPARE(hex->TopRow(), uint64_t{12});
      QTest::keyClick(hex, Qt::Key_PageUp);
      QCOMPARE(hex->TopRow(), uint64_t{7});
      QTest::keyClick(hex, Qt::Key_Down);
      QCOMPARE(hex->TopRow(), uint64_t{8});
      QTest::keyClick(hex, Qt::Key_PageDown);
      QCOMPARE(hex->TopRow(), uint64_t{13});
      QTest::keyClick(hex, Qt::Key_Home);
      QCOMPARE(hex->TopRow(), uint64_t{0});
      hex->grab();
      checked = true;
    });
    QVERIFY(checked);
  }

  void UnreadableSectorsPreviewAsZeros() {
    CFileNode* node = Node("bytes.bin");
    uint64_t origin = 0;
    int32_t spc = 0;
    QVERIFY(node->GetClusterGeometry(&origin, &spc));
    const Extent* first = node->GetRecord()->GetDataRunList()->FirstRun();
    QVERIFY(first != nullptr);
    FailingDevice failing(card_.get());
    // Fails the device sector holding the start of the first run, origin + start × spc. Every row
    // must then read as zeros rather than the 0xEE that the device writes.
    failing.failing.insert(origin + static_cast<uint64_t>(first->start) * static_cast<uint64_t>(spc));
    bool checked = false;
    const PreviewOutcome outcome = Preview(node, &failing, [&](DRFilePreviewDlg* d, int) {
      for (uint64_t r = 0; r < d->HexView()->RowCount(); ++r) {
        QCOMPARE(d->HexView()->DataRow(r).bytes,
                 QStringLiteral("00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00 "));
        QCOMPARE(d->HexView()->DataRow(r).chars, QString(16, QLatin1Char('.')));
      }
      checked = true;
    });
    QCOMPARE(outcome, PreviewOutcome::kShown);
    QVERIFY(checked);
  }

  void SizeRulesOnSyntheticRecords() {
    // 83,886,080 is 80 × 1,048,576.
    const uint64_t max = 83886080;
    const int32_t all = kValidAllFileSystem;
    const struct {
      SyntheticFile file;
      const char* message;  // null: the checks let it through
    } cases[] = {
        {{"zero", 0, 0, all, true}, "Cannot preview this file."},
        {{"zero folder", 0, kAttrFolder, all, false}, "Cannot preview this file."},
        {{"folder", 10, kAttrFolder, all, false}, "Cannot preview directory."},
        {{"encrypted", 10, kAttrEncrypted, all, true}, "Cannot preview encrypted file."},
        {{"too big", max + 1, 0, all, true}, "The file is too big to preview. (Max size: 80M)"},
        {{"too big, no size bit", max + 1, 0, all & ~kValidSize, true}, nullptr},
        {{"encrypted, no attributes bit", 10, kAttrEncrypted, all & ~kValidAttributes, true}, nullptr},
    };
    cr::test::MemoryDevice device(1024);
    // Each case is either refused with exactly one information prompt under the "Card Recovery"
    // caption, or let through and cancelled, which gives kCancelled with no prompt. The table
    // shows that clearing kValidSize lifts the size limit, clearing kValidAttributes lifts the
    // encryption refusal, and a zero-size folder gets the empty-file message.
    for (const auto& c : cases) {
      prompter_.Clear();
      if (c.message != nullptr) prompter_.AnswerMessage(kAnswerOk, QString::fromLatin1(c.message));
      OwnedTree<CFileSystemNode> root = SyntheticRoot();
      CFileNode* node = AddSynthetic(root.get(), c.file);
      // What the checks let through is loaded; Cancel before the first read.
      GateDevice gate(&device);
      WidgetDriver driver([&](QWidget* w) {
        auto* d = dynamic_cast<CPreviewLoadingDlg*>(w);
        if (d == nullptr || !d->isVisible()) return false;
        d->CancelButton()->click();
        gate.open = true;
        return true;
      }, 0);
      const PreviewOutcome outcome = PreviewFile(nullptr, nullptr, &gate, node);
      if (c.message != nullptr) {
        QCOMPARE(outcome, PreviewOutcome::kRefused);
        QCOMPARE(prompter_.Records().size(), size_t{1});
        QCOMPARE(prompter_.Records()[0].prompt.text, QString::fromLatin1(c.message));
        QCOMPARE(prompter_.Records()[0].prompt.icon, PromptIcon::kInformation);
        QCOMPARE(prompter_.Records()[0].prompt.caption, QStringLiteral("Card Recovery"));
      } else {
        QVERIFY2(outcome == PreviewOutcome::kCancelled, c.file.name);
        QCOMPARE(prompter_.Records().size(), size_t{0});
      }
      QCOMPARE(TempEntries(), std::vector<std::string>{});
    }
    // No record at all.
    prompter_.AnswerMessage(kAnswerOk, QStringLiteral("Cannot preview this file."));
    // A node with no record is refused with the empty-file message.
    CFileNode bare(nullptr);
    QCOMPARE(PreviewFile(nullptr, nullptr, &device, &bare), PreviewOutcome::kRefused);

    // Exactly 80 MiB is shown: 5,242,880 rows, the last at 04FFFFF0.
    cr::test::MemoryDevice big(max / kSectorSize);
    big.Bytes()[max - 1] = 0x41;
    OwnedTree<CFileSystemNode> root = SyntheticRoot();
    CFileNode* node = AddSynthetic(root.get(), {"exact", max, 0, all, true});
    bool checked = false;
    const PreviewOutcome outcome = Preview(node, &big, [&](DRFilePreviewDlg* d, int) {
      DRHexViewer* hex = d->HexView();
      QCOMPARE(hex->RowCount(), uint64_t{5242880});
      QCOMPARE(hex->DataRow(5242879).offset, QStringLiteral("04FFFFF0"));
      QCOMPARE(hex->DataRow(5242879).chars, QStringLiteral("...............A"));
      QCOMPARE(d->TextView()->LineCount(), uint64_t{1});
      checked = true;
    });
    QCOMPARE(outcome, PreviewOutcome::kShown);
    QVERIFY(checked);
  }

  void CancelLeavesNothing() {
    CFileNode* node = Node("edge.txt");
    GateDevice gate(card_.get());
    bool seen = false;
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<CPreviewLoadingDlg*>(w);
      if (d == nullptr || !d->isVisible() || seen) return false;
      seen = true;
      // The checks sit in a void lambda so that a failing one still reaches the cancel and the
      // opening of the gate; without them the gated read would never return.
      [&] {
        QCOMPARE(d->windowTitle(), QStringLiteral("Loading..."));
        QCOMPARE(d->Bar()->minimum(), 0);
        QCOMPARE(d->Bar()->maximum(), 100);
        QCOMPARE(d->SizeText(), QStringLiteral("2.00 MBs"));
        // The temporary file exists while loading.
        QCOMPARE(TempEntries().size(), size_t{1});
      }();
      d->CancelButton()->click();
      gate.open = true;
      return true;
    });
    QCOMPARE(PreviewFile(nullptr, nullptr, &gate, node), PreviewOutcome::kCancelled);
    QVERIFY(seen);
    QCOMPARE(prompter_.Records().size(), size_t{0});
  }

  void FailedExtractionLeavesNothing() {
    // A file with a size and no extents cannot be written.
    OwnedTree<CFileSystemNode> root = SyntheticRoot();
    // Size 100 with no run list makes extraction fail after the checks, giving kFailed and one
    // prompt.
    CFileNode* node = AddSynthetic(root.get(), {"no data.txt", 100, 0, kValidAllFileSystem, false});
    cr::test::MemoryDevice device(16);
    prompter_.AnswerMessage(kAnswerOk, QStringLiteral("Cannot preview this file."));
    QCOMPARE(PreviewFile(nullptr, nullptr, &device, node), PreviewOutcome::kFailed);
    QCOMPARE(prompter_.Records().size(), size_t{1});
    QCOMPARE(prompter_.Records()[0].prompt.text, QStringLiteral("Cannot preview this file."));
  }

  void NoTemporaryFileIsAFailure() {
    // Names that can never be created: the holder gives up.
    TempFolder::Get().SetNameSource([] { return std::string("a/b"); });
    prompter_.AnswerMessage(kAnswerOk, QStringLiteral("File preview failed."));
    const PreviewOutcome outcome = PreviewFile(nullptr, nullptr, card_.get(), Node("lf.txt"));
    TempFolder::Get().SetNameSource({});
    QCOMPARE(outcome, PreviewOutcome::kFailed);
    QCOMPARE(prompter_.Records().size(), size_t{1});
    QCOMPARE(prompter_.Records()[0].prompt.text, QStringLiteral("File preview failed."));
  }

  void ALinkAtTheNextNameIsNeverWrittenThrough() {
    QTemporaryDir elsewhere;
    const fs::path target = fs::path(elsewhere.path().toStdString()) / "victim.txt";
    { std::ofstream(target) << "keep me"; }
    const fs::path folder = TempFolder::Get().path();
    QVERIFY(!folder.empty());
    const std::string planted = "`!@planted";
    // A symbolic link under the first name the source hands out points at a file outside the
    // folder. The source then gives "`!@fresh01", then "`!@later" for every later call.
    fs::create_symlink(target, folder / planted);
    std::deque<std::string> names{planted, "`!@fresh01"};
    TempFolder::Get().SetNameSource([&] {
      std::string n = names.empty() ? std::string("`!@later") : names.front();
      if (!names.empty()) names.pop_front();
      return n;
    });
    bool checked = false;
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<DRFilePreviewDlg*>(w);
      if (d == nullptr || !d->isVisible()) return false;
      [&] {
        // The holder must have skipped the name already taken and opened the next one.
        QCOMPARE(PreviewTempFile().path().filename().string(), std::string("`!@fresh01"));
        QCOMPARE(d->TextView()->LineText(0), QStringLiteral("line one"));
        checked = true;
      }();
      d->accept();
      return true;
    });
    const PreviewOutcome outcome = PreviewFile(nullptr, nullptr, card_.get(), Node("lf.txt"));
    TempFolder::Get().SetNameSource({});
    QCOMPARE(outcome, PreviewOutcome::kShown);
    QVERIFY(checked);
    // The linked file keeps its content and the link stays in place; the slot removes the link
    // itself so cleanup finds the folder empty.
    QCOMPARE(cr::test::ReadTextFile(target), std::string("keep me"));
    QVERIFY(fs::is_symlink(folder / planted));
    fs::remove(folder / planted);
  }

  void AProcessThatPreviewedLeavesNoFolder() {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CR_PREVIEW_CHILD"), QStringLiteral("lf.txt"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    // Runs this same executable with CR_PREVIEW_CHILD set, so main hands over to PreviewInChild.
    // The offscreen platform needs no display, and the wait is up to 120 seconds.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(out.startsWith(QStringLiteral("shown ")), qPrintable(out));
    // mid(6) drops the six characters of "shown ". The child's folder must differ from this
    // process's folder and must no longer exist once the child has exited.
    const fs::path folder = out.mid(6).toStdString();
    QVERIFY(!folder.empty());
    QVERIFY(folder != TempFolder::Get().path());
    QVERIFY2(!fs::exists(folder), folder.c_str());
  }

  void DoubleClickOnAFileRowPreviewsIt() {
    CImageDev device(cr::test::FixturePath("preview/card.img").string());
    const PartitionInfo entry = app::ProbedVolumeEntry(&device);
    CPlainDIRBuildCallback callback;
    OwnedTree<CFileSystemNode> root;
    QVERIFY(app::RunDeletedMode(&device, entry, true, &callback, {}, &root) == app::ModeStatus::kOk);
    CCardMainFrame frame;
    frame.show();
    GateDevice gate(&device);
    gate.open = true;
    auto* browser = new CDRFileBrowserPage(&frame, std::move(root), &gate, nullptr);
    frame.Modes().PushPage(browser);
    CFileNode* lf = FindNode(browser->Root(), QStringLiteral("lf.txt"));
    QVERIFY(lf != nullptr);
    browser->OpenFolder(lf->GetParent());
    QTableView* list = browser->ListView();
    // Emits doubleClicked with an index in the kColSize column of the named row; a missing row
    // fails only this lambda.
    auto click = [&](const QString& name) {
      const int row = RowNamed(browser->ListModel(), name);
      QVERIFY(row >= 0);
      // What the view emits on a double click of the row.
      emit list->doubleClicked(browser->ListModel()->index(row, kColSize));
    };

    QString title;
    {
      WidgetDriver driver([&](QWidget* w) {
        auto* d = dynamic_cast<DRFilePreviewDlg*>(w);
        if (d == nullptr || !d->isVisible()) return false;
        title = d->windowTitle();
        d->accept();
        return true;
      });
      click(QStringLiteral("lf.txt"));
    }
    QCOMPARE(title, QStringLiteral("File Preview - lf.txt"));
    QCOMPARE(TempEntries(), std::vector<std::string>{});

    // An empty file: the message, nothing loaded.
    prompter_.AnswerMessage(kAnswerOk, QStringLiteral("Cannot preview this file."));
    click(QStringLiteral("empty.txt"));
    QCOMPARE(prompter_.Records().size(), size_t{1});
    QCOMPARE(prompter_.Records()[0].prompt.text, QStringLiteral("Cannot preview this file."));

    // Closing the main window while loading cancels the preview; the
    // window closes after it, the temporary file gone.
    gate.open = false;
    bool closed = false;
    {
      WidgetDriver driver([&](QWidget* w) {
        auto* d = dynamic_cast<CPreviewLoadingDlg*>(w);
        if (d == nullptr || !d->isVisible() || closed) return false;
        closed = true;
        [&] { QVERIFY(!frame.close()); }();
        gate.open = true;
        return true;
      });
      click(QStringLiteral("edge.txt"));
    }
    QVERIFY(closed);
    QCOMPARE(TempEntries(), std::vector<std::string>{});
    QVERIFY(frame.isVisible());
    prompter_.AnswerMessage(kAnswerNo, QStringLiteral("leave this interface"));
    // The leave question arrives later through the event loop, so QTRY_COMPARE keeps processing
    // events until a second record exists; the queued No keeps the frame open.
    QTRY_COMPARE(prompter_.Records().size(), size_t{2});
    QCOMPARE(prompter_.Records()[1].prompt.text,
             QStringLiteral("Are you sure you want to leave this interface? You'll need to do the scan again. "));
    QVERIFY(frame.isVisible());

    // A folder still opens.
    click(QStringLiteral("Folder"));
    QCOMPARE(NameOf(browser->CurrentFolder()), QStringLiteral("Folder"));
    prompter_.AnswerMessage(kAnswerYes);
    frame.close();
  }
};

// The child of AProcessThatPreviewedLeavesNoFolder: previews one file of the
// card, prints "shown <private folder>" and exits normally.
int PreviewInChild(const QString& name) {
  CImageDev card(cr::test::FixturePath("preview/card.img").string());
  const PartitionInfo entry = app::ProbedVolumeEntry(&card);
  CPlainDIRBuildCallback callback;
  OwnedTree<CFileSystemNode> root;
  if (app::RunDeletedMode(&card, entry, true, &callback, {}, &root) != app::ModeStatus::kOk) return 3;
  CFileNode* node = FindNode(root.get(), name);
  if (node == nullptr) return 4;
  ScriptedPrompter prompter;
  SetPrompter(&prompter);
  WidgetDriver driver([&](QWidget* w) {
    auto* d = dynamic_cast<DRFilePreviewDlg*>(w);
    if (d == nullptr || !d->isVisible()) return false;
    d->accept();
    return true;
  });
  const PreviewOutcome outcome = PreviewFile(nullptr, nullptr, &card, node);
  SetPrompter(nullptr);
  if (outcome != PreviewOutcome::kShown) return 5;
  std::printf("shown %s\n", TempFolder::Get().path().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace cr::ui::test

int main(int argc, char** argv) {
  QTemporaryDir config;
  // Points the configuration folder at a fresh temporary directory before QApplication exists. The
  // child copies this environment through systemEnvironment, so it writes there too.
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  QApplication app(argc, argv);
  // The same executable acts as the child when CR_PREVIEW_CHILD is set, and the test runner is
  // then skipped.
  if (qEnvironmentVariableIsSet("CR_PREVIEW_CHILD")) {
    return cr::ui::test::PreviewInChild(qEnvironmentVariable("CR_PREVIEW_CHILD"));
  }
  cr::ui::test::PreviewTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "preview_test.moc"
