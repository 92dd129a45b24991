// What the NTFS scan controller adds to a full scan: on each image, plain
// pread in 512,000-byte blocks, the scan with the FAT and RAW controllers,
// and the scan with FAT, NTFS and RAW, every RAW type selected. Reports the
// times (wall and process CPU), the ratios to pread and to the FAT + RAW
// scan, the peak resident memory after each, and how far the NTFS lists grew.
//
//   bench_ntfs_scan [benchmark flags] [IMAGE...]
//
// Without IMAGE: a 1 GiB image of random bytes ($CR_SCAN_IMAGE, default
// /tmp/cr_scan_throughput.img, made once) and a 1 GiB NTFS volume with
// 20,000 files and photos ($CR_NTFS_SCAN_IMAGE, default
// /tmp/cr_ntfs_scan_bench.img, made once by
// tools/bench/make-ntfs-scan-volume.sh).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_scan.h"
#include "engine/ntfs/ntfs_scan.h"
#include "engine/raw/raw_search_controller.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Images to measure, filled in main before the benchmarks are registered; each registration's Arg
// is an index into this list.
std::vector<std::string> g_images;

// Adds user and system time of the whole process, seconds and microseconds separately, so CPU
// spent on threads the driver starts is counted too.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// ru_maxrss is the process's high-water mark in kilobytes, so it never falls; a later figure still
// includes the peak of every earlier run.
long PeakKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Reports no progress and never cancels; the statistics are only stored and handed back unchanged.
class Callback : public cr::IIntelligentSearchCallback {
 public:
  void SetProgress(uint64_t) override {}
  void SetRange(uint64_t, uint64_t) override {}
  bool IsCancelled() override { return false; }
  void DispatchPendingMessages() override {}
  void GetStatistics(cr::SearchStatistics* out) override { *out = stats_; }
  void SetStatistics(const cr::SearchStatistics* in) override { stats_ = *in; }
  cr::SearchStatistics stats_;
};

// The NTFS controller, with the sizes of its lists taken before the end of
// the scan frees them.
class CountingNtfs : public cr::CNTFSSearchController {
 public:
  // The list sizes must be read before the base EndSearch frees the lists; the candidate count is
  // read after it, so it shows what the end of the search kept.
  void EndSearch() override {
    folders = FolderRecordCount();
    blocks = IndexBlockCount();
    starts = FileStarts().size();
    runs = RecordRuns().size();
    mfts = MftDescriptions().size();
    cr::CNTFSSearchController::EndSearch();
    candidates = CandidateCount();
  }
  size_t folders = 0, blocks = 0, starts = 0, runs = 0, mfts = 0, candidates = 0;
};

// All zero when the image could not be opened; the best-of merge treats zero as "no value yet".
struct Figures {
  double wall = 0, cpu = 0;
  long peak_kb = 0;
};

// Reads the file front to back until pread returns 0 or an error, with no device or controller in
// the way, as the yardstick for the scans.
Figures Pread(const std::string& path) {
  Figures f;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  std::vector<char> buf(512000);
  const auto t0 = Clock::now();
  const double c0 = CpuSeconds();
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) break;
    off += n;
  }
  f.cpu = CpuSeconds() - c0;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  f.peak_kb = PeakKb();
  return f;
}

// FAT, then NTFS when asked, then RAW go to the driver in that order, all sharing one raw file
// set; the counts are copied out because the local NTFS controller dies on return.
Figures ScanWith(const std::string& path, bool with_ntfs, CountingNtfs* ntfs_out) {
  Figures f;
  cr::CImageDev image(path);
  if (!image.IsOpen()) return f;
  cr::CRawFileSet raw;
  cr::CFATSearchController fat;
  cr::CRAWSearchController carver;
  CountingNtfs ntfs;
  std::vector<cr::IFileSystemSearchController*> list{&fat};
  if (with_ntfs) list.push_back(&ntfs);
  list.push_back(&carver);
  cr::CIntelligentSearchController driver;
  for (auto* c : list) {
    c->SetRawFileSet(&raw);
    driver.AddController(c);
  }
  driver.SetDevice(&image);
  Callback callback;
  const auto t0 = Clock::now();
  const double c0 = CpuSeconds();
  // Wall time is taken around the whole run; CPU includes every thread of the process, so the two
  // can differ.
  driver.Run(&callback, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  f.cpu = CpuSeconds() - c0;
  f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.peak_kb = PeakKb();
  if (ntfs_out != nullptr) {
    ntfs_out->folders = ntfs.folders;
    ntfs_out->blocks = ntfs.blocks;
    ntfs_out->starts = ntfs.starts;
    ntfs_out->runs = ntfs.runs;
    ntfs_out->mfts = ntfs.mfts;
    ntfs_out->candidates = ntfs.candidates;
  }
  return f;
}

void BM_NtfsScan(benchmark::State& state) {
  const std::string& path = g_images[size_t(state.range(0))];
  // Every RAW type is selected in the global settings, so both scans carve the same types.
  cr::SelectAllTypes(cr::GetScanSettings());
  Figures pread{}, fat_raw{}, all{};
  CountingNtfs lists;
  // Each figure is the best of three runs (the machine may be busy).
  auto best = [](Figures& b, const Figures& f) {
    // A zero keeps being replaced, so a failed run never becomes the best; e.g. runs of 0, 4.1 and
    // 3.9 s give 3.9 s. The peak keeps the last value, which is already the largest.
    if (b.wall == 0 || f.wall < b.wall) b.wall = f.wall;
    if (b.cpu == 0 || f.cpu < b.cpu) b.cpu = f.cpu;
    b.peak_kb = f.peak_kb;
  };
  for (auto _ : state) {
    // This untimed read loads the image into the page cache, so the three timed runs read from
    // memory.
    Pread(path);  // into the page cache
    for (int run = 0; run < 3; ++run) {
      best(pread, Pread(path));
      best(fat_raw, ScanWith(path, false, nullptr));
      // lists is overwritten on each run, so the report shows the third run's counts.
      best(all, ScanWith(path, true, &lists));
    }
  }
  const double gib = double(fs::file_size(path)) / (1u << 30);
  std::printf(
      "%s (%.2f GiB)\n"
      "  pread            wall %7.2f s  cpu %7.2f s\n"
      "  FAT+RAW          wall %7.2f s  cpu %7.2f s  x%.2f of pread (wall)  peak %ld MiB\n"
      "  FAT+NTFS+RAW     wall %7.2f s  cpu %7.2f s  x%.2f of pread (wall)  peak %ld MiB\n"
      "  NTFS adds        %+.1f %% wall, %+.1f %% cpu to FAT+RAW\n"
      "  NTFS lists       folders %zu, INDX blocks %zu, file starts %zu, record runs %zu, "
      "$MFT descriptions %zu, candidates kept %zu\n",
      path.c_str(), gib, pread.wall, pread.cpu, fat_raw.wall, fat_raw.cpu, fat_raw.wall / pread.wall,
      fat_raw.peak_kb / 1024, all.wall, all.cpu, all.wall / pread.wall, all.peak_kb / 1024,
      100.0 * (all.wall - fat_raw.wall) / fat_raw.wall, 100.0 * (all.cpu - fat_raw.cpu) / fat_raw.cpu,
      lists.folders, lists.blocks, lists.starts, lists.runs, lists.mfts, lists.candidates);
  // The CPU time NTFS adds to the FAT + RAW scan, in percent: 10 s and 12 s of CPU give 20.
  state.counters["ntfs_added_pct_cpu"] = 100.0 * (all.cpu - fat_raw.cpu) / fat_raw.cpu;
}

// An existing file of exactly the asked size is reused. Otherwise an xorshift generator with a
// fixed seed writes the same bytes every time, in 1 MiB chunks (2^17 words of 8 bytes), and the
// last chunk is cut to what remains.
bool MakeRandomImage(const std::string& path, uint64_t bytes) {
  std::error_code ec;
  if (fs::file_size(path, ec) == bytes && !ec) return true;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  std::vector<uint64_t> chunk(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes; done += chunk.size() * 8) {
    for (auto& v : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    const size_t n = size_t(std::min<uint64_t>(chunk.size() * 8, bytes - done));
    if (std::fwrite(chunk.data(), 1, n, out) != n) {
      std::fclose(out);
      return false;
    }
  }
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // benchmark::Initialize has already removed its own flags, so every argument left is an image
  // path.
  for (int i = 1; i < argc; ++i) g_images.push_back(argv[i]);
  if (g_images.empty()) {
    const char* r = std::getenv("CR_SCAN_IMAGE");
    const std::string random = r ? r : "/tmp/cr_scan_throughput.img";
    if (!MakeRandomImage(random, uint64_t(1) << 30)) {
      std::fprintf(stderr, "cannot make %s\n", random.c_str());
      return 1;
    }
    const char* n = std::getenv("CR_NTFS_SCAN_IMAGE");
    const std::string ntfs = n ? n : "/tmp/cr_ntfs_scan_bench.img";
    // The NTFS image is made only when the file is missing; an existing file is used as it is.
    if (!fs::exists(ntfs)) {
      const std::string cmd = std::string(CR_SOURCE_DIR) + "/tools/bench/make-ntfs-scan-volume.sh " + ntfs;
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cannot make %s\n", ntfs.c_str());
        return 1;
      }
    }
    g_images = {random, ntfs};
  }
  for (size_t i = 0; i < g_images.size(); ++i) {
    // One registration per image. A single iteration is enough because each iteration already runs
    // every figure three times. Real time is used because the scan runs on the driver's threads.
    benchmark::RegisterBenchmark("NtfsScan", BM_NtfsScan)->Arg(int64_t(i))->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
