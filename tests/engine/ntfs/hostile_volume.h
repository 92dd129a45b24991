#pragma once
// Small NTFS volumes made in memory for the tests, the benchmarks and the
// fuzz targets of the bounds on hostile tables: 512-byte clusters, 1 KiB
// records, the master file table at cluster 16, records 0 to 15 the system
// area ($MFT in record 0), then `files` files named f00000.txt .. in the root
// folder, each with a few bytes of data in its record. What a hostile medium
// would do is chosen:
//   - the $MFT's run list (by default one run over the table; `mft_repeats`
//     names the same clusters that many times over),
//   - a resident $ATTRIBUTE_LIST on the $MFT record,
//   - a non-resident $ATTRIBUTE_LIST that every file gets, all of them over
//     the same clusters after the table (`file_list`, or `file_list_entries`
//     entries naming distinct records of the table).
// Header-only: the benchmarks and fuzz targets use it without the test
// support library.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cr::hostile {

inline constexpr uint32_t kSystemRecords = 16;
inline constexpr uint64_t kMftCluster = 16;
inline constexpr size_t kRecordBytes = 1024;
inline constexpr uint64_t kAttributeListBytes = 256 * 1024;

struct VolumeSpec {
  uint32_t files = 100;
  // The $MFT's run bytes as stored (00h-terminated); empty: one run over the
  // table, `mft_repeats` times.
  std::vector<uint8_t> mft_runs;
  uint32_t mft_repeats = 1;
  // A resident $ATTRIBUTE_LIST value on the $MFT record (none when empty).
  std::vector<uint8_t> mft_list;
  // The value of the non-resident $ATTRIBUTE_LIST every file gets; when
  // empty and `file_list_entries` > 0, that many entries naming distinct
  // records of the table (one a file record each, in turn).
  std::vector<uint8_t> file_list;
  uint32_t file_list_entries = 0;
};

namespace detail {

inline void Put(std::vector<uint8_t>& v, size_t at, uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

inline size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

inline std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> a(Align8(24 + value.size()), 0);
  Put(a, 0, type, 4);
  Put(a, 4, a.size(), 4);
  Put(a, 10, 24, 2);
  Put(a, 16, value.size(), 4);
  Put(a, 20, 24, 2);
  for (size_t i = 0; i < value.size(); ++i) a[24 + i] = value[i];
  return a;
}

// A non-resident attribute: runs as given, sizes as given.
inline std::vector<uint8_t> NonResident(uint32_t type, const std::vector<uint8_t>& runs, uint64_t size,
                                        uint64_t clusters) {
  std::vector<uint8_t> a(Align8(64 + runs.size() + 1), 0);
  Put(a, 0, type, 4);
  Put(a, 4, a.size(), 4);
  a[8] = 1;
  Put(a, 10, 64, 2);
  Put(a, 16, 0, 8);
  Put(a, 24, clusters > 0 ? clusters - 1 : 0, 8);
  Put(a, 32, 64, 2);
  Put(a, 40, clusters * 512, 8);
  Put(a, 48, size, 8);
  Put(a, 56, size, 8);
  for (size_t i = 0; i < runs.size(); ++i) a[64 + i] = runs[i];
  return a;
}

inline std::vector<uint8_t> StandardInformation(uint32_t dos_flags) {
  std::vector<uint8_t> v(48, 0);
  Put(v, 0, 1, 8);
  Put(v, 8, 2, 8);
  Put(v, 16, 2, 8);
  Put(v, 24, 3, 8);
  Put(v, 32, dos_flags, 4);
  return Resident(0x10, v);
}

inline std::vector<uint8_t> FileName(const std::u16string& name, uint8_t name_space, uint64_t size) {
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  Put(v, 0, 5 | (uint64_t(5) << 48), 8);
  Put(v, 40, size, 8);
  Put(v, 48, size, 8);
  v[64] = uint8_t(name.size());
  v[65] = name_space;
  for (size_t i = 0; i < name.size(); ++i) Put(v, 66 + 2 * i, name[i], 2);
  return Resident(0x30, v);
}

// Lays out one record: header, attributes, end marker, update sequence
// (USN 1) applied. Attributes that do not fit are left out.
inline void WriteRecord(uint8_t* out, uint32_t number, const std::vector<std::vector<uint8_t>>& attributes) {
  std::vector<uint8_t> r(kRecordBytes, 0);
  r[0] = 'F';
  r[1] = 'I';
  r[2] = 'L';
  r[3] = 'E';
  Put(r, 4, 48, 2);  // update sequence array
  Put(r, 6, 3, 2);   // USN and two sectors
  Put(r, 16, 1, 2);
  Put(r, 18, 1, 2);
  Put(r, 20, 56, 2);  // first attribute
  Put(r, 22, 1, 2);   // in use
  Put(r, 28, kRecordBytes, 4);
  Put(r, 44, number, 4);
  size_t at = 56;
  for (const auto& a : attributes) {
    if (at + a.size() + 8 > kRecordBytes - 8) continue;
    for (size_t i = 0; i < a.size(); ++i) r[at + i] = a[i];
    at += a.size();
  }
  Put(r, at, 0xFFFFFFFFu, 4);
  Put(r, 24, at + 8, 4);
  // The update sequence: the words at the sectors' ends go to the array.
  Put(r, 48, 1, 2);
  for (size_t k = 0; k < 2; ++k) {
    const size_t end = 512 * k + 510;
    r[50 + 2 * k] = r[end];
    r[51 + 2 * k] = r[end + 1];
    Put(r, end, 1, 2);
  }
  for (size_t i = 0; i < kRecordBytes; ++i) out[i] = r[i];
}

// A run header and its fields: `length` clusters at `delta`.
inline void AppendRun(std::vector<uint8_t>& runs, uint64_t length, int64_t delta) {
  int length_bytes = 1;
  while (length_bytes < 8 && (length >> (8 * length_bytes)) != 0) ++length_bytes;
  int offset_bytes = 1;
  while (offset_bytes < 8) {
    const int64_t lo = -(int64_t(1) << (8 * offset_bytes - 1));
    const int64_t hi = (int64_t(1) << (8 * offset_bytes - 1)) - 1;
    if (delta >= lo && delta <= hi) break;
    ++offset_bytes;
  }
  runs.push_back(uint8_t(length_bytes | (offset_bytes << 4)));
  for (int i = 0; i < length_bytes; ++i) runs.push_back(uint8_t(length >> (8 * i)));
  for (int i = 0; i < offset_bytes; ++i) runs.push_back(uint8_t(uint64_t(delta) >> (8 * i)));
}

}  // namespace detail

// Records in the table (system area and files).
inline uint32_t TableRecords(const VolumeSpec& spec) { return kSystemRecords + spec.files; }
// First cluster of the area the files' $ATTRIBUTE_LIST lies in.
inline uint64_t ListCluster(const VolumeSpec& spec) { return kMftCluster + 2ull * TableRecords(spec); }

// An $ATTRIBUTE_LIST entry for attribute `type` in record `record`.
inline void AppendListEntry(std::vector<uint8_t>& list, uint32_t type, uint64_t record) {
  const size_t at = list.size();
  list.resize(at + 32, 0);
  detail::Put(list, at, type, 4);
  detail::Put(list, at + 4, 32, 2);
  detail::Put(list, at + 16, record | (uint64_t(1) << 48), 8);
}

// The whole volume, sector 0 its boot sector.
inline std::vector<uint8_t> MakeVolume(const VolumeSpec& spec) {
  using namespace detail;
  const uint32_t records = TableRecords(spec);
  const uint64_t table_clusters = 2ull * records;
  std::vector<uint8_t> file_list = spec.file_list;
  if (file_list.empty() && spec.file_list_entries > 0) {
    for (uint32_t i = 0; i < spec.file_list_entries; ++i) {
      AppendListEntry(file_list, 0x80, kSystemRecords + i % spec.files);
      if (file_list.size() + 32 > kAttributeListBytes) break;
    }
  }
  if (file_list.size() > kAttributeListBytes) file_list.resize(kAttributeListBytes);
  // The list's clusters: as many as it needs.
  const uint64_t list_clusters = std::max<uint64_t>(1, (file_list.size() + 511) / 512);
  const uint64_t sectors = ListCluster(spec) + list_clusters + 16;
  std::vector<uint8_t> image(sectors * 512, 0);

  std::vector<uint8_t> boot(512, 0);
  const char oem[] = "NTFS    ";
  for (int i = 0; i < 8; ++i) boot[3 + size_t(i)] = uint8_t(oem[i]);
  Put(boot, 11, 512, 2);
  boot[13] = 1;
  Put(boot, 40, sectors - 1, 8);
  Put(boot, 48, kMftCluster, 8);
  Put(boot, 56, sectors - 8, 8);  // no mirror there
  boot[64] = 0xF6;                // 1 KiB records
  boot[510] = 0x55;
  boot[511] = 0xAA;
  for (size_t i = 0; i < 512; ++i) image[i] = boot[i];

  std::vector<uint8_t> runs = spec.mft_runs;
  if (runs.empty()) {
    AppendRun(runs, table_clusters, int64_t(kMftCluster));
    for (uint32_t k = 1; k < spec.mft_repeats; ++k) AppendRun(runs, table_clusters, 0);
    runs.push_back(0);
  }
  std::vector<std::vector<uint8_t>> mft = {StandardInformation(0x06)};
  if (!spec.mft_list.empty()) mft.push_back(Resident(0x20, spec.mft_list));
  mft.push_back(FileName(u"$MFT", 3, uint64_t(records) * kRecordBytes));
  mft.push_back(NonResident(0x80, runs, uint64_t(records) * kRecordBytes, table_clusters));
  WriteRecord(image.data() + kMftCluster * 512, 0, mft);

  const uint64_t list_at = ListCluster(spec) * 512;
  for (size_t i = 0; i < file_list.size(); ++i) image[list_at + i] = file_list[i];
  std::vector<uint8_t> list_runs;
  AppendRun(list_runs, list_clusters, int64_t(ListCluster(spec)));
  list_runs.push_back(0);

  for (uint32_t f = 0; f < spec.files; ++f) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05u.txt", f);
    std::u16string wide(name, name + std::char_traits<char>::length(name));
    std::vector<std::vector<uint8_t>> attributes = {StandardInformation(0x20)};
    if (!file_list.empty()) {
      attributes.push_back(NonResident(0x20, list_runs, file_list.size(), list_clusters));
    }
    attributes.push_back(FileName(wide, 1, 4));
    attributes.push_back(Resident(0x80, {'d', 'a', 't', 'a'}));
    const uint32_t number = kSystemRecords + f;
    WriteRecord(image.data() + (kMftCluster + 2ull * number) * 512, number, attributes);
  }
  return image;
}

}  // namespace cr::hostile
