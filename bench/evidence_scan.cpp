// The whole scan of one card read three ways: the raw image, an E01 evidence
// file (ewfacquire, deflate) and a QCOW2 image (qemu-img) made from it,
// side by side, with each container's time as a ratio to the raw image's.
// The container libraries decompress and look up their tables on every
// read, and a container gets no read-ahead (its library handle is not made
// for reads from two threads); there is no target, the ratios are the result.
//
//   bench_evidence_scan [benchmark flags] [IMAGE]
//
// Without IMAGE the 1 GiB photo card of tools/bench/make-photo-card.sh is
// used (made once at /tmp/cr_photo_card.img, or $CR_CARD_IMAGE). The
// containers are made once beside it in /tmp/cr_evidence_bench (or
// $CR_EVIDENCE_DIR). Every file is read once before measuring so that all
// three runs find their bytes in the page cache.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/device/container_dev.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_image;
fs::path g_dir;
std::map<std::string, double> g_seconds;  // best scan time per source

void Warm(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

void BM_Scan(benchmark::State& state, const std::string& name, const fs::path& path) {
  Warm(path);
  std::string error;
  auto device = cr::OpenImageFile(path.string(), &error);
  if (!device) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double bytes = static_cast<double>(device->GetSectorCount()) * cr::kSectorSize;
  double best = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    cr::SelectAllTypes();
    cr::PipelineHooks hooks;
    cr::CScanPipeline pipeline(device.get(), hooks);
    pipeline.Prepare();
    const auto t0 = Clock::now();
    pipeline.Scan();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    if (best == 0 || s < best) best = s;
    found = pipeline.RawFiles().Size();
  }
  g_seconds[name] = best;
  state.counters["scan_s"] = best;
  state.counters["MBps"] = bytes / 1e6 / best;
  state.counters["carved"] = static_cast<double>(found);
  if (name != "raw" && g_seconds.count("raw")) state.counters["time_vs_raw"] = best / g_seconds["raw"];
}

bool Run(const std::string& command) {
  std::fprintf(stderr, "%s\n", command.c_str());
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* env = std::getenv("CR_CARD_IMAGE");
  g_image = argc > 1 ? argv[1] : (env ? env : "/tmp/cr_photo_card.img");
  const char* dir_env = std::getenv("CR_EVIDENCE_DIR");
  g_dir = dir_env ? dir_env : "/tmp/cr_evidence_bench";
  if (!fs::exists(g_image) &&
      !Run(std::string(CR_SOURCE_DIR) + "/tools/bench/make-photo-card.sh '" + g_image + "'")) {
    return 1;
  }
  fs::create_directories(g_dir);
  const fs::path e01 = g_dir / "card.E01";
  const fs::path qcow = g_dir / "card.qcow2";
  if (!fs::exists(qcow) && !Run("qemu-img convert -q -f raw -O qcow2 '" + g_image + "' '" + qcow.string() + "'")) {
    return 1;
  }
  if (!fs::exists(e01) && !Run("ewfacquire -u -q -t '" + (g_dir / "card").string() +
                               "' -f encase6 -c deflate:fast -S 1.9GiB -b 64 -C bench -D card -E 1 -e bench -N none '" +
                               g_image + "' >/dev/null")) {
    return 1;
  }
  const std::string image = g_image;
  benchmark::RegisterBenchmark("Scan/raw", [image](benchmark::State& s) { BM_Scan(s, "raw", image); })
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("Scan/E01", [e01](benchmark::State& s) { BM_Scan(s, "E01", e01); })
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("Scan/QCOW2", [qcow](benchmark::State& s) { BM_Scan(s, "QCOW2", qcow); })
      ->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
