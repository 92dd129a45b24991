#pragma once
// The RAW scan controller: finds files by their content while the scan
// streams past. Every sector whose first four bytes are not all zero is
// offered to the selected file-type analysers; hits become CRawFileInfo
// records in the scan's RAW file set. Analysers learn where a file ends by an
// end-marker search over the following sectors, by deferred reads of sectors
// further on, or by late sizing over a ring of the 20 most recent blocks.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <unordered_map>
#include <vector>

#include "engine/device/cached_devices.h"
#include "engine/raw/analysers/raw_file_analyser.h"
#include "workflow/scan/raw_file_info.h"
#include "engine/raw/sector_dispatch.h"
#include "workflow/scan/search_controller.h"

namespace cr {

inline constexpr uint32_t kRawRingBlocks = 20;

class CRAWSearchController : public IFileSystemSearchController {
 public:
  CRAWSearchController();
  ~CRAWSearchController() override;

  void SetDevice(IStorageDev* device) override;
  void SetBlockSectors(int32_t sectors) override;
  // Rebuilds the analyser list from the selected file types and prepares the
  // ring, the block buffer and the sector dispatch.
  void BeginSearch() override;
  // Sizes every file still waiting for late sizing.
  void EndSearch() override;
  int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) override;
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) override;
  void SetRawFileSet(CRawFileSet* set) override;
  int32_t GetControllerKind() override { return ControllerKindRaw; }
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev* device,
                                      int32_t ordinal, int32_t reserved1, int32_t reserved2,
                                      IDIRBuildCallback* callback) override;

  // Like BeginSearch, but keeps the analyser list as it is (for callers that
  // filled it themselves).
  void BeginSearchWithCurrentList();

  // Services for analysers (see raw_file_analyser.h).
  void SetEndMarker(const uint8_t* marker1, int32_t length, uint32_t byte_limit,
                    uint64_t start_sector, CRawFileInfo* info, const uint8_t* marker2 = nullptr);
  void RequestSectors(const RawSectorRequest& request);
  void EndFileAt(uint64_t byte_position, int32_t kind);
  // From Recognise: the size just set is a bound, not the file's length.
  void MarkSizeOpenEnd() { recognised_open_end_ = true; }

  // State, for tests and diagnostics.
  bool IsEndMarkerActive() const { return marker_length_ > 0; }
  CRawFileInfo* GetSearchedFile() const { return marker_length_ > 0 ? marker_info_ : nullptr; }
  size_t GetPendingCount() const { return pending_.size(); }
  size_t GetRequestCount() const { return requests_.size(); }
  CBufferStorageDevice* GetRingDevice() { return ring_.get(); }
  IStorageDev* GetDevice() const { return device_; }

  // Most sector requests kept at a time and most sectors one request may
  // read past the block; requests beyond are dropped.
  static constexpr size_t kMaxRequests = 100000;
  static constexpr int32_t kMaxRequestSectors = 65536;

  // Carved files overlap only so far: at most this many files of one type
  // cover any sector, and at most kMaxOverlapAllTypes files of any types; a
  // file that would start under more (in start order) keeps size 0 and is
  // not shown. A file starting inside one of its own type that was read to
  // its checked end (RawSizeEvidence) is part of that one and not shown.
  // Together with files of unknown end stopping where the next carved file
  // starts, the bytes offered stay within a small multiple of the medium.
  static constexpr size_t kMaxOverlapPerType = 4;
  static constexpr size_t kMaxOverlapAllTypes = 8;

 private:
  struct RequestOrder {
    bool operator()(const RawSectorRequest& a, const RawSectorRequest& b) const {
      if (a.sector != b.sector) return a.sector < b.sector;
      return a.count < b.count;
    }
  };

  void Prepare();
  void CheckEndMarker(uint64_t sector, const uint8_t* data);
  void ServeRequests(uint64_t sector, const uint8_t* data, uint64_t sectors_in_buffer);
  bool OfferSector(uint64_t sector, const uint8_t* data, SearchStatistics* stats);
  void SizePending(IRawFileAnalyser* analyser, CRawFileInfo* info);
  // Ends a file of unknown end where the next carved file starts.
  void CapOpenEnd(CRawFileInfo* info) const;
  // The overlap bounds over the whole set, at the end of the scan.
  void BoundOverlaps();

  // Ends (byte positions) of the files that cover the current position, and
  // the furthest end of a file read to its checked end.
  struct Coverage {
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> ends;
    uint64_t own_end = 0;
    // Drops the ends at or before `position`; the files left cover it.
    size_t At(uint64_t position) {
      while (!ends.empty() && ends.top() <= position) ends.pop();
      return ends.size();
    }
  };

  std::multiset<RawSectorRequest, RequestOrder> requests_;
  std::unique_ptr<CBufferStorageDevice> ring_;
  // End-marker search; inactive while marker_length_ is 0.
  uint8_t marker1_[kMaxRawMarker] = {};
  int32_t marker_length_ = 0;
  uint8_t marker2_[kMaxRawMarker] = {};
  int32_t marker2_length_ = 0;
  uint32_t marker_limit_ = 0;
  uint64_t marker_start_ = 0;
  CRawFileInfo* marker_info_ = nullptr;

  IStorageDev* device_ = nullptr;
  uint64_t device_sectors_ = 0;  // taken when the search begins
  uint32_t block_sectors_ = kScanBlockSectors;
  CRawFileSet* set_ = nullptr;
  std::unique_ptr<CRawFileSet> own_set_;  // used when no set was given
  bool not_first_block_ = false;
  uint64_t previous_count_ = 0;
  std::deque<CRawFileInfo*> pending_;
  // One sector in front (carried over), the block, one zero sector behind.
  std::vector<uint8_t> buffer_;

  std::vector<IRawFileAnalyser*> analysers_;
  SectorDispatch dispatch_;
  std::vector<uint32_t> candidates_;
  std::unique_ptr<CRawFileInfo> fresh_;
  bool recognised_open_end_ = false;
  // By start sector: the files whose size is kRawSizeOwnEnd or kRawSizeOpenEnd.
  std::unordered_map<uint64_t, int32_t> evidence_;
  // By analyser code: the files sized late so far (they are sized in start
  // order), so that a file under too many of its kind is not even walked.
  std::unordered_map<int32_t, Coverage> sized_cover_;
};

}  // namespace cr
