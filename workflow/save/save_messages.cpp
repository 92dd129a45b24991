/*
 * Holds the fixed texts of saving as UTF-16 constants and builds the lines that carry numbers.
 * Each of those lines is formatted with snprintf into a fixed char buffer, with sizes going
 * through FormatSize, and is then converted with Utf8ToUtf16. DestinationCheckMessage turns a
 * destination-check code into its warning. SaveResultLines joins a status line, two count lines
 * and the folder line taken from a SaveRunResult.
 */
#include "workflow/save/save_messages.h"

#include <cstdio>

#include "platform/save_volume.h"
#include "support/format_size.h"
#include "support/text.h"
#include "workflow/save/save_jobs.h"

namespace cr {

const char16_t kMsgNothingChecked[] = u"Please check the files that you want to save";
const char16_t kMsgDestinationMissing[] = u"The destination folder does not exist!";
const char16_t kMsgOnSourceQuestion[] =
    u"The destination path you have selected is on the source partition/disk. We strongly "
    u"suggest you use another drive.\n Do you want to continue?";
const char16_t kMsgEncryptedNeedsNtfs[] =
    u"Encrypted file must be recovered on an NTFS partition,\nplease assign it to other drives.";
const char16_t kMsgFatFileTooLarge[] =
    u"The file system of the destination volume is FAT, \n FAT format can't support single file "
    u"larger than 4GB, \nPlease save on the NTFS volume or other volumes that support single "
    u"file larger than 4GB.";
const char16_t kMsgNotEnoughSpace[] = u"The free space is not enough, please select other drives!";
const char16_t kMsgSaveCancelled[] = u"Save is cancelled.";
const char16_t kMsgSaveCompleted[] = u"Saving is completed.";
const char16_t kMsgFilesSavedIn[] = u"Files are saved in: ";
const char16_t kMsgRecoverCompleted[] = u"Recover completed!";
const char16_t kMsgRecoverFileFailed[] = u"Failed to recover this file.";
const char16_t kMsgTargetIsSource[] = u"The file you chose is the disk image being recovered from!";
const char16_t kMsgUnfinishedKept[] = u"The unfinished file could not be deleted: ";

// Codes 4 and 8 give the same "Invalid path!" text. kDestValid has no case of its own, so 0 gives
// "Unknown error!", like any code outside 1..12.
std::u16string DestinationCheckMessage(int32_t code) {
  switch (code) {
    case kDestNoDisk: return u"No disk in the drive!";
    case kDestNoDrive: return u"The specified drive does not exist!";
    case kDestNotFormatted: return u"The drive is not formatted!";
    case kDestInvalidPath: return u"Invalid path!";
    case kDestRamDisk: return u"The drive is RAM disk!";
    case kDestNotReady: return u"The drive is not ready!";
    case kDestNotWritable: return u"The drive is not writable!";
    case kDestInvalidPath2: return u"Invalid path!";
    case kDestInvalidParameter: return u"Invalid parameter!";
    case kDestInvalidSymbol: return u"Invalid symbol!";
    case kDestPathTooLong: return u"Path is too long!";
    case kDestNoFolder: return u"Please select a folder to recover!";
    default: return u"Unknown error!";
  }
}

std::u16string SelectionSummaryText(const TreeStatistics& statistics) {
  char line[160];
  // %d takes an int, hence the cast of the file count. snprintf cuts a line that would not fit the
  // 160-byte buffer instead of writing past it.
  std::snprintf(line, sizeof line, "You have %s selected in %d files",
                FormatSize(statistics.selected_size).c_str(),
                static_cast<int>(statistics.selected_files));
  return Utf8ToUtf16(line);
}

std::u16string SpaceText(uint64_t required, const platform::DestinationVolume& volume) {
  char line[200];
  // The required space comes from the caller, while the free and total space are read from the
  // volume record; the 200-byte buffer bounds the line.
  std::snprintf(line, sizeof line, "Required Space: %s     Free Space: %s     Total Space: %s",
                FormatSize(required).c_str(), FormatSize(volume.free_bytes).c_str(),
                FormatSize(volume.total_bytes).c_str());
  return Utf8ToUtf16(line);
}

std::vector<std::u16string> SaveResultLines(const SaveRunResult& result) {
  std::vector<std::u16string> lines;
  // Only kSaveRunStopped reads as cancelled; every other result code shows the completed text.
  lines.emplace_back(result.result == kSaveRunStopped ? kMsgSaveCancelled : kMsgSaveCompleted);
  char line[160];
  std::snprintf(line, sizeof line, "%d files have already been recovered.",
                static_cast<int>(result.counts.files_saved));
  lines.push_back(Utf8ToUtf16(line));
  // The same buffer is reused here: this snprintf overwrites the count line, which has already
  // been copied into the vector.
  std::snprintf(line, sizeof line, "Total recovered size %s.",
                FormatSize(result.counts.bytes_saved).c_str());
  lines.push_back(Utf8ToUtf16(line));
  // The folder's string() goes through Utf8ToUtf16 and is appended to the fixed prefix, so the
  // last line is the prefix followed by the path.
  lines.push_back(std::u16string(kMsgFilesSavedIn) + Utf8ToUtf16(result.folder.string()));
  return lines;
}

}  // namespace cr
