#pragma once
// Pieces the benchmarks share.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cr::bench {

// Reads `bytes` of the file at `path` with pread in blocks of `block` bytes,
// once per benchmark iteration: the yardstick the scan is measured against.
inline void PreadLoop(benchmark::State& state, const std::string& path, uint64_t bytes, size_t block) {
  std::vector<uint8_t> buf(block);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t sum = 0;
    for (uint64_t off = 0; off < bytes; off += block) {
      const ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(block, bytes - off), static_cast<off_t>(off));
      if (n <= 0) break;
      sum += buf[0];
    }
    ::close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace cr::bench
