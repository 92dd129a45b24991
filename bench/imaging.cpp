// Imaging a healthy 2 GiB image (random bytes) with `cardrecovery-cli image`
// against `dd bs=1M` of the same image, in one run, alternating which goes
// first. Counters: both rates, their ratio (ours / dd; the target is at least
// 0.9) and the peak resident memory of our process (the target is under
// 64 MB). The image is made once (CR_BENCH_IMAGE overrides its path); the
// copies go beside it and are removed after each run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kImageBytes = 2ull << 30;

std::string ImagePath() {
  if (const char* p = std::getenv("CR_BENCH_IMAGE"); p && *p) return p;
  return (fs::temp_directory_path() / "cr_imaging_bench.img").string();
}

const std::string& Image() {
  static const std::string path = [] {
    std::string p = ImagePath();
    std::error_code ec;
    if (fs::file_size(p, ec) != kImageBytes) {
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::mt19937_64 rng(7);
      std::vector<uint64_t> buf(1 << 17);
      for (uint64_t done = 0; done < kImageBytes; done += buf.size() * 8) {
        for (auto& v : buf) v = rng();
        if (::write(fd, buf.data(), buf.size() * 8) != static_cast<ssize_t>(buf.size() * 8))
          std::abort();
      }
      ::close(fd);
    }
    return p;
  }();
  return path;
}

struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs argv to its end; the wall time and the child's peak memory.
Run Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0)
    std::abort();
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          usage.ru_maxrss};
}

void BM_ImageAgainstDd(benchmark::State& state) {
  const std::string source = Image();
  const std::string ours = source + ".copy", ours_map = ours + ".map", theirs = source + ".dd";
  auto clean = [&] {
    fs::remove(ours);
    fs::remove(ours_map);
    fs::remove(theirs);
  };
  // Both read the image from the page cache.
  Spawn({"dd", "if=" + source, "of=/dev/null", "bs=1M"});
  double dd_total = 0, ours_total = 0;
  long peak_kb = 0;
  bool dd_first = true;
  for (auto _ : state) {
    clean();
    auto dd = [&] { dd_total += Spawn({"dd", "if=" + source, "of=" + theirs, "bs=1M"}).seconds; };
    auto image = [&] {
      const Run r = Spawn({CR_CLI_PATH, "image", source, ours});
      ours_total += r.seconds;
      peak_kb = std::max(peak_kb, r.max_rss_kb);
      state.SetIterationTime(r.seconds);
    };
    if (dd_first) {
      dd();
      image();
    } else {
      image();
      dd();
    }
    dd_first = !dd_first;
  }
  clean();
  const double n = static_cast<double>(state.iterations());
  state.counters["dd_MBps"] = static_cast<double>(kImageBytes) / 1e6 / (dd_total / n);
  state.counters["ours_MBps"] = static_cast<double>(kImageBytes) / 1e6 / (ours_total / n);
  state.counters["speed_ratio"] = dd_total / ours_total;
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_ImageAgainstDd)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
