// The exFAT tree of a 64 MiB card (mkfs.exfat, 4 KiB clusters) flooded with
// 2,000 deleted folders that each claim 256 MiB and start one cluster apart,
// each start cluster holding one deleted file: every folder's walk runs over
// the clusters of all the folders after it. Reports the build time, the
// directory clusters read, the nodes kept and the process's peak memory
// (run the benchmark alone for a clean peak).
//
//   bench_exfat_folder_flood [benchmark flags]
//
// A build that runs longer than CR_FLOOD_CAP_S seconds (default 120) is
// cancelled; the folders read by then give the extrapolated time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/exfat/exfat_tree.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/model/file_node.h"
#include "tests/common/exfat_craft.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFolders = 2000;

class MemoryDevice : public cr::IStorageDev {
 public:
  explicit MemoryDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    const uint64_t sectors = bytes_.size() / cr::kSectorSize;
    if (first >= sectors) return false;
    count = std::min(count, sectors - first);
    std::memcpy(buffer, bytes_.data() + first * cr::kSectorSize, count * cr::kSectorSize);
    sectors_read += count;
    return true;
  }
  uint64_t GetSectorCount() override { return bytes_.size() / cr::kSectorSize; }
  int32_t GetDeviceType() override { return cr::DeviceTypeVolume; }
  uint64_t sectors_read = 0;

 private:
  std::vector<uint8_t> bytes_;
};

// Counts the folders read and cancels once the cap has passed.
class CapCallback : public cr::CPlainDIRBuildCallback {
 public:
  explicit CapCallback(double cap_s) : cap_s_(cap_s), start_(Clock::now()) {}
  int32_t IsBuildCancelled() override {
    if (std::chrono::duration<double>(Clock::now() - start_).count() > cap_s_) capped = true;
    return capped ? 1 : 0;
  }
  int32_t Step(int32_t n) override {
    folders += n;
    return cr::CPlainDIRBuildCallback::Step(n);
  }
  bool capped = false;
  int64_t folders = 0;

 private:
  double cap_s_;
  Clock::time_point start_;
};

std::vector<uint8_t> MakeFloodedCard() {
  const std::string path = "/tmp/cr_exfat_flood_" + std::to_string(::getpid()) + ".img";
  {
    std::ofstream(path).close();
    fs::resize_file(path, 64 << 20);
  }
  const std::string cmd = "mkfs.exfat -c 4096 -L FLOOD '" + path + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<uint8_t> image(64 << 20);
  {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
  }
  fs::remove(path);
  uint64_t heap = 0, cluster_size = 0, root_slot = 0;
  {
    MemoryDevice device(image);
    cr::ExfatVolume v;
    if (cr::MountExfat(&v, &device) != cr::kExfatOk) return {};
    heap = v.HeapSector512() * cr::kSectorSize;
    cluster_size = v.cluster_size;
    const uint64_t root = cr::test::ExfatClusterAt(heap, cluster_size, v.root_cluster);
    for (uint64_t at = root; at < root + cluster_size; at += 32) {
      if (image[at] == 0) {
        root_slot = at;
        break;
      }
    }
  }
  if (root_slot == 0) return {};
  cr::test::WriteExfatFolderFlood(image, heap, cluster_size, root_slot, 100, 200, kFolders);
  return image;
}

void BM_ExfatFolderFlood(benchmark::State& state) {
  const std::vector<uint8_t> image = MakeFloodedCard();
  if (image.empty()) {
    state.SkipWithError("cannot make the flooded card (mkfs.exfat)");
    return;
  }
  const char* cap_text = std::getenv("CR_FLOOD_CAP_S");
  const double cap_s = cap_text != nullptr ? std::atof(cap_text) : 120.0;
  double seconds = 0, extrapolated = 0;
  size_t nodes = 0;
  uint64_t sectors = 0;
  bool capped = false;
  for (auto _ : state) {
    MemoryDevice device(image);
    CapCallback callback(cap_s);
    cr::ExfatBuildOptions options;
    options.all_entries = state.range(0) != 0;
    const auto t0 = Clock::now();
    cr::OwnedTree<cr::CFileSystemNode> tree(cr::BuildExfatTree(&device, &callback, options));
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    capped = callback.capped;
    // Each folder's walk costs about the same: the folders read by the cap
    // scale the time up to all of them.
    extrapolated = capped && callback.folders > 0 ? seconds * double(kFolders + 1) / double(callback.folders) : seconds;
    nodes = 0;
    if (tree) cr::VisitBreadthFirst(tree.get(), [&](cr::CFileNode*) { ++nodes; });
    sectors = device.sectors_read;
    state.SetIterationTime(seconds);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["seconds"] = seconds;
  state.counters["capped"] = capped ? 1 : 0;
  state.counters["extrapolated_s"] = extrapolated;
  state.counters["nodes"] = double(nodes);
  state.counters["MiB_read"] = double(sectors) * cr::kSectorSize / double(1 << 20);
  state.counters["peak_MiB"] = double(usage.ru_maxrss) / 1024.0;
}

}  // namespace

// Arg 0: the deleted-files tree; 1: every entry.
BENCHMARK(BM_ExfatFolderFlood)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
