/*
 * Draws a preview file for three tabs, each a scroll area reading the open descriptor. The hex and
 * text views keep no data between paints: each paint reads only the rows or lines now visible,
 * draws them into an off-screen pixmap at the screen's pixel ratio and copies that to the viewport
 * in one step. Their vertical scroll bar's value is the top row or line number, so its range is
 * counted in rows and is recomputed from the viewport height on every resize. The picture view
 * decodes the file once, within the picture readers' allocation limit, and shrinks it to the
 * viewport keeping its aspect ratio.
 */
#include "ui/preview_viewers.h"

#include <QFile>
#include <QFontMetrics>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <vector>

#include "ui/texts.h"

namespace cr::ui {

namespace {

// Scroll bar ranges are int: 3,000,000,000 becomes 2,147,483,647.
int ClampToInt(uint64_t value) { return value > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value); }

// Page Up, Page Down, Home, End, Up and Down move the vertical scroll bar by
// rows; true when the key was one of them.
bool ScrollByKey(QScrollBar* bar, int key) {
  // Other keys return false so the caller hands them to the base class.
  switch (key) {
    case Qt::Key_PageUp: bar->triggerAction(QAbstractSlider::SliderPageStepSub); return true;
    case Qt::Key_PageDown: bar->triggerAction(QAbstractSlider::SliderPageStepAdd); return true;
    case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); return true;
    case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); return true;
    case Qt::Key_Up: bar->triggerAction(QAbstractSlider::SliderSingleStepSub); return true;
    case Qt::Key_Down: bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); return true;
    default: return false;
  }
}

// The style hint lets Qt pick a font of that kind when the family is absent; a pixel size keeps
// the rows kLineHeight-sized on any screen.
QFont ViewFontOf(const char* family, int pixels, QFont::StyleHint hint) {
  QFont font{QString::fromLatin1(family)};
  font.setStyleHint(hint);
  font.setPixelSize(pixels);
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace

// --- hex view ---------------------------------------------------------------

DRHexViewer::DRHexViewer(QWidget* parent, int fd, uint64_t size)
    : QAbstractScrollArea(parent), fd_(fd), size_(size), rows_(HexRowCount(size)) {
  font_ = ViewFontOf("Courier New", 12, QFont::TypeWriter);
  // The width of one character of the typewriter font becomes the horizontal single step, so an
  // arrow moves one column.
  char_width_ = QFontMetrics(font_).horizontalAdvance(QLatin1Char('M'));
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  verticalScrollBar()->setSingleStep(1);
  // Done here for the first paint; resizeEvent redoes it once the viewport has its real size.
  UpdateScrollBars();
}

// Each call reads its row from the descriptor anew. A row past the end gives empty texts; the last
// row holds only size_ minus its offset bytes when the size is not a multiple of kHexRowBytes.
DRHexViewer::RowText DRHexViewer::DataRow(uint64_t row) const {
  RowText text;
  if (row >= rows_) return text;
  const uint64_t offset = row * kHexRowBytes;
  const size_t count = static_cast<size_t>(std::min<uint64_t>(kHexRowBytes, size_ - offset));
  uint8_t bytes[kHexRowBytes];
  ReadPreviewBytes(fd_, offset, bytes, count);
  text.offset = QString::fromLatin1(HexOffsetText(offset));
  text.bytes = QString::fromLatin1(HexBytesText(bytes, count));
  text.chars = FromU16(HexCharsText(bytes, count));
  return text;
}

// At least 1, so a viewport lower than one line still pages and draws a row.
int DRHexViewer::PageRows() const { return std::max(1, viewport()->height() / kLineHeight); }

uint64_t DRHexViewer::TopRow() const { return static_cast<uint64_t>(verticalScrollBar()->value()); }

int DRHexViewer::RowY(uint64_t row) const {
  // Line 0 is the header; data rows follow from line 1.
  if (row < TopRow() || row >= rows_) return -1;
  const uint64_t line = row - TopRow() + 1;
  if (line >= static_cast<uint64_t>(PageRows()) + 1) return -1;
  return static_cast<int>(line) * kLineHeight;
}

void DRHexViewer::UpdateScrollBars() {
  const int page = PageRows();
  // The rows, the header and one spare line.
  const uint64_t lines = rows_ + 2;
  QScrollBar* v = verticalScrollBar();
  v->setPageStep(page);
  v->setRange(0, lines > static_cast<uint64_t>(page) ? ClampToInt(lines - static_cast<uint64_t>(page)) : 0);
  QScrollBar* h = horizontalScrollBar();
  // The horizontal range is in pixels: the full column width less the viewport width.
  const int width = Columns().width;
  h->setPageStep(viewport()->width());
  h->setSingleStep(char_width_);
  h->setRange(0, std::max(0, width - viewport()->width()));
}

void DRHexViewer::resizeEvent(QResizeEvent* event) {
  // Both page steps follow the viewport size, so the ranges must be recomputed on each resize.
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void DRHexViewer::keyPressEvent(QKeyEvent* event) {
  if (!ScrollByKey(verticalScrollBar(), event->key())) QAbstractScrollArea::keyPressEvent(event);
}

void DRHexViewer::paintEvent(QPaintEvent*) {
  const QSize size = viewport()->size();
  // A zero-sized viewport would give an empty pixmap, so nothing is drawn.
  if (size.isEmpty()) return;
  // The buffer has the device's pixel count so text stays sharp on high-density screens.
  QPixmap buffer(size * devicePixelRatioF());
  buffer.setDevicePixelRatio(devicePixelRatioF());
  buffer.fill(Qt::white);
  {
    QPainter p(&buffer);
    p.setFont(font_);
    const HexColumns c = Columns();
    // Every x is shifted left by the horizontal scroll value; the header is always at y 0, so it
    // scrolls sideways but not up.
    const int dx = -horizontalScrollBar()->value();
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
    p.setPen(QColor(31, 64, 139));
    p.drawText(QRect(dx + c.offset_x, 0, c.bytes_x, kLineHeight), flags, QString::fromLatin1(kHexHeaderOffset));
    p.drawText(QRect(dx + c.bytes_x, 0, c.width - c.bytes_x, kLineHeight), flags,
               QString::fromLatin1(kHexHeaderBytes));
    // The loop stops at the first row RowY rejects, so only visible rows are read from the file.
    for (uint64_t row = TopRow(); row < rows_; ++row) {
      const int y = RowY(row);
      if (y < 0) break;
      const RowText t = DataRow(row);
      p.setPen(QColor(100, 100, 100));
      p.drawText(QRect(dx + c.offset_x, y, c.bytes_x, kLineHeight), flags, t.offset);
      p.setPen(QColor(50, 50, 50));
      p.drawText(QRect(dx + c.bytes_x, y, c.chars_x - c.bytes_x, kLineHeight), flags, t.bytes);
      p.drawText(QRect(dx + c.chars_x, y, c.width - c.chars_x, kLineHeight), flags, t.chars);
    }
  }
  QPainter(viewport()).drawPixmap(0, 0, buffer);
}

// --- text view --------------------------------------------------------------

DRTextViewer::DRTextViewer(QWidget* parent, int fd, uint64_t size) : QAbstractScrollArea(parent), fd_(fd) {
  // Proportional font with no horizontal scrolling: long lines are cut at the viewport's edge.
  font_ = ViewFontOf("Arial", 12, QFont::SansSerif);
  // An index that cannot be allocated shows one empty line.
  index_.Build(size, FdPreviewReader(fd_));
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  verticalScrollBar()->setSingleStep(1);
  UpdateScrollBars();
}

// Reads the line's bytes from the descriptor through the index on each call.
QString DRTextViewer::LineText(uint64_t line) const { return FromU16(index_.LineText(line, FdPreviewReader(fd_))); }

int DRTextViewer::PageLines() const { return std::max(1, viewport()->height() / kLineHeight); }

uint64_t DRTextViewer::TopLine() const { return static_cast<uint64_t>(verticalScrollBar()->value()); }

void DRTextViewer::UpdateScrollBars() {
  const int page = PageLines();
  const uint64_t lines = index_.LineCount();
  QScrollBar* v = verticalScrollBar();
  v->setPageStep(page);
  // Unlike the hex view there is no header or spare line: 100 lines with a page of 20 give a range
  // of 0 to 80.
  v->setRange(0, lines > static_cast<uint64_t>(page) ? ClampToInt(lines - static_cast<uint64_t>(page)) : 0);
}

void DRTextViewer::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void DRTextViewer::keyPressEvent(QKeyEvent* event) {
  if (!ScrollByKey(verticalScrollBar(), event->key())) QAbstractScrollArea::keyPressEvent(event);
}

void DRTextViewer::paintEvent(QPaintEvent*) {
  const QSize size = viewport()->size();
  if (size.isEmpty()) return;
  QPixmap buffer(size * devicePixelRatioF());
  buffer.setDevicePixelRatio(devicePixelRatioF());
  buffer.fill(Qt::white);
  {
    QPainter p(&buffer);
    p.setFont(font_);
    p.setPen(Qt::black);
    const int page = PageLines();
    // Up to page plus one lines are drawn, the last one partly visible.
    for (int row = 0; row <= page; ++row) {
      const uint64_t line = TopLine() + static_cast<uint64_t>(row);
      if (line >= index_.LineCount()) break;
      const QString text = LineText(line);
      if (text.isEmpty()) continue;
      // The rectangle is eight viewport widths wide so a long line is clipped by the pixmap's edge
      // rather than elided.
      p.drawText(QRect(2, row * kLineHeight, size.width() * 8, kLineHeight),
                 Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine, text);
    }
  }
  QPainter(viewport()).drawPixmap(0, 0, buffer);
}

// --- picture view -----------------------------------------------------------

namespace {

// The file as an ARGB32 picture; null when it cannot be decoded or would
// need more memory than the picture readers may allocate.
QImage DecodeImage(int fd) {
  QFile file;
  // DontCloseHandle leaves the descriptor open for the other tabs when the QFile goes away.
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return {};
  // Decoding starts at the file's start whatever the descriptor's current offset.
  if (!file.seek(0)) return {};
  // The readers' own limit stays on; the ARGB32 copy must fit it too.
  if (QImageReader::allocationLimit() <= 0) QImageReader::setAllocationLimit(256);
  // The limit is in megabytes: 256 gives 268,435,456 bytes.
  const qint64 limit = qint64{QImageReader::allocationLimit()} << 20;
  QImageReader reader(&file);
  const QSize declared = reader.size();
  // Rejected from the header before any pixel is decoded: 10000 by 10000 needs 400,000,000 bytes,
  // above 268,435,456.
  if (declared.isValid() && qint64{declared.width()} * declared.height() * 4 > limit) return {};
  QImage image = reader.read();
  if (image.isNull()) return {};
  // Checked again on the decoded picture, whose size may differ from the declared one or have had
  // none.
  if (qint64{image.width()} * image.height() * 4 > limit) return {};
  return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

// The picture is decoded once here; resizes only rescale what is drawn.
CImageWindow::CImageWindow(QWidget* parent, int fd) : QAbstractScrollArea(parent), image_(DecodeImage(fd)) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  UpdateScrollBars();
}

// Never larger than the client: 2000 by 1000 in 800 by 600 gives 800 by 400, and 10000 by 1 gives
// 800 by 0, grown to 800 by 1. An empty picture gives an invalid size, an empty client 0 by 0.
QSize CImageWindow::FitSize(QSize image, QSize client) {
  if (image.isEmpty()) return {};
  if (image.width() <= client.width() && image.height() <= client.height()) return image;
  if (client.isEmpty()) return {0, 0};
  return image.scaled(client, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)).boundedTo(client);
}

QPoint CImageWindow::ScrollPosition() const {
  return {horizontalScrollBar()->value(), verticalScrollBar()->value()};
}

QRect CImageWindow::ImageRect() const {
  if (!HasImage()) return {};
  const QSize client = viewport()->size();
  const QSize shown = FitSize(image_.size(), client);
  // Centred when smaller than the client area, else from the scroll position.
  const int x = shown.width() < client.width() ? (client.width() - shown.width()) / 2 : -ScrollPosition().x();
  const int y = shown.height() < client.height() ? (client.height() - shown.height()) / 2 : -ScrollPosition().y();
  return {QPoint(x, y), shown};
}

void CImageWindow::UpdateScrollBars() {
  const QSize client = viewport()->size();
  const QSize shown = HasImage() ? FitSize(image_.size(), client) : QSize();
  // Setting the ranges clamps the positions: the picture never scrolls past
  // its edge.
  horizontalScrollBar()->setRange(0, std::max(0, shown.width() - client.width()));
  verticalScrollBar()->setRange(0, std::max(0, shown.height() - client.height()));
  horizontalScrollBar()->setPageStep(client.width());
  verticalScrollBar()->setPageStep(client.height());
}

void CImageWindow::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  UpdateScrollBars();
}

void CImageWindow::paintEvent(QPaintEvent*) {
  // No off-screen buffer here: the viewport is cleared to white and drawn directly.
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), Qt::white);
  if (!HasImage()) {
    QFont font{QStringLiteral("Courier New")};
    font.setStyleHint(QFont::TypeWriter);
    font.setPixelSize(14);
    p.setFont(font);
    p.setPen(Qt::black);
    // The message is centred and word-wrapped to the viewport.
    p.drawText(viewport()->rect(), Qt::AlignCenter | Qt::TextWordWrap, Tr(kTxtPreviewNoPicture));
    return;
  }
  const QRect at = ImageRect();
  // Smooth filtering for the picture, which drawImage scales into ImageRect.
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(at, image_);
}

}  // namespace cr::ui
