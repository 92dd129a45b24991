#pragma once
// File allocation tables: one whole copy loaded into memory, its plausibility
// checks, the choice between the two copies and next-cluster answers for 12,
// 16 and 32-bit entries in one answer space:
//   0                 free, no table, or outside the loaded table
//   1                 never a valid link (ends a chain)
//   2 .. 0x0FFFFFF7   the next cluster (FAT12 0xFF7 / FAT16 0xFFF7 as such)
//   0x0FFFFFF8        end of chain (FAT12 FF8-FFE, FAT16 FFF8-FFFE; FAT32
//                     entries from 0x0FFFFFF8 up are passed on unchanged)
//   0xFFFFFFFF        FAT12 FFF and FAT16 FFFF

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr {

inline constexpr uint32_t kFatEndOfChain = 0x0FFFFFF8;
inline constexpr uint32_t kFatEndMarkAll = 0xFFFFFFFF;
inline constexpr uint32_t kFatLastLink = 0x0FFFFFF7;

class IFATTable {
 public:
  virtual ~IFATTable() = default;
  virtual uint32_t GetEntry(uint32_t cluster) = 0;
};

// One loaded copy. A sector count outside the width's range or a failed read
// leaves it unloaded: it then answers 0 everywhere and never validates.
class CFATTable {
 public:
  CFATTable(IStorageDev* device, uint64_t first_sector, uint32_t sectors, uint32_t entries,
            bool in_range);
  virtual ~CFATTable();
  virtual uint32_t GetEntry(uint32_t cluster) = 0;
  virtual bool Validate() = 0;

  // Loaded whole, or (large FAT32 tables) read in pages when asked.
  bool IsLoaded() const;
  uint64_t FirstSector() const { return first_sector_; }
  uint32_t Sectors() const { return sectors_; }
  uint32_t Entries() const { return entries_; }
  const uint8_t* Data() const { return table_.data(); }

 protected:
  // Entry and chain checks shared by FAT16 and FAT32: `raw(i)` reads entry i
  // unmasked; `bad_mark` is the bad-cluster mark, `data_limit` the highest
  // data-cluster link.
  template <class Raw>
  bool CheckEntriesAndChains(Raw raw, uint32_t bad_mark, uint32_t data_limit) const;

  IStorageDev* device_;
  uint64_t first_sector_;
  uint32_t sectors_;
  uint32_t entries_;
  std::vector<uint8_t> table_;  // sectors x 512 bytes, or empty
  bool paged_ = false;          // read in pages on demand instead
};

// FAT32 tables up to this many sectors are loaded whole and checked chain by
// chain; larger ones (up to the format's 2^28 entries) are read in pages of
// kFat32PageSectors, kFat32CachedPages of them kept.
inline constexpr uint32_t kFat32LoadedSectors = 128000;
inline constexpr uint32_t kFat32MaxSectors = 0x10000000 / 128;
inline constexpr uint32_t kFat32PageSectors = 16;
inline constexpr uint32_t kFat32CachedPages = 256;

class CFAT12Table : public CFATTable {
 public:
  CFAT12Table(IStorageDev* device, uint64_t first_sector, uint32_t sectors);
  uint32_t GetEntry(uint32_t cluster) override;
  bool Validate() override;
};

class CFAT16Table : public CFATTable {
 public:
  CFAT16Table(IStorageDev* device, uint64_t first_sector, uint32_t sectors);
  uint32_t GetEntry(uint32_t cluster) override;
  bool Validate() override;
};

class CFAT32Table : public CFATTable {
 public:
  CFAT32Table(IStorageDev* device, uint64_t first_sector, uint32_t sectors);
  uint32_t GetEntry(uint32_t cluster) override;
  bool Validate() override;
  bool IsPaged() const { return paged_; }

 private:
  struct Page {
    uint32_t index = UINT32_MAX;
    std::vector<uint8_t> bytes;
  };
  const uint8_t* PageOf(uint32_t page);
  bool ValidatePaged();
  std::vector<Page> pages_;  // direct-mapped by page number
};

// How many entries a FAT copy of `sectors` sectors holds for the type's width
// (FAT32 at most 2^28); 0 for another type.
uint64_t FatEntryCapacity(int32_t fat_type, uint64_t sectors);

// Builds the copy of the type's width (0 FAT12, 1 FAT16, 2 FAT32); null for
// another type.
std::unique_ptr<CFATTable> MakeFatTable(IStorageDev* device, uint64_t first_sector,
                                        int32_t fat_type, uint32_t sectors);

// The pair of copies: the first copy's answer when it was kept, else the
// second's, else 0. The choice is made once, when the pair is built.
class CTwoFATTable : public IFATTable {
 public:
  CTwoFATTable(std::unique_ptr<CFATTable> first, std::unique_ptr<CFATTable> second);
  uint32_t GetEntry(uint32_t cluster) override;

  bool HasTable() const { return first_ || second_; }
  const CFATTable* First() const { return first_.get(); }
  const CFATTable* Second() const { return second_.get(); }

 private:
  std::unique_ptr<CFATTable> first_;
  std::unique_ptr<CFATTable> second_;
};

// Loads and validates the first copy (when use_first), else the second copy at
// first_copy_start + fat_size (when use_second). Never null; a pair without a
// usable copy answers 0 everywhere.
std::unique_ptr<CTwoFATTable> OpenFatPair(IStorageDev* device, uint64_t first_copy_start,
                                          int32_t fat_type, uint32_t fat_size, bool use_first,
                                          bool use_second);

// True when the sector starts like a FAT copy (FAT32, FAT16 or FAT12 signature).
bool LooksLikeFatStart(const uint8_t* sector);

}  // namespace cr
