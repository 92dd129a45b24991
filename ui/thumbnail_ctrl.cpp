/*
 * Draws the current file list as a grid of picture boxes with names under them, and makes the
 * pictures on one worker thread. DRThumbnailCtrl reads its rows through FileThumbnailModel, which
 * SyncModel rebuilds whenever the list source returns another model. Each paint calls PictureOf
 * for the visible cells, which takes finished images out of ThumbThreadCache or queues a request
 * for them. The worker takes the newest request, extracts the file through FileSaveJob into its
 * own temporary file, and decodes it with DecodeThumbnail. It then stores the item and calls the
 * ready function, which queues a repaint of that cell to the GUI thread. Requests, finished items
 * and the node being made are shared under one mutex; the stop flag is atomic and is also read by
 * the writer's callback.
 */
#include "ui/thumbnail_ctrl.h"

#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QHelpEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>
#include <algorithm>
#include <chrono>

#include "engine/model/file_properties.h"
#include "support/format_size.h"
#include "support/log.h"
#include "workflow/save/save_jobs.h"

namespace cr::ui {

namespace {

// Side of the type icon drawn centred in the box while a cell has no picture.
constexpr int kIconSize = 48;
// Space between the box and its label; CellRect also subtracts it from the cell height (128 - 4 =
// 124).
constexpr int kLabelGap = 4;
// The worker re-tests its wait every 100 ms even without a notify, so a missed wake delays it by
// at most this.
constexpr auto kIdleWait = std::chrono::milliseconds(100);

// Box background of files that are neither compressed nor encrypted, and of rows without a record.
const QColor kPlainBackground(80, 80, 80);

}  // namespace

// --- the model ---------------------------------------------------------------

int FileThumbnailModel::Count() const { return list_ ? list_->RowCount() : 0; }

// list_ is a QPointer, so once the list model is deleted every accessor returns its empty value
// instead of touching it.
QString FileThumbnailModel::Label(int index) const {
  return list_ ? list_->CellText(index, kColName) : QString();
}

uint64_t FileThumbnailModel::Size(int index) const {
  return list_ ? list_->CellNumber(index, kColSize) : 0;
}

// The icon comes from the type cache by name and by whether the row is a folder.
QIcon FileThumbnailModel::Icon(int index) const {
  if (!list_) return {};
  return types_.Icon(Label(index), list_->IsFolder(index));
}

// -1 without a list, the same as the "no mark" value that paintEvent skips.
int FileThumbnailModel::StateImage(int index) const {
  return list_ ? list_->ImageIndex(index) : -1;
}

CFileNode* FileThumbnailModel::Node(int index) const {
  return list_ ? list_->Node(index) : nullptr;
}

// list_ is dereferenced without a test: a non-null record implies Node found a node, which needs a
// live list.
QColor FileThumbnailModel::Background(int index) const {
  CFileNode* node = Node(index);
  const IFileProperties* r = node ? node->GetRecord() : nullptr;
  if (r != nullptr && (r->GetAttributes() & (kAttrCompressed | kAttrEncrypted)) != 0)
    return list_->TextColour(index);
  return kPlainBackground;
}

// --- the worker --------------------------------------------------------------

int32_t CBreviaryImageLoadCallback::Answer() {
  // With a null stop pointer every call continues; once the flag is set every call answers
  // kRecoverStop and is counted.
  if (stop_ != nullptr && stop_->load()) {
    if (stops_answered_ != nullptr) stops_answered_->fetch_add(1);
    return kRecoverStop;
  }
  return kRecoverContinue;
}

// Seeks back to the start because the writer left the offset at the end; QFile borrows the
// descriptor without closing it, since the temporary-file holder owns it.
QImage DecodeThumbnail(int fd, int box) {
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return {};
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return {};
  QImageReader reader(&file);
  reader.setAutoTransform(true);
  // Formats that can decode at a reduced size (JPEG at 1/2, 1/4, 1/8) do so;
  // Qt's allocation limit refuses pictures that declare huge sizes.
  const QSize full = reader.size();
  // Only pictures larger than the box are asked for at reduced size: 4000x3000 with box 103
  // requests 103x77. expandedTo keeps extreme ratios such as 10000x1 from asking for a zero
  // height.
  if (full.isValid() && (full.width() > box || full.height() > box) &&
      reader.supportsOption(QImageIOHandler::ScaledSize)) {
    reader.setScaledSize(full.scaled(box, box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull()) return {};
  // QSize::scaled also enlarges, so the final fit handles both sides: an 80x60 picture becomes
  // 103x77, and a JPEG decoded at its own reduced size is brought exactly into the box.
  const QSize fit = image.size().scaled(box, box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
  if (fit != image.size())
    image = image.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return image;
}

// The thread starts in the body, after every member is built, because Run reads them at once.
ThumbThreadCache::ThumbThreadCache(IStorageDev* device, ReadyFunction ready, int box)
    : device_(device), ready_(std::move(ready)), box_(box) {
  worker_ = std::thread([this] { Run(); });
}

ThumbThreadCache::~ThumbThreadCache() { Stop(); }

// The join is skipped on the worker thread itself, which cannot join itself; after the first join
// joinable is false, so later calls only set the flag again.
void ThumbThreadCache::Stop() {
  stop_.store(true);
  {
    // Taken once so that a worker between its test and its wait sees the flag.
    std::lock_guard lock(mutex_);
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// The node is refused when stopping, while it is being made, when it already has an item (a
// waiting picture or a failure), or when the queue's Push refuses it. The notify is sent after the
// lock is released.
bool ThumbThreadCache::Request(CFileNode* node) {
  const IFileProperties* r = node != nullptr ? node->GetRecord() : nullptr;
  if (r == nullptr || !ThumbnailWanted(r->GetSize(), r->GetAttributes())) return false;
  {
    std::lock_guard lock(mutex_);
    if (stop_.load() || node == working_ || items_.count(node) != 0) return false;
    if (!requests_.Push(node)) return false;
  }
  wake_.notify_one();
  return true;
}

// A failed entry stays, so that node is never requested again. A picture is moved out and erased,
// so the next Take says kUnknown; a grid that dropped its copy then requests it afresh.
ThumbState ThumbThreadCache::Take(CFileNode* node, QImage* picture) {
  std::lock_guard lock(mutex_);
  if (auto it = items_.find(node); it != items_.end()) {
    if (it->second.failed) return ThumbState::kFailed;
    *picture = std::move(it->second.picture);
    items_.erase(it);
    return ThumbState::kPicture;
  }
  if (node == working_ || requests_.Contains(node)) return ThumbState::kPending;
  return ThumbState::kUnknown;
}

// The node being made is not affected: its item is still stored and reported.
void ThumbThreadCache::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.Clear();
}

std::vector<CFileNode*> ThumbThreadCache::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_.Snapshot();
}

void ThumbThreadCache::Run() {
  // The worker's own temporary file: the preview's holder is another one,
  // so neither deletes the file the other is using.
  CTempPathNameSignle temp;
  for (;;) {
    CFileNode* node = nullptr;
    {
      std::unique_lock lock(mutex_);
      while (!stop_.load() && requests_.empty()) wake_.wait_for(lock, kIdleWait);
      if (stop_.load()) break;
      // The newest request comes first, which is the last cell painted.
      node = requests_.TakeNewest();
      working_ = node;
    }
    // Made without the lock so the GUI thread can request and take meanwhile; working_ keeps the
    // node reported as pending.
    ThumbnailItem item = Make(node, &temp);
    {
      std::lock_guard lock(mutex_);
      working_ = nullptr;
      // A stop during the extraction discards the item and skips the ready call, so no callback
      // follows a stop.
      if (stop_.load()) break;
      items_[node] = std::move(item);
    }
    // Called outside the lock; the grid's function only queues work to the GUI thread.
    if (ready_) ready_(node);
  }
  temp.Release();
}

ThumbnailItem ThumbThreadCache::Make(CFileNode* node, CTempPathNameSignle* temp) {
  ThumbnailItem item;
  item.failed = true;
  // The item starts failed, so every early return below yields a failure entry that is never
  // retried.
  if (device_ == nullptr) return item;
  const int fd = temp->Create();
  if (fd < 0) {
    LogLevel2("thumbnail: no temporary file");
    return item;
  }
  CBreviaryImageLoadCallback callback(&stop_, &stops_answered_);
  // The callback shares the stop flag, so a Stop aborts the extraction within the writer's next
  // callback.
  FileSaveJob job(&callback, device_, node, fd);
  const SaveResult result = job.Run();
  // Tested again after the extraction: a stop never waits for a decode.
  if (result == kSaveDone && !stop_.load()) item.picture = DecodeThumbnail(fd, box_);
  // Any result other than kSaveDone leaves a null picture, which makes the item failed.
  temp->Release();
  item.failed = item.picture.isNull();
  return item;
}

// --- the grid ----------------------------------------------------------------

DRThumbnailCtrl::DRThumbnailCtrl(IStorageDev* device, QWidget* parent)
    : QAbstractScrollArea(parent) {
  // Columns wrap to the width, so no horizontal bar; the viewport is opaque because paintEvent
  // fills every exposed rectangle. One scroll step is a quarter row, 32 px.
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  verticalScrollBar()->setSingleStep(kPitchY / 4);
  // The ready lambda runs on the worker; the QPointer lets the queued call find out on the GUI
  // thread whether the grid still exists.
  QPointer<DRThumbnailCtrl> self(this);
  cache_ = std::make_unique<ThumbThreadCache>(
      device,
      [self](CFileNode* node) {
        // Runs on the worker: the repaint is queued to the GUI thread and
        // dropped there when the grid is gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, node] {
              if (self) self->PictureReady(node);
            },
            Qt::QueuedConnection);
      },
      kBox);
}

DRThumbnailCtrl::~DRThumbnailCtrl() { StopWorker(); }

// Must run before the tree the nodes belong to is disposed of, since the worker reads it until
// joined.
void DRThumbnailCtrl::StopWorker() { cache_->Stop(); }

void DRThumbnailCtrl::SetListSource(std::function<FileListModel*()> source) {
  source_ = std::move(source);
  SyncModel();
  viewport()->update();
}

IDRThumbnailModel* DRThumbnailCtrl::Model() {
  SyncModel();
  return model_.get();
}

// When SyncModel replaced the model it has already reset everything; otherwise the same model
// changed its rows, so a current index past the end is dropped and old requests are cleared.
void DRThumbnailCtrl::FollowList() {
  if (!SyncModel()) {
    // The same model with other rows (sorted, filtered, reset).
    if (current_ >= (model_ ? model_->Count() : 0)) current_ = -1;
    cache_->ClearRequests();
    UpdateScrollRange();
  }
  viewport()->update();
}

// Example: the list model was deleted and the source now returns null; now and shown are both null
// but model_ still exists, so it is replaced with nothing and the grid empties.
bool DRThumbnailCtrl::SyncModel() {
  FileListModel* now = source_ ? source_() : nullptr;
  FileListModel* shown = model_ ? model_->List() : nullptr;
  if (now == shown && (model_ != nullptr) == (now != nullptr)) {
    return false;
  }
  // The old model's signals are disconnected first, so they cannot call FollowList for a model no
  // longer shown.
  for (const auto& c : model_connections_) disconnect(c);
  model_connections_.clear();
  model_ = now != nullptr ? std::make_unique<FileThumbnailModel>(now) : nullptr;
  if (now != nullptr) {
    // Rows that move or change inside the model move the cells with them.
    model_connections_.push_back(
        connect(now, &QAbstractItemModel::modelReset, this, [this] { FollowList(); }));
    model_connections_.push_back(
        connect(now, &QAbstractItemModel::layoutChanged, this, [this] { FollowList(); }));
    // Content changes only repaint; the viewport is the connection context, so the connection ends
    // with it.
    model_connections_.push_back(connect(now, &QAbstractItemModel::dataChanged, viewport(),
                                         [this] { viewport()->update(); }));
  }
  // The requests of the list shown before are of no use any more; pictures
  // already made stay (they belong to the same tree).
  cache_->ClearRequests();
  current_ = -1;
  UpdateScrollRange();
  verticalScrollBar()->setValue(0);
  return true;
}

// The last column needs only kBox, so the spare pitch (30) is added back: width 400 gives (400 -
// 24 + 30) / 133 = 3 columns. Never fewer than one.
int DRThumbnailCtrl::Columns() const {
  const int width = viewport()->width();
  return std::max(1, (width - kMarginRight - kMarginLeft + (kPitchX - kBox)) / kPitchX);
}

// Rounded up: 10 cells in 3 columns take 4 rows.
int DRThumbnailCtrl::Rows() const {
  const int count = model_ ? model_->Count() : 0;
  const int columns = Columns();
  return (count + columns - 1) / columns;
}

QRect DRThumbnailCtrl::CellRect(int index) const {
  const int columns = Columns();
  const int x = kMarginLeft + (index % columns) * kPitchX;
  // Viewport coordinates: the scroll value is subtracted, so cells above the view get negative y.
  const int y = kMarginTop + (index / columns) * kPitchY - verticalScrollBar()->value();
  return QRect(x, y, kBox, kPitchY - kLabelGap);
}

QRect DRThumbnailCtrl::BoxRect(int index) const {
  const QRect cell = CellRect(index);
  return QRect(cell.topLeft(), QSize(kBox, kBox));
}

// Points in the horizontal gap between boxes give -1 (x 120 past the margin lies beyond the 103 px
// box of column 0); the label area below a box still counts as its cell.
int DRThumbnailCtrl::IndexAt(const QPoint& point) const {
  const int count = model_ ? model_->Count() : 0;
  const int x = point.x() - kMarginLeft;
  const int y = point.y() + verticalScrollBar()->value() - kMarginTop;
  if (x < 0 || y < 0) return -1;
  const int column = x / kPitchX, row = y / kPitchY;
  if (column >= Columns() || x % kPitchX >= kBox) return -1;
  const int index = row * Columns() + column;
  return index < count ? index : -1;
}

// At scroll 0 top is -10, which divides to row 0; the range covers whole rows and is clamped to
// the last cell. Example: height 300, 3 columns: rows 0 to 2, cells 0 to 8.
std::pair<int, int> DRThumbnailCtrl::VisibleRange() const {
  const int count = model_ ? model_->Count() : 0;
  if (count == 0) return {0, -1};
  const int top = verticalScrollBar()->value() - kMarginTop;
  const int first_row = std::max(0, top / kPitchY);
  const int last_row = std::max(0, (top + viewport()->height()) / kPitchY);
  const int columns = Columns();
  const int first = std::min(count, first_row * columns);
  const int last = std::min(count - 1, (last_row + 1) * columns - 1);
  return {first, last};
}

void DRThumbnailCtrl::UpdateScrollRange() {
  const int content = kMarginTop + Rows() * kPitchY;
  QScrollBar* bar = verticalScrollBar();
  // The maximum is 0 when all rows fit, so the bar cannot scroll.
  bar->setRange(0, std::max(0, content - viewport()->height()));
  bar->setPageStep(std::max(1, viewport()->height()));
}

void DRThumbnailCtrl::SetCurrent(int index) {
  const int count = model_ ? model_->Count() : 0;
  if (index < 0 || index >= count) return;
  // The 6 px margin covers the 4 px highlight drawn around the old box.
  if (current_ >= 0) viewport()->update(CellRect(current_).adjusted(-6, -6, 6, 6));
  current_ = index;
  // Keep it in sight.
  const QRect cell = CellRect(index);
  QScrollBar* bar = verticalScrollBar();
  // Scrolls just far enough to bring the cell in sight, plus the top margin.
  if (cell.top() < 0)
    bar->setValue(bar->value() + cell.top() - kMarginTop);
  else if (cell.bottom() > viewport()->height())
    bar->setValue(bar->value() + cell.bottom() - viewport()->height() + kMarginTop);
  viewport()->update(CellRect(index).adjusted(-6, -6, 6, 6));
}

// Eviction follows insertion order, not use: past 2000 the earliest kept picture goes first.
void DRThumbnailCtrl::KeepPicture(CFileNode* node, QPixmap pixmap) {
  pictures_[node] = std::move(pixmap);
  picture_order_.push_back(node);
  while (pictures_.size() > kMaxPictures && !picture_order_.empty()) {
    pictures_.erase(picture_order_.front());
    picture_order_.pop_front();
  }
}

const QPixmap* DRThumbnailCtrl::PictureOf(CFileNode* node, bool request) {
  if (node == nullptr) return nullptr;
  if (auto it = pictures_.find(node); it != pictures_.end()) return &it->second;
  QImage image;
  const ThumbState state = cache_->Take(node, &image);
  if (state == ThumbState::kPicture) {
    KeepPicture(node, QPixmap::fromImage(std::move(image)));
    return &pictures_.find(node)->second;
  }
  // Only unknown nodes are requested; pending nodes are already queued and failed nodes are never
  // retried.
  if (state == ThumbState::kUnknown && request) cache_->Request(node);
  return nullptr;
}

bool DRThumbnailCtrl::HasPicture(int index) {
  SyncModel();
  if (!model_ || index < 0 || index >= model_->Count()) return false;
  // false for request, so asking about a cell never queues work.
  return PictureOf(model_->Node(index), false) != nullptr;
}

QSize DRThumbnailCtrl::PictureSize(int index) {
  if (!HasPicture(index)) return {};
  return pictures_.find(model_->Node(index))->second.size();
}

// Only visible cells are repainted; a node scrolled away is taken from the cache at its next
// paint.
void DRThumbnailCtrl::PictureReady(CFileNode* node) {
  if (!model_) return;
  const auto [first, last] = VisibleRange();
  for (int i = first; i <= last; ++i) {
    if (model_->Node(i) == node) viewport()->update(CellRect(i));
  }
}

void DRThumbnailCtrl::paintEvent(QPaintEvent* event) {
  if (SyncModel()) {
    // The scroll position was reset: the whole viewport follows.
    viewport()->update();
  }
  QPainter p(viewport());
  p.fillRect(event->rect(), palette().base());
  if (!model_) return;
  // Rows can change without a model signal (items added while growing), so the range is rechecked
  // each paint.
  if (verticalScrollBar()->maximum() !=
      std::max(0, kMarginTop + Rows() * kPitchY - viewport()->height())) {
    UpdateScrollRange();
  }
  // Indexed by StateImage: 0 lost, 1 deleted, 2 RAW.
  static const QColor marks[] = {QColor(200, 120, 0), QColor(210, 30, 30), QColor(40, 90, 200)};
  const QFontMetrics metrics(font());
  const auto [first, last] = VisibleRange();
  // Cells are painted, and their pictures asked for, top left to bottom
  // right: the last cell on screen is the newest request.
  for (int i = first; i <= last; ++i) {
    const QRect cell = CellRect(i);
    // The label is centred under the box and spans the whole pitch, wider than the cell.
    const QRect label(cell.left() - (kPitchX - kBox) / 2, cell.top() + kBox + kLabelGap, kPitchX,
                      metrics.height());
    // Cells outside the exposed rectangle are skipped, with the highlight margin included, so they
    // neither draw nor request.
    if (!cell.united(label).adjusted(-6, -6, 6, 6).intersects(event->rect())) continue;
    const QRect box = BoxRect(i);
    if (i == current_) p.fillRect(box.adjusted(-4, -4, 4, 4), palette().highlight());
    p.fillRect(box, model_->Background(i));
    CFileNode* node = model_->Node(i);
    if (const QPixmap* picture = PictureOf(node, true)) {
      // The device-independent size keeps high-DPI pixmaps centred at their logical size.
      const QSize size = picture->deviceIndependentSize().toSize();
      p.drawPixmap(box.left() + (kBox - size.width()) / 2, box.top() + (kBox - size.height()) / 2,
                   *picture);
    } else {
      const QRect icon((box.width() - kIconSize) / 2 + box.left(),
                       (box.height() - kIconSize) / 2 + box.top(), kIconSize, kIconSize);
      model_->Icon(i).paint(&p, icon);
    }
    const int mark = model_->StateImage(i);
    if (mark >= 0 && mark < 3) {
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      p.setBrush(marks[mark]);
      p.setPen(Qt::white);
      p.drawEllipse(QRectF(box.right() - 14, box.bottom() - 14, 12, 12));
      p.restore();
    }
    p.setPen(i == current_ ? palette().highlightedText().color() : palette().text().color());
    if (i == current_) p.fillRect(label, palette().highlight());
    // Long names are elided in the middle to fit the pitch less 4 px.
    p.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
               metrics.elidedText(model_->Label(i), Qt::ElideMiddle, kPitchX - 4));
  }
}

void DRThumbnailCtrl::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollRange();
  viewport()->update();
}

void DRThumbnailCtrl::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  SyncModel();
  UpdateScrollRange();
}

// A click in a gap leaves the current cell as it is.
void DRThumbnailCtrl::mousePressEvent(QMouseEvent* event) {
  if (SyncModel()) viewport()->update();
  const int index = IndexAt(event->position().toPoint());
  if (index >= 0) SetCurrent(index);
  QAbstractScrollArea::mousePressEvent(event);
}

void DRThumbnailCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (SyncModel()) viewport()->update();
  const int index = IndexAt(event->position().toPoint());
  if (index >= 0) emit Activated(index);
}

void DRThumbnailCtrl::keyPressEvent(QKeyEvent* event) {
  if (SyncModel()) viewport()->update();
  const int count = model_ ? model_->Count() : 0;
  const int columns = Columns();
  // At least one row, so Page Up and Page Down still move in a viewport shorter than a row.
  const int rows_per_page = std::max(1, viewport()->height() / kPitchY);
  int to = current_;
  switch (event->key()) {
    case Qt::Key_Left:
      to = current_ - 1;
      break;
    case Qt::Key_Right:
      to = current_ + 1;
      break;
    case Qt::Key_Up:
      to = current_ - columns;
      break;
    case Qt::Key_Down:
      to = current_ + columns;
      break;
    case Qt::Key_PageUp:
      to = current_ - columns * rows_per_page;
      break;
    case Qt::Key_PageDown:
      to = current_ + columns * rows_per_page;
      break;
    case Qt::Key_Home:
      to = 0;
      break;
    case Qt::Key_End:
      to = count - 1;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (current_ >= 0) emit Activated(current_);
      return;
    default:
      // Backspace and the rest go to the page.
      event->ignore();
      return;
  }
  if (count == 0) return;
  // Without a current cell, any movement key selects the first cell; the result is clamped, so
  // Down on the last row stops at the last cell.
  if (current_ < 0) to = 0;
  SetCurrent(std::clamp(to, 0, count - 1));
}

bool DRThumbnailCtrl::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip && model_) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int index = IndexAt(help->pos());
    if (index >= 0) {
      QToolTip::showText(help->globalPos(),
                         model_->Label(index) + QLatin1Char('\n') +
                             QString::fromStdString(FormatSize(model_->Size(index))),
                         viewport());
    } else {
      QToolTip::hideText();
    }
    // The event is consumed even off the cells, so the base class shows no tooltip of its own.
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace cr::ui
