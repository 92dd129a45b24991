// A whole recovery of a card image: scan, tree building and saving, with the
// wall time split into the three, and the scan's throughput as a ratio to
// plain pread of the same image.
//
//   bench_recover_card [benchmark flags] [IMAGE]
//
// Without IMAGE, a 1 GiB FAT32 card full of photos is made once by
// tools/bench/make-photo-card.sh at /tmp/cr_photo_card.img (or $CR_CARD_IMAGE).
// The files are saved into a fresh folder under /tmp (or $CR_SAVE_DIR).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "engine/partition/partition_table.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/scan_pipeline.h"
#include "workflow/save/file_recover_callback.h"
#include "workflow/save/save_jobs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set once in main before any benchmark runs, from the command line, $CR_CARD_IMAGE or the default
// path; BM_RecoverCard only reads it.
std::string g_image;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Reads the whole file front to back in 512,000-byte preads until pread returns 0 or an error, and
// returns the wall seconds of that loop; it returns 0 if the file cannot be opened.
double PreadSeconds(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buf(512000);
  auto t0 = Clock::now();
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) break;
    off += n;
  }
  auto t1 = Clock::now();
  ::close(fd);
  return Seconds(t0, t1);
}

// Times scan, tree building and saving of one image. The pread rate is measured first and kept out
// of the iteration time.
void BM_RecoverCard(benchmark::State& state) {
  const uint64_t bytes = fs::file_size(g_image);
  const char* save_env = std::getenv("CR_SAVE_DIR");
  const fs::path save_base = save_env ? save_env : "/tmp/cr_bench_recover";
  double scan_s = 0, build_s = 0, save_s = 0, pread_s = 0;
  uint64_t files = 0;
  for (auto _ : state) {
    // The first pass only loads the image into the page cache, so the second pass and the scan
    // both read from memory.
    PreadSeconds(g_image);  // warm the page cache
    pread_s = PreadSeconds(g_image);

    auto device = std::make_unique<cr::CImageDev>(g_image);
    if (!device->IsOpen() || device->GetSectorCount() == 0) {
      state.SkipWithError("cannot open the image");
      return;
    }
    // The type selection is global scan settings, so it must be set before the pipeline is made
    // and scans.
    cr::SelectAllTypes();
    cr::DeviceEntryList listed;
    cr::ListDiskEntries({device.get()}, listed);
    // These pointers point into `listed`, which must stay alive until ChoosePartitions has used
    // them.
    std::vector<const cr::DeviceEntry*> entries;
    for (auto& e : listed) entries.push_back(&e);

    cr::CPlainDIRBuildCallback build_callback;
    cr::PipelineHooks hooks;
    hooks.build = &build_callback;
    cr::CScanPipeline pipeline(device.get(), hooks);
    // Prepare runs before t0, so its cost is in none of the three timings.
    pipeline.Prepare();
    auto t0 = Clock::now();
    pipeline.Scan();
    auto t1 = Clock::now();
    cr::OwnedTree<cr::CFileSystemNode> root;
    pipeline.BuildRoot(pipeline.ChoosePartitions(nullptr, entries), false, true, &root);
    auto t2 = Clock::now();

    // Marks every node that has a record as checked, so SaveCheckedItems saves the whole tree.
    cr::VisitBreadthFirst(root.get(), [](cr::CFileNode* n) {
      if (n->GetRecord()) n->GetRecord()->SetCheckState(cr::kChecked);
    });
    cr::RefreshCheckStates(root.get());
    // The folder is emptied before saving so earlier runs' files cannot collide, and removed again
    // after so the disk does not fill across runs.
    fs::remove_all(save_base);
    fs::create_directories(save_base);
    cr::CSaveProgressCallback save_callback;
    auto result = cr::SaveCheckedItems(root.get(), device.get(), save_base, &save_callback);
    auto t3 = Clock::now();
    files = result.counts.files_saved;
    scan_s = Seconds(t0, t1);
    build_s = Seconds(t1, t2);
    save_s = Seconds(t2, t3);
    // With UseManualTime this is the reported time: scan plus build plus save, without the pread
    // passes and setup.
    state.SetIterationTime(Seconds(t0, t3));
    fs::remove_all(save_base);
  }
  // Decimal megabytes: a 1 GiB image is about 1073.7 MB, so a 2-second scan gives scan_MBps of
  // about 537.
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["scan_s"] = scan_s;
  state.counters["build_s"] = build_s;
  state.counters["save_s"] = save_s;
  state.counters["files_saved"] = static_cast<double>(files);
  state.counters["scan_MBps"] = mb / scan_s;
  state.counters["pread_MBps"] = mb / pread_s;
  // The ratio of the two rates, as time of pread over time of scan: pread 0.5 s and scan 2 s give
  // 0.25.
  state.counters["scan_vs_pread"] = pread_s / scan_s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* env = std::getenv("CR_CARD_IMAGE");
  // benchmark::Initialize has already removed the flags it knows, so argv[1] is the first argument
  // left, taken as the image path.
  g_image = argc > 1 ? argv[1] : (env ? env : "/tmp/cr_photo_card.img");
  if (!fs::exists(g_image)) {
    const std::string cmd = std::string(CR_SOURCE_DIR) + "/tools/bench/make-photo-card.sh '" + g_image + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot make %s\n", g_image.c_str());
      return 1;
    }
  }
  // One iteration, timed by SetIterationTime and reported in seconds.
  benchmark::RegisterBenchmark("RecoverCard", BM_RecoverCard)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
