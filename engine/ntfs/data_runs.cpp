/*
 * Decodes NTFS mapping pairs into RunList entries and turns them into device sectors, MFT record
 * locations, attribute values and extent lists. DecodeRunList feeds VcnToLcn and ClusterSector,
 * and MftRecordSector chains those two to place a record. ReadNonResidentValue reads a decoded
 * list into a zeroed buffer. AttributeListRecords and ResolveExtensionRecords turn a base record's
 * $ATTRIBUTE_LIST into extension record sectors, charged against an ExtensionBudget;
 * RecordAttributeSet::Open takes those sectors and loads each extension record only when
 * GetAttribute first needs it. BuildClusterUseBitMap walks a finished file tree to mark the
 * clusters its files occupy.
 */
#include "engine/ntfs/data_runs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_set>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "support/log.h"
#include "support/saturating.h"

namespace cr {

namespace {

// Little-endian and zero-extended: bytes {0x34, 0x12} give 0x1234, and zero bytes give 0.
uint64_t ReadUnsigned(const uint8_t* p, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Sign-extends from the top bit of the last byte read, so {0xFF} gives -1 and {0x00, 0x80} gives
// -32768. An 8-byte value already fills the result and needs no extension.
int64_t ReadSigned(const uint8_t* p, unsigned bytes) {
  uint64_t v = ReadUnsigned(p, bytes);
  if (bytes > 0 && bytes < 8 && (p[bytes - 1] & 0x80) != 0) v |= ~0ull << (8 * bytes);
  return static_cast<int64_t>(v);
}

// Reads the runs whole, one after the other, into `buffer` until a run would
// not fit; sparse runs and failed reads leave zeros. Returns the bytes
// covered.
size_t ReadRunsInto(IStorageDev* device, const RunList& runs, uint64_t start, uint32_t spc,
                    uint8_t* buffer, size_t capacity) {
  const uint64_t cluster_bytes = uint64_t(spc) * kSectorSize;
  size_t offset = 0;
  for (const RunEntry& run : runs) {
    // Dividing keeps the fit test free of overflow. With 8 sectors per cluster (4096 bytes) and
    // 10000 bytes of room, a 2-cluster run fits and leaves 1808 bytes, so a following 1-cluster
    // run stops the loop. spc 0 stops the loop before any division.
    if (spc == 0 || run.length > (capacity - offset) / cluster_bytes) break;
    const uint64_t bytes = run.length * cluster_bytes;
    const uint64_t first = ClusterSector(run.lcn, start, spc);
    // The read happens only when its last sector stays below kNoSector; otherwise the range keeps
    // whatever the caller put there.
    if (first != kNoSector && device != nullptr && first <= kNoSector - 1 - run.length * spc) {
      device->ReadSectors(buffer + offset, first, run.length * spc);
    }
    // The offset advances for sparse and unread runs too, so each later run lands where its place
    // in the list puts it.
    offset += static_cast<size_t>(bytes);
  }
  return offset;
}

}  // namespace

// Walks the headers only. The low nibble is the size of the length field, the high nibble the size
// of the offset field, and the next header follows both fields. A negative int8_t header means an
// offset size of 8 or more.
bool IsValidRunList(const uint8_t* bytes, size_t available) {
  size_t pos = 0;
  while (pos < available) {
    const int8_t header = static_cast<int8_t>(bytes[pos]);
    if (header == 0) return true;
    if (header < 0) return false;
    const unsigned length_size = header & 0x0F;
    const unsigned offset_size = (header >> 4) & 0x0F;
    if (length_size > 4 || offset_size > 4) return false;
    // The position may jump past `available`, which ends the loop with false because the
    // terminator was not found inside.
    pos += 1 + length_size + offset_size;
  }
  return false;
}

// Example: header 0x21 means a 1-byte length and a 2-byte signed delta, so bytes 21 10 00 01 give
// a run of 16 clusters at LCN 256, starting at base_vcn.
void DecodeRunList(const uint8_t* bytes, size_t available, uint64_t base_vcn, RunList* out) {
  size_t pos = 0;
  int64_t lcn = 0;
  uint64_t vcn = base_vcn;
  while (pos < available && bytes[pos] != 0) {
    const uint8_t h = bytes[pos];
    const unsigned length_size = h & 0x0F;
    const unsigned offset_size = h >> 4;
    if (length_size > 8 || offset_size > 8) return;
    // pos < available holds here, so the subtraction cannot wrap. A run whose fields end beyond
    // the bytes is dropped whole.
    if (available - pos - 1 < length_size + offset_size) return;
    const uint64_t length = ReadUnsigned(bytes + pos + 1, length_size);
    int64_t run_lcn = -1;
    // With no offset field the run is sparse: lcn keeps its value and the entry keeps LCN -1.
    if (offset_size != 0) {
      const int64_t delta = ReadSigned(bytes + pos + 1 + length_size, offset_size);
      if (!CheckedAdd(lcn, delta, &lcn)) return;
      // The running lcn keeps its negative value so that the next delta is still added to it; only
      // this run's entry is marked unplaceable.
      run_lcn = lcn < 0 ? kUnplaceableLcn : lcn;
    }
    uint64_t next = 0;
    // VCNs are consecutive: each run starts where the previous one ended.
    if (!CheckedAdd(vcn, length, &next)) return;
    out->push_back(RunEntry{run_lcn, vcn, length});
    vcn = next;
    pos += 1 + length_size + offset_size;
  }
}

int64_t SumRunLengths(const uint8_t* bytes, size_t available) {
  int32_t total = 0;
  size_t pos = 0;
  while (pos < available && bytes[pos] != 0) {
    const unsigned length_size = bytes[pos] & 0x0F;
    const unsigned offset_size = bytes[pos] >> 4;
    if (length_size > 8 || offset_size > 8) break;
    if (available - pos - 1 < length_size + offset_size) break;
    // The sum wraps through uint32_t, so a total of 0x80000000 comes back as a negative int64_t.
    total = static_cast<int32_t>(static_cast<uint32_t>(total) +
                                 static_cast<uint32_t>(ReadUnsigned(bytes + pos + 1, length_size)));
    pos += 1 + length_size + offset_size;
  }
  return total;
}

uint64_t TotalClusters(const RunList& runs) {
  uint64_t total = 0;
  for (const RunEntry& r : runs) {
    // A total that would pass 2^64-1 saturates to the maximum.
    if (!CheckedAdd(total, r.length, &total)) return std::numeric_limits<uint64_t>::max();
  }
  return total;
}

// A linear scan in list order: the first run whose [vcn, vcn+length) holds `vcn` decides, so the
// list need not be sorted. A sparse or unplaceable run gives -1, and so does an overflowing sum.
int64_t VcnToLcn(const RunList& runs, uint64_t vcn) {
  for (const RunEntry& r : runs) {
    if (vcn >= r.vcn && vcn - r.vcn < r.length) {
      if (r.lcn < 0) return -1;
      int64_t lcn = 0;
      if (!CheckedAdd(r.lcn, static_cast<int64_t>(vcn - r.vcn), &lcn)) return -1;
      return lcn;
    }
  }
  return -1;
}

// Example: 409600 bytes over 100 clusters is exactly 8 sectors, giving 8. 3000 bytes in one
// cluster is 5.86 sectors, rounded up to 6 and then to the next power of two, 8.
uint32_t EstimateSectorsPerCluster(uint64_t bytes, int64_t clusters) {
  if (bytes == 0 || clusters <= 0) return 0;
  const double e = static_cast<double>(bytes) / static_cast<double>(clusters) / 512.0;
  const double n = std::ceil(e);
  if (!(n >= 1.0) || n > 128.0) return 0;
  uint32_t s = 1;
  while (s < n) s *= 2;
  return s;
}

uint64_t ClusterSector(int64_t lcn, uint64_t partition_start, uint32_t sectors_per_cluster) {
  if (lcn < 0) return kNoSector;
  uint64_t offset = 0;
  uint64_t sector = 0;
  if (!CheckedMul(static_cast<uint64_t>(lcn), uint64_t(sectors_per_cluster), &offset)) {
    return kNoSector;
  }
  // A sum equal to kNoSector is rejected as well, so a returned sector never equals the sentinel.
  if (!CheckedAdd(partition_start, offset, &sector) || sector == kNoSector) return kNoSector;
  return sector;
}

// Example: record 5 with 2 sectors per record and 8 per cluster starts 10 sectors into the MFT,
// which is VCN 1 plus 2 sectors. The result is the first sector of the cluster that VCN 1 maps to,
// plus 2.
uint64_t MftRecordSector(uint64_t record, const RunList& mft_runs, uint64_t partition_start,
                         uint32_t sectors_per_cluster, uint32_t sectors_per_record) {
  if (sectors_per_cluster == 0) return kNoSector;
  uint64_t s = 0;
  if (!CheckedMul(record, uint64_t(sectors_per_record), &s)) return kNoSector;
  const uint64_t vcn = s / sectors_per_cluster;
  const uint64_t r = s % sectors_per_cluster;
  const int64_t lcn = VcnToLcn(mft_runs, vcn);
  const uint64_t first = ClusterSector(lcn, partition_start, sectors_per_cluster);
  if (first == kNoSector || first > kNoSector - 1 - r) return kNoSector;
  return first + r;
}

// stable_sort keeps runs with equal VCNs in their decoded order.
void SortRunsByVcn(RunList* runs) {
  std::stable_sort(runs->begin(), runs->end(),
                   [](const RunEntry& a, const RunEntry& b) { return a.vcn < b.vcn; });
}

bool RunListsEqual(const RunList& a, const RunList& b) { return a == b; }

bool LimitMftRuns(RunList* runs, uint64_t data_size, uint32_t sectors_per_cluster) {
  if (runs == nullptr) return false;
  uint64_t limit = std::numeric_limits<uint64_t>::max();  // clusters
  if (data_size != 0 && sectors_per_cluster != 0) {
    const uint64_t cluster_bytes = uint64_t(sectors_per_cluster) * kSectorSize;
    // Rounds up: 10000 bytes with 4096-byte clusters gives a limit of 3 clusters.
    limit = data_size / cluster_bytes + (data_size % cluster_bytes != 0);
  }
  // The clusters named so far: first cluster -> one past the last, disjoint.
  std::map<uint64_t, uint64_t> named;
  // Each interval is checked before it is inserted, so the map stays disjoint and only two
  // neighbours can overlap [first, end). One is the first interval starting after `first`, which
  // overlaps if it starts before `end`. The other is the interval before it, which overlaps if it
  // ends past `first`. Example: with {10→20} stored, [15,18) overlaps through that predecessor.
  auto overlaps = [&named](uint64_t first, uint64_t end) {
    auto it = named.upper_bound(first);
    if (it != named.end() && it->first < end) return true;
    if (it == named.begin()) return false;
    --it;
    return it->second > first;
  };
  uint64_t kept = 0;
  for (size_t i = 0; i < runs->size(); ++i) {
    RunEntry& run = (*runs)[i];
    // Reached when earlier runs filled the limit exactly; this run and every later one are
    // dropped.
    if (kept >= limit) {
      LogLevel2("MFT run list longer than its data (%llu clusters), cut at VCN %llu",
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(run.vcn));
      runs->resize(i);
      return true;
    }
    // Sparse, unplaceable and empty runs name no clusters, so they are never checked for repeats,
    // but their length still counts toward the limit.
    if (run.lcn >= 0 && run.length > 0) {
      const uint64_t first = static_cast<uint64_t>(run.lcn);
      // The end saturates, so an LCN near 2^64 still gives an ordered interval.
      const uint64_t end = run.length > std::numeric_limits<uint64_t>::max() - first
                               ? std::numeric_limits<uint64_t>::max()
                               : first + run.length;
      if (overlaps(first, end)) {
        LogLevel2("MFT run list names clusters %llu-%llu again, cut at VCN %llu",
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(end - 1),
                  static_cast<unsigned long long>(run.vcn));
        runs->resize(i);
        return true;
      }
      named.emplace(first, end);
    }
    // Example: limit 3, kept 2 and a 5-cluster run: the run is cut to 1 cluster and kept as the
    // last run.
    if (run.length > limit - kept) {
      run.length = limit - kept;
      LogLevel2("MFT run list longer than its data (%llu clusters), cut at VCN %llu",
                static_cast<unsigned long long>(limit),
                static_cast<unsigned long long>(run.vcn + run.length));
      runs->resize(i + 1);
      return true;
    }
    kept += run.length;
  }
  return false;
}

std::vector<uint64_t> AttributeListRecords(const uint8_t* record, size_t size, IStorageDev* device,
                                           uint64_t start, uint32_t spc) {
  std::vector<uint64_t> numbers;
  const NtfsAttribute list = FindAttribute(record, size, kNtfsAttributeList, 0);
  if (!list) return numbers;
  std::vector<uint8_t> value;
  // The resident value is copied so that both cases are parsed from one buffer.
  if (list.IsResident()) {
    const uint8_t* v = list.ResidentValue();
    if (v == nullptr) return numbers;
    value.assign(v, v + list.ValueLength());
  } else {
    if (!list.HasNonResidentHeader()) return numbers;
    const uint64_t initialized = list.InitializedSize();
    // An empty or inconsistent non-resident list, or one larger than kMaxAttributeListBytes, is
    // treated as no list.
    if (initialized == 0 || list.AllocatedSize() < initialized ||
        list.AllocatedSize() > kMaxAttributeListBytes) {
      return numbers;
    }
    value.assign(static_cast<size_t>(list.AllocatedSize()), 0);
    size_t got = 0;
    // The buffer holds the allocated size, but `got` reports at most the initialized size, so
    // bytes past it are not parsed.
    if (!ReadNonResidentValue(list, device, start, spc, value.data(), value.size(), &got)) return numbers;
    value.resize(got);
  }
  std::unordered_set<uint64_t> seen;
  size_t pos = 0;
  size_t entries = 0;
  // Each entry is at least 24 bytes: the type at 0, the entry length at 4 and the file reference
  // at 16. A zero type or a length under 24 stops the walk, and that check also keeps pos moving
  // forward.
  while (pos + 24 <= value.size()) {
    const uint32_t type = ReadLe32(value.data() + pos);
    const uint16_t length = ReadLe16(value.data() + pos + 4);
    if (type == 0 || length < 24) break;
    // Every entry counts, repeats included, so a list of many repeated references still stops at
    // kMaxAttributeListEntries.
    if (++entries > kMaxAttributeListEntries) {
      LogLevel2("attribute list of more than %zu entries, the rest ignored", kMaxAttributeListEntries);
      break;
    }
    const uint64_t number = RecordNumberOf(ReadLe64(value.data() + pos + 16));
    // Only new numbers count toward kMaxExtensionRecordsPerFile. The base record's own number can
    // be among them; ResolveExtensionRecords drops it by its sector.
    if (seen.insert(number).second) {
      if (numbers.size() == kMaxExtensionRecordsPerFile) {
        LogLevel2("attribute list names more than %zu records, the rest ignored",
                  kMaxExtensionRecordsPerFile);
        break;
      }
      numbers.push_back(number);
    }
    pos += length;
  }
  return numbers;
}

std::vector<uint64_t> ResolveExtensionRecords(const uint8_t* base, size_t record_size,
                                              uint64_t partition_start,
                                              uint32_t sectors_per_cluster,
                                              uint32_t sectors_per_record,
                                              const RunList& mft_runs, IStorageDev* device,
                                              uint64_t base_sector, ExtensionBudget* budget) {
  std::vector<uint64_t> result;
  if (base == nullptr || !IsFileRecordHeader(base, record_size)) return result;
  // With the budget spent, the list is looked up only to log the message once, and only when a
  // file actually has an attribute list.
  if (budget != nullptr && budget->left == 0) {
    if (FindAttribute(base, FileRecordSpan(base, record_size), kNtfsAttributeList, 0) &&
        !budget->spent_logged) {
      budget->spent_logged = true;
      LogLevel2("extension records: %llu looked up, further files are read from their base records",
                static_cast<unsigned long long>(kExtensionRecordBudget));
    }
    return result;
  }
  // A private copy keeps the caller's bytes as they are.
  const size_t span = FileRecordSpan(base, record_size);
  std::vector<uint8_t> copy(base, base + span);
  // Fixups are applied only after the copy passes validation.
  if (!ValidateFileRecord(copy.data(), copy.size())) return result;
  ApplyFixups(copy.data(), copy.size());
  const std::vector<uint64_t> numbers =
      AttributeListRecords(copy.data(), copy.size(), device, partition_start, sectors_per_cluster);
  std::unordered_set<uint64_t> seen;
  for (uint64_t number : numbers) {
    // Every record looked up is paid for, placed or not: the lookups are
    // the work.
    if (budget != nullptr) {
      // The budget can run out partway through one file's list; the sectors already resolved are
      // still returned.
      if (budget->left == 0) break;
      --budget->left;
    }
    const uint64_t sector = MftRecordSector(number, mft_runs, partition_start, sectors_per_cluster,
                                            sectors_per_record);
    if (sector == kNoSector || sector == base_sector) continue;
    // Two record numbers that map to the same sector give that sector once.
    if (!seen.insert(sector).second) continue;
    result.push_back(sector);
  }
  return result;
}

bool RecordAttributeSet::Open(const uint8_t* base, size_t available, uint64_t base_sector,
                              IStorageDev* device, const std::vector<uint64_t>* extensions,
                              size_t record_size) {
  // Cleared first, so a failed Open leaves IsValid false instead of keeping the previous record.
  base_.clear();
  slots_.clear();
  if (base == nullptr || !IsFileRecordHeader(base, available)) return false;
  const size_t span = FileRecordSpan(base, available);
  std::vector<uint8_t> copy(base, base + span);
  if (!ValidateFileRecord(copy.data(), copy.size())) return false;
  ApplyFixups(copy.data(), copy.size());
  base_ = std::move(copy);
  base_sector_ = base_sector;
  device_ = device;
  // The size is clamped into [kNtfsRecordBytes, kNtfsMaxRecordBytes].
  record_size_ = record_size < kNtfsRecordBytes ? kNtfsRecordBytes : record_size;
  if (record_size_ > kNtfsMaxRecordBytes) record_size_ = kNtfsMaxRecordBytes;
  if (extensions != nullptr) {
    // Sectors beyond kMaxExtensionRecordsPerFile are ignored. Each slot starts unloaded and
    // uncounted.
    const size_t n = std::min(extensions->size(), kMaxExtensionRecordsPerFile);
    slots_.reserve(n);
    for (size_t i = 0; i < n; ++i) slots_.push_back(Slot{(*extensions)[i], false, {}, 0, -1});
  }
  return true;
}

void RecordAttributeSet::Load(Slot& slot) {
  // The slot is marked loaded before any check, so a failed slot is not read again. Its bytes stay
  // empty and GetAttribute skips it.
  slot.loaded = true;
  if (slot.sector == kNoSector || device_ == nullptr) return;
  std::vector<uint8_t> bytes(record_size_, 0);
  device_->ReadSectors(bytes.data(), slot.sector, record_size_ / kSectorSize);
  if (!ValidateFileRecord(bytes.data(), bytes.size())) return;
  // Only an extension record lends its attributes: a list that names a base
  // record (record 0, another file) must not give this file that record's
  // data.
  if (ReadLe64(bytes.data() + 32) == 0) return;
  // Fixups are applied only once the record has passed both checks.
  ApplyFixups(bytes.data(), bytes.size());
  slot.bytes = std::move(bytes);
}

NtfsAttribute RecordAttributeSet::GetAttribute(uint32_t type, int n, size_t* offset,
                                               uint64_t* sector) {
  if (!IsValid() || n < 0) return {};
  auto answer = [&](const NtfsAttribute& a, const uint8_t* record, uint64_t s) {
    if (a) {
      if (offset != nullptr) *offset = static_cast<size_t>(a.data - record);
      if (sector != nullptr) *sector = s;
    }
    return a;
  };
  // The base record comes first; when it holds the n-th attribute, no extension record is loaded.
  NtfsAttribute a = FindAttribute(base_.data(), base_.size(), type, n);
  if (a) return answer(a, base_.data(), base_sector_);
  // k counts the attributes of `type` in the records before the current one, so the n-th overall
  // is the (n-k)-th in the record whose range holds it. Example: with 2 in the base and 3 in the
  // first extension record, n = 3 is index 1 of that extension record.
  int k = CountAttributes(base_.data(), base_.size(), type);
  for (Slot& slot : slots_) {
    if (slot.sector == kNoSector) continue;
    if (!slot.loaded) Load(slot);
    if (slot.bytes.empty()) continue;
    // A cached count is valid only for the type it was taken for; a call with another type
    // recounts that slot.
    if (slot.count < 0 || slot.counted_type != type) {
      slot.counted_type = type;
      slot.count = CountAttributes(slot.bytes.data(), slot.bytes.size(), type);
    }
    const int m = slot.count;
    if (n < k + m) {
      return answer(FindAttribute(slot.bytes.data(), slot.bytes.size(), type, n - k),
                    slot.bytes.data(), slot.sector);
    }
    k += m;
  }
  return {};
}

bool RecordAttributeSet::IsInUse() const {
  // The flags word sits at offset 22 of the file record header.
  return IsValid() && (ReadLe16(base_.data() + 22) & kNtfsRecordInUse) != 0;
}

bool RecordAttributeSet::IsFolderRecord() const {
  return IsValid() && (ReadLe16(base_.data() + 22) & kNtfsRecordDirectory) != 0;
}

bool ReadNonResidentValue(const NtfsAttribute& attribute, IStorageDev* device,
                          uint64_t partition_start, uint32_t sectors_per_cluster,
                          uint8_t* destination, size_t capacity, size_t* bytes) {
  if (!attribute || destination == nullptr) return false;
  // Zeroed before any check, so on false or on a short read the destination still holds zeros up
  // to capacity.
  std::memset(destination, 0, capacity);
  if (attribute.IsResident()) {
    const uint8_t* v = attribute.ResidentValue();
    // A resident value larger than the capacity fails rather than being cut.
    if (v == nullptr || attribute.ValueLength() > capacity) return false;
    std::memcpy(destination, v, attribute.ValueLength());
    if (bytes != nullptr) *bytes = attribute.ValueLength();
    return true;
  }
  if (!attribute.HasNonResidentHeader() || sectors_per_cluster == 0) return false;
  RunList runs;
  DecodeRunList(attribute.Runs(), attribute.RunsBytes(), 0, &runs);
  ReadRunsInto(device, runs, partition_start, sectors_per_cluster, destination, capacity);
  // The reported size comes from the initialized size, not from how many runs were actually read.
  if (bytes != nullptr) *bytes = static_cast<size_t>(std::min<uint64_t>(attribute.InitializedSize(), capacity));
  return true;
}

IDataRunList* MakeNonResidentRunList(const RunList& runs) {
  // The caller receives the new heap object; an empty run list gives null.
  if (runs.empty()) return nullptr;
  auto* list = new CNoneResidentNTFSDataRunList();
  for (const RunEntry& r : runs) {
    // LCN -1 is a sparse run. Any other negative LCN, such as kUnplaceableLcn, is unplaceable.
    const int64_t start = r.lcn >= 0 ? r.lcn : r.lcn == -1 ? kSparseExtentStart : kUnplaceableExtentStart;
    list->AppendExtent(start, static_cast<int64_t>(r.length));
  }
  return list;
}

IDataRunList* MakeResidentRunList(const NtfsAttribute& attribute, size_t attribute_offset,
                                  uint64_t record_sector, uint64_t* size) {
  auto* list = new CResidentNTFSDataRunList(
      static_cast<int32_t>(attribute_offset + attribute.ValueOffset()));
  list->AppendExtent(static_cast<int64_t>(record_sector), 1);
  if (size != nullptr) *size = attribute.ValueLength();
  return list;
}

std::unique_ptr<CClusterUseBitMap> BuildClusterUseBitMap(CFileNode* root, std::vector<bool>* bits,
                                                         uint64_t cluster_count) {
  uint64_t origin = 0;
  int32_t spc = 0;
  if (root == nullptr || bits == nullptr || !root->GetClusterGeometry(&origin, &spc) || spc <= 0) {
    return nullptr;
  }
  // Every bit is cleared first, so earlier contents of `bits` do not carry over.
  bits->assign(static_cast<size_t>(cluster_count), false);
  const uint64_t c = static_cast<uint64_t>(spc);
  const uint64_t cluster_bytes = c * kSectorSize;
  auto mark = [&](uint64_t cluster) {
    if (cluster < cluster_count) (*bits)[static_cast<size_t>(cluster)] = true;
  };
  // Sectors before the origin mark nothing. With one sector per cluster, the next cluster is
  // marked too, so the two sectors starting at `sector` are covered.
  auto mark_sector = [&](uint64_t sector) {
    if (sector < origin) return;
    const uint64_t cluster = (sector - origin) / c;
    mark(cluster);
    if (c == 1) mark(cluster + 1);
  };
  VisitBreadthFirst(root, [&](CFileNode* node) {
    IFileProperties* record = node->GetRecord();
    if (record == nullptr) return;
    IDataRunList* runs = record->GetDataRunList();
    // A resident value lives inside its record, so the record sector held as its first extent is
    // marked.
    if (runs != nullptr && runs->IsResident() != 0) {
      if (!runs->IsEmpty() && runs->GetRuns().front().start >= 0) {
        mark_sector(static_cast<uint64_t>(runs->GetRuns().front().start));
      }
    } else if (runs != nullptr) {
      // Only the clusters the file size needs are marked: a size of 10000 with 4096-byte clusters
      // needs 3, so a 5-cluster first extent marks 3.
      const uint64_t size = record->GetSize();
      uint64_t covered = 0;
      for (const Extent& e : runs->GetRuns()) {
        if (covered >= size) break;
        if (e.length <= 0) continue;
        const uint64_t length = static_cast<uint64_t>(e.length);
        const uint64_t rest = size - covered;
        const uint64_t needed = rest / cluster_bytes + (rest % cluster_bytes != 0);
        const uint64_t n = std::min(length, needed);
        // Sparse and unplaceable extents have negative starts; they mark nothing but still advance
        // `covered`.
        if (e.start >= 0) {
          const uint64_t first = static_cast<uint64_t>(e.start);
          if (first < cluster_count) {
            // The end is clipped to cluster_count without computing a sum that could overflow.
            const uint64_t last = std::min(cluster_count, first + std::min(n, cluster_count - first));
            for (uint64_t k = first; k < last; ++k) mark(k);
          }
        }
        // covered saturates at 2^64-1 instead of wrapping, which ends the walk at the next extent.
        covered = n >= (~0ull - covered) / cluster_bytes ? ~0ull : covered + n * cluster_bytes;
      }
    }
    // NTFS file properties also mark the cluster of their own record sector.
    if (auto* ntfs = dynamic_cast<CNTFSFileProperties*>(record)) mark_sector(ntfs->GetRecordSector());
  });
  return std::make_unique<CClusterUseBitMap>(origin, static_cast<uint32_t>(spc), bits, cluster_count);
}

}  // namespace cr
