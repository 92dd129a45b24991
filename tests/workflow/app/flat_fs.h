#pragma once
// A made-up read-only file system for tests, registered through the table of
// file systems alone: one boot sector that holds the label and a flat list of
// files.
//
//   bytes 3-10    "FLATFS  "
//   bytes 16-23   the volume's length in sectors (little endian)
//   bytes 24-27   the number of entries (at most kFlatMaxEntries)
//   bytes 32-63   the label, ASCII, NUL-padded
//   bytes 64-     32-byte entries: name (20 bytes ASCII, NUL-padded), first
//                 sector relative to the volume (4), size in bytes (4),
//                 flags (1: bit 0 deleted), 3 unused
//   bytes 510-511 55h AAh
//
// The files' data are whole sectors from their first sector on.

#include <cstdint>
#include <string>
#include <vector>

#include "workflow/scan/file_system_module.h"

namespace cr::test {

inline constexpr FsKind kFlatKind = static_cast<FsKind>(40);
inline constexpr size_t kFlatMaxEntries = 13;

struct FlatEntry {
  std::string name;
  uint32_t first_sector = 0;
  std::string data;
  bool deleted = false;
};

// The module; RegisterFileSystem(&FlatFileSystemModule()) adds it.
const FileSystemModule& FlatFileSystemModule();

// Writes a volume of `sectors` sectors at `first_sector` of `disk` (a byte
// image, grown as needed): the boot sector and every entry's data.
void WriteFlatVolume(std::vector<uint8_t>& disk, uint64_t first_sector, uint64_t sectors, const std::string& label,
                     const std::vector<FlatEntry>& entries);

}  // namespace cr::test
