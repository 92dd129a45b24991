// The NTFS tree on hostile master file tables, built in memory
// (tests/engine/ntfs/hostile_volume.h), on both roads (the boot sector, and
// the scan with its rebuild):
//   - sound:     20,000 files, the $MFT one run (the yardstick),
//   - repeated:  the same table whose $MFT run list names its clusters 56
//                times (20,000 files would be listed as 1,120,000),
//   - lists:     every file with a 256 KiB $ATTRIBUTE_LIST of 8192 entries
//                naming distinct records.
// Each build runs in a child process: the time is its wall time, `peak_MiB`
// its peak resident memory (the image it inherits, `image_MiB`, included).
// A build that passes the cap (CR_HOSTILE_CAP seconds, 120 by default) is
// stopped and marked `capped`; `done` is then the share of the records it
// had read and `estimate_s` the time the whole build would take at that
// pace. CR_HOSTILE_FILES changes the file count.
// Target: seconds and under 256 MiB for every case.
//
//   bench_ntfs_hostile [benchmark flags]

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_scan.h"
#include "engine/ntfs/ntfs_tree.h"
#include "fuzz/fuzz_device.h"
#include "tests/engine/ntfs/hostile_volume.h"
#include "workflow/scan/search_controller.h"

namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? static_cast<uint32_t>(std::atoi(v)) : fallback;
}

enum Case { kSound = 0, kRepeated = 1, kLists = 2 };
enum Road { kBoot = 0, kScan = 1 };

cr::hostile::VolumeSpec SpecOf(int which) {
  cr::hostile::VolumeSpec spec;
  spec.files = EnvNumber("CR_HOSTILE_FILES", 20000);
  if (which == kRepeated) spec.mft_repeats = 56;
  if (which == kLists) spec.file_list_entries = 8192;
  return spec;
}

// How far the records' phase (the first phase of the build) got, kept where
// the parent can read it after the child was stopped.
struct Progress {
  int64_t phase = 0;
  int64_t total = 0;
  int64_t position = 0;
};

class ProgressCallback : public cr::CPlainDIRBuildCallback {
 public:
  explicit ProgressCallback(Progress* shared) : shared_(shared) {}
  int32_t BeginPhase(std::u16string_view text, int32_t total) override {
    if (++shared_->phase == 1) shared_->total = total;
    return CPlainDIRBuildCallback::BeginPhase(text, total);
  }
  int32_t Step(int32_t n) override {
    if (shared_->phase == 1) shared_->position += n;
    return CPlainDIRBuildCallback::Step(n);
  }
  int32_t SetPosition(int32_t position) override {
    if (shared_->phase == 1) shared_->position = position;
    return CPlainDIRBuildCallback::SetPosition(position);
  }

 private:
  Progress* shared_;
};

size_t BuildOnce(cr::fuzz::FuzzDevice& dev, int road, Progress* progress) {
  cr::CFileSystemNode* root = nullptr;
  ProgressCallback callback(progress);
  if (road == kBoot) {
    root = cr::BuildTreeFromBootSector(&dev, 0, &callback);
  } else {
    cr::CRawFileSet raw;
    cr::CNTFSSearchController ctrl;
    ctrl.SetDevice(&dev);
    ctrl.SetBlockSectors(1000);
    ctrl.SetRawFileSet(&raw);
    ctrl.BeginSearch();
    cr::SearchStatistics stats;
    const uint64_t n = dev.GetSectorCount();
    for (uint64_t first = 0; first < n; first += 1000) {
      ctrl.SearchBlock(first, std::min<uint64_t>(1000, n - first), &stats);
    }
    ctrl.EndSearch();
    std::vector<cr::CSearchedPartitionInfo*> found;
    ctrl.GetSearchedPartitions(found);
    for (cr::CSearchedPartitionInfo* p : found) {
      if (p->data_start_sector == 0) {
        root = ctrl.BuildDirectoryTree(p, &dev, 0, 0, 0, &callback);
        break;
      }
    }
  }
  size_t nodes = 0;
  if (root != nullptr) {
    cr::VisitBreadthFirst(root, [&](cr::CFileNode*) { ++nodes; });
    cr::DisposeTree(root);
  }
  return nodes;
}

void BM_HostileTree(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int road = static_cast<int>(state.range(1));
  const unsigned cap = EnvNumber("CR_HOSTILE_CAP", 120);
  cr::fuzz::FuzzDevice dev(cr::hostile::MakeVolume(SpecOf(which)));
  const double image_mib = double(dev.Bytes().size()) / (1024.0 * 1024.0);
  long peak_kb = 0;
  bool capped = false;
  size_t nodes = 0;
  double seconds = 0;
  void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  auto* progress = new (shared) Progress();
  for (auto _ : state) {
    *progress = Progress{};
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::alarm(cap);
      const size_t n = BuildOnce(dev, road, progress);
      if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(2);
      _exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    const auto end = std::chrono::steady_clock::now();
    if (::read(fds[0], &nodes, sizeof nodes) != sizeof nodes) nodes = 0;
    ::close(fds[0]);
    capped = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
    peak_kb = ru.ru_maxrss;
    seconds = std::chrono::duration<double>(end - begin).count();
    state.SetIterationTime(seconds);
  }
  const double done = progress->total > 0 ? double(progress->position) / double(progress->total) : 0.0;
  ::munmap(shared, sizeof(Progress));
  if (capped) {
    state.counters["done"] = done;
    state.counters["estimate_s"] = done > 0 ? seconds / done : 0.0;
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_MiB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["image_MiB"] = image_mib;
  state.counters["capped"] = capped ? 1 : 0;
  static const char* kNames[] = {"sound", "repeated $MFT runs", "attribute lists"};
  state.SetLabel(std::string(kNames[which]) + (road == kBoot ? ", boot sector" : ", scan"));
}

BENCHMARK(BM_HostileTree)
    ->ArgsProduct({{kSound, kRepeated, kLists}, {kBoot, kScan}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
