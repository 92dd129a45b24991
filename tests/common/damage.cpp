/*
 * Damages a FAT32 card image in place so that recovery has to work without its tables, and the
 * damage is the same on every run. It reads the boot sector fields for reserved sectors, FAT count
 * and size, sectors per cluster and the root cluster, then picks target sectors. Each target gets
 * 512 pseudo-random bytes, and the whole image is written back.
 */
#include "tests/common/damage.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/common/fixtures.h"

namespace cr::test {

// Overwrites with pseudo-random bytes: sectors spread over both FAT copies,
// the root directory's first sector and the first sector of every folder.
bool DamageCard(const std::filesystem::path& image) {
  auto bytes = ReadWholeFile(image);
  auto u16 = [&](size_t o) { return static_cast<uint32_t>(bytes[o] | bytes[o + 1] << 8); };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  const uint32_t reserved = u16(14), fats = bytes[16], fat_size = u32(0x24), spc = bytes[13];
  const uint32_t root_cluster = u32(0x2C);
  // The data region starts after the reserved sectors and all FAT copies; cluster n starts at data
  // + (n - 2) * spc.
  const uint64_t data = reserved + uint64_t{fats} * fat_size;
  const uint64_t sectors = bytes.size() / 512;
  std::vector<uint64_t> targets;
  uint64_t seed = 12345;
  // A linear congruential step from a fixed seed picks both the target sectors and the bytes
  // written.
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (uint32_t f = 0; f < fats; ++f)
    for (int i = 0; i < 8; ++i) targets.push_back(reserved + uint64_t{f} * fat_size + (next() >> 33) % fat_size);
  targets.push_back(data + uint64_t{root_cluster - 2} * spc);
  for (uint64_t s = data; s < sectors; ++s) {
    const uint8_t* p = &bytes[s * 512];
    // A "." entry with the directory bit marks the first sector of a folder.
    if (std::memcmp(p, ".          ", 11) == 0 && (p[11] & 0x10)) targets.push_back(s);
  }
  for (uint64_t s : targets)
    for (int i = 0; i < 512; ++i) bytes[s * 512 + i] = static_cast<uint8_t>(next() >> 56);
  FILE* f = std::fopen(image.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace cr::test
