#pragma once
// Helpers for the RAW carving tests: a configurable analyser and a plain
// block loop over a device.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/analysers/raw_file_analyser.h"
#include "workflow/scan/raw_file_info.h"
#include "engine/raw/raw_search_controller.h"

namespace cr::test {

// An analyser whose answers the test chooses. It accepts a sector when
// `accept` says so (default: never) and then sets `type` and `size`.
class FakeAnalyser : public IRawFileAnalyser {
 public:
  explicit FakeAnalyser(int32_t code, int32_t type = 0) : IRawFileAnalyser(code), type_(type) {}

  void Sig(uint16_t offset, std::string bytes, bool ignore_case = false) {
    AddSignature(offset, bytes, ignore_case);
  }
  void Never() { SetNeverRecognises(); }

  bool Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController* c) override {
    ++recognise_calls;
    if (throw_on_recognise) throw std::runtime_error("bad sector");
    if (!accept || !accept(d)) return false;
    info->type_id = type_;
    info->size = size;
    if (size_is_bound) MarkSizeOpenEnd(c);
    return true;
  }
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override {
    ++determine_calls;
    if (determine) determine(info, device);
    return evidence;
  }
  int32_t BeginStreaming(CRawFileInfo* info, const uint8_t* d, CRAWSearchController* c) override {
    if (begin) begin(info, d, c);
    return 1;
  }
  void SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector, int32_t count,
                     int32_t argument, CRAWSearchController* c) override {
    if (arrived) arrived(info, data, sector, count, argument, c);
  }
  void EndFound(CRawFileInfo* info, uint64_t position, int32_t kind) override {
    ends.push_back({position, kind});
    if (end_marker_length >= 0) {
      info->size = position - info->start_sector * 512 +
                   (kind == kRawEndMarker ? static_cast<uint64_t>(end_marker_length) : 0);
    }
  }
  bool NeedsStreaming() override { return streaming; }

  std::function<bool(const uint8_t*)> accept;
  std::function<void(CRawFileInfo*, IStorageDev*)> determine;
  std::function<void(CRawFileInfo*, const uint8_t*, CRAWSearchController*)> begin;
  std::function<void(CRawFileInfo*, const uint8_t*, uint64_t, int32_t, int32_t,
                     CRAWSearchController*)>
      arrived;
  bool streaming = false;
  bool throw_on_recognise = false;
  uint64_t size = 0;
  bool size_is_bound = false;  // Recognise marks its size as a bound only
  int32_t evidence = 1;        // what DetermineSize answers (RawSizeEvidence)
  int end_marker_length = -1;  // >= 0: EndFound sets the size, adding this on kind 0
  int recognise_calls = 0;
  int determine_calls = 0;
  std::vector<std::pair<uint64_t, int32_t>> ends;

 private:
  int32_t type_;
};

// Puts the analysers into the process-wide list (which takes them) and
// returns raw pointers for the test to inspect.
template <class... A>
std::vector<FakeAnalyser*> InstallAnalysers(std::unique_ptr<A>... analysers) {
  std::vector<FakeAnalyser*> out{analysers.get()...};
  auto& list = GetAnalyserList();
  list.clear();
  (list.push_back(std::move(analysers)), ...);
  return out;
}

// Runs a whole scan over `device` in blocks of `block` sectors with the
// analysers already in the list. Returns the statistics.
inline SearchStatistics ScanWith(CRAWSearchController& c, IStorageDev& device, CRawFileSet& set,
                                 int32_t block,
                                 const std::function<void(uint64_t)>& after_block = {}) {
  SearchStatistics stats;
  c.SetRawFileSet(&set);
  c.SetDevice(&device);
  c.SetBlockSectors(block);
  c.BeginSearchWithCurrentList();
  const uint64_t n = device.GetSectorCount();
  for (uint64_t first = 0; first < n; first += static_cast<uint64_t>(block)) {
    c.SearchBlock(first, std::min<uint64_t>(block, n - first), &stats);
    if (after_block) after_block(first / static_cast<uint64_t>(block));
  }
  c.EndSearch();
  return stats;
}

inline void Put(std::vector<uint8_t>& bytes, size_t offset, const std::string& s) {
  std::memcpy(bytes.data() + offset, s.data(), s.size());
}

}  // namespace cr::test
