#pragma once
// Small helpers shared by the analyser families (their field readers are in
// support/byte_order.h): the maximal file size setting and the base of the analysers
// that end their files at a marker found while the scan streams past.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/raw/analysers/raw_file_analyser.h"
#include "support/byte_order.h"
#include "support/saturating.h"
#include "workflow/scan/raw_file_info.h"

namespace cr {

// pos += n, false (pos unchanged) when the sum would not fit in 64 bits.
inline bool RawAdvance(uint64_t& pos, uint64_t n) {
  if (n > UINT64_MAX - pos) return false;
  pos += n;
  return true;
}

// Most steps of the walks that their formats leave without a limit (atoms,
// pages, tags, blocks); a file that needs more gets no size.
inline constexpr uint64_t kRawWalkBudget = uint64_t{1} << 20;

// True when the bytes at `p` are exactly `text` (which may hold zero bytes).
inline bool RawBytesAre(const uint8_t* p, std::string_view text) {
  return std::memcmp(p, text.data(), text.size()) == 0;
}

// The maximal file size setting: the walking and sizing limit of the analysers.
uint64_t RawMaxFileSize();

// An analyser that sizes its files by an end-marker search over the sectors
// that follow the file's start (NeedsStreaming answers true). The file ends at
// the marker (which belongs to the file), at the start of the next carved
// file, or at the byte limit.
class CEndMarkerAnalyser : public IRawFileAnalyser {
 public:
  // marker2, when not empty, is an alternative of marker1's length.
  CEndMarkerAnalyser(int32_t code, std::string_view marker1, std::string_view marker2 = {})
      : IRawFileAnalyser(code), marker1_(marker1), marker2_(marker2) {}

  int32_t BeginStreaming(CRawFileInfo* info, const uint8_t* data,
                         CRAWSearchController* controller) override;
  void EndFound(CRawFileInfo* info, uint64_t position, int32_t kind) override;
  bool NeedsStreaming() override { return true; }

  // The byte limit of the search (counted from the file's start).
  virtual uint32_t ByteLimit() const;

  // Text formats that end with a line: a CR LF or LF directly behind the
  // marker belongs to the file too. It is read by a request for the sector
  // that holds it, served while the scan is still there.
  void SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector, int32_t count,
                     int32_t argument, CRAWSearchController* controller) override;

 protected:
  // True for formats whose files end with a line after the marker.
  virtual bool TakesLineEnd() const { return false; }

 private:
  CRAWSearchController* controller_ = nullptr;  // of the scan under way
  std::string_view marker1_;
  std::string_view marker2_;
};

// size = position - start, plus `marker_length` when the marker was found;
// nothing when the position lies before the file's start.
void SetSizeFromEnd(CRawFileInfo* info, uint64_t position, int32_t kind, uint64_t marker_length);

// A byte limit for the controller's 32-bit search limit.
inline uint32_t ClampByteLimit(uint64_t bytes) {
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

}  // namespace cr
