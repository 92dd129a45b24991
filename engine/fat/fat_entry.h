#pragma once
// The 32-byte FAT directory entry: field access, the validity rules every FAT
// reader applies, short-name decoding and the directory-sector detector.

#include <cstdint>
#include <cstring>
#include <string>

#include "support/byte_order.h"

namespace cr {

inline constexpr size_t kFatEntrySize = 32;
inline constexpr uint8_t kFatDeletedMark = 0xE5;
inline constexpr uint8_t kFatAttrReadOnly = 0x01;
inline constexpr uint8_t kFatAttrHidden = 0x02;
inline constexpr uint8_t kFatAttrSystem = 0x04;
inline constexpr uint8_t kFatAttrVolumeLabel = 0x08;
inline constexpr uint8_t kFatAttrFolder = 0x10;
inline constexpr uint8_t kFatAttrArchive = 0x20;
inline constexpr uint8_t kFatAttrLongName = 0x0F;

// Read-only view of one 32-byte entry.
struct FatDirEntry {
  const uint8_t* p;

  uint8_t Attributes() const { return p[0x0B]; }
  bool IsLongName() const { return p[0x0B] == kFatAttrLongName; }
  bool IsFolder() const { return (p[0x0B] & kFatAttrFolder) != 0; }
  bool IsVolumeLabel() const { return p[0x0B] == kFatAttrVolumeLabel; }
  bool IsDeleted() const { return p[0] == kFatDeletedMark; }
  bool IsEndMark() const { return p[0] == 0; }
  uint16_t CreationTime() const { return ReadLe16(p + 0x0E); }
  uint16_t CreationDate() const { return ReadLe16(p + 0x10); }
  uint16_t AccessDate() const { return ReadLe16(p + 0x12); }
  uint16_t ClusterHigh() const { return ReadLe16(p + 0x14); }
  uint16_t WriteTime() const { return ReadLe16(p + 0x16); }
  uint16_t WriteDate() const { return ReadLe16(p + 0x18); }
  uint16_t ClusterLow() const { return ReadLe16(p + 0x1A); }
  uint32_t Size() const { return ReadLe32(p + 0x1C); }
  // High word x 65536 + low word, for every FAT type.
  uint32_t FirstCluster() const { return (uint32_t(ClusterHigh()) << 16) | ClusterLow(); }
  // The "." entry: name exactly "." padded with blanks, folder attribute.
  bool IsDotEntry() const { return IsFolder() && std::memcmp(p, ".          ", 11) == 0; }
  // The ".." entry likewise.
  bool IsDotDotEntry() const { return IsFolder() && std::memcmp(p, "..         ", 11) == 0; }
};

// The date and time checks of IsValidEntry; by default taken from the scan
// settings (CheckEntryDates, CheckEntryTimes).
struct FatEntryChecks {
  bool check_dates = true;
  bool check_times = true;
};
FatEntryChecks FatEntryChecksFromSettings();

// The validity test of a 32-byte entry. `strict` adds the size/cluster
// consistency rules used when detecting directory sectors. A long-name entry
// is always valid; an all-zero entry never is.
bool IsValidEntry(const uint8_t* entry, bool strict, const FatEntryChecks& checks);
bool IsValidEntry(const uint8_t* entry, bool strict);  // checks from the settings

// The 8.3 name of a short entry: trailing blanks removed, a first byte E5h
// shown as '#', "NAME.EXT" (files; the name alone when the extension is
// empty) or "NAMEEXT" (label form), decoded from code page 437, at most 12
// characters.
std::u16string ShortName(const uint8_t* entry, bool label_form);

// Code page 437 to UTF-16 for one byte; control bytes (below 20h) give '_'.
char16_t Cp437ToUtf16(uint8_t byte);

// What a sector looks like as part of a directory.
struct DirectorySectorInfo {
  int32_t kind = 0;              // 0 not a directory, 1 part of one, 2 its first sector
  uint32_t entry_count = 0;      // counted entries (not ".", "..", long names)
  uint32_t own_cluster = 0;      // from the "." entry (kind 2)
  uint32_t parent_cluster = 0;   // from the ".." entry (kind 2)
  uint32_t highest_cluster = 0;  // highest first cluster seen
};

DirectorySectorInfo DetectDirectorySector(const uint8_t* sector, const FatEntryChecks& checks);
DirectorySectorInfo DetectDirectorySector(const uint8_t* sector);  // checks from the settings

}  // namespace cr
