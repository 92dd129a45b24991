#pragma once
// Hand-made exFAT directory entries for tests, benchmarks and fuzz targets
// that patch volumes made by mkfs.exfat: one entry set (file, stream
// extension, name entries) written as the format lays it out.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cr::test {

inline void ExfatPut16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void ExfatPut32(uint8_t* p, uint32_t v) {
  ExfatPut16(p, v);
  ExfatPut16(p + 2, v >> 16);
}
inline void ExfatPut64(uint8_t* p, uint64_t v) {
  ExfatPut32(p, uint32_t(v));
  ExfatPut32(p + 4, uint32_t(v >> 32));
}

struct ExfatSetSpec {
  std::string name;              // ASCII
  uint16_t attributes = 0x20;    // 0x10: a folder
  uint32_t first_cluster = 0;
  uint64_t size = 0;
  bool contiguous = true;        // the stream's NoFatChain flag
  bool deleted = false;          // in-use bits cleared
};

// Bytes the set takes: 32 for the file entry, the stream and each name entry.
inline size_t ExfatSetBytes(const ExfatSetSpec& s) { return 32 * (2 + (s.name.size() + 14) / 15); }

// Writes the set at `at` (ExfatSetBytes(s) bytes) and returns the bytes
// written. Times are 2024-02-29 12:34:56; the set checksum is left 0.
inline size_t WriteExfatSet(uint8_t* at, const ExfatSetSpec& s) {
  const size_t names = (s.name.size() + 14) / 15;
  const size_t bytes = 32 * (2 + names);
  std::memset(at, 0, bytes);
  uint8_t* file = at;
  file[0] = 0x85;
  file[1] = uint8_t(1 + names);
  ExfatPut16(file + 4, s.attributes);
  const uint16_t time = (12 << 11) | (34 << 5) | 28;
  const uint16_t date = ((2024 - 1980) << 9) | (2 << 5) | 29;
  for (int o : {8, 12, 16}) {
    ExfatPut16(file + o, time);
    ExfatPut16(file + o + 2, date);
  }
  file[22] = file[23] = file[24] = 0x80;
  uint8_t* stream = at + 32;
  stream[0] = 0xC0;
  stream[1] = uint8_t(0x01 | (s.contiguous ? 0x02 : 0));
  stream[3] = uint8_t(s.name.size());
  ExfatPut64(stream + 8, s.size);
  ExfatPut32(stream + 20, s.first_cluster);
  ExfatPut64(stream + 24, s.size);
  for (size_t k = 0; k < names; ++k) {
    uint8_t* e = at + 64 + 32 * k;
    e[0] = 0xC1;
    for (size_t i = 0; i < 15 && 15 * k + i < s.name.size(); ++i) {
      ExfatPut16(e + 2 + 2 * i, uint8_t(s.name[15 * k + i]));
    }
  }
  if (s.deleted) {
    for (size_t k = 0; k < 2 + names; ++k) at[32 * k] &= 0x7F;
  }
  return bytes;
}

// Byte offset of cluster `c` in an image whose cluster heap starts at byte
// `heap`.
inline uint64_t ExfatClusterAt(uint64_t heap, uint64_t cluster_size, uint32_t c) {
  return heap + uint64_t(c - 2) * cluster_size;
}

// Floods a volume with deleted folders that overlap: a deleted folder
// "flood" (its set written at byte `root_slot`, a free slot of the root)
// whose contiguous clusters from `container` hold `count` deleted folders
// "fNNNN"; the i-th starts at cluster `base` + i and claims 256 MiB, and
// cluster `base` + i holds one deleted file "gNNNN.txt". So every folder's
// walk runs over the clusters of all the folders after it.
inline void WriteExfatFolderFlood(std::vector<uint8_t>& image, uint64_t heap, uint64_t cluster_size,
                                  uint64_t root_slot, uint32_t container, uint32_t base, uint32_t count) {
  const uint64_t set_bytes = 96;
  const uint64_t container_bytes = (count * set_bytes + cluster_size - 1) / cluster_size * cluster_size;
  WriteExfatSet(image.data() + root_slot,
                {"flood", 0x10, container, container_bytes, true, true});
  uint8_t* sets = image.data() + ExfatClusterAt(heap, cluster_size, container);
  std::memset(sets, 0, container_bytes);
  char name[16];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "f%04u", i);
    WriteExfatSet(sets + i * set_bytes, {name, 0x10, base + i, uint64_t(256) << 20, true, true});
    uint8_t* cluster = image.data() + ExfatClusterAt(heap, cluster_size, base + i);
    std::memset(cluster, 0, cluster_size);
    std::snprintf(name, sizeof name, "g%04u.txt", i);
    WriteExfatSet(cluster, {name, 0x20, base + i, 100, true, true});
  }
}

}  // namespace cr::test
