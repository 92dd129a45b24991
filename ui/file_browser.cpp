/*
 * Runs the file browser page over a scan's result tree: a folder tree on the left, a flat table on
 * the right holding one folder's children or a search's matches, and a thumbnail grid that shows
 * whatever model the table holds. FolderTreeModel lists each node's subfolders only when first
 * asked and caches the row of each, which parent() and IndexOf depend on. FileListModel keeps a
 * vector of nodes, builds cells from their records, and caches folder totals and type names and
 * icons. A check toggled in either model goes through CDRFileBrowserPage::ToggleNode, which
 * changes the owning root's check state and then refreshes both models and the status line. Each
 * opened folder or search builds a fresh FileListModel through ShowModel, which applies the last
 * header sort again. The destructor stops the thumbnail worker, then deletes the views, then the
 * models, all before the tree they point into.
 */
#include "ui/file_browser.h"

#include <QApplication>
#include <QBrush>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/model/file_properties.h"
#include "support/format_size.h"
#include "ui/preview_dialogs.h"
#include "ui/prompter.h"
#include "ui/recover_file.h"
#include "ui/save_dialogs.h"
#include "ui/search_dialogs.h"
#include "ui/texts.h"
#include "ui/thumbnail_ctrl.h"

namespace cr::ui {

namespace {

// OpenFolder counts the opened folder and each ancestor; when that count passes this limit, the
// folder is made current in the tree but the tree is not scrolled to it.
constexpr int kRevealDepth = 256;

// A node without a record has no name and shows as an empty cell.
QString NameOf(const CFileNode* node) {
  const IFileProperties* r = node->GetRecord();
  if (r == nullptr) return {};
  return DisplayName(r->GetNameView());
}

// Any value other than checked or partly checked shows as unchecked.
Qt::CheckState ToQt(uint8_t state) {
  return state == kChecked ? Qt::Checked : state == kPartlyChecked ? Qt::PartiallyChecked : Qt::Unchecked;
}

// The state marks drawn over a row's icon: lost, deleted, RAW.
QIcon WithStateMark(const QIcon& icon, int image) {
  // The index comes from StateImageOf; -1 means no mark, and the icon is returned unchanged.
  if (image < 0) return icon;
  QPixmap pixmap = icon.pixmap(16, 16);
  // When the icon gives no pixmap, the dot is drawn on a transparent 16x16 canvas so the mark
  // still shows.
  if (pixmap.isNull()) {
    pixmap = QPixmap(16, 16);
    pixmap.fill(Qt::transparent);
  }
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Indexed by StateImageOf's result: 0 for lost, 1 for deleted, 2 for RAW.
  static const QColor colours[] = {QColor(200, 120, 0), QColor(210, 30, 30), QColor(40, 90, 200)};
  p.setBrush(colours[image]);
  p.setPen(Qt::white);
  // The dot fills the bottom-right quarter of the 16x16 pixmap.
  p.drawEllipse(QRectF(8, 8, 8, 8));
  return QIcon(pixmap);
}

}  // namespace

// Turns a UTF-16 name read from disk into displayable text. A high surrogate followed by a low one
// passes through as a pair; a lone surrogate, a control character below 0x20 or DEL each become
// one U+FFFD. So a damaged name keeps one character per bad unit: {'a', 0xD800, 'b'} shows as "a",
// U+FFFD, "b", while {0xD83D, 0xDE00} stays a single pair.
QString DisplayName(std::u16string_view name) {
  QString text;
  text.reserve(static_cast<qsizetype>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    // The low half is consumed here through ++i, so the loop never sees it as a lone surrogate.
    if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      text.append(QChar(c));
      text.append(QChar(name[++i]));
    } else if (high || low || c < 0x20 || c == 0x7F) {
      text.append(QChar(0xFFFD));
    } else {
      text.append(QChar(c));
    }
  }
  return text;
}

// Natural order comparison returning -1, 0 or 1: runs of digits compare by numeric value, and
// every other character compares case-folded one code unit at a time. Example: for "file9" and
// "file10" the letters tie, then the runs "9" and "10" have one and two significant digits, so
// "file9" comes first. "a007" and "a7" compare equal, because leading zeros are skipped.
int NaturalCompare(const QString& a, const QString& b) {
  const qsizetype na = a.size(), nb = b.size();
  qsizetype i = 0, j = 0;
  while (i < na && j < nb) {
    const QChar ca = a[i], cb = b[j];
    // The runs start at QChar::isDigit, so any Unicode decimal digit begins a number run, not only
    // ASCII ones.
    if (ca.isDigit() && cb.isDigit()) {
      // Numbers: leading zeros aside, the longer run is the larger.
      qsizetype si = i, sj = j;
      while (si < na && a[si] == QLatin1Char('0')) ++si;
      while (sj < nb && b[sj] == QLatin1Char('0')) ++sj;
      // From here on, only the digits after the leading zeros count.
      qsizetype ei = si, ej = sj;
      while (ei < na && a[ei].isDigit()) ++ei;
      while (ej < nb && b[ej].isDigit()) ++ej;
      // More significant digits means a larger number. No integer is built, so runs of any length
      // compare without overflow.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      for (qsizetype k = 0; k < ei - si; ++k) {
        // With equal lengths, the first differing digit decides.
        if (a[si + k] != b[sj + k]) return a[si + k] < b[sj + k] ? -1 : 1;
      }
      // Both positions move past their whole runs, zeros included, which can leave them at
      // different offsets.
      i = ei;
      j = ej;
      continue;
    }
    // Case folding makes "B" and "b" tie here, so the order does not depend on case.
    const QChar la = ca.toCaseFolded(), lb = cb.toCaseFolded();
    if (la != lb) return la < lb ? -1 : 1;
    ++i;
    ++j;
  }
  // When one string runs out first, it sorts first, so "abc" comes before "abcd".
  if (i < na) return 1;
  if (j < nb) return -1;
  return 0;
}

// Maps a record's state bits to a mark index. Lost outranks deleted, and deleted outranks RAW,
// when several bits are set; with none of them set the result is -1.
int StateImageOf(uint8_t state) {
  if (state & kStateLost) return 0;
  if (state & kStateDeleted) return 1;
  if (state & (kStateLikeRaw | kStateRaw)) return 2;
  return -1;
}

// Compressed wins over encrypted when both bits are set. The colours match the legend labels built
// in the constructor.
QColor TextColourOf(uint16_t attributes) {
  if (attributes & kAttrCompressed) return QColor(0, 0, 255);
  if (attributes & kAttrEncrypted) return QColor(0, 160, 0);
  return QColor(30, 30, 30);
}

// A zero time means none known and leaves the cell empty. Every field is zero-padded, to four
// digits for the year and two for the others.
QString FileTimeText(FileTime time) {
  if (time == 0) return {};
  const CalendarTime c = FileTimeToCalendar(time);
  return QStringLiteral("%1-%2-%3 %4:%5:%6")
      .arg(c.year, 4, 10, QLatin1Char('0'))
      .arg(c.month, 2, 10, QLatin1Char('0'))
      .arg(c.day, 2, 10, QLatin1Char('0'))
      .arg(c.hour, 2, 10, QLatin1Char('0'))
      .arg(c.minute, 2, 10, QLatin1Char('0'))
      .arg(c.second, 2, 10, QLatin1Char('0'));
}

// Fills printf-style placeholders in a translated text, in order: each value replaces the next
// "%s" or "%d" found after the previously inserted value, so a value that itself contains "%s" is
// not expanded again. Values beyond the last placeholder are dropped, and unmatched placeholders
// stay as they are. Example: "Total %s in %d files" with {"4 KB", "3"} gives "Total 4 KB in 3
// files".
QString FormatTableText(QString text, const QStringList& values) {
  int from = 0;
  for (const QString& v : values) {
    int at = -1;
    // The i + 1 bound means a '%' in the last position is never taken as a placeholder.
    for (int i = from; i + 1 < text.size(); ++i) {
      if (text[i] == QLatin1Char('%') && (text[i + 1] == QLatin1Char('s') || text[i + 1] == QLatin1Char('d'))) {
        at = i;
        break;
      }
    }
    if (at < 0) break;
    text.replace(at, 2, v);
    from = at + static_cast<int>(v.size());
  }
  return text;
}

// Returns the MIME database's description of a name's type, cached by lower-cased extension.
// Folder keys start with "/", so a folder named "x.txt" never shares an entry with a file. A name
// without a dot, or with an unknown extension, caches and returns an empty string. Example:
// "Photo.JPG" uses the key "jpg".
QString FileTypeCache::TypeName(const QString& name, bool folder) {
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  const QString key = (folder ? QStringLiteral("/") : QString()) + ext;
  if (auto it = names_.find(key); it != names_.end()) return it->second;
  static const QMimeDatabase db;
  QString text;
  if (folder) {
    text = db.mimeTypeForName(QStringLiteral("inode/directory")).comment();
  } else if (!ext.isEmpty()) {
    const QMimeType type = db.mimeTypeForFile(QStringLiteral("x.") + ext, QMimeDatabase::MatchExtension);
    if (!type.isDefault()) text = type.comment();
  }
  names_.emplace(key, text);
  return text;
}

// Uses the same keys as TypeName, in a separate cache. It falls back from the theme icon, to the
// generic theme icon, to the style's standard file or folder icon.
QIcon FileTypeCache::Icon(const QString& name, bool folder) {
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
  const QString key = (folder ? QStringLiteral("/") : QString()) + ext;
  if (auto it = icons_.find(key); it != icons_.end()) return it->second;
  static const QMimeDatabase db;
  QIcon icon;
  if (folder) {
    icon = QIcon::fromTheme(QStringLiteral("folder"));
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
  } else {
    const QMimeType type = db.mimeTypeForFile(QStringLiteral("x.") + ext, QMimeDatabase::MatchExtension);
    icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  }
  icons_.emplace(key, icon);
  return icon;
}

// The rows are the folder's direct children in tree order. A null folder gives an empty list. The
// rows keep this order until sort() runs.
FileListModel::FileListModel(CDRFileBrowserPage* page, CFileNode* folder) : page_(page), folder_(folder) {
  for (CFileNode* c = folder ? folder->GetFirstChild() : nullptr; c != nullptr; c = c->GetNextSibling()) {
    nodes_.push_back(c);
  }
}

// The rows for search results: exactly the given nodes, in the given order.
FileListModel::FileListModel(CDRFileBrowserPage* page, std::vector<CFileNode*> nodes)
    : page_(page), nodes_(std::move(nodes)) {}

// Sums the size and counts the non-folder records at every depth below a folder. It uses an
// explicit stack and stores the result in totals_, once per folder per model; a node without a
// record adds nothing, but its children are still walked. Example: a.txt of 10 bytes plus
// sub/b.bin of 5 bytes gives size 15 and 2 files. Each new model counts again.
const FileListModel::FolderTotals& FileListModel::Totals(CFileNode* folder) const {
  if (auto it = totals_.find(folder); it != totals_.end()) return it->second;
  // Every level below, without recursion: trees can be very deep.
  FolderTotals t;
  std::vector<CFileNode*> stack;
  for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) stack.push_back(c);
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    const IFileProperties* r = n->GetRecord();
    if (r != nullptr && !r->IsFolder()) {
      t.size += r->GetSize();
      ++t.files;
    }
    for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) stack.push_back(c);
  }
  return totals_.emplace(folder, t).first->second;
}

// The size column goes through CellNumber, so a folder shows its recursive total. A file's
// files-count cell shows "0".
QString FileListModel::CellText(int row, int column) const {
  CFileNode* n = Node(row);
  switch (column) {
    case kColName: return NameOf(n);
    case kColSize: return QString::fromStdString(FormatSize(CellNumber(row, column)));
    case kColType: return types_.TypeName(NameOf(n), IsFolder(row));
    case kColModified: case kColCreated: case kColAccessed: return FileTimeText(CellTime(row, column));
    case kColFilesCount: return QString::number(RowFilesCount(row));
  }
  return {};
}

// Only the size column has a number; a row without a record gives 0.
uint64_t FileListModel::CellNumber(int row, int column) const {
  if (column != kColSize) return 0;
  CFileNode* n = Node(row);
  const IFileProperties* r = n->GetRecord();
  if (r == nullptr) return 0;
  return r->IsFolder() ? Totals(n).size : r->GetSize();
}

uint64_t FileListModel::RowFilesCount(int row) const {
  CFileNode* n = Node(row);
  return IsFolder(row) ? Totals(n).files : 0;
}

int FileListModel::ImageIndex(int row) const {
  const IFileProperties* r = Node(row)->GetRecord();
  return r ? StateImageOf(r->GetState()) : -1;
}

// t starts at 0 and only the asked column's getter is called, so a time that is not filled in
// stays 0 and shows blank.
FileTime FileListModel::CellTime(int row, int column) const {
  const IFileProperties* r = Node(row)->GetRecord();
  if (r == nullptr) return 0;
  FileTime t = 0;
  if (column == kColModified) r->GetModificationTime(&t);
  if (column == kColCreated) r->GetCreationTime(&t);
  if (column == kColAccessed) r->GetAccessTime(&t);
  return t;
}

bool FileListModel::IsFolder(int row) const { return Node(row)->IsFolder(); }

QIcon FileListModel::Icon(int row) const {
  return WithStateMark(types_.Icon(NameOf(Node(row)), IsFolder(row)), ImageIndex(row));
}

// Maps the record's check state to 0 (unchecked), 1 (checked) or 2 (partly checked); a row without
// a record counts as unchecked.
int FileListModel::CheckImage(int row) const {
  const IFileProperties* r = Node(row)->GetRecord();
  const uint8_t state = r ? r->GetCheckState() : kUnchecked;
  return state == kChecked ? 1 : state == kPartlyChecked ? 2 : 0;
}

// Goes through the page so that the owning root updates the check state and both views and the
// status line refresh.
void FileListModel::ToggleCheck(int row) { page_->ToggleNode(Node(row)); }

QColor FileListModel::TextColour(int row) const {
  const IFileProperties* r = Node(row)->GetRecord();
  return r ? TextColourOf(r->GetAttributes()) : QColor(30, 30, 30);
}

// A stable sort by one column. Ties fall back to made_order_, each row's position before any sort,
// so rows with equal keys keep the tree's order in both directions. Each key is computed once per
// row. Persistent indexes such as the current row and the selection are moved to the rows where
// their nodes end up.
void FileListModel::sort(int column, Qt::SortOrder order) {
  // An unknown column, or fewer than two rows, leaves the list as it is and emits no layout
  // signals.
  if (column < 0 || column >= kColumnCount || nodes_.size() < 2) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // The nodes under the persistent indexes are recorded before the rows move, so each index can be
  // mapped to its node's new row afterwards.
  const QModelIndexList before = persistentIndexList();
  std::vector<CFileNode*> nodes_before;
  nodes_before.reserve(static_cast<size_t>(before.size()));
  for (const QModelIndex& i : before) nodes_before.push_back(Node(i.row()));

  // One key per row, made once: the sort itself then only compares keys.
  if (made_order_.size() != nodes_.size()) {
    made_order_.resize(nodes_.size());
    for (size_t i = 0; i < made_order_.size(); ++i) made_order_[i] = static_cast<uint32_t>(i);
  }
  std::vector<size_t> order_of(nodes_.size());
  for (size_t i = 0; i < order_of.size(); ++i) order_of[i] = i;
  const bool up = order == Qt::AscendingOrder;
  auto tie = [this](size_t x, size_t y) { return made_order_[x] < made_order_[y]; };
  // Name and type compare as natural-order text; every other column compares as a 64-bit number (a
  // size, a file count or a raw time).
  if (column == kColName || column == kColType) {
    std::vector<QString> keys(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) keys[i] = CellText(static_cast<int>(i), column);
    std::sort(order_of.begin(), order_of.end(), [&](size_t x, size_t y) {
      const int c = NaturalCompare(keys[x], keys[y]);
      // The direction flips only the key comparison; ties always go by first position, ascending.
      if (c != 0) return up ? c < 0 : c > 0;
      return tie(x, y);
    });
  } else {
    std::vector<uint64_t> keys(nodes_.size());
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const int row = static_cast<int>(i);
      keys[i] = column == kColSize         ? CellNumber(row, column)
                : column == kColFilesCount ? RowFilesCount(row)
                                           : static_cast<uint64_t>(CellTime(row, column));
    }
    std::sort(order_of.begin(), order_of.end(), [&](size_t x, size_t y) {
      if (keys[x] != keys[y]) return up ? keys[x] < keys[y] : keys[x] > keys[y];
      return tie(x, y);
    });
  }
  // Both vectors are permuted in step so that made_order_ stays aligned with nodes_.
  std::vector<CFileNode*> sorted(nodes_.size());
  std::vector<uint32_t> sorted_made(nodes_.size());
  for (size_t i = 0; i < order_of.size(); ++i) {
    sorted[i] = nodes_[order_of[i]];
    sorted_made[i] = made_order_[order_of[i]];
  }
  nodes_ = std::move(sorted);
  made_order_ = std::move(sorted_made);

  // Maps each node to its new row, so every persistent index is remapped with one lookup, keeping
  // its column.
  std::unordered_map<const CFileNode*, int> row_of;
  row_of.reserve(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) row_of.emplace(nodes_[i], static_cast<int>(i));
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype k = 0; k < before.size(); ++k) {
    after.push_back(index(row_of[nodes_before[static_cast<size_t>(k)]], before[k].column()));
  }
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// A linear search; -1 when the node is not in this list.
int FileListModel::RowOf(const CFileNode* node) const {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i] == node) return static_cast<int>(i);
  return -1;
}

// A single dataChanged signal covers the whole table. It runs after check states change, which can
// happen to rows other than the one clicked.
void FileListModel::RefreshAll() {
  if (!nodes_.empty()) emit dataChanged(index(0, 0), index(RowCount() - 1, kColumnCount - 1));
}

// A flat table: a valid parent has no rows and no columns.
int FileListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : RowCount(); }
int FileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant FileListModel::data(const QModelIndex& index, int role) const {
  // A row past the end gives an empty value.
  if (!index.isValid() || index.row() >= RowCount()) return {};
  const int row = index.row();
  switch (role) {
    case Qt::DisplayRole: return CellText(row, index.column());
    case Qt::DecorationRole: return index.column() == kColName ? QVariant(Icon(row)) : QVariant();
    // The check box appears only in the name column, read straight from the record.
    case Qt::CheckStateRole: {
      if (index.column() != kColName) return {};
      const IFileProperties* r = Node(row)->GetRecord();
      return ToQt(r ? r->GetCheckState() : kUnchecked);
    }
    case Qt::ForegroundRole: return QBrush(TextColour(row));
    case Qt::TextAlignmentRole:
      if (index.column() == kColSize || index.column() == kColFilesCount) {
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
      }
      return {};
    default: return {};
  }
}

// The value passed in is ignored. Any check edit on the name column toggles through the page, and
// the new state is read back from the record.
bool FileListModel::setData(const QModelIndex& index, const QVariant&, int role) {
  if (!index.isValid() || role != Qt::CheckStateRole || index.column() != kColName) return false;
  ToggleCheck(index.row());
  return true;
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && index.column() == kColName) f |= Qt::ItemIsUserCheckable;
  return f;
}

// The order of the texts follows the column numbers: files count comes before created and
// accessed.
QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const int texts[] = {kTxtColName,       kTxtColSize,    kTxtColFileType, kTxtColModified,
                              kTxtColFilesCount, kTxtColCreated, kTxtColAccessed};
  return section >= 0 && section < kColumnCount ? Tr(texts[section]) : QVariant();
}

// root_ is never shown itself; its subfolders are the top-level rows.
FolderTreeModel::FolderTreeModel(CDRFileBrowserPage* page, CFileNode* root) : page_(page), root_(root) {}

// Lists a node's direct subfolders on first request and caches them in folders_. As it does so, it
// records each subfolder's row in rows_, which parent() and IndexOf depend on. Files are never
// listed. Both caches change inside const methods.
const std::vector<CFileNode*>& FolderTreeModel::Folders(CFileNode* node) const {
  if (auto it = folders_.find(node); it != folders_.end()) return it->second;
  std::vector<CFileNode*> list;
  for (CFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (c->IsFolder()) {
      rows_[c] = static_cast<int>(list.size());
      list.push_back(c);
    }
  }
  return folders_.emplace(node, std::move(list)).first->second;
}

// An invalid index stands for root_; a valid one carries its node as the internal pointer.
CFileNode* FolderTreeModel::Node(const QModelIndex& index) const {
  return index.isValid() ? static_cast<CFileNode*>(index.internalPointer()) : root_;
}

// Only column 0 exists; a row past the folder list gives an invalid index.
QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const auto& list = Folders(Node(parent));
  if (row >= static_cast<int>(list.size())) return {};
  return createIndex(row, 0, list[static_cast<size_t>(row)]);
}

// Top-level folders, whose parent is root_, have an invalid parent. When the parent's row is not
// known yet, listing the grandparent's subfolders records it.
QModelIndex FolderTreeModel::parent(const QModelIndex& index) const {
  if (!index.isValid()) return {};
  CFileNode* p = Node(index)->GetParent();
  if (p == nullptr || p == root_) return {};
  auto it = rows_.find(p);
  if (it == rows_.end()) {
    // The parent's own parent lists it once asked.
    if (p->GetParent()) Folders(p->GetParent());
    it = rows_.find(p);
    if (it == rows_.end()) return {};
  }
  return createIndex(it->second, 0, p);
}

// Only column 0 has children.
int FolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  return static_cast<int>(Folders(Node(parent)).size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

// Always the folder icon, whatever the name, with the state mark over it.
QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  CFileNode* n = Node(index);
  const IFileProperties* r = n->GetRecord();
  switch (role) {
    case Qt::DisplayRole: return NameOf(n);
    case Qt::DecorationRole: return WithStateMark(types_.Icon(QString(), true), r ? StateImageOf(r->GetState()) : -1);
    case Qt::CheckStateRole: return ToQt(r ? r->GetCheckState() : kUnchecked);
    case Qt::ForegroundRole: return QBrush(r ? TextColourOf(r->GetAttributes()) : QColor(30, 30, 30));
    default: return {};
  }
}

// The value is ignored here too: the click toggles through the page.
bool FolderTreeModel::setData(const QModelIndex& index, const QVariant&, int role) {
  if (!index.isValid() || role != Qt::CheckStateRole) return false;
  page_->ToggleNode(Node(index));
  return true;
}

// The invisible root gives no flags; every listed folder can be checked.
Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return QAbstractItemModel::flags(index) | Qt::ItemIsUserCheckable;
}

// Builds the subfolder list of every ancestor, from the top down, so that rows_ holds the folder's
// row. Null and root_ give the invalid index, and so does a node that is not a folder, because it
// is never put in rows_.
QModelIndex FolderTreeModel::IndexOf(CFileNode* folder) const {
  if (folder == nullptr || folder == root_) return {};
  // Make sure every level on the way is indexed.
  std::vector<CFileNode*> chain;
  for (CFileNode* n = folder; n && n != root_; n = n->GetParent()) chain.push_back(n);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->GetParent()) Folders((*it)->GetParent());
  }
  auto it = rows_.find(folder);
  return it == rows_.end() ? QModelIndex() : createIndex(it->second, 0, folder);
}

// Only lists built so far can be visible, so they alone get dataChanged, limited to the
// check-state role.
void FolderTreeModel::RefreshAll() {
  // Check marks change anywhere in the tree: every folder indexed so far.
  for (const auto& [parent, list] : folders_) {
    if (list.empty()) continue;
    const QModelIndex first = parent == root_ ? index(0, 0) : createIndex(0, 0, list.front());
    const QModelIndex last = createIndex(static_cast<int>(list.size()) - 1, 0, list.back());
    emit dataChanged(first, last, {Qt::CheckStateRole});
  }
}

// First each direct child of the root that is a CFileSystemNode is recounted, then the root
// itself. This gives the status line fresh totals from the start.
CDRFileBrowserPage::CDRFileBrowserPage(CCardMainFrame* frame, OwnedTree<CFileSystemNode> root, IStorageDev* device,
                                       const DeviceEntry* entry)
    : CPage(kFileBrowserPage, frame), frame_(frame), root_(std::move(root)), device_(device), entry_(entry) {
  // The totals of the whole result, counted once.
  for (CFileNode* c = root_->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (auto* r = dynamic_cast<CFileSystemNode*>(c)) r->RecountStatistics();
  }
  root_->RecountStatistics();

  auto* layout = new QVBoxLayout(this);
  auto* tools = new QHBoxLayout;
  auto* up = new QPushButton(Tr(kTxtUp), this);
  up->setToolTip(Tr(kTxtUpTip));
  auto* all = new QPushButton(Tr(kTxtSelectAll), this);
  all->setToolTip(Tr(kTxtSelectAllTip));
  auto* none = new QPushButton(Tr(kTxtDeselectAll), this);
  none->setToolTip(Tr(kTxtDeselectAllTip));
  // The button is checkable; its toggled signal drives ShowThumbnails.
  thumbs_button_ = new QPushButton(Tr(kTxtThumbnail), this);
  thumbs_button_->setToolTip(Tr(kTxtThumbnailTip));
  thumbs_button_->setCheckable(true);
  tools->addWidget(thumbs_button_);
  tools->addWidget(up);
  tools->addWidget(all);
  tools->addWidget(none);
  auto* search_files = new QPushButton(Tr(kTxtSearchFiles), this);
  search_files->setToolTip(Tr(kTxtSearchFilesTip));
  auto* find_file = new QPushButton(Tr(kTxtFindFile), this);
  find_file->setToolTip(Tr(kTxtFindFileTip));
  tools->addWidget(search_files);
  tools->addWidget(find_file);
  connect(search_files, &QPushButton::clicked, this, [this] { SearchFiles(); });
  connect(find_file, &QPushButton::clicked, this, [this] { FindFile(); });
  tools->addStretch();
  layout->addLayout(tools);
  layout->addWidget(new QLabel(Tr(kTxtBrowserHint), this));
  // Hidden until SetScanStopped is called with a percent of zero or more.
  stopped_ = new QLabel(this);
  stopped_->setStyleSheet(QStringLiteral("color: rgb(180, 60, 0); font-weight: bold;"));
  stopped_->setWordWrap(true);
  stopped_->hide();
  layout->addWidget(stopped_);
  // Shown only while the list holds search results.
  list_title_ = new QLabel(this);
  list_title_->hide();
  layout->addWidget(list_title_);

  splitter_ = new QSplitter(this);
  tree_ = new QTreeView(splitter_);
  tree_->setHeaderHidden(true);
  tree_->setUniformRowHeights(true);
  // A table view keeps no item per row, so a folder of a million files opens
  // as fast as the model is made.
  list_ = new QTableView(splitter_);
  list_->setShowGrid(false);
  list_->verticalHeader()->hide();
  // A fixed row height taken from the font means no row is measured one by one.
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 6);
  list_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  list_->horizontalHeader()->setHighlightSections(false);
  list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A click on a header sorts by that column (again: the other way); the
  // lists shown afterwards keep the order. Until then, the tree's order.
  list_->horizontalHeader()->setSortIndicatorShown(false);
  list_->horizontalHeader()->setSectionsClickable(true);
  // A click on the column already sorted ascending switches it to descending; any other click
  // sorts ascending. Example: Size, Size, Size gives ascending, then descending, then ascending
  // again.
  connect(list_->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
    const Qt::SortOrder order = sort_column_ == column && sort_order_ == Qt::AscendingOrder
                                    ? Qt::DescendingOrder
                                    : Qt::AscendingOrder;
    SortList(column, order);
  });
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setWordWrap(false);
  splitter_->addWidget(tree_);
  splitter_->addWidget(list_);
  splitter_->setStretchFactor(1, 3);
  // The grid shows the model the list shows, whichever it is (a folder or
  // search results).
  thumbs_ = new DRThumbnailCtrl(device_, splitter_);
  // The QPointer makes the callback return null once the table has been deleted, as it is when the
  // destructor deletes the splitter.
  thumbs_->SetListSource([list = QPointer<QTableView>(list_)]() -> FileListModel* {
    return list ? dynamic_cast<FileListModel*>(list->model()) : nullptr;
  });
  thumbs_->hide();
  splitter_->addWidget(thumbs_);
  splitter_->setStretchFactor(2, 3);
  layout->addWidget(splitter_, 1);

  auto* legend = new QHBoxLayout;
  auto* blue = new QLabel(Tr(kTxtLegendCompressed), this);
  blue->setStyleSheet(QStringLiteral("color: rgb(0, 0, 255);"));
  auto* green = new QLabel(Tr(kTxtLegendEncrypted), this);
  green->setStyleSheet(QStringLiteral("color: rgb(0, 160, 0);"));
  legend->addWidget(blue);
  legend->addWidget(green);
  legend->addStretch();
  layout->addLayout(legend);
  status_ = new QLabel(this);
  layout->addWidget(status_);

  auto* wizard = new QHBoxLayout;
  auto* home = new QPushButton(Tr(kTxtHome), this);
  home->setToolTip(Tr(kTxtHomeTip));
  auto* back = new QPushButton(Tr(kTxtBack), this);
  back->setToolTip(Tr(kTxtBackTip));
  auto* save = new QPushButton(Tr(kTxtSave), this);
  save->setToolTip(Tr(kTxtSaveTip));
  wizard->addWidget(home);
  wizard->addStretch();
  wizard->addWidget(back);
  wizard->addWidget(save);
  layout->addLayout(wizard);

  // The tree model must exist before OpenFolder, which calls its IndexOf.
  tree_model_ = std::make_unique<FolderTreeModel>(this, root_.get());
  tree_->setModel(tree_model_.get());
  connect(tree_, &QTreeView::clicked, this, [this](const QModelIndex& i) { OpenFolder(tree_model_->Node(i)); });
  connect(list_, &QTableView::doubleClicked, this, [this](const QModelIndex& i) {
    if (!list_model_ || !i.isValid()) return;
    if (list_model_->IsFolder(i.row())) {
      OpenFolder(list_model_->Node(i.row()));
    } else {
      // A file: its preview.
      PreviewFile(this, frame_, device_, list_model_->Node(i.row()));
    }
  });
  connect(thumbs_button_, &QPushButton::toggled, this, [this](bool on) { ShowThumbnails(on); });
  // A double click on a cell does what one on the list's row does.
  connect(thumbs_, &DRThumbnailCtrl::Activated, this, [this](int index) {
    // The grid's index is a row of the list's model. Re-emitting the list's doubleClicked reuses
    // that handler: a folder opens and a file shows its preview. Out-of-range indexes are ignored.
    QAbstractItemModel* shown = list_->model();
    if (shown != nullptr && index >= 0 && index < shown->rowCount()) {
      emit list_->doubleClicked(shown->index(index, 0));
    }
  });
  connect(up, &QPushButton::clicked, this, [this] { Up(); });
  connect(all, &QPushButton::clicked, this, [this] { SelectAll(true); });
  connect(none, &QPushButton::clicked, this, [this] { SelectAll(false); });
  connect(save, &QPushButton::clicked, this, [this] { Save(); });
  connect(home, &QPushButton::clicked, this, [this] { Leave(true); });
  connect(back, &QPushButton::clicked, this, [this] { Leave(false); });
  // A row's context commands.
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex i = list_->indexAt(at);
    if (!i.isValid()) return;
    // The unique_ptr deletes the menu after exec returns. RowMenu gives null for folder rows in a
    // folder view, and then no menu opens.
    std::unique_ptr<QMenu> menu(RowMenu(i.row()));
    if (menu) menu->exec(list_->viewport()->mapToGlobal(at));
  });

  // Opens the top folder; expandToDepth(0) then expands the first level of the tree.
  OpenFolder(root_.get());
  tree_->expandToDepth(0);
}

CDRFileBrowserPage::~CDRFileBrowserPage() {
  // The thumbnail worker reads the tree: it has left before anything goes.
  if (thumbs_) thumbs_->StopWorker();
  // Views before their models, models before the tree.
  delete splitter_;
  splitter_ = nullptr;
  list_model_.reset();
  tree_model_.reset();
}

// When called with a state the button does not have, it only sets the button; the toggled signal
// calls back with the same state, which then passes this test. So the button and the views never
// disagree, and the switch runs once.
void CDRFileBrowserPage::ShowThumbnails(bool on) {
  if (thumbs_button_->isChecked() != on) {
    thumbs_button_->setChecked(on);  // comes back here through toggled
    return;
  }
  list_->setVisible(!on);
  thumbs_->setVisible(on);
  (on ? static_cast<QWidget*>(thumbs_) : list_)->setFocus();
}

bool CDRFileBrowserPage::ThumbnailsShown() const { return thumbs_button_->isChecked(); }

// A negative percent hides the banner; values above 100 show as 100.
void CDRFileBrowserPage::SetScanStopped(int percent) {
  if (percent < 0) {
    stopped_->clear();
    stopped_->hide();
    return;
  }
  stopped_->setText(Tr(kTxtScanStopped).arg(std::min(percent, 100)));
  stopped_->show();
}

QString CDRFileBrowserPage::ScanStoppedText() const { return stopped_->text(); }

bool CDRFileBrowserPage::HoldsResults() const { return root_ && root_->HasChildren(); }

// The column and order are remembered so that ShowModel sorts every later list the same way. The
// sort indicator becomes visible on the first header click.
void CDRFileBrowserPage::SortList(int column, Qt::SortOrder order) {
  sort_column_ = column;
  sort_order_ = order;
  list_->horizontalHeader()->setSortIndicatorShown(true);
  list_->horizontalHeader()->setSortIndicator(column, order);
  if (list_model_) list_model_->sort(column, order);
}

// Sorting before the view sees the model means no reorder signals reach it. Per Qt's
// documentation, setModel does not delete the previous selection model, so it is deleted here,
// after the view has switched. The old list model goes only once list_model_ is replaced.
void CDRFileBrowserPage::ShowModel(std::unique_ptr<FileListModel> model) {
  if (sort_column_ >= 0) model->sort(sort_column_, sort_order_);
  QItemSelectionModel* old_selection = list_->selectionModel();
  list_->setModel(model.get());
  delete old_selection;
  list_model_ = std::move(model);
  ++list_generation_;
  // The grid shows the same rows at once, whether it is shown or not.
  thumbs_->FollowList();
}

void CDRFileBrowserPage::OpenFolder(CFileNode* folder) {
  if (folder == nullptr) return;
  ShowModel(std::make_unique<FileListModel>(this, folder));
  search_results_ = false;
  list_title_->clear();
  list_title_->hide();
  list_->setColumnWidth(kColName, 220);
  const QModelIndex at = tree_model_->IndexOf(folder);
  if (at.isValid()) {
    tree_->setCurrentIndex(at);
    // Revealing a folder expands every level above it; in a pathologically
    // deep tree only the list follows.
    int depth = 0;
    // Counts the folder and its ancestors, stopping as soon as the count passes the limit, so a
    // very deep chain is not walked in full.
    for (CFileNode* n = folder; n != nullptr && depth <= kRevealDepth; n = n->GetParent()) ++depth;
    if (depth <= kRevealDepth) tree_->scrollTo(at);
  }
  UpdateStatus();
}

CFileNode* CDRFileBrowserPage::CurrentFolder() const { return list_model_ ? list_model_->Folder() : nullptr; }

// Does nothing at the top, or for a folder with no parent.
void CDRFileBrowserPage::Up() {
  CFileNode* folder = CurrentFolder();
  if (folder == nullptr || folder == root_.get() || folder->GetParent() == nullptr) return;
  OpenFolder(folder->GetParent());
}

// Nodes of different file systems have different owning roots; the toggle goes to the owner of
// this node. A node with no owner is ignored.
void CDRFileBrowserPage::ToggleNode(CFileNode* node) {
  CFileSystemNode* owner = node->GetOwningRoot();
  if (owner == nullptr) return;
  owner->SetCheckState(node, false, kCheckToggle);
  RefreshChecks();
}

// Sets an explicit state on every node under each listed row, breadth-first, subfolder contents
// included. It then rebuilds folder states from the root and recounts the statistics of each
// nested file-system root below root_.
void CDRFileBrowserPage::SelectAll(bool on) {
  if (!list_model_ || list_model_->RowCount() == 0) return;
  const uint8_t state = on ? kChecked : kUnchecked;
  for (int r = 0; r < list_model_->RowCount(); ++r) {
    VisitBreadthFirst(list_model_->Node(r), [&](CFileNode* n) {
      if (IFileProperties* rec = n->GetRecord()) rec->SetCheckState(state);
    });
  }
  // Explicit states: every folder's state and every total from scratch.
  RefreshCheckStates(root_.get());
  VisitBreadthFirst(root_.get(), [&](CFileNode* n) {
    if (n != root_.get() && n->IsFileSystemRoot()) {
      if (auto* r = dynamic_cast<CFileSystemNode*>(n)) r->RecountStatistics();
    }
  });
  RefreshChecks();
}

// Run after any change of checks, so that both views and the totals agree.
void CDRFileBrowserPage::RefreshChecks() {
  if (list_model_) list_model_->RefreshAll();
  tree_model_->RefreshAll();
  UpdateStatus();
}

// The status line is the total text followed by the selected text, each filled through
// FormatTableText.
void CDRFileBrowserPage::UpdateStatus() {
  TreeStatistics s;
  root_->GetStatistics(&s);
  status_->setText(
      FormatTableText(Tr(kTxtStatusTotal),
                      {QString::fromStdString(FormatSize(s.total_size)), QString::number(s.files)}) +
      FormatTableText(Tr(kTxtStatusSelected),
                      {QString::fromStdString(FormatSize(s.selected_size)), QString::number(s.selected_files)}));
}

QString CDRFileBrowserPage::StatusText() const { return status_->text(); }

// With nothing checked, it shows a message and opens no save dialogs.
void CDRFileBrowserPage::Save() {
  TreeStatistics s;
  root_->GetStatistics(&s);
  if (s.selected_files == 0) {
    Ask(this, Tr(kTxtNothingChecked), PromptIcon::kNone);
    return;
  }
  RunSaveDialogs(frame_, root_.get(), device_, entry_);
}

// The caller owns the returned menu. Folder rows in a folder view get none. In search results
// every row gets "Locate in main list", and file rows also get "Recover file as".
QMenu* CDRFileBrowserPage::RowMenu(int row) {
  if (!list_model_ || row < 0 || row >= list_model_->RowCount()) return nullptr;
  CFileNode* node = list_model_->Node(row);
  const bool folder = list_model_->IsFolder(row);
  // Search results: back to the node's place in the tree. Files: save one
  // under a chosen name.
  if (!search_results_ && folder) return nullptr;
  auto* menu = new QMenu(this);
  if (search_results_) {
    menu->addAction(Tr(kTxtLocateInMainList), this, [this, node] { LocateInMainList(node); });
  }
  if (!folder) {
    connect(menu->addAction(Tr(kTxtRecoverFileAs)), &QAction::triggered, this, [this, node] { RecoverFile(node); });
  }
  return menu;
}

void CDRFileBrowserPage::RecoverFile(CFileNode* node) { RecoverOneFile(frame_, this, node, device_, entry_); }

// Asks first, with No as the default; any answer other than Yes stays on the page.
void CDRFileBrowserPage::Leave(bool home) {
  if (Ask(this, Tr(kTxtLeaveResults), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerNo) != kAnswerYes) return;
  if (home) {
    frame_->Modes().Home();
  } else {
    frame_->Modes().Back();
  }
}

// Starts from the tree's current folder; when none is current, tree_model_->Node gives the root.
void CDRFileBrowserPage::SearchFiles() {
  CFileNode* start = tree_model_->Node(tree_->currentIndex());
  CDRSearchDialog dialog(this, root_.get(), start != nullptr ? start : root_.get());
  if (dialog.exec() != QDialog::Accepted) return;
  ShowSearchResults(dialog.Results(), dialog.CriteriaText());
  // "Auto select files" may have checked matches.
  RefreshChecks();
}

// The matches are shown in the dialog's order, or in the last header sort when there has been one.
void CDRFileBrowserPage::ShowSearchResults(std::vector<CFileNode*> nodes, const QString& criteria) {
  ShowModel(std::make_unique<FileListModel>(this, std::move(nodes)));
  search_results_ = true;
  list_title_->setText(SearchListTitle(criteria));
  list_title_->show();
  list_->setColumnWidth(kColName, 220);
  UpdateStatus();
}

QString CDRFileBrowserPage::ListTitle() const { return list_title_->text(); }

// Opens the node's parent when search results are shown or another folder is listed, then selects
// the node's row. A node without a parent is ignored.
void CDRFileBrowserPage::LocateInMainList(CFileNode* node) {
  if (node == nullptr || node->GetParent() == nullptr) return;
  if (search_results_ || CurrentFolder() != node->GetParent()) OpenFolder(node->GetParent());
  SelectRow(list_model_->RowOf(node));
}

// The dialog is made once, as a child of the page; later calls show it again and bring it to the
// front.
void CDRFileBrowserPage::FindFile() {
  if (find_ == nullptr) find_ = new CDRFindDialog(this);
  find_->show();
  find_->raise();
  find_->activateWindow();
}

int CDRFileBrowserPage::SelectedRow() const {
  const QModelIndex current = list_->currentIndex();
  return current.isValid() ? current.row() : -1;
}

// A row out of range is ignored. Otherwise the whole row becomes the only selection and is
// scrolled into view.
void CDRFileBrowserPage::SelectRow(int row) {
  if (!list_model_ || row < 0 || row >= list_model_->RowCount()) return;
  const QModelIndex index = list_model_->index(row, kColName);
  list_->setCurrentIndex(index);
  list_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  list_->scrollTo(index);
}

// Backspace goes up one folder, as the Up button does; every other key goes to CPage.
void CDRFileBrowserPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Backspace) {
    Up();
    return;
  }
  CPage::keyPressEvent(event);
}

}  // namespace cr::ui
