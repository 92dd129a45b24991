// The advanced settings dialog over its model: what the controls show and
// what OK and Cancel leave in the settings.

#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include "tests/ui/ui_test_support.h"
#include "ui/settings_dialog.h"
#include "workflow/config/scan_settings.h"

namespace cr::ui::test {

class SettingsTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs init before every test slot. It resets the shared settings from GetScanSettings,
  // so each case opens the dialog on the same model: raw recovery on, raw-only off, a
  // 50000000-byte limit and every type selected. The OK case reads these values back first, and
  // the cancel case expects the 1 set here.
  void init() {
    ScanSettings& s = GetScanSettings();
    s.RecoverRawFiles = 1;
    s.RawFilesOnly = 0;
    s.MaxRawFileSize = 50000000;
    SelectAllTypes();
  }

  void ControlsFollowTheModelAndOkWritesTheSettings() {
    CAdvancedSettingsDlg dialog(nullptr);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Advanced Settings"));
    QCOMPARE(dialog.SizeBox()->text(), QStringLiteral("50000000"));
    QCOMPARE(dialog.Tree()->topLevelItemCount(), 6);
    QCOMPARE(dialog.Tree()->topLevelItem(0)->text(0), QStringLiteral("Graphics"));
    QCOMPARE(dialog.Tree()->topLevelItem(0)->checkState(0), Qt::Checked);

    // Only JPG and TIF: uncheck the graphics group, check the two types,
    // uncheck every other group.
    QTreeWidgetItem* graphics = dialog.Tree()->topLevelItem(0);
    graphics->setCheckState(0, Qt::Unchecked);
    for (int i = 0; i < graphics->childCount(); ++i) {
      const QString text = graphics->child(i)->text(0);
      // "(.jpg" is left open, so an entry listing more extensions after .jpg still matches.
      // "(.tif)" matches only an entry whose list is exactly that one extension.
      if (text.contains(QStringLiteral("(.jpg")) || text.contains(QStringLiteral("(.tif)"))) {
        graphics->child(i)->setCheckState(0, Qt::Checked);
      }
    }
    // With two children checked and the rest unchecked, the group reports PartiallyChecked rather
    // than the Unchecked it was just given.
    QCOMPARE(graphics->checkState(0), Qt::PartiallyChecked);
    for (int g = 1; g < 6; ++g) dialog.Tree()->topLevelItem(g)->setCheckState(0, Qt::Unchecked);

    // Every edit is read as a number: a negative one shows 0.
    dialog.SizeBox()->selectAll();
    QTest::keyClicks(dialog.SizeBox(), QStringLiteral("-"));
    QCOMPARE(dialog.SizeBox()->text(), QStringLiteral("0"));
    dialog.SizeBox()->selectAll();
    QTest::keyClicks(dialog.SizeBox(), QStringLiteral("4096"));
    QCOMPARE(dialog.SizeBox()->text(), QStringLiteral("4096"));

    dialog.RawOnlyBox()->setChecked(true);
    dialog.accept();
    const ScanSettings& s = GetScanSettings();
    // Only the two checked leaves reach SelectedFileTypes, as 32 then 59; the five unchecked
    // groups add nothing.
    QCOMPARE(s.SelectedFileTypes, (std::vector<int32_t>{32, 59}));
    QCOMPARE(s.MaxRawFileSize, uint64_t{4096});
    QCOMPARE(s.RawFilesOnly, 1);
  }

  void UncheckingRawRecoveryDisablesAndClearsRawOnly() {
    CAdvancedSettingsDlg dialog(nullptr);
    dialog.RawOnlyBox()->setChecked(true);
    dialog.RecoverRawBox()->setChecked(false);
    // Turning raw recovery off both clears and disables raw-only, and disables the size box and
    // the type tree with it.
    QVERIFY(!dialog.RawOnlyBox()->isChecked());
    QVERIFY(!dialog.RawOnlyBox()->isEnabled());
    QVERIFY(!dialog.SizeBox()->isEnabled());
    QVERIFY(!dialog.Tree()->isEnabled());
    // RestoreDefaults turns raw recovery back on and re-enables the tree. Unchecking it again
    // before accept shows that OK then writes 0 for both flags.
    dialog.RestoreDefaults();
    QVERIFY(dialog.RecoverRawBox()->isChecked());
    QVERIFY(dialog.Tree()->isEnabled());
    dialog.RecoverRawBox()->setChecked(false);
    dialog.accept();
    QCOMPARE(GetScanSettings().RecoverRawFiles, 0);
    QCOMPARE(GetScanSettings().RawFilesOnly, 0);
  }

  void CancelChangesNothing() {
    {
      // The inner scope destroys the dialog before the settings are read, so anything done on
      // destruction is also covered by the check.
      CAdvancedSettingsDlg dialog(nullptr);
      dialog.RecoverRawBox()->setChecked(false);
      dialog.reject();
    }
    QCOMPARE(GetScanSettings().RecoverRawFiles, 1);
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::SettingsTest)
#include "settings_test.moc"
