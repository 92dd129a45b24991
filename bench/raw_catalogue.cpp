// Throughput of the RAW carving scan with every file type selected, against
// plain pread of the same image in the same 1000-sector blocks, on two 1 GiB
// images: random bytes (every sector is looked at, almost nothing is found)
// and real files of every carvable type laid out back to back (the sample
// files of the catalogue and JPEG fixture sets, repeated). The ratio of the
// rates is what matters.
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/image_dev.h"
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
    std::string p = PathFrom("CR_BENCH_MIXED_IMAGE", "cr_raw_bench_mixed.img");
    if (HasSize(p)) return p;
    std::vector<std::vector<char>> files;
    for (const char* set : {"catalogue/files", "jpeg/files"}) {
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
    cr::GetScanSettings().SelectedFileTypes = {32};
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

}  // namespace

BENCHMARK_MAIN();
