#pragma once
// The device page: the cards, disks and disk images the user can scan, and
// the places on them (partitions, dynamic-disk volumes, floppy drives) as
// the device list gives them, with their mount points; and Next.

#include <QAbstractTableModel>
#include <memory>
#include <vector>

#include "engine/device/disk_dev.h"
#include "engine/partition/device_list.h"
#include "ui/main_frame.h"

class QLabel;
class QPushButton;
class QToolButton;
class QTreeView;

namespace cr::ui {

class CCardMainFrame;

// One disk of the page (a physical disk or an opened image).
struct ListedDisk {
  std::unique_ptr<IStorageDev> device;
  QString name;        // "sdb", or the image's file name
  QString path;        // the block device or image path
  QString description; // vendor and product, or "Disk image"
  bool local = false;  // an internal disk (SATA, SCSI, NVMe, virtio, ...)
  bool image = false;  // opened with "Open Disk Image..."
  // A disk UDisks2 opens only after the user's password: not open yet,
  // marked "Needs your password", opened with the prompt on Next.
  bool needs_password = false;
  int32_t disk_number = -1;
  uint64_t listed_bytes = 0;  // its size as sysfs tells it, while not open
};

// One row: a whole disk (entry null), one of its partitions, or a place of
// no one disk (a dynamic-disk volume or a floppy drive: disk null).
struct DeviceRow {
  const ListedDisk* disk;
  const DeviceEntry* entry;
  int number;  // 1-based partition number; 0 for the others
};

// The rows of the page's list, five columns ("Volume", "Device", "Drive",
// "Capacity", "Information"): each shown disk followed by its partitions,
// then the dynamic volumes with a member on a shown disk, then the floppy
// drives.
class PartitionListModel : public QAbstractTableModel {
 public:
  void Reset(const std::vector<const ListedDisk*>& disks, const DeviceEntryList& entries);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  const DeviceRow& Row(int row) const { return rows_[static_cast<size_t>(row)]; }

 protected:
  virtual bool Shows(const ListedDisk& disk) const = 0;

 private:
  std::vector<DeviceRow> rows_;
  std::vector<const ListedDisk*> disks_;
};

// The default list: removable and external disks (USB, SD, MMC, 1394, ...)
// and images, with their partitions.
class NonLocalPartitionListMode : public PartitionListModel {
 protected:
  bool Shows(const ListedDisk& disk) const override { return !disk.local; }
};
// "Show Local Drives": every disk and partition.
class FileTypeRecvListModel : public PartitionListModel {
 protected:
  bool Shows(const ListedDisk&) const override { return true; }
};

// Whether a bus type is an internal one (listed only with "Show Local Drives").
bool IsLocalBus(int32_t bus_type);

class CCardPartiPage : public CPage {
 public:
  CCardPartiPage(CCardMainFrame* frame, bool show_local);
  ~CCardPartiPage() override;

  // Refresh: the disks again, their places, the list in the current
  // "Show Local Drives" state; opened images stay. The places go before
  // the disks they lie on.
  void Refresh();
  void SetShowLocalDrives(bool on);
  bool ShowsLocalDrives() const { return show_local_; }
  // "Open Disk Image...": asks for one or more paths through the prompter
  // (the disks of a dynamic group together).
  void OpenDiskImage();
  // Opens an image file or block device as a whole disk; on failure shows
  // OpenSource's line in a warning box and adds nothing.
  bool OpenImage(const QString& path);
  // Several at once; true when all opened.
  bool OpenImages(const QStringList& paths);
  const DeviceEntryList& Entries() const { return entries_; }
  // Next: runs the current mode on the selected row.
  void Next();

  // Opened images move to the page that replaces this one.
  std::vector<std::unique_ptr<ListedDisk>> TakeImages();
  void AdoptImages(std::vector<std::unique_ptr<ListedDisk>> images);

  PartitionListModel* Model() const { return model_.get(); }
  QTreeView* View() const { return view_; }
  // Selects a row (-1: none).
  void SelectRow(int row);
  int SelectedRow() const;
  QString EmptyText() const;
  QString ProblemText() const;
  QPushButton* NextButton() const { return next_; }
  QToolButton* LanguageButton() const { return language_; }

 private:
  void Rebuild();
  // The device list over the disks and images (entries first freed).
  void RebuildEntries();
  void ShowLanguageMenu();
  // Opens a disk marked "Needs your password" through UDisks2, with polkit's
  // prompt; on refusal says so in one line. True when it is open now.
  bool Authorise(ListedDisk* disk);

  CCardMainFrame* frame_;
  bool show_local_;
  std::vector<std::unique_ptr<ListedDisk>> disks_;   // physical disks
  std::vector<std::unique_ptr<ListedDisk>> images_;  // opened images, kept
  DeviceEntryList entries_;                          // on disks_ and images_: declared after them
  std::unique_ptr<PartitionListModel> model_;
  QTreeView* view_ = nullptr;
  QLabel* empty_ = nullptr;
  QLabel* problems_ = nullptr;
  QPushButton* next_ = nullptr;
  QPushButton* local_button_ = nullptr;
  QToolButton* language_ = nullptr;
};

}  // namespace cr::ui
