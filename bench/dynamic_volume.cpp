// Dynamic volumes: how fast a striped and a RAID-5 volume over three member
// images read compared with plain pread of the members.
//
//   bench_dynamic_volume [benchmark flags]
//
// Three member images of 256 MiB of random bytes are made once in /tmp (or
// $CR_DYNAMIC_BENCH_DIR) and read once before measuring, so that every run
// finds them in the page cache.
//   (a) pread of the three members in 512,000-byte blocks
//   (b) the volume in runs of 1000 sectors: striped; RAID-5 whole; RAID-5
//       with one member missing (every third unit rebuilt by XOR)
//   (c) the scan driver over the RAID-5 volume (one member missing), with the
//       block cache's read-ahead off and on
// Throughputs are volume bytes per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/dynamic_volume.h"
#include "engine/device/image_dev.h"
#include "platform/read_only_file.h"
#include "workflow/scan/intelligent_search.h"
#include "workflow/scan/scan_progress.h"

namespace {

// Each member is 256 MiB, which is 268,435,456 bytes; the volume sizes in MakeVolume are whole
// multiples of kMemberSectors.
constexpr uint64_t kMemberBytes = uint64_t{256} << 20;
constexpr uint64_t kMemberSectors = kMemberBytes / cr::kSectorSize;
// 512,000 does not divide a member evenly, so each member takes 525 reads: 524 full blocks and a
// last block of 268,435,456 − 268,288,000 = 147,456 bytes.
constexpr size_t kPreadBlock = 512000;
// Sectors per ReadSectors call in ReadVolume; the last run of a volume is cut to the sectors that
// are left.
constexpr uint64_t kRun = 1000;

// main fills g_paths before any benchmark runs. The rates are bytes per second, and each keeps the
// best of its iterations; a rate stays 0 when its benchmark was filtered out.
std::vector<std::string> g_paths;
double g_pread = 0, g_striped = 0, g_raid5 = 0, g_raid5_missing = 0, g_scan = 0, g_scan_ahead = 0;

// A file of exactly `bytes` is taken as already made, and its contents are not checked. Otherwise
// the file is rewritten from a xorshift generator seeded with a fixed constant XORed with `seed`,
// so each seed gives its own bytes.
bool MakeRandomImage(const std::string& path, uint64_t bytes, uint64_t seed) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == bytes && !ec) return true;
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  // 1 << 17 words of 8 bytes make a 1 MiB chunk, so a member takes 256 chunk writes.
  std::vector<uint64_t> chunk(1 << 17);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (uint64_t done = 0; done < bytes; done += chunk.size() * 8) {
    for (auto& v : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // This clips the last chunk when `bytes` is not a whole number of MiB.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size() * 8, bytes - done));
    // A short write leaves a truncated file; its size no longer matches, so the next run makes it
    // again.
    if (std::fwrite(chunk.data(), 1, n, out) != n) {
      std::fclose(out);
      return false;
    }
  }
  // fclose flushes the buffered tail, so its failure also counts as a failed write.
  return std::fclose(out) == 0;
}

// This reads every member end to end in kPreadBlock blocks and returns the sum of each block's
// first byte, so the reads are not optimised away. A member that fails to open is skipped, and a
// short read ends that member. `buf` must hold at least kPreadBlock bytes.
uint64_t PreadAll(std::vector<uint8_t>& buf) {
  uint64_t sum = 0;
  for (const auto& p : g_paths) {
    cr::platform::ReadOnlyFile f;
    if (!f.Open(p)) continue;
    for (uint64_t off = 0; off < kMemberBytes; off += kPreadBlock) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPreadBlock, kMemberBytes - off));
      if (f.ReadAt(buf.data(), off, n) != n) break;
      sum += buf[0];
    }
  }
  return sum;
}

// `list` holds raw pointers into `disks`, so a Members must outlive every use of those pointers.
// The member at index `missing` still has its image opened, but its entry gets a null disk; −1
// leaves every member present.
struct Members {
  std::vector<std::unique_ptr<cr::CImageDev>> disks;
  std::vector<cr::DynamicMember> list;
  explicit Members(int missing = -1) {
    for (size_t i = 0; i < g_paths.size(); ++i) {
      disks.push_back(std::make_unique<cr::CImageDev>(g_paths[i]));
      cr::DynamicMember m;
      m.partition_index = static_cast<int32_t>(i);
      m.disk = static_cast<int>(i) == missing ? nullptr : disks.back().get();
      m.size = kMemberSectors;
      list.push_back(m);
    }
  }
};

// A striped volume spans every member, so 3 × 256 MiB gives 768 MiB. RAID-5 gives one member's
// worth to parity and gets 512 MiB. Any layout other than LayoutStriped takes the RAID-5 path.
std::unique_ptr<cr::IDynamicDevice> MakeVolume(int layout, const Members& m) {
  cr::VolumeDescription d;
  d.group_name = "BenchDg0";
  d.volume_name = "Volume1";
  if (layout == cr::LayoutStriped) {
    d.size = kMemberSectors * m.list.size();
    return cr::CreateStripedVolume(layout, d, m.list);
  }
  d.size = kMemberSectors * (m.list.size() - 1);
  return cr::CreateRaid5Volume(layout, d, m.list);
}

// The volume is read once, start to end, in kRun-sector runs. The result is volume bytes over the
// wall time of that one pass.
double ReadVolume(cr::IStorageDev* volume) {
  std::vector<uint8_t> buf(kRun * cr::kSectorSize);
  const uint64_t n = volume->GetSectorCount();
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t sum = 0;
  for (uint64_t s = 0; s < n; s += kRun) {
    volume->ReadSectors(buf.data(), s, std::min(kRun, n - s));
    sum += buf[0];
  }
  benchmark::DoNotOptimize(sum);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return n * cr::kSectorSize / secs;
}

// The rate counts the bytes of all members, 3 × 256 MiB, over the whole PreadAll pass. That
// matches the volume-byte rates it is compared with in main.
void BM_PreadMembers(benchmark::State& state) {
  std::vector<uint8_t> buf(kPreadBlock);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(PreadAll(buf));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_pread = std::max(g_pread, kMemberBytes * g_paths.size() / secs);
  }
}

// Arg: 0 striped, 1 RAID-5 whole, 2 RAID-5 with member 1 missing.
void BM_Volume(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  // Argument 2 removes member 1. Arguments 0 and 1 keep all three members.
  Members members(which == 2 ? 1 : -1);
  auto volume = MakeVolume(which == 0 ? cr::LayoutStriped : cr::LayoutRaid5, members);
  for (auto _ : state) {
    const double rate = ReadVolume(volume.get());
    // Each argument's best rate goes to its own global; main later divides each by g_pread.
    double& best = which == 0 ? g_striped : which == 1 ? g_raid5 : g_raid5_missing;
    best = std::max(best, rate);
  }
}

// This controller only reads each block the driver hands it and counts one TotalFilesFound per
// block, so the scan time is the driver plus the volume reads. SetBlockSectors must size the
// buffer before the first SearchBlock.
class PeekController : public cr::IFileSystemSearchController {
 public:
  void SetDevice(cr::IStorageDev* device) override { device_ = device; }
  void SetBlockSectors(int32_t sectors) override { buffer_.resize(static_cast<size_t>(sectors) * cr::kSectorSize); }
  void BeginSearch() override {}
  int32_t SearchBlock(uint64_t first, uint64_t count, cr::SearchStatistics* stats) override {
    if (device_->ReadSectors(buffer_.data(), first, count)) sum_ += buffer_[0];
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
  // This is public so that BM_Scan can pass it to DoNotOptimize.
  uint64_t sum_ = 0;

 private:
  cr::IStorageDev* device_ = nullptr;
  std::vector<uint8_t> buffer_;
};

// Every call is forwarded to one CScanProgress.
class ProgressCallback : public cr::IIntelligentSearchCallback {
 public:
  void SetProgress(uint64_t position) override { progress_.SetProgress(position); }
  void SetRange(uint64_t first, uint64_t last) override { progress_.SetRange(first, last); }
  bool IsCancelled() override { return progress_.IsCancelled(); }
  void DispatchPendingMessages() override {}
  void GetStatistics(cr::SearchStatistics* out) override { progress_.GetStatistics(out); }
  void SetStatistics(const cr::SearchStatistics* in) override { progress_.SetStatistics(*in); }

 private:
  cr::CScanProgress progress_;
};

// Arg: read-ahead off (0) or on (1); RAID-5 with member 1 missing.
void BM_Scan(benchmark::State& state) {
  const bool ahead = state.range(0) == 1;
  Members members(1);
  auto volume = MakeVolume(cr::LayoutRaid5, members);
  // The rate's numerator is the RAID-5 volume size, 2 × 256 MiB, with one member missing.
  const double bytes = static_cast<double>(volume->GetSectorCount() * cr::kSectorSize);
  for (auto _ : state) {
    // A fresh controller, callback and driver each iteration means no state carries over between
    // runs.
    PeekController controller;
    ProgressCallback callback;
    cr::CIntelligentSearchController driver;
    driver.AddController(&controller);
    driver.SetDevice(volume.get());
    driver.SetReadAhead(ahead);
    const auto t0 = std::chrono::steady_clock::now();
    // The callable sleeps 2 ms each time the driver calls it, and that time falls inside the
    // measured span.
    driver.Run(&callback, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double& best = ahead ? g_scan_ahead : g_scan;
    best = std::max(best, bytes / secs);
    benchmark::DoNotOptimize(controller.sum_);
  }
}

// Each benchmark runs three iterations on wall-clock time; the "best of 3" in main's summary comes
// from these counts.
BENCHMARK(BM_PreadMembers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Volume)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Scan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Initialize runs first so that benchmark flags are removed from argv before the run.
  benchmark::Initialize(&argc, argv);
  const char* env = std::getenv("CR_DYNAMIC_BENCH_DIR");
  // An empty CR_DYNAMIC_BENCH_DIR falls back to /tmp, just like an unset one.
  const std::string dir = env && *env ? env : "/tmp";
  for (int i = 0; i < 3; ++i) {
    g_paths.push_back(dir + "/cr_dynamic_member" + std::to_string(i) + ".img");
    // The seeds 0, 7919 and 15838 give each member different bytes.
    if (!MakeRandomImage(g_paths.back(), kMemberBytes, static_cast<uint64_t>(i) * 7919)) {
      std::fprintf(stderr, "cannot make %s\n", g_paths.back().c_str());
      return 1;
    }
  }
  std::vector<uint8_t> buf(kPreadBlock);
  // The result is thrown away; only the reads matter, so that every benchmark finds the members
  // cached.
  PreadAll(buf);  // into the page cache
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The summary is printed only when BM_PreadMembers ran, since every b/a ratio divides by
  // g_pread.
  if (g_pread > 0) {
    std::printf("members: 3 x 256 MiB, best of 3 runs each, volume bytes per second\n"
                "(a) pread of the members, 512,000-byte blocks: %6.0f MB/s\n", g_pread / 1e6);
    std::printf("(b) striped, 1000-sector runs:                %6.0f MB/s  b/a %.2f (target >= 0.7)\n", g_striped / 1e6,
                g_striped / g_pread);
    std::printf("    RAID-5 whole:                             %6.0f MB/s  b/a %.2f\n", g_raid5 / 1e6, g_raid5 / g_pread);
    std::printf("    RAID-5 one member missing:                %6.0f MB/s  b/a %.2f (target >= 0.4)\n",
                g_raid5_missing / 1e6, g_raid5_missing / g_pread);
    std::printf("(c) scan of RAID-5 one missing, read-ahead off: %6.0f MB/s, on: %6.0f MB/s\n", g_scan / 1e6,
                g_scan_ahead / 1e6);
  }
  return 0;
}
