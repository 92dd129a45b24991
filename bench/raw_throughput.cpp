// Throughput of the RAW carving scan with JPEG selected over a 1 GiB image of
// random bytes, against plain pread of the same image in the same 1000-sector
// blocks. The image is made once (CR_BENCH_IMAGE overrides its path). The
// ratio of the two rates is what matters: random bytes give the controller
// work on every sector (few are zero-led) and almost no hits.

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/raw/raw_search_controller.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace {

constexpr uint64_t kImageBytes = 1ull << 30;
constexpr size_t kBlockBytes = 1000 * 512;

std::string ImagePath() {
  if (const char* p = std::getenv("CR_BENCH_IMAGE"); p && *p) return p;
  return (std::filesystem::temp_directory_path() / "cr_raw_bench_random.img").string();
}

const std::string& Image() {
  static const std::string path = [] {
    std::string p = ImagePath();
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) != kImageBytes) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::mt19937_64 rng(42);
      std::vector<uint64_t> buf(kBlockBytes / 8 * 2);
      for (uint64_t done = 0; done < kImageBytes;) {
        for (auto& v : buf) v = rng();
        const size_t n = std::min<uint64_t>(buf.size() * 8, kImageBytes - done);
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
        done += n;
      }
      ::close(fd);
    }
    return p;
  }();
  return path;
}

// One RAW scan of the image per iteration with the current type selection;
// the number of files the last scan found.
size_t ScanWithRaw(benchmark::State& state, const std::string& path) {
  size_t found = 0;
  for (auto _ : state) {
    cr::CImageDev dev(path);
    cr::CRawFileSet set;
    cr::CRAWSearchController raw;
    raw.SetRawFileSet(&set);
    cr::CIntelligentSearchController driver;
    driver.AddController(&raw);
    driver.SetDevice(&dev);
    driver.Run(nullptr);
    found = set.Size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  return found;
}

void BM_PlainPread(benchmark::State& state) { cr::bench::PreadLoop(state, Image(), kImageBytes, kBlockBytes); }
BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RawScanJpeg(benchmark::State& state) {
  cr::GetScanSettings().SelectedFileTypes = {cr::kTypeJpg};
  state.counters["files"] = static_cast<double>(ScanWithRaw(state, Image()));
}
BENCHMARK(BM_RawScanJpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every type selected (most analysers are still stand-ins that are never
// asked): the cost of the dispatch itself.
void BM_RawScanAllTypes(benchmark::State& state) {
  cr::SelectAllTypes();
  ScanWithRaw(state, Image());
}
BENCHMARK(BM_RawScanAllTypes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The scan driver and its block cache alone (RAW controller with nothing
// selected): what the scan costs before any controller works.
void BM_DriverOnly(benchmark::State& state) {
  cr::GetScanSettings().SelectedFileTypes.clear();
  ScanWithRaw(state, Image());
}
BENCHMARK(BM_DriverOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
