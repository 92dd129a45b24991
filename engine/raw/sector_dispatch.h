#pragma once
// Which analysers to ask about a sector. Built once per scan from the analyser
// list: every declared signature is filed under its offset and the byte at
// that offset (both cases for text compared without regard to case), so a
// sector costs one table look-up per distinct signature offset, and only
// analysers with a matching signature are asked, in list order.

#include <cstdint>
#include <vector>

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

class SectorDispatch {
 public:
  void Build(const std::vector<IRawFileAnalyser*>& analysers);
  void Clear();

  // Writes into `out` the indices (in list order) of the analysers that may
  // accept `sector` (512 bytes). Returns the number written.
  size_t Candidates(const uint8_t* sector, std::vector<uint32_t>& out);

  size_t AnalyserCount() const { return analyser_count_; }

 private:
  struct Entry {
    uint32_t analyser;
    uint32_t signature;  // index into signatures_
  };
  struct OffsetTable {
    uint16_t offset;
    uint32_t bucket_start[257];  // entries_ range per byte value
  };

  size_t analyser_count_ = 0;
  std::vector<RawSignature> signatures_;
  std::vector<Entry> entries_;             // grouped by table, then byte value
  std::vector<OffsetTable> tables_;
  std::vector<uint32_t> always_;           // analysers without signatures
  std::vector<uint64_t> marks_;            // one bit per analyser, reused
};

}  // namespace cr
