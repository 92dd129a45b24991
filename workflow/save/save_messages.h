#pragma once
// The texts of saving that the user sees: the destination checks' messages,
// the destination dialog's lines and the result dialog's lines. "\n" in a
// text is a line break.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/file_node.h"

namespace cr {

struct SaveRunResult;
namespace platform {
struct DestinationVolume;
}

// Destination check codes (ValidateDestination; 0 is valid).
inline constexpr int32_t kDestValid = 0;
inline constexpr int32_t kDestNoDisk = 1;
inline constexpr int32_t kDestNoDrive = 2;
inline constexpr int32_t kDestNotFormatted = 3;
inline constexpr int32_t kDestInvalidPath = 4;
inline constexpr int32_t kDestRamDisk = 5;
inline constexpr int32_t kDestNotReady = 6;
inline constexpr int32_t kDestNotWritable = 7;
inline constexpr int32_t kDestInvalidPath2 = 8;
inline constexpr int32_t kDestInvalidParameter = 9;
inline constexpr int32_t kDestInvalidSymbol = 10;
inline constexpr int32_t kDestPathTooLong = 11;
inline constexpr int32_t kDestNoFolder = 12;

// The warning for a check code; "Unknown error!" for any other code.
std::u16string DestinationCheckMessage(int32_t code);

extern const char16_t kMsgNothingChecked[];     // no file ticked at all
extern const char16_t kMsgDestinationMissing[]; // the folder does not exist
extern const char16_t kMsgOnSourceQuestion[];   // Yes/No, No as default
extern const char16_t kMsgEncryptedNeedsNtfs[];
extern const char16_t kMsgFatFileTooLarge[];
extern const char16_t kMsgNotEnoughSpace[];
extern const char16_t kMsgSaveCancelled[];      // "Save is cancelled."
extern const char16_t kMsgSaveCompleted[];      // "Saving is completed."
extern const char16_t kMsgFilesSavedIn[];       // "Files are saved in: "
// Single-file recovery.
extern const char16_t kMsgRecoverCompleted[];   // "Recover completed!"
extern const char16_t kMsgRecoverFileFailed[];  // "Failed to recover this file."
extern const char16_t kMsgTargetIsSource[];     // the target is the image being read
extern const char16_t kMsgUnfinishedKept[];     // the unfinished file could not be deleted

// "You have %s selected in %d files" (FormatSize of the selected total).
std::u16string SelectionSummaryText(const TreeStatistics& statistics);
// "Required Space: %s     Free Space: %s     Total Space: %s".
std::u16string SpaceText(uint64_t required, const platform::DestinationVolume& volume);

// The result dialog's lines: "Save is cancelled." or "Saving is completed.",
// "%d files have already been recovered." and "Total recovered size %s."
// (the files and bytes actually saved), then "Files are saved in: " and the
// folder.
std::vector<std::u16string> SaveResultLines(const SaveRunResult& result);

}  // namespace cr
