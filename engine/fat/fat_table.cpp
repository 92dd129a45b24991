#include "engine/fat/fat_table.h"

#include <algorithm>

#include "engine/device/sector_reads.h"
#include "support/byte_order.h"

namespace cr {

namespace {

// Status bits of the second FAT entry: clean shutdown and no disk error. An
// operating system clears the first while the volume is mounted, so a card
// pulled out without ejecting has it cleared; neither says anything about the
// table's plausibility.
constexpr uint16_t kFat16StatusBits = 0xC000;
constexpr uint32_t kFat32StatusBits = 0x0C000000;

bool Fat32Signature(const uint8_t* p) {
  return (ReadLe32(p) & 0x0FFFFFFF) == 0x0FFFFFF8 &&
         ((ReadLe32(p + 4) | kFat32StatusBits) & 0x0FFFFFF8) == 0x0FFFFFF8;
}
bool Fat16Signature(const uint8_t* p) {
  return ReadLe16(p) == 0xFFF8 && (ReadLe16(p + 2) | kFat16StatusBits) == 0xFFFF;
}
bool Fat12Signature(const uint8_t* p) { return (p[0] & 0xF0) == 0xF0 && p[1] == 0xFF && p[2] == 0xFF; }

// Largest read handed to the device at once while loading a copy.
constexpr uint32_t kLoadChunkSectors = 8192;

}  // namespace

CFATTable::CFATTable(IStorageDev* device, uint64_t first_sector, uint32_t sectors, uint32_t entries,
                     bool in_range)
    : device_(device), first_sector_(first_sector), sectors_(sectors), entries_(entries) {
  if (!in_range || device_ == nullptr) return;
  // A copy that does not lie wholly on the device is not used.
  const uint64_t device_sectors = device_->GetSectorCount();
  if (first_sector_ > device_sectors || device_sectors - first_sector_ < sectors_) return;
  std::vector<uint8_t> table(size_t(sectors_) * kSectorSize);
  for (uint32_t done = 0; done < sectors_;) {
    const uint32_t n = std::min(kLoadChunkSectors, sectors_ - done);
    if (!device_->ReadSectors(table.data() + size_t(done) * kSectorSize, first_sector_ + done, n)) {
      return;  // a failed read leaves the copy unused
    }
    done += n;
  }
  table_ = std::move(table);
}

CFATTable::~CFATTable() = default;

bool CFATTable::IsLoaded() const { return !table_.empty() || paged_; }

template <class Raw>
bool CFATTable::CheckEntriesAndChains(Raw raw, uint32_t bad_mark, uint32_t data_limit) const {
  if (entries_ < 3) return true;
  // Entry check: every link must be a plausible cluster of this table.
  for (uint32_t i = 2; i < entries_; ++i) {
    const uint32_t e = raw(i);
    if ((e >= entries_ && e < bad_mark) || e == 1 || e == i) return false;
  }
  // Chain check: no chain loops. Chains may merge (an orphan entry that
  // points into another chain is what a repair tool reclaims as a lost
  // cluster; it says nothing about the rest of the table). A walk stops where
  // it reaches a cluster that an earlier walk already went through, so every
  // link is followed once and the check stays linear.
  std::vector<bool> walked(entries_, false);
  std::vector<bool> in_walk(entries_, false);
  std::vector<uint32_t> path;
  for (uint32_t i = 2; i < entries_; ++i) {
    if (walked[i]) continue;
    path.clear();
    uint32_t c = i;
    in_walk[c] = true;
    path.push_back(c);
    bool bad = false;
    while (true) {
      const uint32_t n = raw(c);
      if (n < 2 || n > data_limit || n >= entries_) break;
      if (in_walk[n]) {
        bad = true;  // the walk came back to itself
        break;
      }
      if (walked[n]) break;  // the rest of this chain was checked before
      c = n;
      in_walk[c] = true;
      path.push_back(c);
    }
    for (uint32_t p : path) {
      in_walk[p] = false;
      walked[p] = true;
    }
    if (bad) return false;
  }
  return true;
}

// ---------------------------------------------------------------- FAT12

CFAT12Table::CFAT12Table(IStorageDev* device, uint64_t first_sector, uint32_t sectors)
    : CFATTable(device, first_sector, sectors, uint32_t(uint64_t(sectors) * kSectorSize * 2 / 3),
                sectors >= 1 && sectors <= 12) {}

uint32_t CFAT12Table::GetEntry(uint32_t cluster) {
  if (table_.empty()) return 0;
  const uint64_t offset = uint64_t(cluster) * 3 / 2;
  if (offset + 2 > table_.size()) return 0;
  uint32_t word = ReadLe16(table_.data() + offset);
  const uint32_t v = (uint64_t(cluster) * 3) % 2 == 0 ? (word & 0xFFF) : (word >> 4);
  if (v == 0xFFF) return kFatEndMarkAll;
  if (v >= 0xFF8) return kFatEndOfChain;
  return v;
}

bool CFAT12Table::Validate() { return !table_.empty() && Fat12Signature(table_.data()); }

// ---------------------------------------------------------------- FAT16

CFAT16Table::CFAT16Table(IStorageDev* device, uint64_t first_sector, uint32_t sectors)
    : CFATTable(device, first_sector, sectors, uint32_t(uint64_t(sectors) * 256),
                sectors >= 12 && sectors <= 256) {}

uint32_t CFAT16Table::GetEntry(uint32_t cluster) {
  if (table_.empty() || cluster / 256 >= sectors_) return 0;
  const uint32_t v = ReadLe16(table_.data() + size_t(cluster) * 2);
  if (v == 0xFFFF) return kFatEndMarkAll;
  if (v >= 0xFFF8) return kFatEndOfChain;
  return v;
}

bool CFAT16Table::Validate() {
  if (table_.empty() || !Fat16Signature(table_.data())) return false;
  const uint8_t* t = table_.data();
  return CheckEntriesAndChains([t](uint32_t i) -> uint32_t { return ReadLe16(t + size_t(i) * 2); },
                               0xFFF7, 0xFFF6);
}

// ---------------------------------------------------------------- FAT32

CFAT32Table::CFAT32Table(IStorageDev* device, uint64_t first_sector, uint32_t sectors)
    : CFATTable(device, first_sector, sectors, uint32_t(uint64_t(sectors) * 128),
                sectors >= 256 && sectors <= kFat32LoadedSectors) {
  // Larger tables (volumes from about 500 GiB) are read in pages when asked.
  if (sectors <= kFat32LoadedSectors || sectors > kFat32MaxSectors || device_ == nullptr) return;
  const uint64_t device_sectors = device_->GetSectorCount();
  if (first_sector_ > device_sectors || device_sectors - first_sector_ < sectors_) return;
  paged_ = true;
  pages_.resize(kFat32CachedPages);
}

const uint8_t* CFAT32Table::PageOf(uint32_t page) {
  Page& slot = pages_[page % kFat32CachedPages];
  if (slot.index == page) return slot.bytes.data();
  slot.bytes.assign(size_t(kFat32PageSectors) * kSectorSize, 0);
  const uint64_t first = uint64_t(page) * kFat32PageSectors;
  const uint32_t count = uint32_t(std::min<uint64_t>(kFat32PageSectors, sectors_ - first));
  // Sector by sector when the run fails, so that one bad sector costs only
  // its own entries (they answer 0, free).
  ReadRunElseSectors(device_, slot.bytes.data(), first_sector_ + first, count);
  slot.index = page;
  return slot.bytes.data();
}

uint32_t CFAT32Table::GetEntry(uint32_t cluster) {
  if (cluster / 128 >= sectors_) return 0;
  if (!table_.empty()) return ReadLe32(table_.data() + size_t(cluster) * 4);
  if (!paged_) return 0;
  const uint32_t per_page = kFat32PageSectors * 128;
  return ReadLe32(PageOf(cluster / per_page) + size_t(cluster % per_page) * 4);
}

bool CFAT32Table::Validate() {
  if (paged_) return ValidatePaged();
  if (table_.empty() || !Fat32Signature(table_.data())) return false;
  const uint8_t* t = table_.data();
  return CheckEntriesAndChains([t](uint32_t i) -> uint32_t { return ReadLe32(t + size_t(i) * 4); },
                               0x0FFFFFF7, 0x0FFFFFF6);
}

bool CFAT32Table::ValidatePaged() {
  // The signature and every entry's link, read a piece at a time; a table
  // this large is not walked chain by chain (the walks that use it stop at
  // loops themselves).
  std::vector<uint8_t> piece(size_t(kLoadChunkSectors) * kSectorSize);
  for (uint32_t done = 0; done < sectors_;) {
    const uint32_t n = std::min(kLoadChunkSectors, sectors_ - done);
    if (!device_->ReadSectors(piece.data(), first_sector_ + done, n)) return false;
    if (done == 0 && !Fat32Signature(piece.data())) return false;
    const uint32_t base = done * 128;
    for (uint32_t k = done == 0 ? 2 : 0; k < n * 128; ++k) {
      const uint32_t i = base + k;
      const uint32_t e = ReadLe32(piece.data() + size_t(k) * 4);
      if ((e >= entries_ && e < 0x0FFFFFF7) || e == 1 || e == i) return false;
    }
    done += n;
  }
  return true;
}

// ---------------------------------------------------------------- pair

uint64_t FatEntryCapacity(int32_t fat_type, uint64_t sectors) {
  switch (fat_type) {
    case 0: return sectors * kSectorSize * 2 / 3;
    case 1: return sectors * 256;
    case 2: return std::min<uint64_t>(sectors * 128, 0x10000000);
    default: return 0;
  }
}

std::unique_ptr<CFATTable> MakeFatTable(IStorageDev* device, uint64_t first_sector,
                                        int32_t fat_type, uint32_t sectors) {
  switch (fat_type) {
    case 0: return std::make_unique<CFAT12Table>(device, first_sector, sectors);
    case 1: return std::make_unique<CFAT16Table>(device, first_sector, sectors);
    case 2: return std::make_unique<CFAT32Table>(device, first_sector, sectors);
    default: return nullptr;
  }
}

CTwoFATTable::CTwoFATTable(std::unique_ptr<CFATTable> first, std::unique_ptr<CFATTable> second)
    : first_(std::move(first)), second_(std::move(second)) {}

uint32_t CTwoFATTable::GetEntry(uint32_t cluster) {
  if (first_) return first_->GetEntry(cluster);
  if (second_) return second_->GetEntry(cluster);
  return 0;
}

std::unique_ptr<CTwoFATTable> OpenFatPair(IStorageDev* device, uint64_t first_copy_start,
                                          int32_t fat_type, uint32_t fat_size, bool use_first,
                                          bool use_second) {
  std::unique_ptr<CFATTable> first;
  std::unique_ptr<CFATTable> second;
  if (use_first) {
    first = MakeFatTable(device, first_copy_start, fat_type, fat_size);
    if (first && !first->Validate()) first.reset();
  }
  if (use_second && !first) {
    second = MakeFatTable(device, first_copy_start + fat_size, fat_type, fat_size);
    if (second && !second->Validate()) second.reset();
  }
  return std::make_unique<CTwoFATTable>(std::move(first), std::move(second));
}

bool LooksLikeFatStart(const uint8_t* sector) {
  return Fat32Signature(sector) || Fat16Signature(sector) || Fat12Signature(sector);
}

}  // namespace cr
