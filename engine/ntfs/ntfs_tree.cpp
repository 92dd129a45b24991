/*
 * Builds a browsable file tree for one NTFS volume from its boot sector. ReadBoot gives the
 * geometry, LocateWithBoot finds a $MFT record at the primary or mirror cluster and gathers its
 * $DATA runs, and MftReader walks those runs in 128-sector buffers, turning each valid base FILE
 * record into an NtfsRecordInfo. LinkNtfsRecords then hangs records below the root folder number
 * breadth-first, and GatherLostFiles rebuilds whatever stays unreached into a lost-files folder.
 * Each record's properties move into the node made for it, and anything never placed is reset.
 */
#include "engine/ntfs/ntfs_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "engine/ntfs/ntfs_volume.h"
#include "support/saturating.h"
#include "support/string_table.h"

namespace cr {

namespace {

constexpr uint64_t kUnknown = ~0ull;
constexpr uint64_t kRootFolderNumber = 5;
constexpr uint64_t kLowestLostFolderNumber = 24;  // lost folders above this adopt children
// Sectors read per buffer (64 KiB); a progress step is reported per full buffer, and the phase
// total is the clipped MFT sectors divided by this.
constexpr uint32_t kMftBufferSectors = 128;
// Passes over the records that continue $MFT itself: each pass reads those
// the runs known so far can place (one or two do on a real volume).
constexpr int kMaxMftExtensionPasses = 8;

// Without a callback the text comes straight from the string table.
std::u16string Text(IDIRBuildCallback* callback, int id) {
  return callback != nullptr ? callback->GetText(id) : GetStringText(id);
}

// Only kBuildCancelled counts as a stop; every other status lets the build go on.
bool Ok(int32_t status) { return status != kBuildCancelled; }

// True means carry on, and no callback can never cancel.
bool CheckCancel(IDIRBuildCallback* callback) {
  return callback == nullptr || Ok(callback->CheckCancel());
}

// Widens each byte to one UTF-16 unit, so it only suits ASCII text such as the generated folder
// names.
std::u16string Ascii(const char* text) {
  std::u16string out;
  for (const char* p = text; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

// Adds the runs of every unnamed $DATA of a record (fixups applied);
// `data_size` gets the size of the segment that starts at VCN 0 (its data
// size, or its allocated size when that is 0).
void AddDataRuns(const uint8_t* record, size_t size, RunList* runs, uint64_t* data_size) {
  // Walks the $DATA instances in order until FindAttribute finds no more; named streams and
  // resident values are skipped, and every segment's runs are decoded at its own start VCN into
  // the same list.
  for (int n = 0;; ++n) {
    const NtfsAttribute data = FindAttribute(record, size, kNtfsData, n);
    if (!data) return;
    if (data.NameLength() != 0 || !data.HasNonResidentHeader()) continue;
    // Only the first VCN-0 segment sets the size: once *data_size is nonzero it stays.
    if (data.StartVcn() == 0 && *data_size == 0) {
      *data_size = data.DataSize() != 0 ? data.DataSize() : data.AllocatedSize();
    }
    DecodeRunList(data.Runs(), data.RunsBytes(), data.StartVcn(), runs);
  }
}

struct BootGeometry {
  NtfsBootInfo boot;
  uint32_t record_bytes = 0;
  uint32_t spr = 0;
};

// Null for a missing device, a failed read, a non-NTFS sector, or a record size UsableRecordBytes
// rejects (0), so spr is never zero afterwards.
std::optional<BootGeometry> ReadBoot(IStorageDev* device, uint64_t start) {
  uint8_t sector[kSectorSize];
  if (device == nullptr || !device->ReadSectors(sector, start, 1) || !IsNtfsBootSector(sector)) {
    return std::nullopt;
  }
  BootGeometry g;
  g.boot = ReadNtfsBootInfo(sector);
  g.record_bytes = UsableRecordBytes(g.boot);
  if (g.record_bytes == 0) return std::nullopt;
  g.spr = g.record_bytes / kSectorSize;
  return g;
}

std::optional<MftDescription> LocateWithBoot(IStorageDev* device, uint64_t start,
                                             const BootGeometry& g) {
  const uint32_t c = g.boot.sectors_per_cluster;
  std::vector<uint8_t> record(g.record_bytes, 0);
  uint64_t sector = kNoSector;
  // The primary $MFT cluster is tried before the mirror; the first one whose record names $MFT
  // wins, and a cluster that does not fit in int64 becomes -1 so ClusterSector gives kNoSector.
  for (uint64_t cluster : {g.boot.mft_cluster, g.boot.mirror_cluster}) {
    const uint64_t s = ClusterSector(cluster > uint64_t(INT64_MAX) ? -1 : int64_t(cluster), start, c);
    if (s == kNoSector) continue;
    // Cleared before each read so a short read cannot leave bytes of the previous candidate.
    std::fill(record.begin(), record.end(), 0);
    if (!device->ReadSectors(record.data(), s, g.spr)) continue;
    if (!IsSystemFile(record.data(), record.size(), u"$MFT")) continue;
    sector = s;
    break;
  }
  if (sector == kNoSector) return std::nullopt;
  ApplyFixups(record.data(), record.size());

  MftDescription d;
  d.record_sector = sector;
  d.sectors_per_cluster = static_cast<uint8_t>(c);
  const NtfsAttribute data = FindAttribute(record.data(), record.size(), kNtfsData, 0);
  const bool has_list = static_cast<bool>(FindAttribute(record.data(), record.size(), kNtfsAttributeList, 0));
  uint64_t data_size = 0;
  // Without an attribute list the base record holds every run, so it must describe a nonresident
  // first segment whose size and cluster total yield a plausible cluster size.
  if (!has_list) {
    // The first segment's size over its clusters must give a cluster size.
    if (!data || !data.HasNonResidentHeader()) return std::nullopt;
    RunList runs;
    DecodeRunList(data.Runs(), data.RunsBytes(), data.StartVcn(), &runs);
    const uint64_t total = TotalClusters(runs);
    if (EstimateSectorsPerCluster(data.DataSize(),
                                  total > uint64_t(INT64_MAX) ? -1 : int64_t(total)) == 0) {
      return std::nullopt;
    }
    AddDataRuns(record.data(), record.size(), &d.runs, &data_size);
  } else {
    AddDataRuns(record.data(), record.size(), &d.runs, &data_size);
    std::vector<uint64_t> pending = AttributeListRecords(record.data(), record.size(), device, start, c);
    // Entries of 0 are dropped before the passes, since record 0 is the base record already read.
    pending.erase(std::remove(pending.begin(), pending.end(), 0ull), pending.end());
    // Each pass reads the listed records the runs known so far can place;
    // every record is read once.
    bool progress = true;
    std::vector<uint8_t> ext(g.record_bytes, 0);
    // A listed record can only be placed once the runs that cover its number are known, so passes
    // repeat while any record was placed, up to kMaxMftExtensionPasses.
    for (int pass = 0; progress && !pending.empty() && pass < kMaxMftExtensionPasses; ++pass) {
      progress = false;
      for (auto it = pending.begin(); it != pending.end();) {
        const uint64_t s = MftRecordSector(*it, d.runs, start, c, g.spr);
        if (s == kNoSector) {
          ++it;
          continue;
        }
        std::fill(ext.begin(), ext.end(), 0);
        // A failed read leaves zeros that fail validation; the record is still removed from
        // pending so no pass reads it twice.
        device->ReadSectors(ext.data(), s, g.spr);
        if (ValidateFileRecord(ext.data(), ext.size())) {
          ApplyFixups(ext.data(), ext.size());
          AddDataRuns(ext.data(), ext.size(), &d.runs, &data_size);
        }
        it = pending.erase(it);
        progress = true;
      }
    }
  }
  // Runs are sorted by VCN and cut to the data size before the result is checked: VCN 0 must map
  // to a real cluster, or no description is returned.
  SortRunsByVcn(&d.runs);
  LimitMftRuns(&d.runs, data_size, c);
  if (d.runs.empty() || VcnToLcn(d.runs, 0) < 0) return std::nullopt;
  return d;
}

// One record of the table, its info and properties.
struct RecordSet {
  MftDescription mft;
  std::vector<NtfsRecordInfo> records;
};

// Streams the MFT sectors through one buffer; index_ counts the MFT sectors before the buffer's
// first slot, so a record's number is its sector offset in the MFT divided by the sectors per
// record.
class MftReader {
 public:
  MftReader(IStorageDev* device, uint64_t start, const BootGeometry& g, RecordSet* set,
            IDIRBuildCallback* callback)
      : device_(device), start_(start), c_(g.boot.sectors_per_cluster), spr_(g.spr),
        record_bytes_(g.record_bytes), set_(set), callback_(callback),
        buffer_(kMftBufferSectors * kSectorSize), slots_(kMftBufferSectors, kNoSector) {}

  // False when cancelled.
  bool Read() {
    const uint64_t device_sectors = device_->GetSectorCount();
    // The phase total from the runs as they are clipped to the device.
    uint64_t sectors = 0;
    // Saturating sums keep a corrupt run length from wrapping the total.
    for (const RunEntry& run : set_->mft.runs) sectors = SaturatingAdd(sectors, Clip(run, device_sectors));
    const uint64_t total = sectors / kMftBufferSectors;
    if (callback_ != nullptr &&
        !Ok(callback_->BeginPhase(Text(callback_, kStrReadingNtfsMeta),
                                  static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX))))) {
      return false;
    }
    for (const RunEntry& run : set_->mft.runs) {
      const uint64_t count = SaturatingMul(run.length, c_);
      const uint64_t usable = Clip(run, device_sectors);
      const uint64_t first = ClusterSector(run.lcn, start_, c_);
      for (uint64_t done = 0; done < usable;) {
        // A buffer can be filled from the end of one run and the start of the next; slots_ keeps
        // each slot's real sector, so records keep correct sector addresses across run joins.
        const uint64_t n = std::min<uint64_t>(kMftBufferSectors - fill_, usable - done);
        uint8_t* at = buffer_.data() + fill_ * kSectorSize;
        std::memset(at, 0, n * kSectorSize);
        device_->ReadSectors(at, first + done, n);
        for (uint64_t k = 0; k < n; ++k) slots_[fill_ + k] = first + done + k;
        fill_ += static_cast<uint32_t>(n);
        done += n;
        if (fill_ == kMftBufferSectors && !Flush()) return false;
      }
      // Example: a run of 10 clusters of 8 sectors with only 48 on the device reads 48, flushes,
      // then skips index_ 32 sectors so the numbering after the gap is unchanged.
      if (usable < count) {
        // What the device does not hold (or a sparse run) is stepped over:
        // the records after it keep their numbers.
        if (!Flush()) return false;
        index_ = SaturatingAdd(index_, count - usable);
      }
    }
    // The last partial buffer is examined without Flush, so no progress step is reported for it.
    if (fill_ > 0) Examine(fill_);
    return true;
  }

 private:
  static uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > ~0ull - b ? ~0ull : a + b; }
  static uint64_t SaturatingMul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return CheckedMul(a, b, &r) ? r : ~0ull;
  }
  // The sectors of a run that lie on the device.
  uint64_t Clip(const RunEntry& run, uint64_t device_sectors) const {
    // Zero when the run is sparse, unmapped or starts past the device end; otherwise its sector
    // count cut at the device end.
    const uint64_t first = ClusterSector(run.lcn, start_, c_);
    if (first == kNoSector || first >= device_sectors) return 0;
    return std::min(SaturatingMul(run.length, c_), device_sectors - first);
  }

  // Flush also advances index_ by the examined sectors; skipping it before changing index_ would
  // number the buffered records wrongly.
  bool Flush() {
    if (fill_ == 0) return true;
    Examine(fill_);
    index_ = SaturatingAdd(index_, fill_);
    fill_ = 0;
    ++buffers_;
    if (callback_ != nullptr) {
      if (!Ok(callback_->SetPosition(static_cast<int32_t>(std::min<uint64_t>(buffers_, INT32_MAX))))) {
        return false;
      }
      if (!Ok(callback_->CheckCancel())) return false;
    }
    return true;
  }

  void Examine(uint32_t n) {
    // Only whole records inside the first n slots are examined; a record cut off by n is skipped.
    for (uint32_t f = 0; f + spr_ <= n; f += spr_) {
      if (slots_[f] == kNoSector) continue;
      uint8_t* record = buffer_.data() + size_t(f) * kSectorSize;
      const size_t available = size_t(spr_) * kSectorSize;
      if (std::memcmp(record, "FILE", 4) != 0) continue;
      // System files and extension records are left out; only base records of ordinary files and
      // folders become entries.
      if (IsAnySystemFile(record, available)) continue;
      if (!ValidateFileRecord(record, available)) continue;
      if (ReadLe64(record + 32) != 0) continue;  // an extension record
      // Example: with 2 sectors per record, index_ 256 and slot 6, the record number is (256 + 6)
      // / 2 = 131.
      const uint64_t number = (index_ + f) / spr_;
      const uint64_t sector = slots_[f];

      // The shared budget_ bounds the extension-record reads across the whole MFT.
      auto extensions = std::make_unique<std::vector<uint64_t>>(ResolveExtensionRecords(
          record, available, start_, c_, spr_, set_->mft.runs, device_, sector, &budget_));
      RecordAttributeSet attributes;
      if (!attributes.Open(record, available, sector, device_, extensions.get(), record_bytes_)) continue;
      NtfsRecordInfo info;
      info.is_folder = attributes.IsFolderRecord();
      info.record_sector = sector;
      info.own = number;
      FileNameParent(attributes.Base(), attributes.BaseSize(), &info.parent);
      uint64_t parent = kUnknown;
      std::unique_ptr<CNTFSFileProperties> properties(
          BuildNtfsFileProperties(sector, attributes, &parent));
      if (properties == nullptr) continue;
      RepairSizeFromClusters(properties.get(), c_);
      properties->SetRecordBytes(record_bytes_);
      if (!extensions->empty()) properties->SetExtensionRecords(std::move(extensions));
      // The parent from the $FILE_NAME of the base record wins; the one found while building the
      // properties only fills in when that is unknown.
      if (info.parent == kUnknown) info.parent = parent;
      info.properties = std::move(properties);
      set_->records.push_back(std::move(info));
    }
  }

  IStorageDev* device_;
  uint64_t start_;
  uint32_t c_;
  uint32_t spr_;
  uint32_t record_bytes_;
  RecordSet* set_;
  IDIRBuildCallback* callback_;
  std::vector<uint8_t> buffer_;
  std::vector<uint64_t> slots_;
  uint32_t fill_ = 0;
  uint64_t index_ = 0;
  uint64_t buffers_ = 0;
  ExtensionBudget budget_;
};

// The node takes ownership of the properties; the attachment points back to info, so info must
// outlive the node or be cleared.
CFileNode* NewNode(NtfsRecordInfo& info) {
  auto* node = new CFileNode(info.properties.release());
  node->SetAttachment(&info);
  return node;
}

// Union-find over the lost nodes: two nodes share a set when they hang in
// one tree; `top` of a set's representative is the node at its top.
class ChainTops {
 public:
  explicit ChainTops(size_t n) : parent_(n), top_(n) {
    for (size_t i = 0; i < n; ++i) parent_[i] = top_[i] = i;
  }
  // Find uses path halving: each visited entry is pointed at its grandparent.
  size_t Find(size_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  // `child` (the top of its own tree) is hung below a node of `folder`'s set.
  void Attach(size_t child, size_t folder) {
    const size_t a = Find(child);
    const size_t b = Find(folder);
    parent_[a] = b;
  }

 private:
  std::vector<size_t> parent_;
  std::vector<size_t> top_;
};

// On cancel every remaining record's properties are dropped and no lost folder is made.
CFileNode* GatherLostFiles(std::vector<NtfsRecordInfo*>& remaining, IDIRBuildCallback* callback) {
  if (!CheckCancel(callback)) {
    for (NtfsRecordInfo* info : remaining) {
      info->properties.reset();
    }
    return nullptr;
  }
  struct Entry {
    uint64_t key;
    CFileNode* node;
    NtfsRecordInfo* info;
    bool has_parent = false;
  };
  std::vector<Entry> entries;
  for (NtfsRecordInfo* info : remaining) {
    if (info->properties == nullptr) continue;
    entries.push_back(Entry{info->parent, NewNode(*info), info});
  }
  // Sorting by parent number lets equal_range find a folder's children, and keeps siblings
  // contiguous for the grouping below.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  ChainTops chains(entries.size());
  bool stopped = false;
  for (size_t i = 0; i < entries.size() && !stopped; ++i) {
    Entry& folder = entries[i];
    const uint64_t own = folder.info->own;
    // Only lost folders with a known number above kLowestLostFolderNumber adopt children.
    if (!folder.node->IsFolder() || own == kUnknown || own <= kLowestLostFolderNumber) continue;
    auto range = std::equal_range(entries.begin(), entries.end(), Entry{own, nullptr, nullptr},
                                  [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (auto it = range.first; it != range.second; ++it) {
      const size_t j = static_cast<size_t>(it - entries.begin());
      if (j == i || it->has_parent) continue;
      // A node without a parent is the folder's ancestor only when it tops
      // the folder's tree.
      if (chains.Find(j) == chains.Find(i)) continue;
      // Because a child is only taken from another set, each set stays a tree with exactly one
      // parentless top, so no cycle can form.
      folder.node->AppendChild(it->node);
      it->has_parent = true;
      chains.Attach(j, i);
    }
    if (callback != nullptr && (!Ok(callback->Step(1)) || !CheckCancel(callback))) stopped = true;
  }
  std::vector<Entry*> left;
  for (Entry& e : entries) {
    if (!e.has_parent) left.push_back(&e);
  }
  // Nonempty whenever any entry had properties, since each set keeps its top.
  if (left.empty()) return nullptr;
  CFileNode* lost = new CFileNode(MakeNamedFolder(Text(callback, kStrLostFiles), kStateLost));
  CFileNode* group = nullptr;
  int counter = 1;
  uint64_t group_key = kUnknown;
  // Parentless folders go straight under the lost folder; parentless files are grouped by parent
  // number. Example: files with parents 40, 40, 77 give #Dir1 with two files and #Dir2 with one.
  for (Entry* e : left) {
    if (e->node->IsFolder()) {
      lost->AppendChild(e->node);
      continue;
    }
    if (group == nullptr || e->key != group_key) {
      char name[32];
      std::snprintf(name, sizeof name, "#Dir%d", counter++);
      group = new CFileNode(MakeNamedFolder(Ascii(name), kStateSynthetic));
      lost->AppendChild(group);
      group_key = e->key;
    }
    group->AppendChild(e->node);
  }
  return lost;
}

}  // namespace

// Breadth-first from record 5: each queued folder takes the records whose parent is its number.
bool LinkNtfsRecords(std::vector<NtfsRecordInfo>& records, CFileNode* holder,
                     const MftDescription* mft, uint64_t start, uint32_t sectors_per_cluster,
                     IDIRBuildCallback* callback) {
  std::multimap<uint64_t, NtfsRecordInfo*> by_parent;
  for (NtfsRecordInfo& info : records) by_parent.emplace(info.parent, &info);
  std::deque<std::pair<CFileNode*, uint64_t>> queue;
  queue.emplace_back(holder, kRootFolderNumber);
  bool cancelled = false;
  while (!queue.empty() && !cancelled) {
    auto [current, key] = queue.front();
    queue.pop_front();
    auto range = by_parent.equal_range(key);
    std::vector<NtfsRecordInfo*> children;
    for (auto it = range.first; it != range.second; ++it) children.push_back(it->second);
    // Erasing a parent's entries once taken means every record is placed at most once, and a
    // folder whose number comes up again finds no children, which ends cycles.
    by_parent.erase(range.first, range.second);
    for (NtfsRecordInfo* info : children) {
      if (cancelled) {
        info->properties.reset();
        continue;
      }
      if (info->properties != nullptr) {
        CFileNode* node = NewNode(*info);
        current->AppendChild(node);
        if (node->IsFolder()) {
          uint64_t own = info->own;
          // A folder without a known number gets one from its sector's place in the MFT runs when
          // a description is given; otherwise its children stay unreached.
          if (own == kUnknown && mft != nullptr) {
            const int64_t n = MftRecordNumberOfSector(info->record_sector, *mft, start, sectors_per_cluster);
            own = n < 0 ? kUnknown : static_cast<uint64_t>(n);
          }
          if (own != kUnknown) queue.emplace_back(node, own);
        }
        if (callback != nullptr && !Ok(callback->Step(1))) cancelled = true;
      }
      if (!CheckCancel(callback)) cancelled = true;
    }
  }
  // Records never reached keep their entries here and go to the lost-files gathering.
  std::vector<NtfsRecordInfo*> remaining;
  for (auto& [key, info] : by_parent) remaining.push_back(info);
  if (cancelled) {
    for (NtfsRecordInfo* info : remaining) {
      info->properties.reset();
    }
    return false;
  }
  if (CFileNode* lost = GatherLostFiles(remaining, callback)) holder->AppendChild(lost);
  return CheckCancel(callback);
}

CFileNode* GatherNtfsLostFiles(std::vector<NtfsRecordInfo>& records, IDIRBuildCallback* callback) {
  std::vector<NtfsRecordInfo*> remaining;
  remaining.reserve(records.size());
  for (NtfsRecordInfo& info : records) remaining.push_back(&info);
  CFileNode* lost = GatherLostFiles(remaining, callback);
  // Properties not moved into nodes (when cancelled or never placed) are released here.
  for (NtfsRecordInfo& info : records) info.properties.reset();
  return lost;
}

std::optional<MftDescription> LocateMft(IStorageDev* device, uint64_t start) {
  const auto g = ReadBoot(device, start);
  if (!g) return std::nullopt;
  return LocateWithBoot(device, start, *g);
}

std::optional<std::u16string> ReadVolumeLabel(IStorageDev* device, uint64_t mft_sector,
                                              uint32_t sectors_per_record) {
  // Sectors per record must be 1 to 8, and the check below keeps mft_sector plus four records from
  // overflowing.
  if (device == nullptr || sectors_per_record == 0 || sectors_per_record > 8) return std::nullopt;
  if (mft_sector > kNoSector - 4 * sectors_per_record) return std::nullopt;
  std::vector<uint8_t> record(size_t(sectors_per_record) * kSectorSize, 0);
  // $Volume is read as record 3, three records after the given $MFT record sector.
  if (!device->ReadSectors(record.data(), mft_sector + 3 * sectors_per_record, sectors_per_record)) {
    return std::nullopt;
  }
  if (!IsSystemFile(record.data(), record.size(), u"$Volume")) return std::nullopt;
  FileRecordView view;
  if (!view.Open(record.data(), record.size(), false)) return std::nullopt;
  const NtfsAttribute name = FindAttribute(view.Record(), view.Size(), kNtfsVolumeName, 0);
  const uint8_t* value = name ? name.ResidentValue() : nullptr;
  if (value == nullptr) return std::nullopt;
  // The resident value is read as little-endian UTF-16; an odd last byte is dropped.
  std::u16string label(name.ValueLength() / 2, u'\0');
  for (size_t i = 0; i < label.size(); ++i) label[i] = static_cast<char16_t>(ReadLe16(value + 2 * i));
  return label;
}

CFileSystemNode* MakeNtfsRoot(uint64_t start, uint32_t sectors_per_cluster, int32_t ordinal,
                              const std::optional<std::u16string>& label) {
  char name[32];
  // The name shows the ordinal counted from 1, so ordinal 0 gives "1 NTFS".
  std::snprintf(name, sizeof name, "%d NTFS", ordinal + 1);
  auto* root = new CFileSystemNode(MakeNamedFolder(Ascii(name), 0));
  root->SetClusterGeometry(start, static_cast<int32_t>(sectors_per_cluster));
  root->SetFileSystemType(kFsNtfs);
  // A label is only set when it has 1 to 64 characters.
  if (label && !label->empty() && label->size() <= 64) {
    root->SetVolumeLabel(label->c_str(), static_cast<int32_t>(label->size()));
  }
  return root;
}

// Maps a sector to its MFT record number, or -1 when it lies before the volume, outside every
// mapped run, or not at a record's first sector.
int64_t MftRecordNumberOfSector(uint64_t sector, const MftDescription& mft, uint64_t start,
                                uint32_t sectors_per_cluster, uint32_t sectors_per_record) {
  if (sector < start || sectors_per_cluster == 0 || sectors_per_record == 0) return -1;
  const uint64_t cluster = (sector - start) / sectors_per_cluster;
  const uint64_t r = (sector - start) % sectors_per_cluster;
  for (const RunEntry& run : mft.runs) {
    if (run.lcn < 0) continue;
    const uint64_t lcn = static_cast<uint64_t>(run.lcn);
    if (cluster >= lcn && cluster - lcn < run.length) {
      const uint64_t vcn = cluster - lcn + run.vcn;
      uint64_t i = 0;
      // Example: start 2048, 8 sectors per cluster, 2 per record, run LCN 100 at VCN 0; sector
      // 2876 is cluster 103 remainder 4, VCN 3, sector offset 28, record 14.
      if (!CheckedMul(vcn, uint64_t(sectors_per_cluster), &i) || i > ~0ull - r) return -1;
      i += r;
      if (i % sectors_per_record != 0) return -1;
      const uint64_t n = i / sectors_per_record;
      return n > uint64_t(INT64_MAX) ? -1 : static_cast<int64_t>(n);
    }
  }
  return -1;
}

CFileSystemNode* BuildTreeFromBootSector(IStorageDev* device, uint64_t start,
                                         IDIRBuildCallback* callback) {
  const auto g = ReadBoot(device, start);
  if (!g) return nullptr;
  auto mft = LocateWithBoot(device, start, *g);
  if (!mft) return nullptr;
  const uint32_t c = g->boot.sectors_per_cluster;
  // The label is read from the located $MFT record sector, before the records are read.
  const auto label = ReadVolumeLabel(device, mft->record_sector, g->spr);

  RecordSet set;
  set.mft = std::move(*mft);
  MftReader reader(device, start, *g, &set, callback);
  const bool read = reader.Read();
  if (callback != nullptr) callback->EndPhase();
  if (!read) return nullptr;
  if (callback != nullptr && !Ok(callback->BeginPhase(Text(callback, kStrBuildingNtfsTree),
                                                      static_cast<int32_t>(std::min<size_t>(
                                                          set.records.size(), INT32_MAX))))) {
    return nullptr;
  }
  // The records are linked below a temporary holder first, and its children are moved to the root
  // only once linking succeeds.
  OwnedTree<CFileNode> holder(new CFileNode());
  const bool linked = LinkNtfsRecords(set.records, holder.get(), &set.mft, start, c, callback);
  if (callback != nullptr) callback->EndPhase();
  if (!linked || (callback != nullptr && callback->IsBuildCancelled() != 0)) return nullptr;

  CFileSystemNode* root = MakeNtfsRoot(start, c, 0, label);
  while (CFileNode* child = holder->GetFirstChild()) {
    holder->RemoveChild(child);
    root->AppendChild(child);
  }
  // The attachments point into this build's records: they go with it.
  VisitBreadthFirst(root, [](CFileNode* n) { n->SetAttachment(nullptr); });
  // A volume with no linked or lost files yields null and its root is disposed.
  if (!root->HasChildren()) {
    DisposeTree(root);
    return nullptr;
  }
  root->RecountStatistics();
  return root;
}

}  // namespace cr
