// The NTFS tree from the boot sector on a volume of many small files, beside
// the FAT path on a FAT32 image of the same files:
//   - pread of the MFT's extents in 64 KiB reads (the yardstick),
//   - BuildTreeFromBootSector, and the FAT walk from the boot sector,
//   - the whole `cardrecovery-cli ls SOURCE --mode deleted --all-entries`.
// Target: the whole ls within 30x the MFT's pread, page cache warm.
//
//   bench_ntfs_tree [benchmark flags]
//
// The images are made once by tools/bench/make-ntfs-volume.sh at
// /tmp/cr_ntfs_bench.img and /tmp/cr_ntfs_bench_fat.img (or $CR_NTFS_IMAGE
// and $CR_FAT_IMAGE).

#include "engine/ntfs/ntfs_tree.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_tree.h"
#include "engine/fat/fat_volume.h"
#include "engine/model/file_node.h"

namespace {

namespace fs = std::filesystem;

std::string g_ntfs, g_fat;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

bool MakeImages() {
  if (fs::exists(g_ntfs) && fs::exists(g_fat)) return true;
  const std::string cmd = std::string(CR_SOURCE_DIR) + "/tools/bench/make-ntfs-volume.sh '" + g_ntfs + "' '" +
                          g_fat + "' >&2";
  return std::system(cmd.c_str()) == 0;
}

size_t CountNodes(cr::CFileNode* root) {
  size_t n = 0;
  cr::VisitBreadthFirst(root, [&](cr::CFileNode*) { ++n; });
  return n;
}

void BM_PreadMftExtents(benchmark::State& state) {
  cr::CImageDev dev(g_ntfs);
  const auto mft = cr::LocateMft(&dev, 0);
  if (!mft) {
    state.SkipWithError("no $MFT");
    return;
  }
  const int fd = ::open(g_ntfs.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(64 * 1024);
  const uint64_t cluster = uint64_t(mft->sectors_per_cluster) * 512;
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const cr::RunEntry& run : mft->runs) {
      const uint64_t first = uint64_t(run.lcn) * cluster;
      const uint64_t length = run.length * cluster;
      for (uint64_t off = 0; off < length; off += buf.size()) {
        const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), length - off),
                                  static_cast<off_t>(first + off));
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.counters["mft_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_NtfsBuildTreeFromBootSector(benchmark::State& state) {
  cr::CImageDev dev(g_ntfs);
  size_t nodes = 0;
  for (auto _ : state) {
    cr::CFileSystemNode* root = cr::BuildTreeFromBootSector(&dev, 0, nullptr);
    nodes = CountNodes(root);
    cr::DisposeTree(root);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_FatBuildTreeFromBootSector(benchmark::State& state) {
  cr::CImageDev dev(g_fat);
  size_t nodes = 0;
  for (auto _ : state) {
    cr::CPlainDIRBuildCallback callback;
    const cr::CFATSearchedPartitionInfo record = cr::MakeFatBootBuildRecord(cr::kFsFat32, 0);
    cr::CFileSystemNode* root = cr::BuildFatTreeFromBootSector(&callback, record, &dev, true);
    nodes = CountNodes(root);
    cr::DisposeTree(root);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

void LsWhole(benchmark::State& state, const std::string& image) {
  const std::string cmd = std::string(CR_CLI_PATH) + " ls '" + image + "' --mode deleted --all-entries >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("ls failed");
      return;
    }
  }
}
void BM_NtfsLsDeletedAllEntries(benchmark::State& state) { LsWhole(state, g_ntfs); }
void BM_FatLsDeletedAllEntries(benchmark::State& state) { LsWhole(state, g_fat); }

BENCHMARK(BM_PreadMftExtents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NtfsBuildTreeFromBootSector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FatBuildTreeFromBootSector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NtfsLsDeletedAllEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FatLsDeletedAllEntries)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_ntfs = EnvOr("CR_NTFS_IMAGE", "/tmp/cr_ntfs_bench.img");
  g_fat = EnvOr("CR_FAT_IMAGE", "/tmp/cr_ntfs_bench_fat.img");
  if (!MakeImages()) {
    std::fprintf(stderr, "cannot make the benchmark images\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
