#pragma once
// The advanced settings dialog ("Advanced Settings"): the RAW page over
// AdvancedSettingsModel. OK writes the settings for the current run.

#include <QDialog>
#include <memory>

#include "workflow/config/scan_settings.h"

class QCheckBox;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace cr::ui {

class CAdvancedSettingsDlg : public QDialog {
 public:
  explicit CAdvancedSettingsDlg(QWidget* parent);
  AdvancedSettingsModel& Model() { return model_; }
  QCheckBox* RecoverRawBox() const { return recover_raw_; }
  QCheckBox* RawOnlyBox() const { return raw_only_; }
  QLineEdit* SizeBox() const { return size_; }
  QTreeWidget* Tree() const { return tree_; }
  // Shows the model's state in the controls.
  void Sync();
  void RestoreDefaults();
  void accept() override;

 private:
  AdvancedSettingsModel model_;
  QCheckBox* recover_raw_ = nullptr;
  QCheckBox* raw_only_ = nullptr;
  QLineEdit* size_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  bool syncing_ = false;
};

// Opens the dialog modally.
void RunAdvancedSettings(QWidget* parent);

}  // namespace cr::ui
