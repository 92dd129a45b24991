#pragma once
// The three views of the preview dialog, each over the open temporary file
// that holds the previewed file's data (read with pread; the descriptor is
// not owned and must outlive the view):
//   DRTextViewer  the lines as Windows-1252 text,
//   DRHexViewer   offsets, bytes and characters, sixteen bytes a row,
//   CImageWindow  the file decoded as a picture, scaled to fit.
// Both text views paint through an off-screen buffer and read only the rows
// on screen.

#include <QAbstractScrollArea>
#include <QFont>
#include <QImage>
#include <QString>
#include <cstdint>

#include "workflow/preview/hex_rows.h"
#include "workflow/preview/line_index.h"

namespace cr::ui {

class DRHexViewer : public QAbstractScrollArea {
 public:
  // Line height: one and a half times the font's 12 pixels.
  static constexpr int kLineHeight = 18;

  DRHexViewer(QWidget* parent, int fd, uint64_t size);

  struct RowText {
    QString offset;  // "%08X"
    QString bytes;   // "%02X " each, one more blank after the eighth
    QString chars;   // one character a byte
  };
  // The texts of data row `row` (0 is the file's first sixteen bytes).
  RowText DataRow(uint64_t row) const;
  uint64_t RowCount() const { return rows_; }
  // The width of "M" and the columns in pixels.
  int CharWidth() const { return char_width_; }
  HexColumns Columns() const { return HexColumnsFor(char_width_); }
  const QFont& ViewFont() const { return font_; }
  // Rows that fit the client area (the scroll bar's page).
  int PageRows() const;
  // The first data row on screen (the scroll position, in rows).
  uint64_t TopRow() const;
  // The y of data row `row` on screen; -1 when it is not.
  int RowY(uint64_t row) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateScrollBars();
  int fd_;
  uint64_t size_;
  uint64_t rows_;
  QFont font_;
  int char_width_ = 0;
};

class DRTextViewer : public QAbstractScrollArea {
 public:
  static constexpr int kLineHeight = 18;

  DRTextViewer(QWidget* parent, int fd, uint64_t size);

  uint64_t LineCount() const { return index_.LineCount(); }
  // A line as drawn.
  QString LineText(uint64_t line) const;
  const LineIndex& Index() const { return index_; }
  int PageLines() const;
  uint64_t TopLine() const;
  const QFont& ViewFont() const { return font_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateScrollBars();
  int fd_;
  LineIndex index_;
  QFont font_;
};

class CImageWindow : public QAbstractScrollArea {
 public:
  CImageWindow(QWidget* parent, int fd);

  // Whether the file could be decoded; the picture in ARGB32.
  bool HasImage() const { return !image_.isNull(); }
  const QImage& Image() const { return image_; }
  // The size the picture is drawn at in a client area: its own when it is
  // smaller in both directions, otherwise scaled down to fit, keeping its
  // aspect ratio.
  static QSize FitSize(QSize image, QSize client);
  // Where the picture is drawn in the client area now (scroll included).
  QRect ImageRect() const;
  QPoint ScrollPosition() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void UpdateScrollBars();
  QImage image_;
};

}  // namespace cr::ui
