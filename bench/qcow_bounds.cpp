// Opening hostile QCOW2 images made from `qemu-img create -f qcow2 X 1P`
// (a 16 MiB file whose L1 table maps 1 PiB, nothing allocated):
//   Empty1P   the file as qemu-img wrote it;
//   SharedL2  the same with one L2 table appended and every L1 entry
//             pointing at it (a 16 MiB file; CR_QCOW_SHARED_ENTRIES=N lets
//             only the first N entries name it).
//   SharedL2At2TiB  SharedL2 declaring 2 TiB (its L1 table larger than
//             needed, as qemu allows).
// Each benchmark opens the image as the command line does (OpenImageFile)
// and reads its first and last sector; when it opens, it also times the read
// of its first GiB and extrapolates the scan of the whole declared size from
// that rate. Reports the process's peak memory (run one benchmark at a time
// for a clean peak).
//
//   bench_qcow_bounds [benchmark flags]

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/device/container_dev.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t Be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

// Makes the image; empty when qemu-img is missing.
std::string MakeImage(bool shared, uint64_t declared) {
  const std::string path =
      "/tmp/cr_qcow_bounds_" + std::to_string(::getpid()) + (shared ? "_shared" : "_empty") + ".qcow2";
  const std::string cmd = "qemu-img create -q -f qcow2 '" + path + "' 1P";
  if (std::system(cmd.c_str()) != 0) return {};
  if (!shared) return path;
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t h[48];
  f.read(reinterpret_cast<char*>(h), sizeof h);
  const uint64_t cluster = uint64_t{1} << Be(h + 20, 4);
  const uint64_t l1_size = Be(h + 36, 4);
  const uint64_t l1_offset = Be(h + 40, 8);
  f.seekg(0, std::ios::end);
  uint64_t end = uint64_t(f.tellg());
  end = (end + cluster - 1) / cluster * cluster;
  // The L2 table: zeros (every cluster unallocated).
  std::vector<char> zeros(cluster, 0);
  f.seekp(std::streamoff(end));
  f.write(zeros.data(), std::streamsize(zeros.size()));
  // CR_QCOW_SHARED_ENTRIES: only the first N entries name the table (the
  // rest stay empty), for a shorter run of a reader that reads it per entry.
  uint64_t sharing = l1_size;
  if (const char* n = std::getenv("CR_QCOW_SHARED_ENTRIES")) sharing = std::min<uint64_t>(l1_size, std::strtoull(n, nullptr, 10));
  std::vector<uint8_t> l1(l1_size * 8);
  for (uint64_t i = 0; i < sharing; ++i) PutBe64(l1.data() + 8 * i, end | (uint64_t{1} << 63));
  f.seekp(std::streamoff(l1_offset));
  f.write(reinterpret_cast<const char*>(l1.data()), std::streamsize(l1.size()));
  if (declared != 0) {
    uint8_t size[8];
    PutBe64(size, declared);
    f.seekp(24);
    f.write(reinterpret_cast<const char*>(size), sizeof size);
  }
  return path;
}

void Run(benchmark::State& state, bool shared, uint64_t patched_size = 0) {
  const std::string path = MakeImage(shared, patched_size);
  if (path.empty()) {
    state.SkipWithError("cannot make the image (qemu-img)");
    return;
  }
  double open_s = 0, scan_s = 0;
  bool opened = false;
  uint64_t declared = 0;
  std::string error;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto device = cr::OpenImageFile(path, &error);
    if (device) {
      std::vector<uint8_t> sector(cr::kSectorSize);
      device->ReadSectors(sector.data(), 0, 1);
      device->ReadSectors(sector.data(), device->GetSectorCount() - 1, 1);
    }
    open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    opened = device != nullptr;
    if (device) {
      declared = device->GetSectorCount() * cr::kSectorSize;
      // The first GiB in blocks of 1000 sectors, as the scan reads.
      const uint64_t sample = std::min<uint64_t>(device->GetSectorCount(), (uint64_t{1} << 30) / cr::kSectorSize);
      std::vector<uint8_t> block(1000 * cr::kSectorSize);
      const auto s0 = Clock::now();
      for (uint64_t s = 0; s < sample; s += 1000) device->ReadSectors(block.data(), s, std::min<uint64_t>(1000, sample - s));
      const double sample_s = std::chrono::duration<double>(Clock::now() - s0).count();
      scan_s = sample_s * double(device->GetSectorCount()) / double(sample);
    }
    state.SetIterationTime(open_s);
  }
  fs::remove(path);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  if (!opened) state.SetLabel(error);
  state.counters["open_s"] = open_s;
  state.counters["opened"] = opened ? 1 : 0;
  state.counters["declared_TiB"] = double(declared) / double(uint64_t{1} << 40);
  state.counters["scan_days_extrapolated"] = scan_s / 86400.0;
  state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

void BM_Empty1P(benchmark::State& state) { Run(state, false); }
void BM_SharedL2(benchmark::State& state) { Run(state, true); }
void BM_SharedL2At2TiB(benchmark::State& state) { Run(state, true, uint64_t{1} << 41); }

}  // namespace

BENCHMARK(BM_Empty1P)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedL2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedL2At2TiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
