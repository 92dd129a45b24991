/*
 * Resolves interface text ids to strings. Ids found in this file's own English table are served
 * from it, other ids come from the shared string table, and Tr puts a translation for the current
 * interface language ahead of both. HasText reports whether an id has English text from either
 * source.
 */
#include "ui/texts.h"

#include <unordered_map>

#include "support/string_table.h"
#include "ui/language.h"

namespace cr::ui {

namespace {

// Built once, at the first call. The entries keep placeholders in several styles ("%1", "%s",
// "%d", "%.26s") that callers replace themselves, so each caller must use the style its text
// holds. The own table is consulted before the shared one, so its entries take precedence for the
// same id.
const std::unordered_map<int, const char*>& OwnTable() {
  static const std::unordered_map<int, const char*> table = {
      {kTxtSelectDriveWarning, "Please select the drive you want to recover."},
      {kTxtNotRecognized, "The file system cannot be recognized."},
      {kTxtAppTitle, "Card Recovery"},
      {kTxtNext, "Next"},
      {kTxtNextTip, "Click this when you have the drive selected."},
      {kTxtBack, "Back"},
      {kTxtBackTip, "Back to the previous step."},
      {kTxtHome, "Home"},
      {kTxtHomeTip, "Return to main interface."},
      {kTxtAdvancedSettings, "Advanced Settings"},
      {kTxtAdvancedSettingsTip, "Tune recovery settings in \"Advanced Settings\" dialog."},
      {kTxtRefresh, "Refresh"},
      {kTxtRefreshTip, "Search newly connected devices."},
      {kTxtShowLocalDrives, "Show Local Drives"},
      {kTxtShowLocalDrivesTip, "Show/Hide local drives."},
      {kTxtOpenDiskImage, "Open Disk Image\u2026"},
      {kTxtOpenDiskImageTip, "Open a disk image file or a block device as a disk."},
      {kTxtOpenDiskImageCaption, "Open Disk Image"},
      {kTxtOpenDiskImageFilter, "Disk images (*.img *.dd *.raw *.bin);;All files (*)"},
      {kTxtNoCardDetected, "No card detected. Please connect your card and click the 'Refresh' button."},
      {kTxtColVolume, "Volume"},
      {kTxtColDevice, "Device"},
      {kTxtColDrive, "Drive"},
      {kTxtColCapacity, "Capacity"},
      {kTxtColInformation, "Information"},
      {kTxtWholeDisk, "Disk %1"},
      {kTxtDiskImage, "Disk image"},
      {kTxtUnreadableDisks, "%1 cannot be read: %2"},
      {kTxtLanguage, "Language"},
      {kTxtMode, "Mode"},
      {kTxtLeaveResults, "Are you sure you want to leave this interface? You'll need to do the scan again. "},
      {kTxtLeaveFoundPartitions, "The current results will not be saved. Do you wish to continue? "},
      {kTxtFullScan, "Full Scan"},
      {kTxtFatBoot, "FAT Boot:"},
      {kTxtFatFolders, "FAT Folders:"},
      {kTxtNtfsBoot, "NTFS Boot:"},
      {kTxtNtfsFileRecords, "NTFS File Records:"},
      {kTxtFilesIdentified, "Files Identified:"},
      {kTxtTotalFilesFound, "Total Files Found:"},
      {kTxtElapsed, "Elapsed time:"},
      {kTxtTimeLeft, "Time left:"},
      {kTxtShowHideDetails, "Show/Hide details"},
      {kTxtCancel, "Cancel"},
      {kTxtStopSearching, "Do you want to stop searching?"},
      {kTxtSearching, "Searching"},
      {kTxtCancelling, "Cancelling..."},
      {kTxtBuildingTree, "Building directory tree"},
      {kTxtAbortBuilding, "Abort building?"},
      {kTxtColName, "Name"},
      {kTxtColSize, "Size"},
      {kTxtColFileType, "File Type"},
      {kTxtColModified, "Modification Time"},
      {kTxtColFilesCount, "Files Count"},
      {kTxtColCreated, "Create Time"},
      {kTxtColAccessed, "Last Access Time"},
      {kTxtUp, "Up"},
      {kTxtUpTip, "Move up to the parent folder (Backspace)."},
      {kTxtSelectAll, "Select All"},
      {kTxtSelectAllTip, "Select all items in the files list."},
      {kTxtDeselectAll, "Deselect All"},
      {kTxtDeselectAllTip, "Deselect all items in the files list."},
      {kTxtSave, "Save >"},
      {kTxtSaveTip, "Check the files you want to recover and click to save."},
      {kTxtBrowserHint, "Double click on the file to preview; select files to recover"},
      {kTxtLegendCompressed, "Blue text represent Compressed file"},
      {kTxtLegendEncrypted, "Green text represent Encrypted file"},
      {kTxtStatusTotal, "Total %s in %d files, "},
      {kTxtStatusSelected, "Selected %s in %d files."},
      {kTxtNothingChecked, "Please check the files that you want to save"},
      {kTxtSelectPathCaption, "Select path to save files"},
      {kTxtBrowse, "Browse..."},
      {kTxtOk, "OK"},
      {kTxtSavingFiles, "Saving files"},
      {kTxtSavedDataSize, "Saved Data Size:"},
      {kTxtTotalDataSize, "Total Data Size:"},
      {kTxtSavingFileName, "Saving File Name:"},
      {kTxtQuitSaving, "Quit Saving?"},
      {kTxtAborting, "Aborting..."},
      {kTxtSavingResult, "Saving result"},
      {kTxtOpenSavedPath, "Open Saved Path"},
      {kTxtFilesFailed, "%d files could not be recovered."},
      {kTxtCalculating, "Calculating..."},
      {kTxtColPartition, "Partition"},
      {kTxtColLabel, "Label"},
      {kTxtColStartLba, "Start LBA"},
      {kTxtColSuggested, "Suggested"},
      {kTxtColOptions, "Options"},
      {kTxtColFilesMatch, "Files Match"},
      {kTxtColFoldersMatch, "Folders Match"},
      {kTxtFoundPartitionsHeader, "Check the partitions you want to recover and click Next."},
      {kTxtSettingsCaption, "Adanced Setting"},
      {kTxtRecoverRaw, "Recover RAW files:"},
      {kTxtMaxFileSize, "Maximal file size:"},
      {kTxtBytes, "Bytes."},
      {kTxtRawOnly, "Recover RAW files only"},
      {kTxtExtraSearch, "Extra Search for known file Types:"},
      {kTxtDefault, "Default"},
      {kTxtBadCommandLine, "Invlidate command line param."},
      {kTxtPreviewCannot, "Cannot preview this file."},
      {kTxtPreviewDirectory, "Cannot preview directory."},
      {kTxtPreviewEncrypted, "Cannot preview encrypted file."},
      {kTxtPreviewTooBig, "The file is too big to preview. (Max size: 80M)"},
      {kTxtPreviewFail, "File preview fail."},
      {kTxtPreviewLoading, "Loading..."},
      {kTxtPreviewCaption, "File Preview - "},
      {kTxtPreviewTabText, " Text "},
      {kTxtPreviewTabHex, " Hex "},
      {kTxtPreviewTabPicture, " Picture "},
      {kTxtPreviewNoPicture, "This file cannot be displayed as a picture."},
  };
  return table;
}

}  // namespace

QString EnglishText(int id) {
  const auto& own = OwnTable();
  // Own entries are stored as UTF-8, so characters such as the ellipsis in "Open Disk Image…"
  // survive the conversion.
  if (auto it = own.find(id); it != own.end()) return QString::fromUtf8(it->second);
  // Ids absent from the own table get whatever the shared table returns, which HasText treats as
  // missing when it is empty.
  const std::u16string& shared = GetStringText(id);
  return QString::fromUtf16(shared.data(), static_cast<qsizetype>(shared.size()));
}

// An id in the own table counts as present whatever its text; a shared-table id counts only when
// its text is not empty.
bool HasText(int id) { return OwnTable().count(id) != 0 || !GetStringText(id).empty(); }

QString Tr(int id) {
  // A translation, when the language module returns one, wins; otherwise the English text is used,
  // so untranslated ids still show text.
  if (const QString* translated = TranslatedText(id)) return *translated;
  return EnglishText(id);
}

}  // namespace cr::ui
