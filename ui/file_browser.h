#pragma once
// The file browser page: the result tree's folders on the left, the current
// folder's entries on the right with their deleted, lost and RAW marks and
// check boxes, the totals of the whole result and of the ticked files, and
// "Save >".

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "support/file_time.h"
#include "ui/main_frame.h"

class QLabel;
class QMenu;
class QSplitter;
class QTableView;
class QTreeView;
class QPushButton;

namespace cr::ui {

class CDRFileBrowserPage;
class CDRFindDialog;
class DRThumbnailCtrl;

// What the file list asks of its model, in the list control's order of
// operations (those this page calls).
class IListModel {
 public:
  virtual ~IListModel() = default;
  virtual int RowCount() const = 0;
  virtual QString CellText(int row, int column) const = 0;
  virtual uint64_t CellNumber(int row, int column) const = 0;
  // The "Files Count" column.
  virtual uint64_t RowFilesCount(int row) const = 0;
  // State image: 0 lost, 1 deleted, 2 RAW, -1 none.
  virtual int ImageIndex(int row) const = 0;
  virtual FileTime CellTime(int row, int column) const = 0;
  virtual bool IsFolder(int row) const = 0;
  virtual QIcon Icon(int row) const = 0;
  // List check image: 0 unchecked, 1 checked, 2 partly checked.
  virtual int CheckImage(int row) const = 0;
  virtual void ToggleCheck(int row) = 0;
  virtual QColor TextColour(int row) const = 0;
};

enum FileColumn { kColName, kColSize, kColType, kColModified, kColFilesCount, kColCreated, kColAccessed, kColumnCount };

// Type names and icons of file names, from the MIME database and the icon
// theme (a style icon where the theme has none); cached per extension.
class FileTypeCache {
 public:
  QString TypeName(const QString& name, bool folder);
  QIcon Icon(const QString& name, bool folder);

 private:
  std::unordered_map<QString, QString> names_;
  std::unordered_map<QString, QIcon> icons_;
};

// The entries of one folder (its children in tree order) or a given list.
class FileListModel : public QAbstractTableModel, public IListModel {
 public:
  FileListModel(CDRFileBrowserPage* page, CFileNode* folder);
  FileListModel(CDRFileBrowserPage* page, std::vector<CFileNode*> nodes);

  // IListModel
  int RowCount() const override { return static_cast<int>(nodes_.size()); }
  QString CellText(int row, int column) const override;
  uint64_t CellNumber(int row, int column) const override;
  uint64_t RowFilesCount(int row) const override;
  int ImageIndex(int row) const override;
  FileTime CellTime(int row, int column) const override;
  bool IsFolder(int row) const override;
  QIcon Icon(int row) const override;
  int CheckImage(int row) const override;
  void ToggleCheck(int row) override;
  QColor TextColour(int row) const override;

  // Qt
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Orders the rows by a column: names naturally (IMG_2 before IMG_10, case
  // ignored), sizes and counts as numbers, times as times, types by their
  // names; equal rows keep the order the model was made with. Selections follow their rows.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  CFileNode* Node(int row) const { return nodes_[static_cast<size_t>(row)]; }
  CFileNode* Folder() const { return folder_; }
  int RowOf(const CFileNode* node) const;
  // Repaints every row (after a check change).
  void RefreshAll();

 private:
  struct FolderTotals {
    uint64_t size = 0;
    uint64_t files = 0;
  };
  const FolderTotals& Totals(CFileNode* folder) const;

  CDRFileBrowserPage* page_;
  CFileNode* folder_ = nullptr;
  std::vector<CFileNode*> nodes_;
  // Each row's place in the order the model was made with (ties of a sort
  // keep it).
  std::vector<uint32_t> made_order_;
  mutable std::unordered_map<CFileNode*, FolderTotals> totals_;
  mutable FileTypeCache types_;
};

// The folders of the result tree, each folder's sub-folders indexed in a
// vector when first asked.
class FolderTreeModel : public QAbstractItemModel {
 public:
  FolderTreeModel(CDRFileBrowserPage* page, CFileNode* root);
  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& index) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QModelIndex IndexOf(CFileNode* folder) const;
  CFileNode* Node(const QModelIndex& index) const;
  void RefreshAll();

 private:
  const std::vector<CFileNode*>& Folders(CFileNode* node) const;

  CDRFileBrowserPage* page_;
  CFileNode* root_;
  mutable std::unordered_map<CFileNode*, std::vector<CFileNode*>> folders_;
  mutable std::unordered_map<const CFileNode*, int> rows_;
  mutable FileTypeCache types_;
};

// Natural order of names: runs of digits compare as numbers, the rest
// letter by letter with case ignored. Negative, zero or positive.
int NaturalCompare(const QString& a, const QString& b);

// A name as the lists show it: lone surrogates and control characters
// become U+FFFD.
QString DisplayName(std::u16string_view name);
// The state image of a record's state byte: 0 lost, 1 deleted, 2 RAW, -1.
int StateImageOf(uint8_t state);
// The text colour of a record's attributes.
QColor TextColourOf(uint16_t attributes);
// A file time as a calendar date and time, as it is (no zone); empty for 0.
QString FileTimeText(FileTime time);
// Replaces the printf placeholders %s and %d of a table text in order.
QString FormatTableText(QString text, const QStringList& values);

class CDRFileBrowserPage : public CPage {
 public:
  CDRFileBrowserPage(CCardMainFrame* frame, OwnedTree<CFileSystemNode> root, IStorageDev* device,
                     const DeviceEntry* entry);
  ~CDRFileBrowserPage() override;

  bool HoldsResults() const override;
  // The scan behind the results was stopped at `percent` (0-100): a line
  // above the list says so. -1 hides it.
  void SetScanStopped(int percent);
  // The line's text; empty when the scan ran to its end.
  QString ScanStoppedText() const;
  CFileSystemNode* Root() const { return root_.get(); }
  IStorageDev* Device() const { return device_; }

  void OpenFolder(CFileNode* folder);
  CFileNode* CurrentFolder() const;
  void Up();
  // Toggles a node's check through its partition root and renews the views
  // and the status line.
  void ToggleNode(CFileNode* node);
  void SelectAll(bool on);
  // "Save >".
  void Save();
  void Leave(bool home);
  void RefreshChecks();
  // The context commands of a list row (null when it has none); the caller
  // owns the menu. In search results: "Locate in the main list"; a file
  // row: "Recover File As...".
  QMenu* RowMenu(int row);
  // Saves one file under a name the user chooses.
  void RecoverFile(CFileNode* node);

  FileListModel* ListModel() const { return list_model_.get(); }
  FolderTreeModel* TreeModel() const { return tree_model_.get(); }
  QTableView* ListView() const { return list_; }
  QTreeView* TreeView() const { return tree_; }
  QString StatusText() const;
  // Sorts the list by a column (as a click on its header does); the lists
  // shown afterwards keep the order.
  void SortList(int column, Qt::SortOrder order);

  // "Thumbnail": the grid in place of the list, or the list again.
  void ShowThumbnails(bool on);
  bool ThumbnailsShown() const;
  DRThumbnailCtrl* ThumbnailView() const { return thumbs_; }

  // "Search Files": the search dialog on the selected tree folder (or the
  // root); on OK the list shows the matches under the search's title.
  void SearchFiles();
  void ShowSearchResults(std::vector<CFileNode*> nodes, const QString& criteria);
  bool ShowsSearchResults() const { return search_results_; }
  // The list's title ("Search Files (...)" for a search; empty for a folder).
  QString ListTitle() const;
  // "Locate in the main list": the node's folder in the tree and the list,
  // with the node's row selected.
  void LocateInMainList(CFileNode* node);
  // "Find File": shows the find dialog (made on first use).
  void FindFile();
  CDRFindDialog* FindDialog() const { return find_; }
  // Changes whenever the list shows other rows.
  uint64_t ListGeneration() const { return list_generation_; }
  // The list's current row (-1: none) and selecting one.
  int SelectedRow() const;
  void SelectRow(int row);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateStatus();
  // The list (and the grid) show `model` from now on.
  void ShowModel(std::unique_ptr<FileListModel> model);

  CCardMainFrame* frame_;
  OwnedTree<CFileSystemNode> root_;
  IStorageDev* device_;
  const DeviceEntry* entry_;
  std::unique_ptr<FolderTreeModel> tree_model_;
  std::unique_ptr<FileListModel> list_model_;
  QTreeView* tree_ = nullptr;
  QTableView* list_ = nullptr;
  QLabel* status_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QLabel* list_title_ = nullptr;
  QLabel* stopped_ = nullptr;
  int sort_column_ = -1;  // -1: the tree's order
  Qt::SortOrder sort_order_ = Qt::AscendingOrder;
  CDRFindDialog* find_ = nullptr;
  bool search_results_ = false;
  uint64_t list_generation_ = 0;
  DRThumbnailCtrl* thumbs_ = nullptr;
  QPushButton* thumbs_button_ = nullptr;
};

}  // namespace cr::ui
