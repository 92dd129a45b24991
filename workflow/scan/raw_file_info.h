#pragma once
// One carved file: where it starts on the scanned device, how big it is and
// which analyser recognised it. Records are owned by the RAW file set
// (search_controller.h in this folder).

#include <cstdint>

namespace cr {

class IRawFileAnalyser;  // engine/raw/analysers/raw_file_analyser.h

inline constexpr int32_t kNoAnalyserCode = 0xFFFF;

class CRawFileInfo {
 public:
  CRawFileInfo() = default;
  CRawFileInfo(uint64_t start, uint64_t bytes, int32_t type, int32_t code = kNoAnalyserCode,
               IRawFileAnalyser* owner = nullptr)
      : start_sector(start), size(bytes), type_id(type), analyser_code(code), analyser(owner) {}
  virtual ~CRawFileInfo() = default;

  uint64_t start_sector = 0;                // absolute sector on the scanned device
  uint64_t size = 0;                        // bytes; 0 while not known
  int32_t type_id = 0;                      // catalogue id 1..80; 0 until the analyser sets it
  int32_t analyser_code = kNoAnalyserCode;  // code of the analyser that found it
  IRawFileAnalyser* analyser = nullptr;     // not owned; lives in the process-wide analyser list
};

}  // namespace cr
