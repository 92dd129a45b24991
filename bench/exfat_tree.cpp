// The exFAT directory walk (every entry) of a card with 20,000 files in 200
// folders, against the FAT boot-sector walk (all entries) of the same tree on
// a FAT32 card and against plain pread of the exFAT card's directory
// clusters; with the device reads the walk makes.
//
//   bench_exfat_tree [benchmark flags] [EXFAT-IMAGE FAT32-IMAGE]
//
// Without images, both are made once by tools/bench/make-tree-cards.sh at
// /tmp/cr_exfat_tree.img and /tmp/cr_fat32_tree.img (or $CR_EXFAT_TREE and
// $CR_FAT32_TREE).

#include "engine/exfat/exfat_tree.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/file_node.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// main sets both paths before registering the benchmark.
std::string g_exfat, g_fat;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Counts the reads that reach the image.
class CountingDevice : public cr::IStorageDev {
 public:
  // `reads` counts calls, not sectors. The inner device is not owned.
  explicit CountingDevice(cr::IStorageDev* inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    ++reads;
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }
  uint64_t reads = 0;

 private:
  cr::IStorageDev* inner_;
};

// The count includes the root node.
size_t CountNodes(cr::CFileNode* root) {
  size_t n = 0;
  cr::VisitBreadthFirst(root, [&](cr::CFileNode*) { ++n; });
  return n;
}

// Byte offsets of every directory cluster of the exFAT card (the root's
// chain and every folder's clusters), found with the reader itself.
std::vector<uint64_t> DirectoryClusterOffsets(cr::ExfatVolume* v) {
  // `dirs` grows while it is walked, so it is indexed rather than iterated: push_back would
  // invalidate iterators.
  std::vector<uint64_t> out;
  std::vector<cr::ExfatNode*> dirs{v->root};
  for (size_t i = 0; i < dirs.size(); ++i) {
    cr::ExfatNode* d = dirs[i];
    // The root (i == 0) is not read here, so its children are those MountExfat left it.
    if (i > 0) cr::ReadExfatDirectory(v, d, true);
    uint64_t bytes = 0;
    // The chain ends at cluster 0 or once the directory's size is covered. For example, a size of
    // 10,000 with 4,096-byte clusters gives three clusters.
    for (uint32_t c = d->first_cluster; c != 0 && bytes < d->size; c = cr::ExfatNextCluster(v, c, d->IsContiguous())) {
      out.push_back(cr::ExfatClusterOffset(*v, c));
      bytes += v->cluster_size;
    }
    for (cr::ExfatNode* c = d->first_child; c; c = c->next)
      if (c->IsDirectory()) dirs.push_back(c);
  }
  return out;
}

// Setup mounts the card once through a counter to collect the mount's reads and the directory
// clusters. Each iteration then times the exFAT walk, the FAT32 boot-sector walk and the pread
// baseline, and keeps the minimum of each.
void BM_ExfatTree(benchmark::State& state) {
  cr::CImageDev exfat_image(g_exfat);
  cr::CImageDev fat_image(g_fat);
  // A sector count of zero is taken to mean the image did not open.
  if (exfat_image.GetSectorCount() == 0 || fat_image.GetSectorCount() == 0) {
    state.SkipWithError("cannot open the images");
    return;
  }
  // The directory clusters, and the mount's own reads.
  std::vector<uint64_t> clusters;
  uint64_t cluster_size = 0, mount_reads = 0;
  {
    CountingDevice counting(&exfat_image);
    cr::ExfatVolume v;
    if (cr::MountExfat(&v, &counting) != cr::kExfatOk) {
      state.SkipWithError("the exFAT card does not mount");
      return;
    }
    mount_reads = counting.reads;
    cluster_size = v.cluster_size;
    clusters = DirectoryClusterOffsets(&v);
  }
  // The 1e9 starting value lets the first measured time win each min.
  double exfat_s = 1e9, fat_s = 1e9, pread_s = 1e9;
  size_t exfat_nodes = 0, fat_nodes = 0;
  uint64_t reads = 0;
  for (auto _ : state) {
    {
      CountingDevice counting(&exfat_image);
      cr::ExfatBuildOptions options;
      options.all_entries = true;
      auto t0 = Clock::now();
      // The walk gets no callback here, unlike the FAT32 walk below.
      cr::OwnedTree<cr::CFileSystemNode> tree(cr::BuildExfatTree(&counting, nullptr, options));
      auto t1 = Clock::now();
      exfat_s = std::min(exfat_s, Seconds(t0, t1));
      exfat_nodes = CountNodes(tree.get());
      reads = counting.reads;
    }
    {
      cr::CPlainDIRBuildCallback callback;
      // The FAT32 record starts at sector 0 of the FAT32 image.
      cr::CFATSearchedPartitionInfo record = cr::MakeFatBootBuildRecord(cr::kFsFat32, 0);
      auto t0 = Clock::now();
      cr::OwnedTree<cr::CFileSystemNode> tree(cr::BuildFatTreeFromBootSector(&callback, record, &fat_image, true));
      auto t1 = Clock::now();
      fat_s = std::min(fat_s, Seconds(t0, t1));
      fat_nodes = CountNodes(tree.get());
    }
    {
      // The baseline reads exactly the directory clusters, one cluster-sized pread each, in walk
      // order.
      int fd = ::open(g_exfat.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> buf(cluster_size);
      auto t0 = Clock::now();
      for (uint64_t off : clusters) {
        if (::pread(fd, buf.data(), buf.size(), off_t(off)) <= 0) break;
      }
      auto t1 = Clock::now();
      ::close(fd);
      pread_s = std::min(pread_s, Seconds(t0, t1));
    }
    // The reported time is the best exFAT time so far, not this iteration's.
    state.SetIterationTime(exfat_s);
  }
  state.counters["exfat_ms"] = exfat_s * 1e3;
  state.counters["fat32_ms"] = fat_s * 1e3;
  // A ratio above 1 means the exFAT walk took longer.
  state.counters["exfat_vs_fat32"] = exfat_s / fat_s;
  state.counters["pread_ms"] = pread_s * 1e3;
  state.counters["exfat_vs_pread"] = exfat_s / pread_s;
  state.counters["exfat_nodes"] = double(exfat_nodes);
  state.counters["fat32_nodes"] = double(fat_nodes);
  state.counters["dir_clusters"] = double(clusters.size());
  state.counters["mount_reads"] = double(mount_reads);
  state.counters["device_reads"] = double(reads);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* e = std::getenv("CR_EXFAT_TREE");
  const char* f = std::getenv("CR_FAT32_TREE");
  // Both image arguments are needed; a single argument is ignored and the defaults are used.
  g_exfat = argc > 2 ? argv[1] : (e ? e : "/tmp/cr_exfat_tree.img");
  g_fat = argc > 2 ? argv[2] : (f ? f : "/tmp/cr_fat32_tree.img");
  // If either image is missing, the script makes both.
  if (!fs::exists(g_exfat) || !fs::exists(g_fat)) {
    const std::string cmd = std::string(CR_SOURCE_DIR) + "/tools/bench/make-tree-cards.sh '" + g_exfat + "' '" + g_fat + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot make the tree cards\n");
      return 1;
    }
  }
  benchmark::RegisterBenchmark("ExfatTree", BM_ExfatTree)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
