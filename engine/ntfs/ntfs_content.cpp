#include "engine/ntfs/ntfs_content.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "engine/device/sector_reads.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"
#include "engine/ntfs/lznt1.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "support/log.h"
#include "support/text.h"

namespace cr {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::string NameOf(const IFileProperties* record) {
  const int32_t length = record->GetNameLength();
  if (length <= 0) return {};
  return Utf16ToUtf8(std::u16string_view(record->GetName(), static_cast<size_t>(length)));
}

// The value of the unnamed $DATA kept inside the record, read once when
// the file is opened; zeros after it (the backup form of an encrypted file
// rounds a size up to whole sectors).
class ResidentReader : public IFileContentReader {
 public:
  explicit ResidentReader(const FileContentRequest& r) {
    value_.assign(kNtfsMaxResidentBytes, 0);
    size_t bytes = 0;
    ok_ = ReadResidentData(r.node, r.device, value_.data(), value_.size(), &bytes);
    if (!ok_) {
      LogLevel2("resident file data cannot be read, :%s", NameOf(r.record).c_str());
      value_.clear();
    } else {
      value_.resize(bytes);
    }
  }

  bool Read(uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* /*unreadable*/) override {
    if (!ok_) return false;
    std::memset(buffer, 0, length);
    if (offset < value_.size()) {
      const uint64_t take = std::min<uint64_t>(length, value_.size() - offset);
      std::memcpy(buffer, value_.data() + offset, take);
    }
    return true;
  }
  // The record's value is the whole file.
  uint64_t DataBytes() const override { return kMax; }

 private:
  std::vector<uint8_t> value_;
  bool ok_ = false;
};

// Compression units of 16 clusters, each made of the pieces of the file's
// extents that fall in it. The piece that completes a unit decides its kind:
// a real one makes the unit stored as it is, a sparse one covering the whole
// unit makes it a hole, a sparse tail makes it compressed; an unfinished
// unit at the end is stored. A piece whose place is lost is zeros and counts
// as unreadable. One decoded unit is kept, so reads in small pieces decode
// each unit once.
class CompressedReader : public IFileContentReader {
 public:
  explicit CompressedReader(const FileContentRequest& r)
      : device_(r.device), origin_(r.origin_sector), spc_(r.sectors_per_cluster) {
    uint64_t at = 0;
    for (const Extent& e : r.record->GetDataRunList()->GetRuns()) {
      if (e.length <= 0) continue;
      runs_.push_back(Run{at, static_cast<uint64_t>(e.length), e.start});
      at =
          at > kMax - static_cast<uint64_t>(e.length) ? kMax : at + static_cast<uint64_t>(e.length);
    }
    clusters_ = at;
    if (usable()) {
      in_.assign(UnitBytes(), 0);
      out_.assign(UnitBytes(), 0);
    }
  }

  bool Read(uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* unreadable) override {
    if (!usable()) return false;
    const uint64_t unit_bytes = UnitBytes();
    while (length > 0) {
      const uint64_t unit = offset / unit_bytes;
      const uint64_t within = offset % unit_bytes;
      const uint64_t take = std::min(length, unit_bytes - within);
      Decode(unit);
      std::memcpy(buffer, out_.data() + within, take);
      *unreadable += unit_unreadable_;
      buffer += take;
      offset += take;
      length -= take;
    }
    return true;
  }

  uint64_t DataBytes() const override {
    const uint64_t cluster_bytes = uint64_t{spc_} * kSectorSize;
    return cluster_bytes != 0 && clusters_ > kMax / cluster_bytes ? kMax
                                                                  : clusters_ * cluster_bytes;
  }

 private:
  struct Run {
    uint64_t file_cluster;  // the run's first cluster in the file
    uint64_t clusters;
    int64_t start;
  };
  struct Piece {
    int64_t start;  // kSparseExtentStart: sparse; another negative start: unplaceable
    uint64_t clusters;
  };

  bool usable() const {
    return device_ != nullptr && spc_ != 0 && spc_ <= kNtfsMaxCompressedSectorsPerCluster;
  }
  uint64_t UnitBytes() const { return kCompressionUnitClusters * spc_ * kSectorSize; }

  // Reads the clusters of a piece into `to`; the sectors that cannot be read
  // stay zero and are counted.
  uint64_t ReadPiece(const Piece& p, uint8_t* to) {
    const uint64_t sectors = p.clusters * spc_;
    if (p.start < 0) return sectors;  // nowhere on the medium: zeros
    const uint64_t first = static_cast<uint64_t>(p.start);
    if (first > (kMax - origin_) / spc_) return sectors;
    const uint64_t sector = origin_ + first * spc_;
    if (sector > kMax - sectors) return sectors;
    SectorReadOptions options;
    options.record_unreadable = true;
    options.zeros_past_medium_end = true;
    return ReadRunElseSectors(device_, to, sector, sectors, options);
  }

  void Decode(uint64_t unit) {
    if (unit == decoded_) return;
    decoded_ = unit;
    unit_unreadable_ = 0;
    const uint64_t cluster_bytes = uint64_t{spc_} * kSectorSize;
    const uint64_t unit_bytes = UnitBytes();
    std::memset(out_.data(), 0, unit_bytes);
    // The pieces of the unit's 16 clusters.
    pieces_.clear();
    const uint64_t begin =
        unit > kMax / kCompressionUnitClusters ? kMax : unit * kCompressionUnitClusters;
    uint64_t need = kCompressionUnitClusters;
    auto it = std::upper_bound(runs_.begin(), runs_.end(), begin,
                               [](uint64_t c, const Run& r) { return c < r.file_cluster; });
    if (it != runs_.begin()) --it;
    for (uint64_t at = begin; need > 0 && it != runs_.end(); ++it) {
      if (at < it->file_cluster || at - it->file_cluster >= it->clusters) continue;
      const uint64_t used = at - it->file_cluster;
      const uint64_t take = std::min(need, it->clusters - used);
      // A start that cannot be advanced or placed (a damaged extent) is
      // zeros, and the file incomplete.
      int64_t start =
          it->start == kSparseExtentStart ? kSparseExtentStart : kUnplaceableExtentStart;
      if (it->start >= 0) {
        start = it->start > INT64_MAX - static_cast<int64_t>(used)
                    ? INT64_MAX
                    : it->start + static_cast<int64_t>(used);
      }
      pieces_.push_back(Piece{start, take});
      need -= take;
      at += take;
    }
    if (pieces_.empty()) return;  // past the file's extents: zeros
    auto is_sparse = [](const Piece& p) { return p.start == kSparseExtentStart; };
    bool all_sparse = true;
    for (const Piece& p : pieces_) all_sparse = all_sparse && is_sparse(p);
    const bool compressed = need == 0 && !all_sparse && is_sparse(pieces_.back());
    if (compressed) {
      uint8_t* in = in_.data();
      std::memset(in, 0, unit_bytes);
      uint64_t got = 0;
      for (const Piece& p : pieces_) {
        if (is_sparse(p)) break;
        unit_unreadable_ += ReadPiece(p, in + got);
        got += p.clusters * cluster_bytes;
      }
      if (in[0] == 0 && in[1] == 0) {
        std::memcpy(out_.data(), in, got);
      } else {
        DecodeCompressionUnit(in, got, out_.data(), unit_bytes);
      }
    } else {
      uint64_t at = 0;
      for (const Piece& p : pieces_) {
        if (!is_sparse(p)) unit_unreadable_ += ReadPiece(p, out_.data() + at);
        at += p.clusters * cluster_bytes;
      }
    }
  }

  IStorageDev* device_;
  uint64_t origin_;
  uint32_t spc_;
  std::vector<Run> runs_;
  uint64_t clusters_ = 0;
  std::vector<Piece> pieces_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  uint64_t decoded_ = kMax;
  uint64_t unit_unreadable_ = 0;
};

}  // namespace

std::unique_ptr<IFileContentReader> OpenNtfsContent(const FileContentRequest& request,
                                                    bool* refused) {
  IFileProperties* record = request.record;
  if (record == nullptr) return nullptr;
  // Only NTFS sets the compressed bit (0x800) of a record.
  const bool compressed = (record->GetAttributes() & kAttrCompressed) != 0;
  if (compressed && request.sectors_per_cluster > kNtfsMaxCompressedSectorsPerCluster) {
    *refused = true;
    return nullptr;
  }
  IDataRunList* runs = record->GetDataRunList();
  if (runs == nullptr) return nullptr;
  if (runs->IsResident() != 0) return std::make_unique<ResidentReader>(request);
  if (compressed && request.device != nullptr && request.sectors_per_cluster != 0) {
    return std::make_unique<CompressedReader>(request);
  }
  return nullptr;
}

EncryptionMetadata ReadNtfsEncryptionMetadata(CFileNode* node, IStorageDev* device, size_t capacity,
                                              std::vector<uint8_t>* metadata) {
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  if (record == nullptr || (record->GetAttributes() & kAttrEncrypted) == 0)
    return EncryptionMetadata::kNone;
  if (dynamic_cast<CNTFSFileProperties*>(record) == nullptr) return EncryptionMetadata::kNone;
  metadata->assign(capacity, 0);
  size_t bytes = 0;
  if (!ReadEncryptionStream(node, device, metadata->data(), metadata->size(), &bytes)) {
    metadata->clear();
    return EncryptionMetadata::kUnreadable;
  }
  metadata->resize(bytes);
  return EncryptionMetadata::kRead;
}

}  // namespace cr
