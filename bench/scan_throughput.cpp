// Scan throughput: how close the whole scan driver (block cache, worker
// thread, statistics, one controller that looks at the first 8 bytes of
// every sector) comes to plain pread of the same image in 512,000-byte
// blocks.
//
//   bench_scan_throughput [benchmark flags] [IMAGE]
//
// Without IMAGE a 1 GiB image of random bytes is made once at
// /tmp/cr_scan_throughput.img (or $CR_SCAN_IMAGE). The image is read once
// before measuring so that both runs find it in the page cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/cached_devices.h"
#include "engine/device/image_dev.h"
#include "platform/read_only_file.h"
#include "workflow/scan/intelligent_search.h"
#include "workflow/scan/scan_progress.h"

namespace {

// 1 GiB, used only when main makes the image itself.
constexpr uint64_t kDefaultImageBytes = uint64_t{1} << 30;
constexpr size_t kPreadBlock = 512000;

// Set by main before the benchmarks run; both benchmarks read the same file.
std::string g_image;
// Best wall-clock throughput in bytes per second, and the throughput per
// second of process CPU time (all threads), which a busy machine disturbs less.
double g_best_pread = 0;
// CPU-time rates for pread (a), per-sector peeking (b), block copying (c) and read-ahead (d); each
// keeps its best value across iterations.
double g_cpu_pread = 0, g_cpu_driver = 0, g_cpu_driver_block = 0, g_cpu_driver_ahead = 0;

// User plus system time of every thread of the process. Seconds and microseconds are summed
// separately, and the microseconds are then divided by 1e6.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double g_best_driver = 0;        // controller peeks sector by sector
double g_best_driver_block = 0;  // controller copies each block first
double g_best_driver_ahead = 0;  // per sector, with the cache's read-ahead

// Returns true at once when a file of exactly `bytes` already exists. On a missing file, ec is set
// and the size does not match, so the file is made.
bool MakeRandomImage(const std::string& path, uint64_t bytes) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == bytes && !ec) return true;
  std::fprintf(stderr, "making %s (%llu bytes of random data)...\n", path.c_str(),
               static_cast<unsigned long long>(bytes));
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  std::vector<uint64_t> chunk(1 << 17);
  // xorshift64 must not start at 0, because a zero state stays zero and would give an image of
  // zeros.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  // Each chunk is 131,072 words, or 1 MiB, so 1 GiB takes 1,024 chunks; n trims the last chunk
  // when `bytes` is not a multiple of 1 MiB.
  for (uint64_t done = 0; done < bytes; done += chunk.size() * 8) {
    for (auto& v : chunk) {  // xorshift64
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size() * 8, bytes - done));
    if (std::fwrite(chunk.data(), 1, n, out) != n) {
      std::fclose(out);
      return false;
    }
  }
  return std::fclose(out) == 0;
}

// Reads [0, size) in 512,000-byte blocks and stops at the first short read. It sums the first byte
// of each block so the reads have a result that DoNotOptimize can keep. For 1 GiB that is 2,098
// reads, and the last one is 77,824 bytes.
uint64_t PreadWholeImage(const cr::platform::ReadOnlyFile& file, uint64_t size, std::vector<uint8_t>& buf) {
  uint64_t sum = 0;
  for (uint64_t off = 0; off < size; off += kPreadBlock) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPreadBlock, size - off));
    if (file.ReadAt(buf.data(), off, n) != n) break;
    sum += buf[0];
  }
  return sum;
}

// Looks at the first 8 bytes of every sector. Per sector (the default) it
// reads that one sector through the device, as an analyser peeks at a
// sector; with `whole_block` it copies the whole block into its own buffer
// first, as the RAW controller does.
class PeekController : public cr::IFileSystemSearchController {
 public:
  explicit PeekController(bool whole_block) : whole_block_(whole_block) {}
  void SetDevice(cr::IStorageDev* device) override { device_ = device; }
  // The buffer holds a whole block; in per-sector mode only its first sector is used.
  void SetBlockSectors(int32_t sectors) override { buffer_.resize(static_cast<size_t>(sectors) * cr::kSectorSize); }
  void BeginSearch() override { sum_ = 0; }
  // Returns 0 only when the whole-block read fails. FilesIdentified counts sectors whose first 8
  // bytes are zero, which random data makes rare; TotalFilesFound grows once per block.
  int32_t SearchBlock(uint64_t first, uint64_t count, cr::SearchStatistics* stats) override {
    if (whole_block_ && !device_->ReadSectors(buffer_.data(), first, count)) return 0;
    for (uint64_t s = 0; s < count; ++s) {
      const uint8_t* sector = buffer_.data() + s * cr::kSectorSize;
      if (!whole_block_) {
        // A failed single-sector read skips just that sector; the block still counts as searched.
        if (!device_->ReadSectors(buffer_.data(), first + s, 1)) continue;
        sector = buffer_.data();
      }
      uint64_t head;
      std::memcpy(&head, sector, 8);
      sum_ += head;
      if (head == 0) (*stats)[cr::SearchStatistics::FilesIdentified] += 1;
    }
    (*stats)[cr::SearchStatistics::TotalFilesFound] += 1;
    return 1;
  }
  void GetSearchedPartitions(std::vector<cr::CSearchedPartitionInfo*>&) override {}
  void SetRawFileSet(cr::CRawFileSet*) override {}
  int32_t GetControllerKind() override { return cr::ControllerKindRaw; }
  cr::CFileSystemNode* BuildDirectoryTree(cr::CSearchedPartitionInfo*, cr::IStorageDev*, int32_t, int32_t, int32_t,
                                          cr::IDIRBuildCallback*) override {
    return nullptr;
  }
  // Public so BM_DriverLoop can pass it to DoNotOptimize after the scan.
  uint64_t sum_ = 0;

 private:
  bool whole_block_;
  cr::IStorageDev* device_ = nullptr;
  std::vector<uint8_t> buffer_;
};

// The command line's way of following a scan.
class ProgressCallback : public cr::IIntelligentSearchCallback {
 public:
  // Each method forwards to one CScanProgress, which the driver uses for range, position,
  // cancelling and statistics.
  void SetProgress(uint64_t position) override { progress_.SetProgress(position); }
  void SetRange(uint64_t first, uint64_t last) override { progress_.SetRange(first, last); }
  bool IsCancelled() override { return progress_.IsCancelled(); }
  void DispatchPendingMessages() override {}
  void GetStatistics(cr::SearchStatistics* out) override { progress_.GetStatistics(out); }
  void SetStatistics(const cr::SearchStatistics* in) override { progress_.SetStatistics(*in); }

 private:
  cr::CScanProgress progress_;
};

// Benchmark (a): plain reads through ReadOnlyFile with the same block size as the scan comparison.
void BM_PreadBlocks(benchmark::State& state) {
  cr::platform::ReadOnlyFile file;
  if (!file.Open(g_image)) {
    state.SkipWithError("cannot open the image");
    return;
  }
  // Rounded down to whole sectors, as the driver scans them: a 1000-byte file counts as 512.
  uint64_t size = file.Size().value_or(0) / cr::kSectorSize * cr::kSectorSize;
  std::vector<uint8_t> buf(kPreadBlock);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ProcessCpuSeconds();
    benchmark::DoNotOptimize(PreadWholeImage(file, size, buf));
    double c = ProcessCpuSeconds() - c0;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only the best rate over the five iterations is kept, and main prints it after
    // RunSpecifiedBenchmarks returns.
    g_best_pread = std::max(g_best_pread, size / s);
    // The guard stops a division by zero when getrusage reports no CPU time for a short run.
    if (c > 0) g_cpu_pread = std::max(g_cpu_pread, size / c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_DriverLoop(benchmark::State& state) {
  // Argument 0 peeks per sector, 1 copies whole blocks, and 2 peeks per sector with read-ahead on.
  const bool whole_block = state.range(0) == 1;
  const bool read_ahead = state.range(0) == 2;
  cr::CImageDev image(g_image);
  if (!image.IsOpen()) {
    state.SkipWithError("cannot open the image");
    return;
  }
  // The same whole-sector size as BM_PreadBlocks, so the two rates compare equal byte counts.
  uint64_t size = image.GetSectorCount() * cr::kSectorSize;
  for (auto _ : state) {
    // The controller, callback and driver are new each iteration, so no sum or statistics carry
    // over; the image device is reused.
    PeekController controller(whole_block);
    ProgressCallback callback;
    cr::CIntelligentSearchController driver;
    driver.AddController(&controller);
    driver.SetDevice(&image);
    driver.SetReadAhead(read_ahead);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = ProcessCpuSeconds();
    // The lambda sleeps 2 ms each time the driver calls it, and any such time falls inside s.
    driver.Run(&callback, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double c = ProcessCpuSeconds() - c0;
    // Picks the global for this mode; with argument 0 both flags are false, so b's globals are
    // chosen.
    double& cpu = whole_block ? g_cpu_driver_block : read_ahead ? g_cpu_driver_ahead : g_cpu_driver;
    if (c > 0) cpu = std::max(cpu, size / c);
    double& best = whole_block ? g_best_driver_block : read_ahead ? g_best_driver_ahead : g_best_driver;
    best = std::max(best, size / s);
    benchmark::DoNotOptimize(controller.sum_);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_PreadBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// One run per mode, (b), (c) and (d), five iterations each.
BENCHMARK(BM_DriverLoop)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An image given on the command line is used as it is; nothing is made or resized.
  if (argc > 1) {
    g_image = argv[1];
  } else {
    const char* env = std::getenv("CR_SCAN_IMAGE");
    g_image = env && *env ? env : "/tmp/cr_scan_throughput.img";
    if (!MakeRandomImage(g_image, kDefaultImageBytes)) {
      std::fprintf(stderr, "cannot make %s\n", g_image.c_str());
      return 1;
    }
  }
  {
    // Bring the image into the page cache.
    cr::platform::ReadOnlyFile file;
    if (!file.Open(g_image)) {
      std::fprintf(stderr, "cannot open %s: %s\n", g_image.c_str(), cr::platform::ErrorText(file.Error()).c_str());
      return 1;
    }
    std::vector<uint8_t> buf(kPreadBlock);
    // Reads the file's full size, not rounded to sectors, so every byte is in the page cache
    // before either benchmark.
    PreadWholeImage(file, file.Size().value_or(0), buf);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The summary needs both the pread and the per-sector rates, so it is not printed when a filter
  // leaves one of them out.
  if (g_best_pread > 0 && g_best_driver > 0) {
    std::printf("image: %s (best of 5 runs each)\n"
                "(a) pread, 512,000-byte blocks:                    %6.0f MB/s\n"
                "(b) scan driver loop, controller peeks per sector: %6.0f MB/s  ratio b/a %.2f (target >= 0.80)\n",
                g_image.c_str(), g_best_pread / 1e6, g_best_driver / 1e6, g_best_driver / g_best_pread);
    if (g_best_driver_block > 0) {
      std::printf("(c) scan driver loop, controller copies blocks:    %6.0f MB/s  ratio c/a %.2f\n",
                  g_best_driver_block / 1e6, g_best_driver_block / g_best_pread);
    }
    if (g_best_driver_ahead > 0) {
      std::printf("(d) as (b), with the cache's read-ahead:           %6.0f MB/s  ratio d/a %.2f\n",
                  g_best_driver_ahead / 1e6, g_best_driver_ahead / g_best_pread);
    }
    // The CPU line needs a, b and c all measured; it prints no d figure.
    if (g_cpu_pread > 0 && g_cpu_driver > 0 && g_cpu_driver_block > 0) {
      std::printf("per CPU second (all threads): a %.0f MB, b %.0f MB (b/a %.2f), c %.0f MB (c/a %.2f)\n",
                  g_cpu_pread / 1e6, g_cpu_driver / 1e6, g_cpu_driver / g_cpu_pread, g_cpu_driver_block / 1e6,
                  g_cpu_driver_block / g_cpu_pread);
    }
  }
  return 0;
}
