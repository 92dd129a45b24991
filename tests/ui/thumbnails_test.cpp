// The thumbnail grid on 1,000 photos that a carving-only scan found on a card
// whose files were all deleted (tools/fixtures/thumbs.sh): the layout, the
// pictures, damaged and refused files, the request list while scrolling from
// end to end, the page's "Thumbnail" button, and teardown while the worker is
// inside a file.

#include <fcntl.h>
#include <unistd.h>

#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/device/image_dev.h"
#include "engine/model/file_properties.h"
#include "engine/raw/raw_file_properties.h"
#include "tests/common/fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/texts.h"
#include "ui/thumbnail_ctrl.h"
#include "workflow/search/file_search.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/scan_pipeline.h"
#include "workflow/preview/temp_files.h"
#include "workflow/scan/raw_file_info.h"

namespace cr::ui::test {

namespace {

// A medium that passes reads through to another one, can hold one read until
// a condition holds, and notes the first sector of every read.
class HoldingDevice : public IStorageDev {
 public:
  explicit HoldingDevice(IStorageDev* inner) : inner_(inner) {}

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    in_flight_.fetch_add(1);
    {
      std::unique_lock lock(mutex_);
      firsts_.push_back(first);
      if (hold_) {
        hold_ = false;
        held_ = true;
        changed_.notify_all();
        while (!release_ && !(until_ && until_()))
          changed_.wait_for(lock, std::chrono::milliseconds(2));
        held_ = false;
        release_ = false;
      }
    }
    const bool ok = inner_->ReadSectors(buffer, first, count);
    in_flight_.fetch_sub(1);
    return ok;
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }

  // The next read waits until Release, or until `until` answers true.
  void HoldNext(std::function<bool()> until = {}) {
    std::lock_guard lock(mutex_);
    hold_ = true;
    until_ = std::move(until);
  }
  bool Held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
  }
  std::vector<uint64_t> Firsts() {
    std::lock_guard lock(mutex_);
    return firsts_;
  }
  int InFlight() const { return in_flight_.load(); }

 private:
  IStorageDev* inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false, held_ = false, release_ = false;
  std::function<bool()> until_;
  std::vector<uint64_t> firsts_;
  std::atomic<int> in_flight_{0};
};

uint64_t FirstSector(CFileNode* node) {
  return static_cast<uint64_t>(node->GetRecord()->GetDataRunList()->GetRuns().front().start);
}

// Files in the process's private temporary folder.
int TempFilesLeft() {
  const auto& path = TempFolder::Get().path();
  if (path.empty() || !std::filesystem::exists(path)) return 0;
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path)) ++n;
  return n;
}

// A carved-file node added under `parent` (a RAW folder): `bytes` from `sector`.
CFileNode* AddCarved(CFileNode* parent, const std::u16string& name, uint64_t sector,
                     uint64_t bytes) {
  auto* node = new CFileNode(new CRAWFileProperties(CRawFileInfo(sector, bytes, 1), name));
  parent->AppendChild(node);
  return node;
}

CFileNode* AddRecord(CFileNode* parent, const std::u16string& name, uint64_t size,
                     uint16_t attributes, uint8_t state = 0) {
  MyFileFields f;
  f.name = name;
  f.size = size;
  f.attributes = attributes;
  f.state = state;
  f.valid_fields = kValidAllFileSystem;
  auto* node = new CFileNode(new CMyFileProperties(f));
  parent->AppendChild(node);
  return node;
}

// A root whose extents count sectors from the start of the medium, as the
// RAW view's.
OwnedTree<CFileSystemNode> RawRoot() {
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
  root->SetClusterGeometry(0, 1);
  root->SetFileSystemType(kFsRawView);
  return root;
}

// The ".jpg" files below `top`, as the search dialog lists them for "*.jpg"
// (the carved folders "1-300", "301-600", ... joined into one list).
std::vector<CFileNode*> JpegsBelow(CFileNode* top) {
  search::SearchCriteria criteria;
  criteria.name_mask = u"*.jpg";
  criteria.location = top;
  return search::RunSearch(criteria);
}

// A grid of its own on a list of nodes, `width` x `height`, shown.
struct Grid {
  Grid(CDRFileBrowserPage* page, IStorageDev* device, std::vector<CFileNode*> nodes, int width,
       int height)
      : model(std::make_unique<FileListModel>(page, std::move(nodes))),
        ctrl(std::make_unique<DRThumbnailCtrl>(device)) {
    ctrl->SetListSource([m = model.get()] { return m; });
    ctrl->resize(width, height);
    ctrl->show();
    exposed = QTest::qWaitForWindowExposed(ctrl.get());
    ctrl->viewport()->repaint();
  }
  bool exposed = false;
  std::unique_ptr<FileListModel> model;
  std::unique_ptr<DRThumbnailCtrl> ctrl;
};

}  // namespace

class ThumbnailsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    disk_ = std::make_unique<CImageDev>(cr::test::FixturePath("thumbs/card.img").string());
    QVERIFY2(disk_->GetSectorCount() > 0, "tools/fixtures/thumbs.sh makes thumbs/card.img");
    ScanSettings& settings = GetScanSettings();
    SelectAllTypes(settings);
    settings.RawFilesOnly = 1;
    settings.RecoverRawFiles = 1;
    CPlainDIRBuildCallback build;
    PipelineHooks hooks;
    hooks.build = &build;
    PipelineResult result = BuildRootFileNode(disk_.get(), nullptr, {}, false, hooks);
    settings.RawFilesOnly = 0;
    QCOMPARE(int(result.status), int(PipelineStatus::kOk));
    QVERIFY(result.root);
    root_ = std::move(result.root);
    photos_ = JpegsBelow(root_.get());
    QCOMPARE(photos_.size(), size_t{1000});
    // The carved photos lie in folders of 300.
    std::set<QString> folders;
    for (CFileNode* n : photos_) folders.insert(NameOf(n->GetParent()));
    QCOMPARE(folders, (std::set<QString>{QStringLiteral("1-300"), QStringLiteral("301-600"),
                                         QStringLiteral("601-900"), QStringLiteral("901-1000")}));
    // Where each photo starts: the worker's reads tell which file it is making.
    for (size_t i = 0; i < photos_.size(); ++i) index_of_sector_[FirstSector(photos_[i])] = int(i);
    QCOMPARE(index_of_sector_.size(), photos_.size());
  }

  void cleanupTestCase() {
    root_.reset();
    disk_.reset();
  }

  void LayoutFollowsThePitchAndTheBox() {
    Grid grid(nullptr, nullptr, photos_, 600, 400);
    DRThumbnailCtrl* g = grid.ctrl.get();
    QVERIFY(grid.exposed);
    const struct {
      int viewport_width;
      int columns;
    } widths[] = {{127, 1}, {259, 1}, {260, 2}, {392, 2}, {393, 3}, {1000, 7}, {20, 1}};
    for (const auto& w : widths) {
      g->viewport()->resize(w.viewport_width, 300);
      QCOMPARE(g->Columns(), w.columns);
    }
    g->resize(700, 400);
    QTRY_COMPARE(g->viewport()->width(),
                 700 - g->verticalScrollBar()->sizeHint().width() - 2 * g->frameWidth());
    const int columns = g->Columns();
    QCOMPARE(columns, (g->viewport()->width() - DRThumbnailCtrl::kMarginLeft -
                       DRThumbnailCtrl::kMarginRight + 30) /
                          133);
    QCOMPARE(g->CellRect(1).left() - g->CellRect(0).left(), 133);
    QCOMPARE(g->CellRect(columns).top() - g->CellRect(0).top(), 128);
    QCOMPARE(g->CellRect(columns).left(), g->CellRect(0).left());
    QCOMPARE(g->BoxRect(0).size(), QSize(103, 103));
    QCOMPARE(g->Rows(), (1000 + columns - 1) / columns);
    // Hits: inside a box, and in the gap between two boxes.
    QCOMPARE(g->IndexAt(g->BoxRect(columns + 1).center()), columns + 1);
    QCOMPARE(g->IndexAt(QPoint(g->BoxRect(0).right() + 10, g->BoxRect(0).center().y())), -1);
    // The scroll range covers every row.
    QCOMPARE(g->verticalScrollBar()->maximum(),
             DRThumbnailCtrl::kMarginTop + g->Rows() * 128 - g->viewport()->height());
  }

  void ModelAdaptsTheListModel() {
    OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
    AddRecord(root.get(), u"plain.jpg", 2048, kAttrArchive, kStateDeleted);
    AddRecord(root.get(), u"packed.jpg", 10, kAttrCompressed);
    AddRecord(root.get(), u"secret.jpg", 10, kAttrEncrypted, kStateLost);
    AddRecord(root.get(), u"both.jpg", 10, kAttrEncrypted | kAttrCompressed, kStateRaw);
    AddRecord(root.get(), u"Folder", 0, kAttrFolder);
    FileListModel list(nullptr, root.get());
    FileThumbnailModel model(&list);
    QCOMPARE(model.Count(), 5);
    const struct {
      const char* label;
      uint64_t size;
      int state;
      QColor background;
    } rows[] = {{"plain.jpg", 2048, 1, QColor(80, 80, 80)},
                {"packed.jpg", 10, -1, QColor(0, 0, 255)},
                {"secret.jpg", 10, 0, QColor(0, 160, 0)},
                {"both.jpg", 10, 2, QColor(0, 0, 255)},
                {"Folder", 0, -1, QColor(80, 80, 80)}};
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(model.Label(i), QString::fromLatin1(rows[i].label));
      QCOMPARE(model.Size(i), rows[i].size);
      QCOMPARE(model.StateImage(i), rows[i].state);
      QCOMPARE(model.Background(i), rows[i].background);
      QCOMPARE(model.Node(i), list.Node(i));
      QVERIFY(!model.Icon(i).isNull());
    }
  }

  void PicturesOfCarvedPhotosAndIconsOtherwise() {
    // A damaged "photo" (the card's boot sector and FAT), a folder, an
    // encrypted file and a file above 15 MiB beside real ones.
    OwnedTree<CFileSystemNode> extra = RawRoot();
    CFileNode* bad = AddCarved(extra.get(), u"bad.jpg", 0, 8192);
    CFileNode* folder = AddRecord(extra.get(), u"Folder", 0, kAttrFolder);
    CFileNode* encrypted = AddRecord(extra.get(), u"secret.jpg", 1000, kAttrEncrypted);
    CFileNode* huge = AddRecord(extra.get(), u"huge.jpg", kThumbMaxFileBytes + 1, 0);
    std::vector<CFileNode*> nodes{bad, folder, encrypted, huge};
    for (int i = 0; i < 8; ++i) nodes.push_back(photos_[size_t(i)]);

    Grid grid(nullptr, disk_.get(), nodes, 700, 400);
    DRThumbnailCtrl* g = grid.ctrl.get();
    QVERIFY(grid.exposed);
    // Every photo on screen gets its picture: 64 x 48 into the box.
    for (int i = 4; i < 12; ++i) {
      QTRY_VERIFY2_WITH_TIMEOUT(g->HasPicture(i), qPrintable(QString::number(i)), 20000);
      QCOMPARE(g->PictureSize(i), QSize(103, 77));
    }
    // The damaged one ends with an empty entry and is not asked for again.
    QImage none;
    QTRY_COMPARE_WITH_TIMEOUT(int(g->Cache().Take(bad, &none)), int(ThumbState::kFailed), 20000);
    g->viewport()->repaint();
    QVERIFY(!g->HasPicture(0));
    QVERIFY(g->Cache().Requests().empty());
    QVERIFY(!g->Cache().Request(bad));
    // Folders, encrypted and too large files are never asked for.
    for (CFileNode* refused : {folder, encrypted, huge}) {
      QVERIFY(!g->Cache().Request(refused));
      QCOMPARE(int(g->Cache().Take(refused, &none)), int(ThumbState::kUnknown));
    }
    // A picture handed over stays with the grid.
    QVERIFY(g->HasPicture(4));
    QCOMPARE(int(g->Cache().Take(photos_[0], &none)), int(ThumbState::kUnknown));
    QVERIFY(g->HasPicture(4));
    QCOMPARE(TempFilesLeft(), 0);
  }

  void DamagedPicturesGiveAPartOrNothing() {
    // Never a crash, a hang or a huge allocation: a cut JPEG shows what it
    // holds (the decoder fills the rest), noise after a JPEG start and a PNG
    // that declares 60000 x 60000 give no picture (the cell keeps its icon).
    const struct {
      const char* name;
      QSize size;  // empty: no picture
    } cases[] = {{"ok.jpg", QSize(103, 77)},
                 {"cut.jpg", QSize(103, 77)},
                 {"garbage.jpg", QSize()},
                 {"huge.png", QSize()}};
    for (const auto& c : cases) {
      const auto path = cr::test::FixturePath("thumbs/pictures") / c.name;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      QVERIFY2(fd >= 0, c.name);
      // Read from the start whatever the descriptor's position.
      ::lseek(fd, 0, SEEK_END);
      const QImage picture = DecodeThumbnail(fd, DRThumbnailCtrl::kBox);
      ::close(fd);
      QVERIFY2((picture.isNull() ? QSize() : picture.size()) == c.size, c.name);
    }
    QVERIFY(DecodeThumbnail(-1, DRThumbnailCtrl::kBox).isNull());
  }

  void ScrollingEndToEndQueuesAtMostFortyNewestFirst() {
    HoldingDevice device(disk_.get());
    device.HoldNext();
    Grid grid(nullptr, &device, photos_, 700, 520);
    DRThumbnailCtrl* g = grid.ctrl.get();
    QVERIFY(grid.exposed);
    // The worker sits in the first file it took, one on screen.
    QTRY_VERIFY_WITH_TIMEOUT(device.Held(), 20000);
    const int held = index_of_sector_.at(device.Firsts().front());
    QVERIFY(held >= g->VisibleRange().first && held <= g->VisibleRange().second);

    QScrollBar* bar = g->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    auto check = [&](bool downwards) {
      const std::vector<CFileNode*> queued = g->Cache().Requests();
      QVERIFY2(queued.size() <= kThumbMaxRequests, qPrintable(QString::number(queued.size())));
      QVERIFY(!queued.empty());
      std::vector<int> indices;
      for (CFileNode* n : queued) indices.push_back(grid.model->RowOf(n));
      // Every cell on screen is queued (or being made), the newest request
      // is the last cell painted.
      const auto [first, last] = g->VisibleRange();
      QVERIFY(last - first + 1 <= int(kThumbMaxRequests));
      for (int i = first; i <= last; ++i) {
        QVERIFY2(i == held || std::count(indices.begin(), indices.end(), i) == 1,
                 qPrintable(QString::number(i)));
      }
      if (downwards) {
        // Cells are asked for top to bottom as they come into sight, so
        // newest first means from the highest index down.
        QVERIFY(std::is_sorted(indices.rbegin(), indices.rend()));
        QCOMPARE(indices.front(), last == held ? indices.front() : last);
      }
    };
    int steps = 0;
    while (bar->value() < bar->maximum()) {
      bar->setValue(bar->value() + 64);
      g->viewport()->repaint();
      check(true);
      if (QTest::currentTestFailed()) return;
      ++steps;
    }
    QVERIFY(steps > 100);
    QCOMPARE(g->VisibleRange().second, 999);
    while (bar->value() > 0) {
      bar->setValue(bar->value() - 200);
      g->viewport()->repaint();
      check(false);
      if (QTest::currentTestFailed()) return;
    }
    QCOMPARE(g->VisibleRange().first, 0);

    // Let the worker go: it takes the rest newest first.
    const std::vector<CFileNode*> queued = g->Cache().Requests();
    device.Release();
    QTRY_VERIFY_WITH_TIMEOUT(g->Cache().Requests().empty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(g->HasPicture(grid.model->RowOf(queued.back())), 30000);
    std::vector<CFileNode*> taken;
    for (uint64_t sector : device.Firsts()) {
      const int index = index_of_sector_.at(sector);
      CFileNode* n = photos_[size_t(index)];
      if (taken.empty() || taken.back() != n) taken.push_back(n);
    }
    taken.erase(taken.begin());  // the file that was held
    QCOMPARE(taken, queued);
    QTRY_COMPARE(TempFilesLeft(), 0);
  }

  void TearingDownTheCacheMidFileStopsTheWriter() {
    // One file of 1 MiB (the start of the card): the writer reads it in
    // pieces of 64 KiB, the first of which is held until the stop flag is up.
    OwnedTree<CFileSystemNode> extra = RawRoot();
    CFileNode* big = AddCarved(extra.get(), u"big.jpg", 0, 1 << 20);
    HoldingDevice device(disk_.get());
    auto cache = std::make_unique<ThumbThreadCache>(&device, nullptr, DRThumbnailCtrl::kBox);
    device.HoldNext([c = cache.get()] { return c->Stopping(); });
    QVERIFY(cache->Request(big));
    QTRY_VERIFY_WITH_TIMEOUT(device.Held(), 20000);
    QCOMPARE(TempFilesLeft(), 1);  // the worker's file, being written
    cache->Stop();
    // Stop returned after the worker had left the read and the writer.
    QCOMPARE(device.InFlight(), 0);
    QVERIFY(cache->StopsAnswered() >= 1);
    QCOMPARE(device.Firsts().size(), size_t{1});  // no piece after the held one
    QCOMPARE(TempFilesLeft(), 0);
    QImage none;
    QCOMPARE(int(cache->Take(big, &none)), int(ThumbState::kUnknown));  // nothing recorded
    QVERIFY(!cache->Request(big));  // a stopped cache takes no request
    cache.reset();
  }

  void ThumbnailButtonAndTearingDownThePageMidFile() {
    // The page over a tree of its own on a holding medium: a RAW root with a
    // folder that holds a file of 1 MiB (the start of the card) and a folder.
    HoldingDevice device(disk_.get());
    OwnedTree<CFileSystemNode> tree(new CFileSystemNode(CMyFileProperties::MakeRoot()));
    auto* raw = new CFileSystemNode(CRAWFileProperties::MakeFolder(u"Raw Files").release());
    raw->SetClusterGeometry(0, 1);
    raw->SetFileSystemType(kFsRawView);
    tree->AppendChild(raw);
    CFileNode* folder = AddRecord(raw, u"Photos", 0, kAttrFolder);
    CFileNode* big = AddCarved(folder, u"big.jpg", 0, 1 << 20);
    AddRecord(folder, u"Sub", 0, kAttrFolder);

    CCardMainFrame frame;
    frame.resize(1000, 700);
    QPointer<CDRFileBrowserPage> page =
        new CDRFileBrowserPage(&frame, std::move(tree), &device, nullptr);
    frame.Modes().PushPage(page);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QPushButton* button = nullptr;
    for (QPushButton* b : page->findChildren<QPushButton*>())
      if (b->text() == QStringLiteral("Thumbnail")) button = b;
    QVERIFY(button);
    QCOMPARE(button->toolTip(), QStringLiteral("Toggle files list in Thumbnail mode."));

    DRThumbnailCtrl* grid = page->ThumbnailView();
    QVERIFY(grid);
    QVERIFY(!grid->isVisible());
    button->click();
    QVERIFY(page->ThumbnailsShown());
    QVERIFY(grid->isVisible());
    QVERIFY(!page->ListView()->isVisible());
    // The grid shows what the list model holds; a double click on a folder
    // cell opens it, as on the list.
    QCOMPARE(grid->Model()->Count(), page->ListModel()->RowCount());
    QCOMPARE(grid->Model()->Label(0), QStringLiteral("Raw Files"));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->BoxRect(0).center());
    QCOMPARE(page->CurrentFolder(), static_cast<CFileNode*>(raw));
    QCOMPARE(grid->Model()->Count(), 1);
    QCOMPARE(grid->Model()->Label(0), QStringLiteral("Photos"));

    // The worker is held inside the big file when the page goes.
    device.HoldNext([g = grid] { return g->Cache().Stopping(); });
    page->OpenFolder(folder);
    grid->viewport()->repaint();
    QCOMPARE(grid->Model()->Count(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(device.Held(), 20000);
    QCOMPARE(device.Firsts(), std::vector<uint64_t>{0});
    QCOMPARE(TempFilesLeft(), 1);
    // Search results: the grid follows whatever model the list shows.
    FileListModel found(page, std::vector<CFileNode*>{big});
    page->ListView()->setModel(&found);
    grid->viewport()->repaint();
    QCOMPARE(grid->Model()->Count(), 1);
    QCOMPARE(grid->Model()->Node(0), big);
    QVERIFY(grid->Cache().Requests().empty());  // big is being made: not queued again
    // Back to the list; the worker goes on meanwhile.
    button->click();
    QVERIFY(!page->ThumbnailsShown());
    QVERIFY(page->ListView()->isVisible());
    QVERIFY(!grid->isVisible());

    frame.Modes().Back();  // disposes of the page and its tree
    QTRY_VERIFY(page.isNull());
    QCOMPARE(device.InFlight(), 0);
    QCOMPARE(device.Firsts(), std::vector<uint64_t>{0});  // the writer stopped at the held piece
    QCOMPARE(TempFilesLeft(), 0);
  }

 private:
  std::unique_ptr<CImageDev> disk_;
  OwnedTree<CFileSystemNode> root_;
  std::vector<CFileNode*> photos_;
  std::map<uint64_t, int> index_of_sector_;
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::ThumbnailsTest)
#include "thumbnails_test.moc"
