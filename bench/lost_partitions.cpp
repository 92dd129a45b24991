// The quick lost-partition search of a sparse 2 TiB disk image whose table
// was wiped: the cylinder-aligned volumes of the lost fixture near its start
// and a FAT16 volume on a 240-head cylinder near its end. A counting device
// reports the share of the disk that was read (sectors read / disk sectors);
// "with_aligned" is the search as the program runs it (255/63 geometry plus
// the 1 MiB boundaries), "cylinders_only" the three geometry sequences alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/partition/lost_partition_search.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDiskSectors = uint64_t{1} << 32;  // 2 TiB
constexpr uint64_t kEndVolume = 15120ull * 284000;    // a 240-head cylinder 8.3 GiB before the end

class CountingDevice : public cr::IStorageDev {
 public:
  explicit CountingDevice(cr::IStorageDev* inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    sectors_read += count;
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return cr::DeviceTypeDisk; }
  uint64_t sectors_read = 0;

 private:
  cr::IStorageDev* inner_;
};

bool Copy(int from, int to, uint64_t first, uint64_t count, uint64_t at) {
  std::vector<char> buf(1 << 20);
  uint64_t done = 0;
  while (done < count * 512) {
    const size_t n = std::min<uint64_t>(buf.size(), count * 512 - done);
    if (::pread(from, buf.data(), n, static_cast<off_t>(first * 512 + done)) != static_cast<ssize_t>(n)) return false;
    if (::pwrite(to, buf.data(), n, static_cast<off_t>(at * 512 + done)) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  return true;
}

// The image, made once per run next to the fixtures.
const std::string& Image() {
  static std::string path;
  if (!path.empty()) return path;
  const fs::path fixtures = fs::path(CR_SOURCE_DIR) / "build/fixtures/lost";
  const std::string made = (fs::temp_directory_path() / "cr-bench-lost-2tib.img").string();
  const int in = ::open((fixtures / "old.img").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0 && ::ftruncate(out, static_cast<off_t>(kDiskSectors * 512)) == 0;
  // Sectors 1..137343 of the old layout (its MBR stays zero), and its FAT16
  // volume again near the end.
  ok = ok && Copy(in, out, 1, 137343, 1) && Copy(in, out, 120960, 16384, kEndVolume);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (!ok) {
    std::fprintf(stderr, "cannot make %s (run tools/fixtures/make-all build/fixtures first)\n", made.c_str());
    std::exit(1);
  }
  path = made;
  return path;
}

void Search(benchmark::State& state, bool aligned) {
  cr::CImageDev image(Image());
  uint64_t sectors_read = 0, finds = 0, candidates = 0;
  for (auto _ : state) {
    CountingDevice disk(&image);
    cr::LostPartitionSearcher searcher;
    searcher.SetDevice(&disk);
    searcher.AddOwnProbes();
    if (aligned) {
      searcher.AddAlgorithms(255, 63);
    } else {
      const uint64_t n = disk.GetSectorCount();
      searcher.AddAlgorithm(std::make_unique<cr::CPartitionSearchAccordingTo255Head>(n));
      searcher.AddAlgorithm(std::make_unique<cr::CPartitionSearchAccordingTo240Head>(n));
      searcher.AddAlgorithm(std::make_unique<cr::CPartitionSearchCustomTracksAndSectors>(255, 63, n));
    }
    cr::LostPartitionSearchProgress progress;
    searcher.Run(&progress);
    sectors_read = disk.sectors_read;
    candidates = searcher.CandidateReads();
    finds = progress.FindCount();
  }
  state.counters["disk_sectors"] = static_cast<double>(kDiskSectors);
  state.counters["sectors_read"] = static_cast<double>(sectors_read);
  state.counters["read_share"] = static_cast<double>(sectors_read) / static_cast<double>(kDiskSectors);
  state.counters["probes"] = static_cast<double>(candidates);
  state.counters["finds"] = static_cast<double>(finds);
}

void BM_LostPartitions_WithAligned(benchmark::State& state) { Search(state, true); }
void BM_LostPartitions_CylindersOnly(benchmark::State& state) { Search(state, false); }

BENCHMARK(BM_LostPartitions_WithAligned)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LostPartitions_CylindersOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!Image().empty()) fs::remove(Image());
  return 0;
}
