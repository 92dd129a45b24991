#pragma once
// Every text the GUI shows comes from the string table by number: the
// engine's table (support/string_table.h) and the GUI's own entries below. A
// translation overlays both (language.h).

#include <QString>

namespace cr::ui {

// The GUI's own entries. Numbers below 20000 are those of the shared table.
enum TextId : int {
  kTxtNoFilesFound = 106,
  kTxtDeletedRecovery = 211,
  kTxtCompleteRecovery = 212,
  kTxtDigitalMediaRecovery = 213,
  kTxtSelectPartition = 268,
  kTxtSelectDriveWarning = 279,
  kTxtNotRecognized = 280,
  kTxtSelectDriveHeader = 286,
  kTxtNoFilesOnDevice = 331,

  kTxtAppTitle = 20000,
  kTxtNext, kTxtNextTip, kTxtBack, kTxtBackTip, kTxtHome, kTxtHomeTip,
  kTxtAdvancedSettings, kTxtAdvancedSettingsTip, kTxtRefresh, kTxtRefreshTip,
  kTxtShowLocalDrives, kTxtShowLocalDrivesTip, kTxtOpenDiskImage, kTxtOpenDiskImageTip,
  kTxtOpenDiskImageCaption, kTxtOpenDiskImageFilter,
  kTxtNoCardDetected, kTxtColVolume, kTxtColDevice, kTxtColDrive, kTxtColCapacity,
  kTxtColInformation, kTxtWholeDisk, kTxtDiskImage, kTxtUnreadableDisks, kTxtLanguage,
  kTxtMode,
  // closing
  kTxtLeaveResults, kTxtLeaveFoundPartitions,
  // scanning dialog
  kTxtFullScan, kTxtFatBoot, kTxtFatFolders, kTxtNtfsBoot, kTxtNtfsFileRecords,
  kTxtFilesIdentified, kTxtTotalFilesFound, kTxtElapsed, kTxtTimeLeft, kTxtShowHideDetails,
  kTxtCancel, kTxtStopSearching, kTxtSearching, kTxtCancelling,
  // tree-building dialog
  kTxtBuildingTree, kTxtAbortBuilding,
  // file browser
  kTxtColName, kTxtColSize, kTxtColFileType, kTxtColModified, kTxtColFilesCount,
  kTxtColCreated, kTxtColAccessed, kTxtUp, kTxtUpTip, kTxtSelectAll, kTxtSelectAllTip,
  kTxtDeselectAll, kTxtDeselectAllTip, kTxtSave, kTxtSaveTip, kTxtBrowserHint,
  kTxtLegendCompressed, kTxtLegendEncrypted, kTxtStatusTotal, kTxtStatusSelected,
  kTxtNothingChecked,
  // saving
  kTxtSelectPathCaption, kTxtBrowse, kTxtOk, kTxtSavingFiles, kTxtSavedDataSize,
  kTxtTotalDataSize, kTxtSavingFileName, kTxtQuitSaving, kTxtAborting, kTxtSavingResult,
  kTxtOpenSavedPath, kTxtFilesFailed, kTxtCalculating,
  // found partitions
  kTxtColPartition, kTxtColLabel, kTxtColStartLba, kTxtColSuggested, kTxtColOptions,
  kTxtColFilesMatch, kTxtColFoldersMatch, kTxtFoundPartitionsHeader,
  // settings dialog
  kTxtSettingsCaption, kTxtRecoverRaw, kTxtMaxFileSize, kTxtBytes, kTxtRawOnly,
  kTxtExtraSearch, kTxtDefault,
  // command line of the GUI
  kTxtBadCommandLine,
  // single-file recovery
  kTxtRecoverFileAs = 21600, kTxtRecoverFileCaption, kTxtTypeFileFallback, kTxtAllFilesFilter,
  kTxtRecovering, kTxtRemainingTime, kTxtAbort, kTxtRecoverFileFailed, kTxtRecoverCompleted,
  kTxtUnfinishedKept,
  // search and find
  kTxtSearchFiles = 21000, kTxtSearchFilesTip, kTxtFindFile, kTxtFindFileTip, kTxtSearchListTitle,
  kTxtSearchListTitleCut, kTxtLocateInMainList, kTxtNoFilesMatch, kTxtSearchName, kTxtAutoSelect,
  kTxtSearchLocation, kTxtSearchType, kTxtSearchDate, kTxtSearchSize, kTxtSearchOther, kTxtDateModified,
  kTxtDateCreated, kTxtDateAccessed, kTxtInLast, kTxtMonths, kTxtDays, kTxtDateFrom, kTxtDateUpTo,
  kTxtSmallerThan, kTxtBiggerThan, kTxtKB, kTxtCaseSensitive, kTxtIncludeEncrypted, kTxtFindName,
  kTxtMatchCase, kTxtWholeWord, kTxtFindNext, kTxtClose, kTxtTypeAllFiles, kTxtTypeAllKnown,
  // dynamic-disk volumes and floppy drives on the device page
  kTxtDynamicVolumeRow = 21800, kTxtDynamicMembers, kTxtMissingMember, kTxtFloppyDrive,
  // thumbnail grid
  kTxtThumbnail = 21400, kTxtThumbnailTip,
  // preview
  kTxtPreviewCannot = 21200, kTxtPreviewDirectory, kTxtPreviewEncrypted, kTxtPreviewTooBig,
  kTxtPreviewFail, kTxtPreviewLoading, kTxtPreviewCaption, kTxtPreviewTabText, kTxtPreviewTabHex,
  kTxtPreviewTabPicture, kTxtPreviewNoPicture,
  kTxtLastUiText
};

// The text of an entry, translated when the language has it.
QString Tr(int id);
// The untranslated English text.
QString EnglishText(int id);
// Whether the table (shared or own) holds the entry.
bool HasText(int id);

}  // namespace cr::ui
