// Throughput of the RAW carving scan with every file type selected, against
// plain pread of the same image in the same 1000-sector blocks, on two 1 GiB
// images: random bytes (every sector is looked at, almost nothing is found)
// and real files of every carvable type laid out back to back (the sample
// files of the catalogue, walker and JPEG fixture sets, among them an MP4
// longer than the scan's ring, a PDF of several MB and a compound document
// of 7 MB, repeated). The ratio of the rates is what matters. A third run
// times the sizing calls of the analysers by family (archives, documents,
// media, pictures) and gives their cost per GB of files they sized.
//
// The images are made once in the temporary folder (CR_BENCH_RANDOM_IMAGE and
// CR_BENCH_MIXED_IMAGE override their paths); the mixed one needs the
// fixture samples (tools/fixtures/make-all build/fixtures; CR_FIXTURES_DIR
// overrides where they are).

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_search_controller.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kImageBytes = 1ull << 30;
constexpr size_t kBlockBytes = 1000 * 512;

std::string PathFrom(const char* env, const char* name) {
  if (const char* p = std::getenv(env); p && *p) return p;
  return (fs::temp_directory_path() / name).string();
}

fs::path FixturesDir() {
  if (const char* p = std::getenv("CR_FIXTURES_DIR"); p && *p) return p;
  return fs::path(__FILE__).parent_path().parent_path() / "build" / "fixtures";
}

bool HasSize(const std::string& path) {
  std::error_code ec;
  return fs::file_size(path, ec) == kImageBytes;
}

const std::string& RandomImage() {
  static const std::string path = [] {
    std::string p = PathFrom("CR_BENCH_RANDOM_IMAGE", "cr_raw_bench_random.img");
    if (!HasSize(p)) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::mt19937_64 rng(42);
      std::vector<uint64_t> buf(kBlockBytes / 8);
      for (uint64_t done = 0; done < kImageBytes; done += kBlockBytes) {
        for (auto& v : buf) v = rng();
        out.write(reinterpret_cast<const char*>(buf.data()),
                  static_cast<std::streamsize>(std::min<uint64_t>(kBlockBytes, kImageBytes - done)));
      }
    }
    return p;
  }();
  return path;
}

// Every sample file, each starting on a sector boundary, round after round
// until the image is full; a few zero and random sectors between rounds.
const std::string& MixedImage() {
  static const std::string path = [] {
    std::string p = PathFrom("CR_BENCH_MIXED_IMAGE", "cr_raw_bench_walkers.img");
    if (HasSize(p)) return p;
    std::vector<std::vector<char>> files;
    for (const char* set : {"catalogue/files", "walkers/files", "jpeg/files"}) {
      std::error_code ec;
      std::vector<fs::path> names;
      for (const auto& e : fs::directory_iterator(FixturesDir() / set, ec)) names.push_back(e.path());
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        std::ifstream in(n, std::ios::binary);
        files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    if (files.empty()) return std::string();
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(7);
    uint64_t done = 0;
    std::vector<char> pad(512, 0);
    while (done < kImageBytes) {
      for (const auto& f : files) {
        const uint64_t n = std::min<uint64_t>(f.size(), kImageBytes - done);
        out.write(f.data(), static_cast<std::streamsize>(n));
        done += n;
        const uint64_t tail = std::min<uint64_t>((512 - done % 512) % 512, kImageBytes - done);
        out.write(pad.data(), static_cast<std::streamsize>(tail));
        done += tail;
        if (done >= kImageBytes) break;
      }
      for (int s = 0; s < 8 && done < kImageBytes; ++s, done += 512) {
        for (auto& c : pad) c = s < 4 ? 0 : static_cast<char>(rng());
        out.write(pad.data(), 512);
      }
      std::fill(pad.begin(), pad.end(), 0);
    }
    return p;
  }();
  return path;
}

void PlainPread(benchmark::State& state, const std::string& path) {
  if (path.empty()) {
    state.SkipWithError("no image (fixture samples missing?)");
    return;
  }
  cr::bench::PreadLoop(state, path, kImageBytes, kBlockBytes);
}

void RawScan(benchmark::State& state, const std::string& path, bool all_types) {
  if (path.empty()) {
    state.SkipWithError("no image (fixture samples missing?)");
    return;
  }
  if (all_types) {
    cr::SelectAllTypes();
  } else {
    cr::GetScanSettings().SelectedFileTypes = {cr::kTypeJpg};
  }
  cr::GetScanSettings().MaxRawFileSize = cr::kDefaultMaxRawFileSize;
  size_t found = 0;
  size_t sized = 0;
  for (auto _ : state) {
    cr::CImageDev dev(path);
    cr::CRawFileSet set;
    cr::CRAWSearchController raw;
    raw.SetRawFileSet(&set);
    cr::CIntelligentSearchController driver;
    driver.AddController(&raw);
    driver.SetDevice(&dev);
    driver.Run(nullptr, [] { std::this_thread::yield(); });
    found = set.Size();
    sized = 0;
    for (cr::CRawFileInfo* f : set) {
      if (f->size != 0) ++sized;
    }
  }
  state.counters["files"] = static_cast<double>(found);
  state.counters["sized"] = static_cast<double>(sized);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

// The family an analyser code belongs to, for the sizing costs.
int Family(int32_t code) {
  switch (code) {
    case 9: case 28: case 53: case 58: case 67: case 68: return 0;  // archives
    case 11: case 18: case 30: case 36: case 43: case 44: case 45: case 51: case 55: return 1;
    case 1: case 5: case 6: case 35: case 39: case 40: case 41: case 54: case 57: case 73: case 74:
    case 77: case 80: return 2;  // audio and video
    default: return 3;  // pictures and drawings
  }
}
const char* const kFamilies[] = {"archives", "documents", "media", "pictures"};

struct FamilyCost {
  double seconds = 0;
  double bytes = 0;  // sizes the family's sizing calls gave
};

// Forwards every call to the analyser it wraps and times the sizing calls
// (late sizing and the start of a streaming walk; the walk's later steps go
// to the wrapped analyser directly and are not timed).
class TimedAnalyser : public cr::IRawFileAnalyser {
 public:
  TimedAnalyser(std::unique_ptr<cr::IRawFileAnalyser> inner, FamilyCost* cost)
      : IRawFileAnalyser(inner->GetCode()), inner_(std::move(inner)), cost_(cost) {
    if (inner_->HasSignatures() && inner_->GetSignatures().empty()) SetNeverRecognises();
    for (const auto& sig : inner_->GetSignatures()) AddSignature(sig.offset, sig.bytes, sig.ignore_case);
  }
  bool Recognise(const uint8_t* d, cr::CRawFileInfo* info, cr::CRAWSearchController* c) override {
    return inner_->Recognise(d, info, c);
  }
  int32_t DetermineSize(cr::CRawFileInfo* info, cr::IStorageDev* dev) override {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = inner_->DetermineSize(info, dev);
    Account(t0, info);
    return r;
  }
  int32_t BeginStreaming(cr::CRawFileInfo* info, const uint8_t* d, cr::CRAWSearchController* c) override {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = inner_->BeginStreaming(info, d, c);
    Account(t0, info);
    return r;
  }
  void EndFound(cr::CRawFileInfo* info, uint64_t position, int32_t kind) override {
    inner_->EndFound(info, position, kind);
  }
  bool NeedsStreaming() override { return inner_->NeedsStreaming(); }

 private:
  void Account(std::chrono::steady_clock::time_point t0, const cr::CRawFileInfo* info) {
    cost_->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cost_->bytes += static_cast<double>(info->size);
  }
  std::unique_ptr<cr::IRawFileAnalyser> inner_;
  FamilyCost* cost_;
};

// The scan with every type selected, each analyser wrapped to time its
// sizing calls, in a plain block loop over the image (the wrappers are kept
// by starting the search with the current list).
void BM_WalkerCostPerFamilyMixed(benchmark::State& state) {
  const std::string& path = MixedImage();
  if (path.empty()) {
    state.SkipWithError("no image (fixture samples missing?)");
    return;
  }
  cr::SelectAllTypes();
  cr::GetScanSettings().MaxRawFileSize = cr::kDefaultMaxRawFileSize;
  FamilyCost costs[4];
  for (auto _ : state) {
    for (auto& c : costs) c = FamilyCost();
    cr::RebuildAnalyserList(cr::GetScanSettings().SelectedFileTypes);
    auto& list = cr::GetAnalyserList();
    for (auto& a : list) {
      const int family = Family(a->GetCode());
      a = std::make_unique<TimedAnalyser>(std::move(a), &costs[family]);
    }
    cr::CImageDev dev(path);
    cr::CRawFileSet set;
    cr::CRAWSearchController raw;
    raw.SetRawFileSet(&set);
    raw.SetDevice(&dev);
    raw.SetBlockSectors(1000);
    raw.BeginSearchWithCurrentList();
    const uint64_t n = dev.GetSectorCount();
    cr::SearchStatistics stats;
    for (uint64_t f = 0; f < n; f += 1000) raw.SearchBlock(f, std::min<uint64_t>(1000, n - f), &stats);
    raw.EndSearch();
  }
  for (int i = 0; i < 4; ++i) {
    const double gb = costs[i].bytes / 1e9;
    state.counters[std::string(kFamilies[i]) + "_s"] = costs[i].seconds;
    state.counters[std::string(kFamilies[i]) + "_GB"] = gb;
    state.counters[std::string(kFamilies[i]) + "_s_per_GB"] = gb > 0 ? costs[i].seconds / gb : 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  cr::RebuildAnalyserList({});
}

void BM_PlainPreadRandom(benchmark::State& s) { PlainPread(s, RandomImage()); }
void BM_RawScanAllTypesRandom(benchmark::State& s) { RawScan(s, RandomImage(), true); }
// JPEG alone, for the cost of the dispatch with every type against one type.
void BM_RawScanJpegOnlyRandom(benchmark::State& s) { RawScan(s, RandomImage(), false); }
void BM_PlainPreadMixed(benchmark::State& s) { PlainPread(s, MixedImage()); }
void BM_RawScanAllTypesMixed(benchmark::State& s) { RawScan(s, MixedImage(), true); }

// The scan runs on the driver's worker thread: rates are taken from wall time.
BENCHMARK(BM_PlainPreadRandom)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawScanAllTypesRandom)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawScanJpegOnlyRandom)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainPreadMixed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawScanAllTypesMixed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WalkerCostPerFamilyMixed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
