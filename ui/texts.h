#pragma once
// Every text the GUI shows comes from the string table by number: the
// engine's table (support/string_table.h) and the GUI's own entries below. A
// translation overlays both (language.h).

#include <QString>

#include <string>
#include <string_view>

namespace cr::ui {

// The GUI's own entries. Numbers below 20000 are those of the shared table.
// Every number is written out: the shipped translations are keyed by it, so
// an entry never changes its number and a new text takes an unused one
// (tests/ui/text_ids_test.cpp pins each number to its English text).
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
  kTxtNext = 20001,
  kTxtNextTip = 20002,
  kTxtBack = 20003,
  kTxtBackTip = 20004,
  kTxtHome = 20005,
  kTxtHomeTip = 20006,
  kTxtAdvancedSettings = 20007,
  kTxtAdvancedSettingsTip = 20008,
  kTxtRefresh = 20009,
  kTxtRefreshTip = 20010,
  kTxtShowLocalDrives = 20011,
  kTxtShowLocalDrivesTip = 20012,
  kTxtOpenDiskImage = 20013,
  kTxtOpenDiskImageTip = 20014,
  kTxtOpenDiskImageCaption = 20015,
  kTxtOpenDiskImageFilter = 20016,
  kTxtNoCardDetected = 20017,
  kTxtColVolume = 20018,
  kTxtColDevice = 20019,
  kTxtColDrive = 20020,
  kTxtColCapacity = 20021,
  kTxtColInformation = 20022,
  kTxtWholeDisk = 20023,
  kTxtDiskImage = 20024,
  kTxtUnreadableDisks = 20025,
  kTxtLanguage = 20026,
  kTxtMode = 20027,
  // closing
  kTxtLeaveResults = 20028,
  kTxtLeaveFoundPartitions = 20029,
  // scanning dialog
  kTxtFullScan = 20030,
  kTxtFatBoot = 20031,
  kTxtFatFolders = 20032,
  kTxtNtfsBoot = 20033,
  kTxtNtfsFileRecords = 20034,
  kTxtFilesIdentified = 20035,
  kTxtTotalFilesFound = 20036,
  kTxtElapsed = 20037,
  kTxtTimeLeft = 20038,
  kTxtShowHideDetails = 20039,
  kTxtCancel = 20040,
  kTxtStopSearching = 20041,
  kTxtSearching = 20042,
  kTxtCancelling = 20043,
  // tree-building dialog
  kTxtBuildingTree = 20044,
  kTxtAbortBuilding = 20045,
  // file browser
  kTxtColName = 20046,
  kTxtColSize = 20047,
  kTxtColFileType = 20048,
  kTxtColModified = 20049,
  kTxtColFilesCount = 20050,
  kTxtColCreated = 20051,
  kTxtColAccessed = 20052,
  kTxtUp = 20053,
  kTxtUpTip = 20054,
  kTxtSelectAll = 20055,
  kTxtSelectAllTip = 20056,
  kTxtDeselectAll = 20057,
  kTxtDeselectAllTip = 20058,
  kTxtSave = 20059,
  kTxtSaveTip = 20060,
  kTxtBrowserHint = 20061,
  kTxtLegendCompressed = 20062,
  kTxtLegendEncrypted = 20063,
  kTxtStatusTotal = 20064,
  kTxtStatusSelected = 20065,
  kTxtNothingChecked = 20066,
  // saving
  kTxtSelectPathCaption = 20067,
  kTxtBrowse = 20068,
  kTxtOk = 20069,
  kTxtSavingFiles = 20070,
  kTxtSavedDataSize = 20071,
  kTxtTotalDataSize = 20072,
  kTxtSavingFileName = 20073,
  kTxtQuitSaving = 20074,
  kTxtAborting = 20075,
  kTxtSavingResult = 20076,
  kTxtOpenSavedPath = 20077,
  kTxtFilesFailed = 20078,
  kTxtCalculating = 20079,
  // found partitions
  kTxtColPartition = 20080,
  kTxtColLabel = 20081,
  kTxtColStartLba = 20082,
  kTxtColSuggested = 20083,
  kTxtColOptions = 20084,
  kTxtColFilesMatch = 20085,
  kTxtColFoldersMatch = 20086,
  kTxtFoundPartitionsHeader = 20087,
  // settings dialog
  kTxtSettingsCaption = 20088,
  kTxtRecoverRaw = 20089,
  kTxtMaxFileSize = 20090,
  kTxtBytes = 20091,
  kTxtRawOnly = 20092,
  kTxtExtraSearch = 20093,
  kTxtDefault = 20094,
  // command line of the GUI
  kTxtBadCommandLine = 20095,
  // single-file recovery
  kTxtRecoverFileAs = 21600,
  kTxtRecoverFileCaption = 21601,
  kTxtTypeFileFallback = 21602,
  kTxtAllFilesFilter = 21603,
  kTxtRecovering = 21604,
  kTxtRemainingTime = 21605,
  kTxtAbort = 21606,
  kTxtRecoverFileFailed = 21607,
  kTxtRecoverCompleted = 21608,
  kTxtUnfinishedKept = 21609,
  // search and find
  kTxtSearchFiles = 21000,
  kTxtSearchFilesTip = 21001,
  kTxtFindFile = 21002,
  kTxtFindFileTip = 21003,
  kTxtSearchListTitle = 21004,
  kTxtSearchListTitleCut = 21005,
  kTxtLocateInMainList = 21006,
  kTxtNoFilesMatch = 21007,
  kTxtSearchName = 21008,
  kTxtAutoSelect = 21009,
  kTxtSearchLocation = 21010,
  kTxtSearchType = 21011,
  kTxtSearchDate = 21012,
  kTxtSearchSize = 21013,
  kTxtSearchOther = 21014,
  kTxtDateModified = 21015,
  kTxtDateCreated = 21016,
  kTxtDateAccessed = 21017,
  kTxtInLast = 21018,
  kTxtMonths = 21019,
  kTxtDays = 21020,
  kTxtDateFrom = 21021,
  kTxtDateUpTo = 21022,
  kTxtSmallerThan = 21023,
  kTxtBiggerThan = 21024,
  kTxtKB = 21025,
  kTxtCaseSensitive = 21026,
  kTxtIncludeEncrypted = 21027,
  kTxtFindName = 21028,
  kTxtMatchCase = 21029,
  kTxtWholeWord = 21030,
  kTxtFindNext = 21031,
  kTxtClose = 21032,
  kTxtTypeAllFiles = 21033,
  kTxtTypeAllKnown = 21034,
  // dynamic-disk volumes and floppy drives on the device page
  kTxtDynamicVolumeRow = 21800,
  kTxtDynamicMembers = 21801,
  kTxtMissingMember = 21802,
  kTxtFloppyDrive = 21803,
  // thumbnail grid
  kTxtThumbnail = 21400,
  kTxtThumbnailTip = 21401,
  // preview
  kTxtPreviewCannot = 21200,
  kTxtPreviewDirectory = 21201,
  kTxtPreviewEncrypted = 21202,
  kTxtPreviewTooBig = 21203,
  kTxtPreviewFail = 21204,
  kTxtPreviewLoading = 21205,
  kTxtPreviewCaption = 21206,
  kTxtPreviewTabText = 21207,
  kTxtPreviewTabHex = 21208,
  kTxtPreviewTabPicture = 21209,
  kTxtPreviewNoPicture = 21210,
  // disks opened through UDisks2
  kTxtNeedsPassword = 21500,
  kTxtNeedsPasswordTip = 21501,
  // results and their safety
  kTxtScanStopped = 22000,
  kTxtUnfinishedRemoved = 22001,
  kTxtLastUiText = 22002,
};

// The text of an entry, translated when the language has it.
QString Tr(int id);
// The untranslated English text.
QString EnglishText(int id);
// Whether the table (shared or own) holds the entry.
bool HasText(int id);

// Text between the engine (UTF-16 code units) and Qt, unchanged.
inline QString FromU16(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::u16string ToU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

}  // namespace cr::ui
