// Text numbers never move: the shipped translations are keyed by them, so an
// entry that changed its number would show its neighbour's translation. Each
// number of the GUI's own table is pinned here to its English text; a new
// text gets a new number and a row here.

#include <QTest>
#include <map>

#include "ui/texts.h"

namespace cr::ui::test {

// Two checks keep the GUI's text table and the pinned rows in step. Every pinned number must exist
// with exactly its English text, and every number the table has from 20000 to 29999 must be
// pinned. For example, if the text at 20095 moved to 20096, the first check would fail with "no
// text 20095" and the second with "text 20096 is not pinned". A text edited in place fails the
// first check on its comparison.
class TextIdsTest : public QObject {
  Q_OBJECT

 private slots:
  // Walks the pinned rows in ascending number order, since std::map sorts its keys. A failing
  // QVERIFY2 or QCOMPARE returns from the slot, so one run reports only the first bad number.
  void EachNumberKeepsItsText() {
    // id is the map key and english points to the row's literal; the reference avoids copying each
    // pair.
    for (const auto& [id, english] : Pinned()) {
      // The existence check comes first, so a missing number fails with its own message, such as
      // "no text 20096", instead of with a comparison of English texts.
      QVERIFY2(HasText(id), qPrintable(QStringLiteral("no text %1").arg(id)));
      // The comparison is exact. Placeholders such as %1, %s, %d or %.26s must match, as must the
      // trailing spaces of 20028, 20029, 20064 and 21004 and the padding of the preview tab names
      // 21207 to 21209. fromUtf8 reads the row's bytes as UTF-8, so the ellipsis of 20013 compares
      // as one character.
      QCOMPARE(EnglishText(id), QString::fromUtf8(english));
    }
  }

  // A text added to the table without a pinned number fails here, so that
  // whoever adds it also decides its number for good.
  void EveryOwnTextIsPinned() {
    // Only 20000 to 29999 is scanned, 10000 numbers in all. Pinned rows below that, such as 279
    // and 280, are checked by the first test alone, and a text outside the range would need no
    // row.
    for (int id = 20000; id < 30000; ++id) {
      // Numbers the table lacks are skipped; the pinned numbers come in blocks such as 20000 to
      // 20095, 21000 to 21034 and 21200 to 21210.
      if (!HasText(id)) continue;
      // count on a std::map is 0 or 1, so this asks only whether the number has a row.
      QVERIFY2(Pinned().count(id) == 1,
               qPrintable(QStringLiteral("text %1 is not pinned").arg(id)));
    }
  }

 private:
  // The rows are built once, on the first call, as a function-local static. Every later call,
  // including one per found number in the range scan, returns the same map by reference. The rows
  // are grouped by block rather than sorted: 21400, 21600 and 21800 come after 22000, which is
  // harmless because the map orders them. A number written twice would keep only its first row,
  // since the initializer-list constructor skips keys already present, so a duplicate would not
  // fail here.
  static const std::map<int, const char*>& Pinned() {
    static const std::map<int, const char*> table = {
        {279, "Please select the drive you want to recover."},    // kTxtSelectDriveWarning
        {280, "The file system cannot be recognized."},           // kTxtNotRecognized
        {20000, "Card Recovery"},                                 // kTxtAppTitle
        {20001, "Next"},                                          // kTxtNext
        {20002, "Click this when you have the drive selected."},  // kTxtNextTip
        {20003, "Back"},                                          // kTxtBack
        {20004, "Back to the previous step."},                    // kTxtBackTip
        {20005, "Home"},                                          // kTxtHome
        {20006, "Return to main interface."},                     // kTxtHomeTip
        {20007, "Advanced Settings"},                             // kTxtAdvancedSettings
        {20008,
         "Tune recovery settings in \"Advanced Settings\" dialog."},     // kTxtAdvancedSettingsTip
        {20009, "Refresh"},                                              // kTxtRefresh
        {20010, "Search newly connected devices."},                      // kTxtRefreshTip
        {20011, "Show Local Drives"},                                    // kTxtShowLocalDrives
        {20012, "Show/Hide local drives."},                              // kTxtShowLocalDrivesTip
        {20013, "Open Disk Image\u2026"},                                // kTxtOpenDiskImage
        {20014, "Open a disk image file or a block device as a disk."},  // kTxtOpenDiskImageTip
        {20015, "Open Disk Image"},                                      // kTxtOpenDiskImageCaption
        {20016, "Disk images (*.img *.dd *.raw *.bin);;All files (*)"},  // kTxtOpenDiskImageFilter
        {20017,
         "No card detected. Please connect your card and click the 'Refresh' "
         "button."},                       // kTxtNoCardDetected
        {20018, "Volume"},                 // kTxtColVolume
        {20019, "Device"},                 // kTxtColDevice
        {20020, "Drive"},                  // kTxtColDrive
        {20021, "Capacity"},               // kTxtColCapacity
        {20022, "Information"},            // kTxtColInformation
        {20023, "Disk %1"},                // kTxtWholeDisk
        {20024, "Disk image"},             // kTxtDiskImage
        {20025, "%1 cannot be read: %2"},  // kTxtUnreadableDisks
        {20026, "Language"},               // kTxtLanguage
        {20027, "Mode"},                   // kTxtMode
        {20028,
         "Are you sure you want to leave this interface? You'll need to do the scan "
         "again. "},  // kTxtLeaveResults
        {20029,
         "The current results will not be saved. Do you wish to continue? "},  // kTxtLeaveFoundPartitions
        {20030, "Full Scan"},                                                  // kTxtFullScan
        {20031, "FAT Boot:"},                                                  // kTxtFatBoot
        {20032, "FAT Folders:"},                                               // kTxtFatFolders
        {20033, "NTFS Boot:"},                                                 // kTxtNtfsBoot
        {20034, "NTFS File Records:"},                                      // kTxtNtfsFileRecords
        {20035, "Files Identified:"},                                       // kTxtFilesIdentified
        {20036, "Total Files Found:"},                                      // kTxtTotalFilesFound
        {20037, "Elapsed time:"},                                           // kTxtElapsed
        {20038, "Time left:"},                                              // kTxtTimeLeft
        {20039, "Show/Hide details"},                                       // kTxtShowHideDetails
        {20040, "Cancel"},                                                  // kTxtCancel
        {20041, "Do you want to stop searching?"},                          // kTxtStopSearching
        {20042, "Searching"},                                               // kTxtSearching
        {20043, "Cancelling..."},                                           // kTxtCancelling
        {20044, "Building directory tree"},                                 // kTxtBuildingTree
        {20045, "Abort building?"},                                         // kTxtAbortBuilding
        {20046, "Name"},                                                    // kTxtColName
        {20047, "Size"},                                                    // kTxtColSize
        {20048, "File Type"},                                               // kTxtColFileType
        {20049, "Modification Time"},                                       // kTxtColModified
        {20050, "Files Count"},                                             // kTxtColFilesCount
        {20051, "Create Time"},                                             // kTxtColCreated
        {20052, "Last Access Time"},                                        // kTxtColAccessed
        {20053, "Up"},                                                      // kTxtUp
        {20054, "Move up to the parent folder (Backspace)."},               // kTxtUpTip
        {20055, "Select All"},                                              // kTxtSelectAll
        {20056, "Select all items in the files list."},                     // kTxtSelectAllTip
        {20057, "Deselect All"},                                            // kTxtDeselectAll
        {20058, "Deselect all items in the files list."},                   // kTxtDeselectAllTip
        {20059, "Save >"},                                                  // kTxtSave
        {20060, "Check the files you want to recover and click to save."},  // kTxtSaveTip
        {20061, "Double click on the file to preview; select files to recover"},  // kTxtBrowserHint
        {20062, "Blue text represents a compressed file"},        // kTxtLegendCompressed
        {20063, "Green text represents an encrypted file"},       // kTxtLegendEncrypted
        {20064, "Total %s in %d files, "},                        // kTxtStatusTotal
        {20065, "Selected %s in %d files."},                      // kTxtStatusSelected
        {20066, "Please check the files that you want to save"},  // kTxtNothingChecked
        {20067, "Select path to save files"},                     // kTxtSelectPathCaption
        {20068, "Browse..."},                                     // kTxtBrowse
        {20069, "OK"},                                            // kTxtOk
        {20070, "Saving files"},                                  // kTxtSavingFiles
        {20071, "Saved Data Size:"},                              // kTxtSavedDataSize
        {20072, "Total Data Size:"},                              // kTxtTotalDataSize
        {20073, "Saving File Name:"},                             // kTxtSavingFileName
        {20074, "Quit Saving?"},                                  // kTxtQuitSaving
        {20075, "Aborting..."},                                   // kTxtAborting
        {20076, "Saving result"},                                 // kTxtSavingResult
        {20077, "Open Saved Path"},                               // kTxtOpenSavedPath
        {20078, "%d files could not be recovered."},              // kTxtFilesFailed
        {20079, "Calculating..."},                                // kTxtCalculating
        {20080, "Partition"},                                     // kTxtColPartition
        {20081, "Label"},                                         // kTxtColLabel
        {20082, "Start LBA"},                                     // kTxtColStartLba
        {20083, "Suggested"},                                     // kTxtColSuggested
        {20084, "Options"},                                       // kTxtColOptions
        {20085, "Files Match"},                                   // kTxtColFilesMatch
        {20086, "Folders Match"},                                 // kTxtColFoldersMatch
        {20087,
         "Check the partitions you want to recover and click Next."},  // kTxtFoundPartitionsHeader
        {20088, "Advanced Settings"},                                  // kTxtSettingsCaption
        {20089, "Recover RAW files:"},                                 // kTxtRecoverRaw
        {20090, "Maximum file size:"},                                 // kTxtMaxFileSize
        {20091, "Bytes."},                                             // kTxtBytes
        {20092, "Recover RAW files only"},                             // kTxtRawOnly
        {20093, "Extra Search for known file Types:"},                 // kTxtExtraSearch
        {20094, "Default"},                                            // kTxtDefault
        {20095, "Invalid command line parameter."},                    // kTxtBadCommandLine
        {21000, "Search Files"},                                       // kTxtSearchFiles
        {21001, "Generate a list of files matching specific criteria."},  // kTxtSearchFilesTip
        {21002, "Find File"},                                             // kTxtFindFile
        {21003, "Locate file in the list by its name."},                  // kTxtFindFileTip
        {21004, "Search Files (%s) "},                                    // kTxtSearchListTitle
        {21005, "Search Files (%.26s...)"},                               // kTxtSearchListTitleCut
        {21006, "Locate in the main list"},                               // kTxtLocateInMainList
        {21007, "No files found matching your criteria."},                // kTxtNoFilesMatch
        {21008, "File Name, part of file name or file mask:"},            // kTxtSearchName
        {21009, "Auto select files"},                                     // kTxtAutoSelect
        {21010, "Search location:"},                                      // kTxtSearchLocation
        {21011, "Type"},                                                  // kTxtSearchType
        {21012, "Date"},                                                  // kTxtSearchDate
        {21013, "Size"},                                                  // kTxtSearchSize
        {21014, "Other Parameters:"},                                     // kTxtSearchOther
        {21015, "Modified"},                                              // kTxtDateModified
        {21016, "Created"},                                               // kTxtDateCreated
        {21017, "Accessed"},                                              // kTxtDateAccessed
        {21018, "in last"},                                               // kTxtInLast
        {21019, "month."},                                                // kTxtMonths
        {21020, "days."},                                                 // kTxtDays
        {21021, "from"},                                                  // kTxtDateFrom
        {21022, "up to"},                                                 // kTxtDateUpTo
        {21023, "Smaller than"},                                          // kTxtSmallerThan
        {21024, "Bigger than"},                                           // kTxtBiggerThan
        {21025, "KB"},                                                    // kTxtKB
        {21026, "Case sensitive"},                                        // kTxtCaseSensitive
        {21027, "Include encrypted files"},                               // kTxtIncludeEncrypted
        {21028, "Find Name:"},                                            // kTxtFindName
        {21029, "Match Case"},                                            // kTxtMatchCase
        {21030, "Whole Word"},                                            // kTxtWholeWord
        {21031, "Find Next"},                                             // kTxtFindNext
        {21032, "Close"},                                                 // kTxtClose
        {21033, "All Files (*)"},                                         // kTxtTypeAllFiles
        {21034, "All Known File Types (*)"},                              // kTxtTypeAllKnown
        {21200, "Cannot preview this file."},                             // kTxtPreviewCannot
        {21201, "Cannot preview directory."},                             // kTxtPreviewDirectory
        {21202, "Cannot preview encrypted file."},                        // kTxtPreviewEncrypted
        {21203, "The file is too big to preview. (Max size: 80M)"},       // kTxtPreviewTooBig
        {21204, "File preview failed."},                                  // kTxtPreviewFail
        {21205, "Loading..."},                                            // kTxtPreviewLoading
        {21206, "File Preview - "},                                       // kTxtPreviewCaption
        {21207, " Text "},                                                // kTxtPreviewTabText
        {21208, " Hex "},                                                 // kTxtPreviewTabHex
        {21209, " Picture "},                                             // kTxtPreviewTabPicture
        {21210, "This file cannot be displayed as a picture."},           // kTxtPreviewNoPicture
        {21500, "Needs your password"},                                   // kTxtNeedsPassword
        {21501, "%1 is opened for reading after you give your password."},  // kTxtNeedsPasswordTip
        {22000, "The scan was stopped at %1 %: the results may be incomplete."},  // kTxtScanStopped
        {22001, "The file being saved when you stopped was removed: %1"},  // kTxtUnfinishedRemoved
        {21400, "Thumbnail"},                                              // kTxtThumbnail
        {21401, "Toggle files list in Thumbnail mode."},                   // kTxtThumbnailTip
        {21600, "Recover File As..."},                                     // kTxtRecoverFileAs
        {21601, "Save As"},                                                // kTxtRecoverFileCaption
        {21602, "%s File"},                                                // kTxtTypeFileFallback
        {21603, "All Files (*)"},                                          // kTxtAllFilesFilter
        {21604, "Recovering..."},                                          // kTxtRecovering
        {21605, "Remaining Time:"},                                        // kTxtRemainingTime
        {21606, "Abort"},                                                  // kTxtAbort
        {21607, "Failed to recover this file."},                           // kTxtRecoverFileFailed
        {21608, "Recover completed!"},                                     // kTxtRecoverCompleted
        {21609, "The unfinished file could not be deleted: %s"},           // kTxtUnfinishedKept
        {21800, "%1 volume %2"},                                           // kTxtDynamicVolumeRow
        {21801, "Members: %1"},                                            // kTxtDynamicMembers
        {21802, "missing"},                                                // kTxtMissingMember
        {21803, "Floppy drive %1"},                                        // kTxtFloppyDrive
    };
    // Equal texts under different numbers stay separate rows: "Advanced Settings" at 20007 and
    // 20088, "Size" at 20047 and 21013, "All Files (*)" at 21033 and 21603. The const reference
    // means neither test can change them.
    return table;
  }
};

}  // namespace cr::ui::test

// QTEST_MAIN supplies main. It creates the Qt application object and runs each private slot of
// TextIdsTest as a test function in declaration order. The included moc file carries the
// meta-object code for the Q_OBJECT class defined in this source.
QTEST_MAIN(cr::ui::test::TextIdsTest)
#include "text_ids_test.moc"
