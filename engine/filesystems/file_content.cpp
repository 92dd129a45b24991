/*
 * Reads a found file's bytes at any offset. FileContent::Open asks each module of the file-system
 * table, in order, for a reader of the node. The first module that gives one wins, and a module
 * that refuses ends the search; otherwise ExtentReader maps the record's extents onto device
 * sectors. FileContent then clamps every read to the file's size and passes it to that reader,
 * which zero-fills unreadable or unplaceable parts and counts their sectors.
 */
#include "engine/filesystems/file_content.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/device/sector_reads.h"
#include "engine/filesystems/file_systems.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_properties.h"

namespace cr {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Sectors read in one call.
constexpr uint64_t kRunSectors = 128;

// A file that is its extents' clusters as they lie, in file order.
class ExtentReader : public IFileContentReader {
 public:
  // Lays the extents end to end in file byte offsets. If kSectorSize is 512 with 8 sectors per
  // cluster, extents of 3 and 2 clusters become pieces at 0 (12288 bytes) and at 12288 (8192
  // bytes), so data_bytes_ is 20480. Extents of zero or negative length add nothing, and a total
  // that reaches kMax ends the list.
  explicit ExtentReader(const FileContentRequest& r)
      : device_(r.device), origin_(r.origin_sector), spc_(r.sectors_per_cluster) {
    uint64_t at = 0;
    const uint64_t cluster_bytes = uint64_t{spc_} * kSectorSize;
    for (const Extent& e : r.record->GetDataRunList()->GetRuns()) {
      if (e.length <= 0) continue;
      const uint64_t length = static_cast<uint64_t>(e.length);
      const uint64_t bytes = cluster_bytes == 0              ? 0
                             : length > kMax / cluster_bytes ? kMax
                                                             : length * cluster_bytes;
      if (bytes == 0) continue;
      pieces_.push_back(Piece{at, bytes, e.start});
      at = at > kMax - bytes ? kMax : at + bytes;
      if (at == kMax) break;
    }
    data_bytes_ = at;
  }

  // `unreadable` is added to directly, so it must not be null. upper_bound finds the first piece
  // that starts after `offset`; stepping back one gives the piece holding it, because the
  // constructor built the pieces sorted and without gaps.
  bool Read(uint64_t offset, uint8_t* buffer, uint64_t length, uint64_t* unreadable) override {
    if (length == 0) return true;
    if (device_ == nullptr || spc_ == 0) return false;
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](uint64_t o, const Piece& p) { return o < p.offset; });
    if (it != pieces_.begin()) --it;
    while (length > 0) {
      if (it == pieces_.end() || offset >= data_bytes_) {
        std::memset(buffer, 0, length);  // past the data: the caller knows from DataBytes
        return true;
      }
      const uint64_t within = offset - it->offset;
      if (within >= it->bytes) {
        ++it;
        continue;
      }
      // Stops at this piece's end; the next pass continues in the following piece, which starts
      // exactly there.
      const uint64_t take = std::min(length, it->bytes - within);
      ReadPiece(*it, within, buffer, take, unreadable);
      buffer += take;
      offset += take;
      length -= take;
      ++it;
    }
    return true;
  }

  uint64_t DataBytes() const override { return data_bytes_; }

 private:
  struct Piece {
    uint64_t offset;  // in the file
    uint64_t bytes;
    int64_t start;  // in clusters of the tree
  };

  // `take` bytes at `within` of a piece.
  void ReadPiece(const Piece& p, uint64_t within, uint8_t* to, uint64_t take,
                 uint64_t* unreadable) {
    // A read may begin mid-sector. If kSectorSize is 512, within 1000 and take 100 give skip 488
    // and sectors (488 + 100 + 511) / 512 = 2.
    const uint64_t skip = within % kSectorSize;
    const uint64_t sectors = (skip + take + kSectorSize - 1) / kSectorSize;
    // A sparse piece (start -1) is never read: it is zeros. A start that does
    // not lead to a sector number (a damaged record, a run whose cluster
    // number came out negative) is zeros too, and the file is incomplete.
    if (p.start == kSparseExtentStart) {
      std::memset(to, 0, take);
      return;
    }
    uint64_t first = 0;
    bool addressable = p.start >= 0;
    if (addressable) {
      const uint64_t start = static_cast<uint64_t>(p.start);
      // Only the sectors this read needs must have a number: a damaged length
      // must not make the rest unreadable.
      const uint64_t wanted = within / kSectorSize + sectors;
      // Both tests keep origin_ + start * spc_ + wanted within uint64_t; a start that fails them
      // is treated as unplaceable.
      if (start > (kMax - origin_) / spc_ || origin_ + start * spc_ > kMax - wanted) {
        addressable = false;
      } else {
        first = origin_ + start * spc_ + within / kSectorSize;
      }
    }
    if (!addressable) {
      std::memset(to, 0, take);
      *unreadable += sectors;
      return;
    }
    SectorReadOptions options;
    options.record_unreadable = true;
    options.zeros_past_medium_end = true;
    // Reads at most kRunSectors sectors per call. Only the first run can start mid-sector (begin =
    // skip), and only the last can stop short of a sector end, bounded by what is left of take.
    for (uint64_t done = 0; done < sectors;) {
      const uint64_t count = std::min(kRunSectors, sectors - done);
      const uint64_t begin = done == 0 ? skip : 0;  // first byte wanted of this run
      const uint64_t bytes = std::min(count * kSectorSize - begin, take);
      // A whole, aligned run goes straight into the caller's buffer. A partial one goes through
      // scratch_, so no bytes outside the wanted range are written to `to`.
      if (begin == 0 && bytes == count * kSectorSize) {
        *unreadable += ReadRunElseSectors(device_, to, first + done, count, options);
      } else {
        scratch_.resize(kRunSectors * kSectorSize);
        *unreadable += ReadRunElseSectors(device_, scratch_.data(), first + done, count, options);
        std::memcpy(to, scratch_.data() + begin, bytes);
      }
      to += bytes;
      take -= bytes;
      done += count;
    }
  }

  IStorageDev* device_;
  uint64_t origin_;
  uint32_t spc_;
  std::vector<Piece> pieces_;
  uint64_t data_bytes_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace

// Returns null when there is no extent list to follow or nowhere to read it from;
// FileContent::Open then leaves the content as kNoData.
std::unique_ptr<IFileContentReader> OpenExtentContent(const FileContentRequest& request) {
  if (request.record == nullptr || request.record->GetDataRunList() == nullptr) return nullptr;
  // Without a device or a cluster size the extents lead nowhere.
  if (request.device == nullptr || request.sectors_per_cluster == 0) return nullptr;
  return std::make_unique<ExtentReader>(request);
}

// size_ is set before any reader is sought, so a kNoData or kRefused content can still report the
// record's size. A module that returns null without refusing lets the next one try. A negative
// cluster size becomes 0, which OpenExtentContent turns down.
FileContent FileContent::Open(CFileNode* node, IStorageDev* device) {
  FileContent content;
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  uint64_t origin = 0;
  int32_t spc = 0;
  if (record == nullptr || record->IsFolder() || !node->GetClusterGeometry(&origin, &spc))
    return content;
  content.size_ = record->GetSize();
  FileContentRequest request;
  request.node = node;
  request.record = record;
  request.device = device;
  request.origin_sector = origin;
  request.sectors_per_cluster = spc > 0 ? static_cast<uint32_t>(spc) : 0;
  // The file system that keeps the file in its own way reads it.
  for (const FileSystemModule* fs : FileSystems()) {
    if (fs->open_content == nullptr) continue;
    bool refused = false;
    content.reader_ = fs->open_content(request, &refused);
    if (refused) {
      content.status_ = Status::kRefused;
      return content;
    }
    if (content.reader_ != nullptr) break;
  }
  if (content.reader_ == nullptr) content.reader_ = OpenExtentContent(request);
  if (content.reader_ != nullptr) content.status_ = Status::kOpen;
  return content;
}

// Capped at size_, so a reader whose extents outrun the recorded size is cut back; WholeSectors
// can raise size_ but not the reader's own count.
uint64_t FileContent::DataBytes() const {
  return reader_ != nullptr ? std::min(size_, reader_->DataBytes()) : 0;
}

// Clamps to the end of the content: size 1000, offset 900 and length 500 read 100 bytes. A reader
// failure returns 0 and leaves *unreadable untouched.
uint64_t FileContent::Read(uint64_t offset, uint8_t* buffer, uint64_t length,
                           uint64_t* unreadable) {
  if (status_ != Status::kOpen || offset >= size_) return 0;
  const uint64_t n = std::min(length, size_ - offset);
  uint64_t missing = 0;
  if (!reader_->Read(offset, buffer, n, &missing)) return 0;
  if (unreadable != nullptr) *unreadable += missing;
  return n;
}

// Opens the content anew on every call, repeating the module search; holding a FileContent avoids
// this across several reads.
uint64_t ReadFileContent(IStorageDev* device, CFileNode* node, uint64_t offset, uint8_t* buffer,
                         uint64_t length, uint64_t* unreadable) {
  FileContent content = FileContent::Open(node, device);
  return content.Read(offset, buffer, length, unreadable);
}

// The first module that answers something other than kNone decides the result; kNone means no
// module found metadata.
EncryptionMetadata ReadEncryptionMetadata(CFileNode* node, IStorageDev* device, size_t capacity,
                                          std::vector<uint8_t>* metadata) {
  metadata->clear();
  for (const FileSystemModule* fs : FileSystems()) {
    if (fs->read_encryption_metadata == nullptr) continue;
    const EncryptionMetadata got = fs->read_encryption_metadata(node, device, capacity, metadata);
    if (got != EncryptionMetadata::kNone) return got;
  }
  return EncryptionMetadata::kNone;
}

}  // namespace cr
