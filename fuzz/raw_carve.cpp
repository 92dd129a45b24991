// Fuzzes RAW carving on arbitrary media: the JPEG analyser's recognition and
// sizing (with what the metadata declares past the first end), the content
// checks at a size the input picks, and the controller's block loop with its carried-over sector, end
// marker search, sector requests and late sizing, driven by an analyser whose
// answers come from the input.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/analysers/content_check.h"
#include "engine/raw/analysers/document_analysers.h"
#include "engine/raw/analysers/jpeg_analyser.h"
#include "engine/raw/raw_search_controller.h"
#include "fuzz/fuzz_device.h"
#include "workflow/scan/raw_file_info.h"

namespace {

using namespace cr;

using BytesDevice = cr::fuzz::FuzzDevice;

// Accepts sectors starting "FZ" and takes its orders from the sector's bytes:
// byte 2 picks marker / requests / both, then a marker, a limit and up to four
// requests relative to the file's start (some behind it, some past the end).
class DrivenAnalyser : public IRawFileAnalyser {
 public:
  DrivenAnalyser() : IRawFileAnalyser(99) { AddSignature(0, "FZ"); }
  bool Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) override {
    if (d[0] != 'F' || d[1] != 'Z') return false;
    info->type_id = 99;
    if (d[2] == 0xFF) info->size = d[3] + 1;
    return true;
  }
  bool NeedsStreaming() override { return true; }
  int32_t BeginStreaming(CRawFileInfo* info, const uint8_t* d, CRAWSearchController* c) override {
    const uint8_t mode = d[2];
    if (mode & 1) {
      const int32_t len = 1 + d[4] % 64;
      uint32_t limit;
      std::memcpy(&limit, d + 8, 4);
      SetEndMarker(c, d + 64, len, limit, info->start_sector, info, (mode & 2) ? d + 128 : nullptr);
    }
    if (mode & 4) {
      for (int k = 0; k < 4; ++k) {
        RawSectorRequest r;
        int16_t rel;
        std::memcpy(&rel, d + 16 + k * 4, 2);
        uint16_t count;
        std::memcpy(&count, d + 18 + k * 4, 2);
        r.sector = info->start_sector + static_cast<uint64_t>(static_cast<int64_t>(rel));
        r.count = count % 300;
        r.analyser = this;
        r.info = info;
        r.argument = k;
        RequestSectors(c, r);
      }
    }
    return 1;
  }
  void SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector, int32_t count,
                     int32_t argument, CRAWSearchController* c) override {
    // Touch every byte handed over; sometimes ask again further on.
    uint64_t sum = 0;
    for (int64_t i = 0; i < static_cast<int64_t>(count) * 512; ++i) sum += data[i];
    info->size = sum % 100000;
    if (argument == 0 && (data[0] & 1)) {
      RawSectorRequest r{sector + 1 + data[1] % 8, 1 + data[2] % 4, this, info, 1};
      RequestSectors(c, r);
    }
  }
  void EndFound(CRawFileInfo* info, uint64_t position, int32_t kind) override {
    if (position >= info->start_sector * 512) info->size = position - info->start_sector * 512 + (kind == 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t block = 1 + data[0] % 16;
  const uint8_t flags = data[1];
  std::vector<uint8_t> bytes(data + 2, data + size);
  bytes.resize((bytes.size() + 511) / 512 * 512);
  BytesDevice dev(bytes);

  // The JPEG analyser straight on the medium.
  if (!bytes.empty()) {
    FileJPGAnalyser jpg;
    CRawFileInfo info;
    if (jpg.Recognise(bytes.data(), &info, nullptr) || (flags & 1)) {
      info.start_sector = 0;
      jpg.DetermineSize(&info, &dev);
    }
  }

  // The checks that tell a whole file from one with foreign bytes in it.
  if (!bytes.empty()) {
    RawFileReader reader(&dev, 0);
    const uint64_t cut = (uint64_t(flags >> 3) * 509) % bytes.size();
    CheckFileContent(reader, bytes.size() - cut);
  }

  // The controller over the medium, in small blocks so that most sectors sit
  // near a block edge; HTML pages take the line end behind their closing tag.
  auto& list = GetAnalyserList();
  list.clear();
  if (flags & 2) list.push_back(std::make_unique<DrivenAnalyser>());
  list.push_back(std::make_unique<FileJPGAnalyser>());
  list.push_back(std::make_unique<FileHTMAnalyser>());
  if (!(flags & 2)) list.push_back(std::make_unique<DrivenAnalyser>());
  CRawFileSet set;
  CRAWSearchController c;
  SearchStatistics stats;
  c.SetRawFileSet(&set);
  c.SetDevice(&dev);
  c.SetBlockSectors(block);
  c.BeginSearchWithCurrentList();
  const uint64_t n = dev.GetSectorCount();
  for (uint64_t first = 0; first < n; first += static_cast<uint64_t>(block)) {
    c.SearchBlock(first, std::min<uint64_t>(static_cast<uint64_t>(block), n - first), &stats);
  }
  c.EndSearch();
  if (stats[SearchStatistics::FilesIdentified] != set.Size()) __builtin_trap();
  list.clear();
  return 0;
}
