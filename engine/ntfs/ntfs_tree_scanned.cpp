// The tree of an NTFS partition found by the scan: the FILE records are read
// back from where the scan saw them, records inside a master file table the
// scan located get their numbers from their place in it, and the clusters no
// file of the tree uses give the partition's "Raw Files" folder.

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/device/sector_reads.h"
#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "engine/ntfs/ntfs_scan.h"
#include "engine/ntfs/ntfs_volume.h"
#include "engine/raw/raw_folder_builder.h"
#include "support/saturating.h"
#include "support/string_table.h"

namespace cr {

namespace {

// Sentinel for a parent or record number that is not known; it equals the defaults of
// NtfsRecordInfo::parent and NtfsRecordInfo::own.
constexpr uint64_t kUnknown = ~0ull;
constexpr uint64_t kWindowSectors = 128;
// Byte limit for a file with no data run list: a 4096-byte file without extents is dropped, while
// a 900-byte one is kept.
constexpr uint64_t kKeepWithoutExtents = 900;
// Once this many records have been added since the last pass, pending_ is deduplicated between
// windows, so repeated sightings of one record do not pile up.
constexpr size_t kDeduplicateEvery = 200000;
// Target of a record that lies in no accepted master file table; such records end in loose_.
constexpr int kLoose = -1;

std::u16string Text(IDIRBuildCallback* callback, int id) {
  return callback != nullptr ? callback->GetText(id) : GetStringText(id);
}
// Every status other than kBuildCancelled counts as going on.
bool Ok(int32_t status) { return status != kBuildCancelled; }

// One accepted master file table and the records found inside its runs; holder is a scratch parent
// whose children are moved to the partition root once linking is done.
struct ScannedSet {
  const MftDescription* mft = nullptr;
  std::vector<NtfsRecordInfo> records;
  OwnedTree<CFileNode> holder{new CFileNode()};
};

struct Pending {
  NtfsRecordInfo info;
  int target = kLoose;
};

// Orders run lists by start, then by length, run by run. A null list sorts first and two nulls are
// equal. When one list is a prefix of the other, the shorter sorts first: [(10,4)] comes before
// [(10,4),(20,1)].
int CompareExtents(const IDataRunList* a, const IDataRunList* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  const auto& x = a->GetRuns();
  const auto& y = b->GetRuns();
  for (size_t i = 0;; ++i) {
    if (i == x.size() || i == y.size()) return x.size() == y.size() ? 0 : (i == x.size() ? -1 : 1);
    if (x[i].start != y[i].start) return x[i].start < y[i].start ? -1 : 1;
    if (x[i].length != y[i].length) return x[i].length < y[i].length ? -1 : 1;
  }
}

// Total order used for deduplication: record number, then name, then parent, then folders before
// files, then extents.
int CompareRecords(const Pending& pa, const Pending& pb) {
  const NtfsRecordInfo& a = pa.info;
  const NtfsRecordInfo& b = pb.info;
  if (a.own != b.own) return a.own < b.own ? -1 : 1;
  const std::u16string_view na(a.properties->GetName(), size_t(a.properties->GetNameLength()));
  const std::u16string_view nb(b.properties->GetName(), size_t(b.properties->GetNameLength()));
  if (const int c = na.compare(nb); c != 0) return c < 0 ? -1 : 1;
  if (a.parent != b.parent) return a.parent < b.parent ? -1 : 1;
  const bool fa = (a.properties->GetAttributes() & kAttrFolder) != 0;
  const bool fb = (b.properties->GetAttributes() & kAttrFolder) != 0;
  if (fa != fb) return fa ? -1 : 1;
  // Two empty entries with the same number, name, parent and kind are equal even when their run
  // lists differ.
  if (a.properties->GetSize() == 0 && b.properties->GetSize() == 0) return 0;
  return CompareExtents(a.properties->GetDataRunList(), b.properties->GetDataRunList());
}

// Of every run of equal records only the last found stays.
void RemoveDuplicateRecords(std::vector<Pending>& pending) {
  // The sort is stable, so equal records keep their order of discovery. Survivors of an earlier
  // pass sit before records appended after it.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return CompareRecords(a, b) < 0; });
  std::vector<Pending> kept;
  kept.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    // An entry is dropped when it equals its successor, so only the last of each equal run
    // survives. This works only because the sort made equal records adjacent.
    if (i + 1 < pending.size() && CompareRecords(pending[i], pending[i + 1]) == 0) continue;
    kept.push_back(std::move(pending[i]));
  }
  pending.swap(kept);
}

// Whether cluster `cluster` lies in a run of `runs`.
bool InRuns(const RunList& runs, uint64_t cluster) {
  for (const RunEntry& run : runs) {
    // A negative LCN marks a run with no clusters on disk, so it can hold nothing.
    if (run.lcn < 0) continue;
    const uint64_t lcn = uint64_t(run.lcn);
    // Writing the test as cluster - lcn < length avoids overflowing lcn + length.
    if (cluster >= lcn && cluster - lcn < run.length) return true;
  }
  return false;
}

// Used once per partition, because sets_, pending_ and loose_ only grow. Build reads the listed
// records, deduplicates them, sorts them into sets or loose_, links each set, then adds lost files
// and the raw folder.
class ScannedTreeBuilder {
 public:
  // p is held by reference, so it must outlive the builder; start_ and c_ are its data start
  // sector and sectors per cluster.
  ScannedTreeBuilder(IStorageDev* device, const CSearchedNTFSPartitionInfo& p, CRawFileSet* raw_files,
                     IDIRBuildCallback* callback)
      : device_(device), p_(p), raw_files_(raw_files), callback_(callback),
        start_(p.data_start_sector), c_(p.sectors_per_cluster) {}

  CFileSystemNode* Build(const std::vector<MftDescription>& mfts, const std::vector<NtfsRecordRun>& runs,
                         int32_t ordinal) {
    if (device_ == nullptr || c_ == 0) return nullptr;
    uint64_t end = 0;
    // If start plus sector count overflows, the end saturates, then the device's sector count
    // clamps it.
    if (!CheckedAdd(start_, p_.sector_count, &end)) end = ~0ull;
    end_ = std::min(end, device_->GetSectorCount());
    MakeSets(mfts);
    // A cancel while reading leaves go false; the records are still deduplicated and split, but no
    // linking or gathering runs. Any properties left unlinked are freed with their vectors.
    bool go = ReadListedRecords(runs);
    RemoveDuplicateRecords(pending_);
    for (Pending& e : pending_) {
      if (e.target == kLoose) {
        loose_.push_back(std::move(e.info));
      } else {
        sets_[size_t(e.target)].records.push_back(std::move(e.info));
      }
    }
    pending_.clear();

    size_t total = loose_.size();
    for (const ScannedSet& s : sets_) total += s.records.size();
    if (go && callback_ != nullptr &&
        !Ok(callback_->BeginPhase(Text(callback_, kStrBuildingNtfsTree),
                                  static_cast<int32_t>(std::min<size_t>(total, INT32_MAX))))) {
      go = false;
    }
    // Linking stops at the first set whose LinkNtfsRecords reports a cancel.
    for (ScannedSet& s : sets_) {
      if (!go) break;
      go = LinkNtfsRecords(s.records, s.holder.get(), s.mft, start_, c_, callback_);
    }
    std::optional<std::u16string> label;
    // The label is looked for only when the scan recorded where the $MFT record is.
    if (p_.mft_record_sector != kNtfsUnset) label = ReadVolumeLabel(device_, p_.mft_record_sector);
    OwnedTree<CFileSystemNode> root(MakeNtfsRoot(start_, c_, ordinal, label));
    for (ScannedSet& s : sets_) {
      // The trees of all sets are merged directly under one root, in the order the sets were
      // accepted.
      while (CFileNode* child = s.holder->GetFirstChild()) {
        s.holder->RemoveChild(child);
        root->AppendChild(child);
      }
    }
    if (go && !loose_.empty()) {
      if (CFileNode* lost = GatherNtfsLostFiles(loose_, callback_)) root->AppendChild(lost);
    }
    if (callback_ != nullptr) callback_->EndPhase();
    // The attachments point into this build's records: they go with it.
    VisitBreadthFirst(root.get(), [](CFileNode* n) { n->SetAttachment(nullptr); });

    if (go && (callback_ == nullptr || Ok(callback_->CheckCancel()))) AddRawFolder(root.get());
    // An empty root is disposed of by OwnedTree, and null is returned.
    if (!root->HasChildren()) return nullptr;
    root->RecountStatistics();
    return root.release();
  }

 private:
  // A master file table is accepted only when its record lies inside the partition on a cluster
  // boundary, and VCN 0 maps to exactly that cluster. For example, start_ 2048, c_ 8 and record
  // sector 2080 need VCN 0 at LCN 4. The first sector of each run's last cluster must also fall
  // below sector_count.
  void MakeSets(const std::vector<MftDescription>& mfts) {
    for (const MftDescription& d : mfts) {
      if (d.record_sector < start_) continue;
      const uint64_t offset = d.record_sector - start_;
      if (offset % c_ != 0) continue;
      const int64_t lcn = VcnToLcn(d.runs, 0);
      uint64_t at = 0;
      if (lcn < 0 || !CheckedMul(uint64_t(lcn), uint64_t(c_), &at) || at != offset) continue;
      uint64_t highest = 0;
      bool fits = true;
      for (const RunEntry& run : d.runs) {
        if (run.lcn < 0 || run.length == 0) continue;
        uint64_t last = 0, sector = 0;
        if (!CheckedAdd(uint64_t(run.lcn), run.length - 1, &last) ||
            !CheckedMul(last, uint64_t(c_), &sector)) {
          fits = false;
          break;
        }
        highest = std::max(highest, sector);
      }
      if (!fits || highest >= p_.sector_count) continue;
      ScannedSet s;
      // The pointer is into the caller's mfts vector, which outlives Build.
      s.mft = &d;
      sets_.push_back(std::move(s));
    }
  }

  // The windows over the listed records: each starts at the first record not
  // yet read and ends before a record it cannot hold whole.
  std::vector<std::pair<uint64_t, uint64_t>> Windows(const std::vector<NtfsRecordRun>& runs) const {
    std::vector<std::pair<uint64_t, uint64_t>> windows;
    uint64_t next = start_;  // listed records before this are read (or before the partition)
    for (const NtfsRecordRun& run : runs) {
      // Listed records are 2 sectors apart, from first_sector.
      for (uint64_t k = 0; k < run.count; ++k) {
        uint64_t sector = 0;
        if (!CheckedMul(k, uint64_t(2), &sector) ||
            !CheckedAdd(sector, run.first_sector, &sector)) {
          break;
        }
        if (sector < next) {
          // Index of the first record at or after next. With first_sector 100 and next 227, this
          // gives (127+1)/2 = 64, at sector 228. Setting k to one less lets ++k land on it.
          const uint64_t first_unread = (next - run.first_sector + 1) / 2;
          if (first_unread > k + 1) k = first_unread - 1;
          continue;
        }
        // Fewer than 2 sectors before end_ cannot hold a record. Runs are taken in order, so later
        // records are not tried.
        if (sector >= end_ || end_ - sector < 2) return windows;
        const uint64_t length = std::min(kWindowSectors, end_ - sector);
        windows.emplace_back(sector, length);
        // A record at the window's last sector has only half its bytes in
        // it: it starts the next window.
        next = sector + length - 1;
      }
    }
    return windows;
  }

  bool ReadListedRecords(const std::vector<NtfsRecordRun>& runs) {
    const auto windows = Windows(runs);
    if (callback_ != nullptr &&
        !Ok(callback_->BeginPhase(Text(callback_, kStrGetNtfsFileProperties),
                                  static_cast<int32_t>(std::min<size_t>(windows.size(), INT32_MAX))))) {
      return false;
    }
    std::vector<uint8_t> buffer(kWindowSectors * kSectorSize + 8192, 0);
    size_t since = 0;
    bool go = true;
    for (const auto& [first, length] : windows) {
      // A short or failed read then leaves zeros, which fail the "FILE" check, rather than the
      // previous window's bytes.
      std::memset(buffer.data(), 0, buffer.size());
      ReadRunElseSectors(device_, buffer.data(), first, length);
      // Every sector offset with 2 sectors left in the window is examined, not only the listed
      // positions. The window's last sector is left for the next window.
      for (uint64_t pos = 0; pos + 2 <= length; ++pos) {
        const size_t before = pending_.size();
        Examine(first + pos, buffer.data() + pos * kSectorSize);
        since += pending_.size() - before;
      }
      if (since >= kDeduplicateEvery) {
        RemoveDuplicateRecords(pending_);
        since = 0;
      }
      // One step per window, matching the count given to BeginPhase.
      if (callback_ != nullptr && (!Ok(callback_->Step(1)) || !Ok(callback_->CheckCancel()))) {
        go = false;
        break;
      }
    }
    if (callback_ != nullptr) callback_->EndPhase();
    return go;
  }

  void Examine(uint64_t sector, uint8_t* record) {
    if (std::memcmp(record, "FILE", 4) != 0) return;
    if (!ValidateFileRecord(record, kNtfsRecordBytes)) return;
    if (ReadLe64(record + 32) != 0) return;  // an extension record
    if (IsAnySystemFile(record, kNtfsRecordBytes)) return;
    // Windows never start before start_, so this cannot underflow. It gives the partition-relative
    // cluster to look up in each table's runs.
    const uint64_t cluster = (sector - start_) / c_;
    int target = kLoose;
    // When tables overlap, the first accepted table holding the cluster wins.
    for (size_t i = 0; i < sets_.size(); ++i) {
      if (InRuns(sets_[i].mft->runs, cluster)) {
        target = int(i);
        break;
      }
    }
    // only_records_inside_mft is tested before link_records_to_mft clears the target. A record
    // inside a table therefore passes that filter even when it will be linked as loose.
    if (target == kLoose && p_.only_records_inside_mft != 0) return;
    if (p_.link_records_to_mft == 0) target = kLoose;

    NtfsRecordInfo info;
    info.record_sector = sector;
    // The number stored in the header is read from offset 44 only when the value at offset 4 is at
    // least 48 and the two bytes at 42 are zero.
    if (ReadLe16(record + 4) >= 48 && ReadLe16(record + 42) == 0) info.own = ReadLe32(record + 44);
    std::unique_ptr<std::vector<uint64_t>> extensions;
    if (target != kLoose) {
      const MftDescription& mft = *sets_[size_t(target)].mft;
      // A number from the record's place in the table replaces the stored one whenever the place
      // resolves.
      const int64_t n = MftRecordNumberOfSector(sector, mft, start_, c_);
      if (n >= 0) info.own = uint64_t(n);
      // Extension records are resolved only for records inside a table, and every record draws on
      // the one budget_.
      extensions = std::make_unique<std::vector<uint64_t>>(ResolveExtensionRecords(
          record, kNtfsRecordBytes, start_, c_, 2, mft.runs, device_, sector, &budget_));
    }
    RecordAttributeSet attributes;
    if (!attributes.Open(record, kNtfsRecordBytes, sector, device_, extensions.get(), kNtfsRecordBytes)) return;
    info.is_folder = attributes.IsFolderRecord();
    // The parent from the file name is preferred; the parent returned by BuildNtfsFileProperties
    // is used only if none was found.
    FileNameParent(attributes.Base(), attributes.BaseSize(), &info.parent);
    uint64_t parent = kUnknown;
    std::unique_ptr<CNTFSFileProperties> properties(BuildNtfsFileProperties(sector, attributes, &parent));
    if (!properties) return;
    // The keep filter: sizes with the top bit set are not believed; a record
    // without extents is kept only when it is small enough to be resident.
    const uint64_t size = properties->GetSize();
    if ((size >> 63) != 0) return;
    const bool folder = (properties->GetAttributes() & kAttrFolder) != 0;
    if (!folder && properties->GetDataRunList() == nullptr && size > kKeepWithoutExtents) return;
    properties->SetRecordBytes(uint32_t(kNtfsRecordBytes));
    // An empty extension list is not attached; it is freed with the unique_ptr.
    if (extensions && !extensions->empty()) properties->SetExtensionRecords(std::move(extensions));
    if (info.parent == kUnknown) info.parent = parent;
    info.properties = std::move(properties);
    pending_.push_back(Pending{std::move(info), target});
  }

  void AddRawFolder(CFileSystemNode* root) {
    if (raw_files_ == nullptr || raw_files_->Empty()) return;
    // The bitmap covers the smaller of the scanned cluster count and the clusters the sector count
    // can hold.
    const uint64_t clusters = std::min<uint64_t>(p_.cluster_count, p_.sector_count / c_);
    std::vector<bool> bits;
    // Raw files are taken from clusters that no file of the finished tree marks as used. With no
    // bitmap, no raw folder is added.
    std::unique_ptr<CClusterUseBitMap> used = BuildClusterUseBitMap(root, &bits, clusters);
    if (!used) return;
    CRawFileSet::SetIterator files(raw_files_);
    RawFolderBuilder builder;
    AttachRawFolder(root, builder.Build(device_, &files, used.get(), callback_, false), RawFolderAt::kLast, false);
  }

  IStorageDev* device_;
  const CSearchedNTFSPartitionInfo& p_;
  CRawFileSet* raw_files_;
  IDIRBuildCallback* callback_;
  uint64_t start_;
  uint32_t c_;
  uint64_t end_ = 0;
  std::vector<ScannedSet> sets_;
  std::vector<Pending> pending_;
  std::vector<NtfsRecordInfo> loose_;
  // Shared by every Examine call, so one limit applies to extension lookups across the whole
  // partition.
  ExtensionBudget budget_;
};

}  // namespace

// A fresh builder is made for each call. mfts, runs and p only need to live for the duration of
// the call.
CFileSystemNode* BuildScannedNtfsTree(IStorageDev* device, const CSearchedNTFSPartitionInfo& p,
                                      const std::vector<MftDescription>& mfts,
                                      const std::vector<NtfsRecordRun>& runs, CRawFileSet* raw_files,
                                      int32_t ordinal, IDIRBuildCallback* callback) {
  ScannedTreeBuilder builder(device, p, raw_files, callback);
  return builder.Build(mfts, runs, ordinal);
}

}  // namespace cr
