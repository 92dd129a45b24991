#pragma once
// The thumbnail grid of the file browser: the current list (a folder or search
// results) as cells of a picture box and a name, with pictures made by one
// worker thread.
//
// The worker extracts each file through the file writer into a temporary file
// of its own, decodes it into a QImage scaled into the box and hands it to the
// grid, which turns it into a QPixmap on the GUI thread. Requests follow the
// rules of ThumbRequestQueue: newest first, at most 40, files up to 15 MiB
// that are neither folders nor encrypted. The worker is stopped by a flag
// (the writer's callback then answers -1) and joined, never abandoned: the
// grid is gone only after the worker has left, so the tree outlives it.

#include <QAbstractScrollArea>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "ui/file_browser.h"
#include "workflow/preview/temp_files.h"
#include "workflow/preview/thumb_requests.h"
#include "workflow/save/file_recover_callback.h"

namespace cr::ui {

// What the grid asks of its list.
class IDRThumbnailModel {
 public:
  virtual ~IDRThumbnailModel() = default;
  virtual int Count() const = 0;
  // The name under the picture.
  virtual QString Label(int index) const = 0;
  virtual uint64_t Size(int index) const = 0;
  // The type icon shown while there is no picture.
  virtual QIcon Icon(int index) const = 0;
  // 0 lost, 1 deleted, 2 RAW, -1 none.
  virtual int StateImage(int index) const = 0;
  virtual CFileNode* Node(int index) const = 0;
  // Behind the picture: the list's text colour for compressed and encrypted
  // files, else a dark grey.
  virtual QColor Background(int index) const = 0;
};

// The grid's view of the page's list model. Safe when the list model goes
// away first: it then shows nothing.
class FileThumbnailModel : public IDRThumbnailModel {
 public:
  explicit FileThumbnailModel(FileListModel* list) : list_(list) {}

  int Count() const override;
  QString Label(int index) const override;
  uint64_t Size(int index) const override;
  QIcon Icon(int index) const override;
  int StateImage(int index) const override;
  CFileNode* Node(int index) const override;
  QColor Background(int index) const override;

  FileListModel* List() const { return list_.data(); }

 private:
  QPointer<FileListModel> list_;
  mutable FileTypeCache types_;
};

// The writer's callback of the thumbnail worker: answers -1 to every call once
// the stop flag is set, so the writer stops within one buffer.
class CBreviaryImageLoadCallback : public IFileRecoverCallback {
 public:
  CBreviaryImageLoadCallback(const std::atomic<bool>* stop, std::atomic<uint64_t>* stops_answered)
      : stop_(stop), stops_answered_(stops_answered) {}
  int32_t BeginSave(int32_t, uint64_t) override { return Answer(); }
  int32_t FilesDone(int32_t) override { return Answer(); }
  int32_t BytesWritten(uint64_t) override { return Answer(); }
  int32_t BytesUnwritten(int32_t) override { return Answer(); }
  int32_t BeginFile(std::u16string_view) override { return Answer(); }
  int32_t CheckCancel() override { return Answer(); }

 private:
  int32_t Answer();
  const std::atomic<bool>* stop_;
  std::atomic<uint64_t>* stops_answered_;
};

// One entry of the cache: a picture, or none when it could not be made (the
// file is then not asked for again).
struct ThumbnailItem {
  QImage picture;
  bool failed = false;
};

// Where a node stands in the cache.
enum class ThumbState {
  kUnknown,  // never asked for, or its request was dropped
  kPending,  // queued, or the worker is making it
  kPicture,  // made (Take hands it over once)
  kFailed,   // could not be made
};

// The request list, the finished pictures and the worker thread. The GUI
// thread asks and takes; the worker makes. Everything shared is under one
// lock; the worker touches no widget.
class ThumbThreadCache {
 public:
  // Called on the worker thread after a node's entry is stored.
  using ReadyFunction = std::function<void(CFileNode*)>;
  // Cells of `box` pixels. The worker starts at once; with no device it
  // makes nothing (every request fails).
  ThumbThreadCache(IStorageDev* device, ReadyFunction ready, int box);
  ~ThumbThreadCache();
  ThumbThreadCache(const ThumbThreadCache&) = delete;
  ThumbThreadCache& operator=(const ThumbThreadCache&) = delete;

  // Queues `node` when it may get a picture and has no entry, no request and
  // is not being made. True when it was queued.
  bool Request(CFileNode* node);
  // The state of `node`; for kPicture the picture is moved into `picture` and
  // the entry is forgotten (the grid keeps it from then on).
  ThumbState Take(CFileNode* node, QImage* picture);
  // Forgets every waiting request (the grid shows another list).
  void ClearRequests();
  // Sets the stop flag, wakes the worker and waits until it has left. Safe
  // to call more than once.
  void Stop();

  // The waiting requests, newest first.
  std::vector<CFileNode*> Requests() const;
  // How many times the writer was answered -1 because of a stop.
  uint64_t StopsAnswered() const { return stops_answered_.load(); }
  bool Stopping() const { return stop_.load(); }

 private:
  void Run();
  ThumbnailItem Make(CFileNode* node, CTempPathNameSignle* temp);

  IStorageDev* device_;
  ReadyFunction ready_;
  int box_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  ThumbRequestQueue requests_;
  std::unordered_map<CFileNode*, ThumbnailItem> items_;
  CFileNode* working_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> stops_answered_{0};
  std::thread worker_;
};

// Decodes the picture file open at `fd` (read from its start) scaled to fit
// into box x box, keeping its aspect ratio. A null image when it is not a
// picture Qt can read within its allocation limit.
QImage DecodeThumbnail(int fd, int box);

class DRThumbnailCtrl : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kPitchX = 133;
  static constexpr int kPitchY = 128;
  static constexpr int kBox = 103;
  static constexpr int kMarginLeft = 12;
  static constexpr int kMarginRight = 12;
  static constexpr int kMarginTop = 10;
  // Pictures kept by the grid; beyond it the oldest are made again when
  // shown again.
  static constexpr size_t kMaxPictures = 2000;

  // `device` is the medium the files are read from (not owned; may be null).
  explicit DRThumbnailCtrl(IStorageDev* device, QWidget* parent = nullptr);
  ~DRThumbnailCtrl() override;

  // Where the grid takes its list from: asked at every paint, so the grid
  // follows the page's list model whenever the page replaces it.
  void SetListSource(std::function<FileListModel*()> source);
  IDRThumbnailModel* Model();
  // The list shows another model, or its model changed its rows: the grid
  // follows at once (cells, scroll range, current cell) and repaints.
  void FollowList();

  int Columns() const;
  int Rows() const;
  // A cell's rectangle in viewport coordinates; its picture box is the
  // kBox x kBox square at its top.
  QRect CellRect(int index) const;
  QRect BoxRect(int index) const;
  // The cell at a viewport point, or -1.
  int IndexAt(const QPoint& point) const;
  // The cells at least partly visible: [first, last], or first > last.
  std::pair<int, int> VisibleRange() const;
  int Current() const { return current_; }
  void SetCurrent(int index);

  // What a cell shows now: a picture, or (false) the type icon.
  bool HasPicture(int index);
  QSize PictureSize(int index);

  ThumbThreadCache& Cache() { return *cache_; }
  // Stops and joins the worker (the page does so before it disposes of the
  // tree; the destructor does it too).
  void StopWorker();

 signals:
  // A cell was double-clicked (or Enter pressed on the current cell).
  void Activated(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  // Follows the list source; true when the model was replaced.
  bool SyncModel();
  void UpdateScrollRange();
  // The picture of a cell's node, taken from the cache when it is ready; a
  // request when it has none.
  const QPixmap* PictureOf(CFileNode* node, bool request);
  void KeepPicture(CFileNode* node, QPixmap pixmap);
  // On the GUI thread: the worker finished `node`.
  void PictureReady(CFileNode* node);

  std::function<FileListModel*()> source_;
  std::unique_ptr<FileThumbnailModel> model_;
  // The connections to the shown list model's change signals.
  std::vector<QMetaObject::Connection> model_connections_;
  std::unordered_map<CFileNode*, QPixmap> pictures_;
  std::deque<CFileNode*> picture_order_;
  int current_ = -1;
  std::unique_ptr<ThumbThreadCache> cache_;
};

}  // namespace cr::ui
