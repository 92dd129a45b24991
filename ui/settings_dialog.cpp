/*
 * Edits the advanced RAW recovery settings through a working AdvancedSettingsModel copied from the
 * current scan settings. Each control change is passed to the model, then Sync repaints every
 * control from the model, so the model alone decides checks, enablement and the size text. The
 * syncing_ flag keeps the signals raised by Sync's own updates from feeding back into the model.
 * OK writes the model into the scan settings; Cancel leaves them untouched.
 */
#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/file_browser.h"
#include "ui/texts.h"
#include "workflow/config/file_type_catalogue.h"

namespace cr::ui {

namespace {

// Group items carry only kGroupRole, type items carry both roles; the itemChanged handler tells
// them apart by whether kTypeRole is set.
constexpr int kGroupRole = Qt::UserRole + 1;  // tree group of a group item
constexpr int kTypeRole = Qt::UserRole + 2;   // index within the group of a type item

// The file names whose icons stand for the groups, in tree order.
constexpr const char* kGroupIconNames[6] = {"file.bmp", "file.doc", "file.cab", "file.wav", "file.pst", "file.mdb"};

Qt::CheckState ToQt(CheckState s) {
  return s == CheckState::kChecked ? Qt::Checked : s == CheckState::kPartial ? Qt::PartiallyChecked : Qt::Unchecked;
}

}  // namespace

// The model starts as a copy of the current scan settings, so nothing reaches them before accept.
CAdvancedSettingsDlg::CAdvancedSettingsDlg(QWidget* parent) : QDialog(parent), model_(GetScanSettings()) {
  setWindowTitle(Tr(kTxtSettingsCaption));
  auto* layout = new QVBoxLayout(this);
  auto* tabs = new QTabWidget(this);
  auto* page = new QWidget(tabs);
  auto* raw = new QVBoxLayout(page);
  recover_raw_ = new QCheckBox(Tr(kTxtRecoverRaw), page);
  QFont bold = recover_raw_->font();
  bold.setBold(true);
  recover_raw_->setFont(bold);
  raw->addWidget(recover_raw_);
  auto* size_row = new QHBoxLayout;
  size_row->addWidget(new QLabel(Tr(kTxtMaxFileSize), page));
  size_ = new QLineEdit(page);
  size_row->addWidget(size_, 1);
  size_row->addWidget(new QLabel(Tr(kTxtBytes), page));
  raw->addLayout(size_row);
  raw_only_ = new QCheckBox(Tr(kTxtRawOnly), page);
  raw_only_->setFont(bold);
  raw->addWidget(raw_only_);
  raw->addWidget(new QLabel(Tr(kTxtExtraSearch), page));
  tree_ = new QTreeWidget(page);
  tree_->setHeaderHidden(true);
  raw->addWidget(tree_, 1);
  tabs->addTab(page, Tr(183));
  layout->addWidget(tabs, 1);

  FileTypeCache icons;
  const FileTypeCatalogue& catalogue = FileTypeCatalogue::Instance();
  auto& types = model_.Types();
  for (int g = 0; g < types.GroupCount(); ++g) {
    const FileTypeGroup& group = catalogue.Group(types.CatalogueGroup(g));
    auto* item = new QTreeWidgetItem(tree_);
    // Descriptions and group names follow the interface language.
    item->setText(0, group.nameStringId ? Tr(group.nameStringId) : FromU16(group.name));
    // Icons are looked up by a file name whose extension picks the type's icon.
    item->setIcon(0, icons.Icon(QString::fromLatin1(kGroupIconNames[g]), false));
    item->setData(0, kGroupRole, g);
    for (int i = 0; i < types.TypeCount(g); ++i) {
      const FileTypeEntry* entry = catalogue.FindById(types.TypeId(g, i));
      auto* child = new QTreeWidgetItem(item);
      child->setText(0, entry->descriptionStringId ? Tr(entry->descriptionStringId) : FromU16(entry->description));
      child->setIcon(0, icons.Icon(QStringLiteral("File.") + FromU16(entry->extension), false));
      child->setData(0, kGroupRole, g);
      child->setData(0, kTypeRole, i);
    }
  }

  auto* buttons = new QDialogButtonBox(this);
  auto* defaults = buttons->addButton(Tr(kTxtDefault), QDialogButtonBox::ResetRole);
  buttons->addButton(Tr(kTxtOk), QDialogButtonBox::AcceptRole);
  buttons->addButton(Tr(kTxtCancel), QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CAdvancedSettingsDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CAdvancedSettingsDlg::reject);
  connect(defaults, &QPushButton::clicked, this, [this] { RestoreDefaults(); });
  // Skipped while Sync runs, since Sync's setChecked also emits toggled; after a user change, Sync
  // refreshes the controls that depend on it, such as the enablement of the RAW controls.
  connect(recover_raw_, &QCheckBox::toggled, this, [this](bool on) {
    if (syncing_) return;
    model_.SetRecoverRawFiles(on);
    Sync();
  });
  connect(raw_only_, &QCheckBox::toggled, this, [this](bool on) {
    if (syncing_) return;
    model_.SetRawFilesOnly(on);
    Sync();
  });
  // textEdited fires only for user edits, not for setText, so no syncing_ check is needed here.
  connect(size_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_.EditSizeText(ToU16(text));
    Sync();
  });
  // Sync's setCheckState also emits itemChanged, hence the guard. A click goes to the model, which
  // decides the new states of the group and its types, and Sync then shows them all.
  connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
    if (syncing_) return;
    const int g = item->data(0, kGroupRole).toInt();
    if (item->data(0, kTypeRole).isValid()) {
      model_.Types().ClickType(g, item->data(0, kTypeRole).toInt());
    } else {
      model_.Types().ClickGroup(g);
    }
    Sync();
  });
  Sync();
  resize(420, 520);
}

void CAdvancedSettingsDlg::Sync() {
  // The flag is held for every update below and cleared only at the end, so no handler acts on
  // changes made here.
  syncing_ = true;
  recover_raw_->setChecked(model_.RecoverRawFiles());
  raw_only_->setChecked(model_.RawFilesOnly());
  const bool enabled = model_.RawControlsEnabled();
  raw_only_->setEnabled(enabled);
  size_->setEnabled(enabled);
  tree_->setEnabled(enabled);
  const QString size = FromU16(model_.SizeText());
  // The text is set only when it differs, since setText would move the cursor while the user is
  // typing.
  if (size_->text() != size) size_->setText(size);
  auto& types = model_.Types();
  for (int g = 0; g < tree_->topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = tree_->topLevelItem(g);
    group->setCheckState(0, ToQt(types.GroupState(g)));
    for (int i = 0; i < group->childCount(); ++i) {
      group->child(i)->setCheckState(0, types.IsTypeChecked(types.TypeId(g, i)) ? Qt::Checked : Qt::Unchecked);
    }
  }
  syncing_ = false;
}

void CAdvancedSettingsDlg::RestoreDefaults() {
  model_.RestoreDefaults();
  Sync();
}

void CAdvancedSettingsDlg::accept() {
  // Only the model's state reaches the scan settings here; closing through Cancel discards it.
  model_.ApplyTo(GetScanSettings());
  QDialog::accept();
}

void RunAdvancedSettings(QWidget* parent) {
  // Runs modally on the stack; the dialog is destroyed once exec returns.
  CAdvancedSettingsDlg dialog(parent);
  dialog.exec();
}

}  // namespace cr::ui
