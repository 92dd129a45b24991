// Carving a hostile 4 MiB image whose every sector starts a file of one type
// that cannot tell its own end: a gzip header followed by noise, a gzip
// stream that inflates without error to the medium's end, and a baseline
// JPEG header whose end-of-image marker never comes. Reports the
// time of one RAW scan, the files it offers, the bytes they claim together
// (against the medium's size) and the process's peak resident memory.
//
//   build/release/bench/bench_raw_overlap --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/raw/raw_search_controller.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace {

constexpr uint64_t kImageBytes = 4ull << 20;
constexpr size_t kSector = 512;

long PeakKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string WriteImage(const std::string& name, const std::vector<uint8_t>& sector_head) {
  const std::string path = (std::filesystem::temp_directory_path() / name).string();
  std::mt19937_64 rng(7);
  std::vector<uint8_t> bytes(kImageBytes);
  for (size_t s = 0; s < kImageBytes; s += kSector) {
    for (size_t i = 0; i < kSector; ++i) bytes[s + i] = static_cast<uint8_t>(rng());
    // No end-of-image marker anywhere in the noise.
    for (size_t i = 0; i + 1 < kSector; ++i) {
      if (bytes[s + i] == 0xFF) bytes[s + i] = 0xFE;
    }
    std::memcpy(bytes.data() + s, sector_head.data(), sector_head.size());
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A gzip member header (deflate, no flags) and then the noise.
const std::string& GzipImage() {
  static const std::string path =
      WriteImage("cr_bench_gzip_every_sector.img", {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3});
  return path;
}

// A gzip member header and a stored deflate block of 65,531 bytes, so that
// the block ends where the same header of the sector 128 further on begins:
// the stream from every sector inflates without error to the medium's end.
const std::string& GzipChainImage() {
  static const std::string path = WriteImage(
      "cr_bench_gzip_chain_every_sector.img",
      {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x00, 0xFB, 0xFF, 0x04, 0x00});
  return path;
}

// A baseline JFIF photo of 4000 x 3000 pixels up to its start of scan.
const std::string& JpegImage() {
  static const std::string path = WriteImage(
      "cr_bench_jpeg_every_sector.img",
      {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
       0xFF, 0xC0, 0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0, 0x03, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1,
       0xFF, 0xDA, 0x00, 0x0C, 0x03, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0});
  return path;
}

void ScanImage(benchmark::State& state, const std::string& path, int32_t type) {
  cr::GetScanSettings().SelectedFileTypes = {type};
  uint64_t claimed = 0;
  uint64_t offered = 0;
  for (auto _ : state) {
    cr::CImageDev dev(path);
    cr::CRawFileSet set;
    cr::CRAWSearchController raw;
    raw.SetRawFileSet(&set);
    cr::CIntelligentSearchController driver;
    driver.AddController(&raw);
    driver.SetDevice(&dev);
    driver.Run(nullptr);
    claimed = 0;
    offered = 0;
    for (cr::CRawFileInfo* f : set) {
      if (f->size == 0 || f->type_id != type) continue;
      ++offered;
      claimed += f->size;
    }
  }
  state.counters["files"] = static_cast<double>(offered);
  state.counters["claimed_MiB"] = static_cast<double>(claimed) / (1 << 20);
  state.counters["claimed_x_medium"] = static_cast<double>(claimed) / kImageBytes;
  state.counters["peak_MiB"] = static_cast<double>(PeakKb()) / 1024;
}

void BM_GzipEverySector(benchmark::State& state) { ScanImage(state, GzipImage(), cr::kTypeGz); }
BENCHMARK(BM_GzipEverySector)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GzipChainEverySector(benchmark::State& state) {
  ScanImage(state, GzipChainImage(), cr::kTypeGz);
}
BENCHMARK(BM_GzipChainEverySector)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_JpegWithoutEndEverySector(benchmark::State& state) {
  ScanImage(state, JpegImage(), cr::kTypeJpg);
}
BENCHMARK(BM_JpegWithoutEndEverySector)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
