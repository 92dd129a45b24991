/*
 * Lists the physical disks, the opened disk images and the volumes on them, and starts the flow of
 * the current recovery mode for the row chosen. Refresh enumerates the disks. Those that cannot be
 * opened are either listed as needing a password or described in the problems label.
 * RebuildEntries turns the open disks and the images into device entries, and Rebuild builds a
 * fresh list model over disks and entries. Ownership runs one way: disks_ and images_ own the
 * devices, the entries point at them, and the model's rows point at both, so the model is emptied
 * before the entries are cleared and the entries before any disk goes. Next first opens a
 * password-locked disk through a prompting UDisks open, then dispatches on the mode.
 */
#include "ui/device_page.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <cerrno>

#include "engine/device/dynamic_volume.h"
#include "engine/device/volume_devices.h"
#include "engine/filesystems/file_systems.h"
#include "platform/read_only_file.h"
#include "platform/sysfs.h"
#include "platform/udisks.h"
#include "support/format_size.h"
#include "ui/language.h"
#include "ui/lost_partition_page.h"
#include "ui/prompter.h"
#include "ui/recovery_flow.h"
#include "ui/settings_dialog.h"
#include "ui/texts.h"
#include "workflow/app/deleted_place.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/app/source.h"

namespace cr::ui {

namespace {

QString KindName(int32_t kind) { return QString::fromLatin1(FileSystemKindName(kind)); }

std::unique_ptr<ListedDisk> MakeListed(std::unique_ptr<IStorageDev> device) {
  auto disk = std::make_unique<ListedDisk>();
  disk->device = std::move(device);
  return disk;
}

// A linear search by device pointer; null when the device is not one of the listed disks.
const ListedDisk* DiskOf(const std::vector<const ListedDisk*>& disks, const IStorageDev* device) {
  for (const ListedDisk* d : disks) {
    if (d->device.get() == device) return d;
  }
  return nullptr;
}

// Null for any device that is not a dynamic volume.
IDynamicDevice* DynamicOf(const DeviceEntry& entry) { return dynamic_cast<IDynamicDevice*>(entry.device.get()); }

// "RAID5: d0.img, d1.img, missing": a dynamic volume's layout and members.
QString MembersText(const DeviceRow& row, const std::vector<const ListedDisk*>& disks) {
  // Gives an empty string for a non-dynamic row; the tooltip code uses that to show the
  // description alone.
  IDynamicDevice* volume = DynamicOf(*row.entry);
  if (volume == nullptr) return {};
  std::vector<DynamicMember*> members;
  volume->GetMembers(members);
  QStringList names;
  for (const DynamicMember* m : members) {
    // A member with no disk is shown as missing, and one on a disk that is not in the list as "?".
    const ListedDisk* disk = m->disk ? DiskOf(disks, m->disk) : nullptr;
    names << (m->disk == nullptr ? Tr(kTxtMissingMember) : disk ? disk->name : QStringLiteral("?"));
  }
  return QString::fromLatin1(DynamicLayoutName(volume->GetVolumeLayout())) + QStringLiteral(": ") +
         names.join(QStringLiteral(", "));
}

}  // namespace

bool IsLocalBus(int32_t bus) {
  using namespace platform;
  // Only these bus types count as local; any other value, an unknown one included, does not.
  switch (bus) {
    case BusTypeScsi: case BusTypeAtapi: case BusTypeAta: case BusTypeSsa: case BusTypeRAID:
    case BusTypeSas: case BusTypeSata: case BusTypeNvme: case BusTypeVirtual:
      return true;
    default:
      return false;
  }
}

// Rows come out in this order: each shown disk followed by its ordinary partitions, then the
// dynamic volumes, then every floppy. E.g. disk A holding partitions 1 and 2 gives rows A, A #1, A
// #2. A partition belongs to the disk that holds its first extent.
void PartitionListModel::Reset(const std::vector<const ListedDisk*>& disks, const DeviceEntryList& entries) {
  beginResetModel();
  rows_.clear();
  disks_ = disks;
  for (const ListedDisk* d : disks) {
    if (!Shows(*d)) continue;
    rows_.push_back({d, nullptr, 0});
    for (const auto& e : entries) {
      if (e.dynamic || e.floppy || e.extents[0].disk != d->device.get()) continue;
      rows_.push_back({d, &e, e.partition_number});
    }
  }
  // A dynamic volume is shown with any shown disk it has a member on.
  for (const auto& e : entries) {
    if (!e.dynamic) continue;
    bool shown = false;
    for (const auto& x : e.extents) {
      // The extent list ends at the first extent with no disk.
      if (x.disk == nullptr) break;
      const ListedDisk* d = DiskOf(disks, x.disk);
      shown = shown || (d != nullptr && Shows(*d));
    }
    if (shown) rows_.push_back({nullptr, &e, 0});
  }
  for (const auto& e : entries) {
    // Floppies are listed whether or not any disk is shown.
    if (e.floppy) rows_.push_back({nullptr, &e, 0});
  }
  endResetModel();
}

int PartitionListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: only the invisible root has children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int PartitionListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant PartitionListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const DeviceRow& row = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DecorationRole && index.column() == 0) {
    if (row.entry && row.entry->dynamic) return QIcon::fromTheme(QStringLiteral("drive-multidisk"));
    if (row.entry && row.entry->floppy) return QIcon::fromTheme(QStringLiteral("media-floppy"));
    // A disk row that is still locked gets the password icon.
    if (!row.entry && row.disk->needs_password)
      return QIcon::fromTheme(QStringLiteral("dialog-password"));
    return QIcon::fromTheme(row.entry ? QStringLiteral("drive-harddisk") : QStringLiteral("media-flash"));
  }
  if (role == Qt::ToolTipRole && row.entry != nullptr && (row.entry->dynamic || row.entry->floppy)) {
    const QString members = MembersText(row, disks_);
    const QString description = QString::fromStdString(row.entry->description);
    // With no members text the tooltip is the description alone.
    return members.isEmpty() ? description : Tr(kTxtDynamicMembers).arg(members) + QLatin1Char('\n') + description;
  }
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  // A locked disk is not open, so its size comes from the listing, not from the device.
  if (row.entry == nullptr && row.disk->needs_password) {
    const ListedDisk& disk = *row.disk;
    if (role == Qt::ToolTipRole) return Tr(kTxtNeedsPasswordTip).arg(disk.path);
    switch (index.column()) {
      case 0:
        return disk.name;
      case 1:
        return disk.description;
      case 2:
        return QString();
      case 3:
        return QString::fromStdString(FormatSize(disk.listed_bytes));
      case 4:
        return Tr(kTxtNeedsPassword);
    }
    return {};
  }
  if (row.entry == nullptr) {
    const ListedDisk& disk = *row.disk;
    switch (index.column()) {
      case 0: return disk.name;
      case 1: return disk.description;
      case 2: return QString();
      // The size is the device's sector count times kSectorSize.
      case 3: return QString::fromStdString(FormatSize(disk.device->GetSectorCount() * kSectorSize));
      case 4: return disk.path;
    }
    return {};
  }
  const DeviceEntry& e = *row.entry;
  switch (index.column()) {
    case 0: {
      // The four spaces indent a volume under its disk row; a label, when it has one, takes the
      // place of the generated name.
      if (!e.label.empty()) return QStringLiteral("    ") + FromU16(e.label);
      if (e.dynamic) {
        IDynamicDevice* volume = DynamicOf(e);
        const QString layout = volume ? QString::fromLatin1(DynamicLayoutName(volume->GetVolumeLayout())) : QString();
        return QStringLiteral("    ") + Tr(kTxtDynamicVolumeRow).arg(layout, QString::fromStdString(e.volume_name));
      }
      if (e.floppy) {
        const auto* volume = dynamic_cast<const CVolumeDevice*>(e.device.get());
        return QStringLiteral("    ") + Tr(kTxtFloppyDrive).arg(volume ? QString::fromStdString(volume->GetPath()) : QString());
      }
      // A plain partition: the disk name and the partition number, e.g. "    sdb #1".
      return QStringLiteral("    %1 #%2").arg(row.disk ? row.disk->name : QString()).arg(row.number);
    }
    case 1:
      if (e.dynamic) return MembersText(row, disks_);
      return row.disk ? row.disk->name : QString::fromStdString(e.description);
    case 2: return QString::fromStdString(e.drive_letter);
    case 3: {
      // An entry with no device of its own is sized by its first extent.
      const uint64_t sectors = e.device ? e.device->GetSectorCount() : e.extents[0].count;
      return QString::fromStdString(FormatSize(sectors * kSectorSize));
    }
    case 4: return KindName(e.fs_kind);
  }
  return {};
}

QVariant PartitionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Only the horizontal display texts of columns 0 to 4; anything else gets an empty value.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const int texts[] = {kTxtColVolume, kTxtColDevice, kTxtColDrive, kTxtColCapacity, kTxtColInformation};
  return section >= 0 && section < 5 ? Tr(texts[section]) : QVariant();
}

CCardPartiPage::CCardPartiPage(CCardMainFrame* frame, bool show_local)
    : CPage(kDevicePage, frame), frame_(frame), show_local_(show_local) {
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* header = new QLabel(Tr(kTxtSelectDriveHeader), this);
  QFont bold = header->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  header->setFont(bold);
  top->addWidget(header, 1);
  language_ = new QToolButton(this);
  language_->setText(Tr(kTxtLanguage));
  language_->setIcon(QIcon::fromTheme(QStringLiteral("preferences-desktop-locale")));
  language_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  top->addWidget(language_);
  layout->addLayout(top);

  auto* tools = new QHBoxLayout;
  auto* refresh = new QPushButton(Tr(kTxtRefresh), this);
  refresh->setToolTip(Tr(kTxtRefreshTip));
  local_button_ = new QPushButton(Tr(kTxtShowLocalDrives), this);
  local_button_->setToolTip(Tr(kTxtShowLocalDrivesTip));
  local_button_->setCheckable(true);
  local_button_->setChecked(show_local_);
  auto* open = new QPushButton(Tr(kTxtOpenDiskImage), this);
  open->setToolTip(Tr(kTxtOpenDiskImageTip));
  auto* settings = new QPushButton(Tr(kTxtAdvancedSettings), this);
  settings->setToolTip(Tr(kTxtAdvancedSettingsTip));
  tools->addWidget(refresh);
  tools->addWidget(local_button_);
  tools->addWidget(open);
  tools->addStretch();
  tools->addWidget(settings);
  layout->addLayout(tools);

  view_ = new QTreeView(this);
  view_->setRootIsDecorated(false);
  view_->setUniformRowHeights(true);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(view_, 1);
  empty_ = new QLabel(Tr(kTxtNoCardDetected), this);
  empty_->setWordWrap(true);
  layout->addWidget(empty_);
  problems_ = new QLabel(this);
  problems_->setWordWrap(true);
  problems_->setStyleSheet(QStringLiteral("color: rgb(160, 60, 0);"));
  layout->addWidget(problems_);

  auto* wizard = new QHBoxLayout;
  auto* home = new QPushButton(Tr(kTxtHome), this);
  home->setToolTip(Tr(kTxtHomeTip));
  auto* back = new QPushButton(Tr(kTxtBack), this);
  back->setToolTip(Tr(kTxtBackTip));
  next_ = new QPushButton(Tr(kTxtNext), this);
  next_->setToolTip(Tr(kTxtNextTip));
  // The bottom page: nothing to go back to.
  home->setEnabled(false);
  back->setEnabled(false);
  wizard->addWidget(home);
  wizard->addStretch();
  wizard->addWidget(back);
  wizard->addWidget(next_);
  layout->addLayout(wizard);

  connect(refresh, &QPushButton::clicked, this, [this] { Refresh(); });
  connect(local_button_, &QPushButton::toggled, this, [this](bool on) { SetShowLocalDrives(on); });
  connect(open, &QPushButton::clicked, this, [this] { OpenDiskImage(); });
  connect(settings, &QPushButton::clicked, this, [this] { RunAdvancedSettings(this); });
  connect(next_, &QPushButton::clicked, this, [this] { Next(); });
  connect(language_, &QToolButton::clicked, this, [this] { ShowLanguageMenu(); });
  // A double-click acts the same as Next.
  connect(view_, &QTreeView::doubleClicked, this, [this] { Next(); });

  // The list is filled as soon as the page is built.
  Refresh();
}

CCardPartiPage::~CCardPartiPage() {
  // The view reads the model and the model the entries and disks: view
  // first; the entries go before the disks (member order).
  delete view_;
  view_ = nullptr;
}

void CCardPartiPage::Refresh() {
  // The rows point into the entries and the entries onto the disks: the
  // view lets go first, then the entries are freed, then the disks.
  if (model_) model_->Reset({}, {});
  entries_.clear();
  disks_.clear();
  QStringList problems;
  DiskList found;
  // The dynamic_cast below expects every disk found to be a CDiskDev.
  EnumeratePhysicalDisks(found);
  const auto whole = platform::ListWholeDisks();
  for (auto& dev : found) {
    auto* disk = dynamic_cast<CDiskDev*>(dev.get());
    auto listed = MakeListed(std::move(dev));
    listed->path = QString::fromStdString(disk->GetPath());
    listed->name = QFileInfo(listed->path).fileName();
    listed->local = IsLocalBus(disk->GetBusType());
    listed->description = listed->name;
    for (const auto& w : whole) {
      // The vendor and product of the matching whole disk replace the file name as the description
      // when they are not empty.
      if (QString::fromStdString(w.name) == listed->name) {
        const QString text = QString::fromStdString(w.vendor + " " + w.product).simplified();
        if (!text.isEmpty()) listed->description = text;
      }
    }
    disks_.push_back(std::move(listed));
  }
  // Disks that would be listed but cannot be opened (no rights, busy):
  // say which and why. Those UDisks2 opens after the user's password are
  // listed, marked, and opened when chosen.
  for (size_t n = 0; n < whole.size() && n <= static_cast<size_t>(kMaxDiskNumber); ++n) {
    // Every disk number up to kMaxDiskNumber that the listing has is probed; those that open were
    // already found above.
    auto probe = std::make_unique<CDiskDev>(static_cast<int32_t>(n));
    if (probe->IsOpen()) continue;
    const int error = probe->GetOpenError();
    // No error, no device, no entry and no medium are not problems and are skipped without a word.
    if (error == 0 || error == ENODEV || error == ENOENT || error == ENOMEDIUM) continue;
    // A disk UDisks will open after a password is listed if it fits under kMaxListedDiskBytes; a
    // larger one falls through to the problems instead.
    if (probe->GetUdisksReply().status == platform::UdisksStatus::kNeedsPassword &&
        whole[n].size_bytes <= kMaxListedDiskBytes) {
      auto listed = MakeListed(std::move(probe));
      listed->path = QString::fromStdString(whole[n].dev_path);
      listed->name = QString::fromStdString(whole[n].name);
      listed->local = IsLocalBus(whole[n].bus_type);
      const QString text =
          QString::fromStdString(whole[n].vendor + " " + whole[n].product).simplified();
      listed->description = text.isEmpty() ? listed->name : text;
      listed->needs_password = true;
      listed->disk_number = static_cast<int32_t>(n);
      listed->listed_bytes = whole[n].size_bytes;
      disks_.push_back(std::move(listed));
      continue;
    }
    // The reason with what to do, after "cannot open PATH: ".
    std::string reason = probe->GetOpenProblem();
    const std::string head = "cannot open " + whole[n].dev_path + ": ";
    // Only a reason that starts with this prefix is cut, e.g. "cannot open PATH: busy" becomes
    // "busy".
    if (reason.rfind(head, 0) == 0) reason.erase(0, head.size());
    problems << Tr(kTxtUnreadableDisks)
                    .arg(QString::fromStdString(whole[n].dev_path))
                    .arg(QString::fromStdString(reason));
  }
  problems_->setText(problems.join(QLatin1Char('\n')));
  problems_->setVisible(!problems.isEmpty());
  RebuildEntries();
  Rebuild();
}

void CCardPartiPage::RebuildEntries() {
  if (model_) model_->Reset({}, {});
  entries_.clear();
  std::vector<IStorageDev*> all;
  for (const auto& d : disks_) {
    // A locked disk has no open device, so it makes no entries until it is authorised.
    if (!d->needs_password) all.push_back(d->device.get());
  }
  for (const auto& d : images_) all.push_back(d->device.get());
  BuildDeviceList(all, entries_);
}

void CCardPartiPage::Rebuild() {
  // Which of the two model types is used depends on the local-drives button.
  auto model = show_local_ ? std::unique_ptr<PartitionListModel>(new FileTypeRecvListModel)
                           : std::unique_ptr<PartitionListModel>(new NonLocalPartitionListMode);
  std::vector<const ListedDisk*> listed;
  for (const auto& d : disks_) listed.push_back(d.get());
  for (const auto& d : images_) listed.push_back(d.get());
  model->Reset(listed, entries_);
  QItemSelectionModel* old_selection = view_->selectionModel();
  view_->setModel(model.get());
  // setModel does not delete the view's old selection model, so it is deleted here. The old model
  // is then freed when model_ is reassigned, only after the view points at the new one.
  delete old_selection;
  model_ = std::move(model);
  view_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // A dynamic volume's layout and members are read whole.
  view_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // The empty label shows whenever the model has no rows.
  empty_->setVisible(model_->rowCount() == 0);
}

void CCardPartiPage::SetShowLocalDrives(bool on) {
  // setChecked below fires toggled, which calls back here; this check ends that loop and skips a
  // needless rebuild.
  if (on == show_local_) return;
  show_local_ = on;
  local_button_->setChecked(on);
  Rebuild();
}

void CCardPartiPage::OpenDiskImage() {
  const QStringList paths = Prompter().ChooseFiles(this, Tr(kTxtOpenDiskImageCaption), Tr(kTxtOpenDiskImageFilter));
  // A cancelled file dialog returns no paths and changes nothing.
  if (!paths.isEmpty()) OpenImages(paths);
}

bool CCardPartiPage::OpenImage(const QString& path) { return OpenImages({path}); }

// Returns false when no image opened, and true only when every path opened; each failure is
// reported on its own.
bool CCardPartiPage::OpenImages(const QStringList& paths) {
  bool all = true;
  const ListedDisk* first = nullptr;
  for (const QString& path : paths) {
    std::string error;
    auto device = app::OpenSource(path.toStdString(), &error);
    if (!device) {
      Ask(this, QString::fromStdString(error), PromptIcon::kWarning);
      all = false;
      continue;
    }
    auto listed = MakeListed(std::move(device));
    listed->path = path;
    listed->name = QFileInfo(path).fileName();
    listed->description = Tr(kTxtDiskImage);
    if (first == nullptr) first = listed.get();
    images_.push_back(std::move(listed));
  }
  if (first == nullptr) return false;
  // The disks of a dynamic group opened together make its volumes.
  RebuildEntries();
  Rebuild();
  // The first new disk row is selected.
  for (int r = 0; r < model_->rowCount(); ++r) {
    // Only the disk row of the first new image matches, so that row ends up selected.
    if (model_->Row(r).disk == first && model_->Row(r).entry == nullptr) SelectRow(r);
  }
  return all;
}

std::vector<std::unique_ptr<ListedDisk>> CCardPartiPage::TakeImages() {
  // The rows and entries point into the images, so both go before the images are taken away.
  if (model_) model_->Reset({}, {});
  entries_.clear();
  auto images = std::move(images_);
  // A moved-from vector is only valid, not empty, so it is cleared explicitly.
  images_.clear();
  RebuildEntries();
  Rebuild();
  return images;
}

void CCardPartiPage::AdoptImages(std::vector<std::unique_ptr<ListedDisk>> images) {
  for (auto& i : images) images_.push_back(std::move(i));
  RebuildEntries();
  Rebuild();
}

void CCardPartiPage::SelectRow(int row) {
  // A row out of range, -1 included, clears both the selection and the current index.
  if (row < 0 || row >= model_->rowCount()) {
    view_->clearSelection();
    view_->setCurrentIndex({});
    return;
  }
  view_->setCurrentIndex(model_->index(row, 0));
  view_->selectionModel()->select(model_->index(row, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int CCardPartiPage::SelectedRow() const {
  const auto rows = view_->selectionModel() ? view_->selectionModel()->selectedRows() : QModelIndexList();
  // Gives -1 when nothing is selected or the view has no selection model yet.
  return rows.isEmpty() ? -1 : rows.front().row();
}

// Returns the empty label's text when it is shown or the list has no rows, otherwise an empty
// string.
QString CCardPartiPage::EmptyText() const { return empty_->isVisible() || model_->rowCount() == 0 ? empty_->text() : QString(); }
QString CCardPartiPage::ProblemText() const { return problems_->text(); }

bool CCardPartiPage::Authorise(ListedDisk* disk) {
  // Only here may polkit ask: the list itself never prompts.
  const platform::UdisksPolicy quiet = platform::GetUdisksPolicy();
  // Only the prompt flag changes, and the previous policy is put back right after this one open,
  // whether or not it succeeds.
  platform::UdisksPolicy prompt = quiet;
  prompt.prompt = true;
  platform::SetUdisksPolicy(prompt);
  auto opened = std::make_unique<CDiskDev>(disk->disk_number);
  platform::SetUdisksPolicy(quiet);
  if (!opened->IsOpen()) {
    Ask(this, QString::fromStdString(opened->GetOpenProblem()), PromptIcon::kWarning);
    return false;
  }
  opened->GetSectorCount();
  // The rows point at the disks: let go of them before the disk changes.
  if (model_) model_->Reset({}, {});
  entries_.clear();
  disk->device = std::move(opened);
  disk->needs_password = false;
  RebuildEntries();
  Rebuild();
  for (int r = 0; r < model_->rowCount(); ++r) {
    // The rebuilt list has new rows, so the authorised disk's own row is selected again.
    if (model_->Row(r).disk == disk && model_->Row(r).entry == nullptr) SelectRow(r);
  }
  return true;
}

void CCardPartiPage::Next() {
  if (const int chosen = SelectedRow(); chosen >= 0) {
    const DeviceRow& row = model_->Row(chosen);
    // Only a locked disk row needs opening; partition rows and open disks pass.
    const ListedDisk* locked =
        row.entry == nullptr && row.disk && row.disk->needs_password ? row.disk : nullptr;
    // The disk is owned by disks_; the row (gone once the list is rebuilt)
    // only points at it.
    for (auto& d : disks_) {
      // The owning pointer is looked up because Authorise changes the disk; a failed or refused
      // open leaves the page as it was.
      if (locked != nullptr && d.get() == locked && !Authorise(d.get())) return;
    }
  }
  // Read again here because Authorise rebuilds the model and its rows.
  const int selected = SelectedRow();
  const RecoveryMode mode = frame_->Modes().Mode();
  if (mode == RecoveryMode::kLostPartition) {
    // Lost partitions are searched on a whole disk: its row, nothing else.
    const DeviceRow* row = selected >= 0 ? &model_->Row(selected) : nullptr;
    // Any row other than a whole disk passes no device at all.
    RunLostPartitionModeFlow(frame_, row && row->entry == nullptr ? row->disk->device.get() : nullptr);
    return;
  }
  if (selected < 0) {
    // With no selection, the Deleted and Complete modes ask for a partition and every other mode
    // for a drive.
    if (mode == RecoveryMode::kDeleted || mode == RecoveryMode::kComplete) {
      Ask(this, Tr(kTxtSelectPartition), PromptIcon::kWarning);
    } else {
      Ask(this, Tr(kTxtSelectDriveWarning), PromptIcon::kWarning);
    }
    return;
  }
  // The row is held by value rather than as a reference into the model.
  const DeviceRow row = model_->Row(selected);
  IStorageDev* disk = row.disk ? row.disk->device.get() : nullptr;
  IStorageDev* device = row.entry ? row.entry->device.get() : disk;
  switch (mode) {
    case RecoveryMode::kDeleted:
      RunDeletedModeFlow(frame_, disk, row.entry, app::EntriesOnDisk(entries_, disk));
      break;
    case RecoveryMode::kComplete:
      RunCompleteModeFlow(frame_, disk, row.entry);
      break;
    default:
      // A whole disk: the places of the list that lie on it, in list order.
      RunCardFlow(frame_, device, row.entry, row.entry ? std::vector<const DeviceEntry*>{} : app::ListedEntries(entries_));
      break;
  }
}

void CCardPartiPage::ShowLanguageMenu() {
  QMenu menu(this);
  for (const auto& l : LanguageMenu()) {
    QAction* action = menu.addAction(QString::fromUtf8(l.label));
    action->setData(l.selector);
    action->setCheckable(true);
    // The current language's item is checked.
    action->setChecked(l.selector == CurrentLanguageSelector());
  }
  menu.addSeparator();
  QAction* add = menu.addAction(QString::fromLatin1(kAddYourLanguageLabel));
  add->setData(kAddYourLanguageCommand);
  QAction* chosen = menu.exec(language_->mapToGlobal(QPoint(0, language_->height())));
  if (chosen == nullptr) return;  // dismissed
  const int selector = chosen->data().toInt();
  if (selector == kAddYourLanguageCommand) {
    const QString address = AddYourLanguageAddress();
    // An empty address opens nothing.
    if (!address.isEmpty()) Prompter().OpenFolder(address);
    return;
  }
  // The page is replaced: nothing of it may run after this.
  frame_->ChangeLanguage(selector);
}

}  // namespace cr::ui
