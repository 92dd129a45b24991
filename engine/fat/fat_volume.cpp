/*
 * Reads the on-disk parts of a FAT volume. ClassifyFatBootSector checks a sector's signature, FAT
 * count and cluster size, then uses the type text and size fields to choose FAT12, FAT16 or FAT32
 * and fill a FatBootInfo. ReadFatVolumeLabel uses that info to read the root directory in
 * cluster-sized pieces, the fixed area for FAT12/16 or the cluster chain for FAT32, and hands each
 * piece to SearchLabel. IsValidEntry is the shared 32-byte entry test, with its date and time
 * checks taken from the scan settings; DetectDirectorySector applies its strict form to the first
 * 16 entries of a sector.
 */
#include "engine/fat/fat_volume.h"

#include <set>
#include <vector>

#include "support/byte_order.h"
#include "workflow/config/scan_settings.h"

namespace cr {

namespace {

// Folds lowercase letters to uppercase, then compares exactly 8 bytes, so `text` must be padded
// with blanks to 8 characters, as every caller does.
bool TypeTextIs(const uint8_t* p, const char* text) {
  for (int i = 0; i < 8; ++i) {
    uint8_t c = p[i];
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    if (c != uint8_t(text[i])) return false;
  }
  return true;
}

// A nonzero power of two: 8 & 7 is 0 and passes, 6 & 5 is 4 and fails.
bool ValidClusterSize(uint8_t spc) { return spc != 0 && (spc & (spc - 1)) == 0; }

// Looks for the volume-label entry in one piece of a root directory. True
// when the search is over (a label entry was met, with or without text).
bool SearchLabel(const uint8_t* data, size_t bytes, const FatEntryChecks& checks,
                 std::optional<std::u16string>& label) {
  for (size_t off = 0; off + kFatEntrySize <= bytes; off += kFatEntrySize) {
    const uint8_t* p = data + off;
    // An invalid entry ends the scan of this piece with false, so the caller reads the next piece.
    if (!IsValidEntry(p, false, checks)) return false;
    const FatDirEntry e{p};
    if (e.IsDeleted() || !e.IsVolumeLabel()) continue;
    // A label entry whose first byte is 0 ends the search with no text; an all-blank name gives
    // empty text and leaves `label` unset.
    if (p[0] != 0) {
      std::u16string text = ShortName(p, true);
      if (!text.empty()) label = std::move(text);
    }
    return true;
  }
  return false;
}

}  // namespace

FatBootInfo ClassifyFatBootSector(const uint8_t* s) {
  using namespace fat_boot;
  FatBootInfo info;
  // Any failed check returns the default info, whose type is kFsNone.
  if (s[kSignature] != 0x55 || s[kSignature + 1] != 0xAA) return info;
  const uint8_t spc = s[kSectorsPerCluster];
  const uint8_t nfats = s[kNumberOfFats];
  const uint16_t root_entries = ReadLe16(s + kRootEntryCount);
  const uint16_t fat16 = ReadLe16(s + kFatSize16);
  const uint32_t fat32 = ReadLe32(s + kFatSize32);
  if (nfats != 2 || !ValidClusterSize(spc)) return info;

  int32_t type = kFsNone;
  // Tested in order, so text reading FAT12 never falls through to FAT16. FAT12 also limits the FAT
  // size to 1..200 sectors; both need 224..2048 root entries in multiples of 16.
  if (TypeTextIs(s + kTypeText16, "FAT12   ") && root_entries >= 224 && root_entries <= 2048 &&
      root_entries % 16 == 0 && fat16 >= 1 && fat16 <= 200) {
    type = kFsFat12;
  } else if (TypeTextIs(s + kTypeText16, "FAT16   ") && root_entries > 223 &&
             root_entries <= 2048 && root_entries % 16 == 0 && fat16 != 0) {
    type = kFsFat16;
  } else if (TypeTextIs(s + kTypeText32, "FAT32   ") && fat32 != 0) {
    type = kFsFat32;
  }
  if (type == kFsNone) return info;

  info.type = type;
  info.sectors_per_cluster = spc;
  info.reserved_sectors = ReadLe16(s + kReservedSectors);
  info.number_of_fats = nfats;
  const uint16_t total16 = ReadLe16(s + kTotalSectors16);
  const uint32_t total32 = ReadLe32(s + kTotalSectors32);
  if (type == kFsFat32) {
    info.fat_size = fat32;
    info.total_sectors = total32;
    info.root_cluster = ReadLe32(s + kRootCluster);
  } else {
    info.fat_size = fat16;
    info.root_entry_count = root_entries;
    // FAT12 reads only the 16-bit total; FAT16 falls back to the 32-bit field when the 16-bit one
    // is 0.
    info.total_sectors = type == kFsFat12 ? total16 : (total16 != 0 ? total16 : total32);
  }
  return info;
}

std::optional<std::u16string> ReadFatVolumeLabel(IStorageDev* device, uint64_t first_sector,
                                                 const FatBootInfo& boot) {
  if (device == nullptr || !boot.IsFat() || boot.sectors_per_cluster == 0) return std::nullopt;
  const FatEntryChecks checks = FatEntryChecksFromSettings();
  const uint32_t spc = boot.sectors_per_cluster;
  std::vector<uint8_t> piece(size_t(spc) * kSectorSize);
  std::optional<std::u16string> label;

  if (boot.type != kFsFat32) {
    const uint64_t root =
        first_sector + boot.reserved_sectors + uint64_t(boot.number_of_fats) * boot.fat_size;
    const uint32_t sectors = boot.RootDirSectors();
    if (sectors == 0) return std::nullopt;
    // Ceiling division with whole-cluster reads: 33 sectors with spc 4 gives 9 pieces, the last
    // reaching past the root area.
    const uint32_t pieces = (sectors - 1) / spc + 1;
    for (uint32_t i = 0; i < pieces; ++i) {
      if (!device->ReadSectors(piece.data(), root + uint64_t(i) * spc, spc)) return std::nullopt;
      if (SearchLabel(piece.data(), piece.size(), checks, label)) return label;
    }
    return std::nullopt;
  }

  // FAT32: the root directory's cluster chain, with the links read from the
  // first FAT copy one cluster-sized piece at a time. The walk ends after as
  // many clusters as the volume has, or when it comes back to a cluster.
  const uint64_t fat_start = first_sector + boot.reserved_sectors;
  const uint64_t data_start = fat_start + uint64_t(boot.number_of_fats) * boot.fat_size;
  const uint64_t volume_end = first_sector + boot.total_sectors;
  // The cluster count bounds the walk, so a chain that never repeats still ends.
  const uint64_t clusters = volume_end > data_start ? (volume_end - data_start) / spc : 0;
  std::vector<uint8_t> fat_piece(size_t(spc) * kSectorSize);
  int64_t loaded_group = -1;
  std::set<uint32_t> seen;
  uint32_t cluster = boot.root_cluster;
  // Only values 2..0x0FFFFFEF are followed; end-of-chain, bad and free values end the loop.
  for (uint64_t walked = 0; walked < clusters && cluster >= 2 && cluster <= 0x0FFFFFEF; ++walked) {
    // A cluster already visited means the chain loops back on itself.
    if (!seen.insert(cluster).second) break;
    if (!device->ReadSectors(piece.data(), data_start + uint64_t(cluster - 2) * spc, spc)) {
      return std::nullopt;
    }
    if (SearchLabel(piece.data(), piece.size(), checks, label)) return label;
    // The code counts 128 four-byte links per sector, so one piece holds spc*128 links. With spc
    // 8, cluster 2500 is in group 2 at index 452, read from fat_start + 16.
    const uint64_t group = cluster / (uint64_t(spc) * 128);
    // If the group starts at or beyond the FAT size, its link lies outside the first FAT copy.
    if (group * spc >= boot.fat_size) break;  // the link lies outside the FAT
    // Consecutive clusters in the same group reuse the loaded piece instead of reading it again.
    if (int64_t(group) != loaded_group) {
      if (!device->ReadSectors(fat_piece.data(), fat_start + group * spc, spc)) return std::nullopt;
      loaded_group = int64_t(group);
    }
    const size_t index = size_t(cluster % (uint64_t(spc) * 128));
    // The whole 32-bit link becomes the next cluster; the loop test then decides whether to go on.
    cluster = ReadLe32(fat_piece.data() + index * 4);
  }
  return std::nullopt;
}

// --- Directory entries ---
namespace {

// Code page 437, bytes 80h-FFh.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// The day is in bits 0-4 and the month in bits 5-8; 0 means unset. The year is not checked. For
// example, 0x5A21 gives month 1 and day 1.
bool ValidDate(uint16_t d) {
  if (d == 0) return true;
  const unsigned month = (d >> 5) & 0x0F;
  const unsigned day = d & 0x1F;
  return month >= 1 && month <= 12 && day != 0;
}

bool ValidTime(uint16_t t) {
  if (t == 0) return true;
  // The hour is in bits 11-15, the minute in bits 5-10, and two-second units in bits 0-4, which
  // must be below 30.
  return (t >> 11) < 24 && ((t >> 5) & 0x3F) < 60 && (t & 0x1F) < 30;
}

bool ValidNameByte(uint8_t b) {
  // Lowercase letters and E5h pass. A 0 first byte fails here, so an end mark is never a valid
  // entry.
  if (b < 0x1A || b == 0xFF) return false;
  switch (b) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return false;
    default:
      return true;
  }
}

}  // namespace

FatEntryChecks FatEntryChecksFromSettings() {
  const ScanSettings& s = GetScanSettings();
  return FatEntryChecks{s.CheckEntryDates != 0, s.CheckEntryTimes != 0};
}

bool IsValidEntry(const uint8_t* entry, bool strict, const FatEntryChecks& checks) {
  const FatDirEntry e{entry};
  // Long-name entries skip every other check.
  if (e.IsLongName()) return true;
  if (strict) {
    if (e.IsFolder()) {
      // A folder fails only when both its size and its high cluster word are nonzero. A file's
      // size and first cluster must be both zero or both nonzero.
      if (e.Size() != 0 && e.ClusterHigh() != 0) return false;
    } else if ((e.Size() == 0) != (e.FirstCluster() == 0)) {
      return false;
    }
  }
  if (checks.check_dates &&
      !(ValidDate(e.CreationDate()) && ValidDate(e.WriteDate()) && ValidDate(e.AccessDate()))) {
    return false;
  }
  if (checks.check_times && !(ValidTime(e.CreationTime()) && ValidTime(e.WriteTime()))) {
    return false;
  }
  if (e.Attributes() & 0x40) return false;
  // Labels skip the name checks; a leading blank is rejected for all other entries.
  if (e.IsVolumeLabel()) return true;
  if (entry[0] == ' ') return false;
  for (int i = 0; i < 11; ++i) {
    if (!ValidNameByte(entry[i])) return false;
  }
  return true;
}

bool IsValidEntry(const uint8_t* entry, bool strict) {
  return IsValidEntry(entry, strict, FatEntryChecksFromSettings());
}

char16_t Cp437ToUtf16(uint8_t byte) {
  if (byte >= 0x80) return kCp437High[byte - 0x80];
  // Control bytes (a NUL above all) never reach a name: a record's name is
  // NUL-terminated and becomes a file name when saved.
  if (byte < 0x20) return u'_';
  return char16_t(byte);
}

std::u16string ShortName(const uint8_t* entry, bool label_form) {
  int name_len = 8;
  while (name_len > 0 && entry[name_len - 1] == ' ') --name_len;
  int ext_len = 3;
  while (ext_len > 0 && entry[8 + ext_len - 1] == ' ') --ext_len;
  std::u16string out;
  out.reserve(12);
  for (int i = 0; i < name_len; ++i) {
    // Only the first byte is replaced, so a deleted "E5OO" is shown as "#OO".
    const uint8_t b = (i == 0 && entry[0] == kFatDeletedMark) ? uint8_t('#') : entry[i];
    out.push_back(Cp437ToUtf16(b));
  }
  if (ext_len > 0) {
    if (!label_form) out.push_back(u'.');
    for (int i = 0; i < ext_len; ++i) out.push_back(Cp437ToUtf16(entry[8 + i]));
  }
  if (out.size() > 12) out.resize(12);
  return out;
}

DirectorySectorInfo DetectDirectorySector(const uint8_t* sector, const FatEntryChecks& checks) {
  DirectorySectorInfo info;
  bool dot = false;
  bool dotdot = false;
  bool failed = false;
  bool have_previous = false;
  uint32_t previous_cluster = 0;
  int stop = -1;
  // Scans entries in order and stops at the first invalid one, remembering its index in `stop`.
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = sector + i * kFatEntrySize;
    if (!IsValidEntry(p, true, checks)) {
      stop = i;
      break;
    }
    const FatDirEntry e{p};
    if (e.IsLongName()) continue;
    const uint32_t cluster = e.FirstCluster();
    if (cluster > info.highest_cluster) info.highest_cluster = cluster;
    // "." counts only at index 0 and ".." only at index 1; elsewhere they are counted as ordinary
    // entries.
    if (i == 0 && e.IsDotEntry()) {
      dot = true;
      info.own_cluster = cluster;
      continue;
    }
    if (i == 1 && e.IsDotDotEntry()) {
      dotdot = true;
      info.parent_cluster = cluster;
      continue;
    }
    ++info.entry_count;
    if (!e.IsDeleted()) {
      // Two live entries in a row with the same first cluster fail the sector, deleted entries in
      // between being skipped. Two empty files, both at cluster 0, therefore give kind 0.
      if (have_previous && cluster == previous_cluster) {
        failed = true;
        break;
      }
      have_previous = true;
      previous_cluster = cluster;
    }
  }
  // When the scan stopped after some content, the stopping entry must be all zero, that is an end
  // mark.
  if (!failed && stop >= 0 && (info.entry_count >= 1 || (dot && dotdot))) {
    const uint8_t* p = sector + stop * kFatEntrySize;
    for (size_t k = 0; k < kFatEntrySize; ++k) {
      if (p[k] != 0) {
        failed = true;
        break;
      }
    }
  }
  // "." plus ".." gives kind 2 even when `failed` is set. Otherwise at least 2 counted entries and
  // no failure give kind 1. The own and parent clusters are kept only for kind 2.
  if (dot && dotdot) {
    info.kind = 2;
  } else if (failed || info.entry_count < 2) {
    info.kind = 0;
    info.own_cluster = 0;
    info.parent_cluster = 0;
  } else {
    info.kind = 1;
    info.own_cluster = 0;
    info.parent_cluster = 0;
  }
  return info;
}

DirectorySectorInfo DetectDirectorySector(const uint8_t* sector) {
  return DetectDirectorySector(sector, FatEntryChecksFromSettings());
}

}  // namespace cr
