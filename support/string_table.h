#pragma once
// The compiled-in table of numbered English texts of the user interface and
// of the progress and folder names the engine shows. Every text is read
// through GetStringText; a translation may replace texts later.

#include <string>

namespace cr {

// Frequently used ids.
inline constexpr int kStrNoFilesFound = 106;          // "No files found"
inline constexpr int kStrDeletedFiles = 182;          // "Deleted Files"
inline constexpr int kStrRaw = 183;                   // "RAW"
inline constexpr int kStrDisposeRawFiles = 1501;      // "Dispose RAW files..."
inline constexpr int kStrRawFiles = 1502;             // "Raw Files"
inline constexpr int kStrReadingPartitionInfo = 1601; // "Reading partition information..."
inline constexpr int kStrBuildingFatTree = 1602;      // "Building FAT directory tree..."
inline constexpr int kStrBuildingFilesToDir = 1604;   // "Building files to directory..."
inline constexpr int kStrReadingFatParams = 1607;     // "Reading FAT partition parameters..."
inline constexpr int kStrLostDir = 1608;              // "LOST DIR"
inline constexpr int kStrGetNtfsFileProperties = 1610;// "Get NTFS file properties..."
inline constexpr int kStrBuildingNtfsTree = 1702;     // "Building NTFS directory tree..."
inline constexpr int kStrReadingNtfsMeta = 1703;      // "Reading NTFS meta information..."
inline constexpr int kStrLostFiles = 1705;            // "LostFiles"

// The text of that id; an empty text for an id the table does not hold. The
// reference stays valid until the process ends.
const std::u16string& GetStringText(int id);

}  // namespace cr
