// Thumbnails per second of the grid's worker (extraction through the file
// writer into its temporary file, decoding, scaling into the box) against the
// same photos copied to tmpfs and decoded there:
//   plain:  QImageReader::read() at full size, then the same smooth scaling;
//   scaled: the worker's own decoding (a reduced-size decode where the
//           format allows) of the tmpfs copy, without the extraction.
// The ratio worker / plain is the figure to watch (target >= 0.8); worker /
// scaled is what the extraction costs.
//
//   bench_thumbnails [IMAGE] [COUNT]   (default /tmp/cr_photo_card.img, made by
//                                        tools/bench/make-photo-card.sh when
//                                        missing; 200 photos)
//
// The FAT tree of the card is read from its boot sector (live files); the
// image is read once beforehand so every variant reads from the page cache.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QImageReader>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/model/file_properties.h"
#include "engine/partition/partition_table.h"
#include "ui/thumbnail_ctrl.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/save/file_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void WarmPageCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n <= 0) break;
    off += n;
  }
  ::close(fd);
}

// Seconds for the worker to make a picture of every node, its queue kept
// full (at most 40 waiting).
double WorkerSeconds(cr::IStorageDev* device, const std::vector<cr::CFileNode*>& nodes,
                     int* failed) {
  std::mutex mutex;
  std::condition_variable changed;
  size_t ready = 0;
  cr::ui::ThumbThreadCache cache(
      device,
      [&](cr::CFileNode*) {
        std::lock_guard lock(mutex);
        ++ready;
        changed.notify_all();
      },
      cr::ui::DRThumbnailCtrl::kBox);
  const auto t0 = Clock::now();
  size_t next = 0;
  for (;;) {
    while (next < nodes.size() && cache.Requests().size() < cr::kThumbMaxRequests)
      cache.Request(nodes[next++]);
    std::unique_lock lock(mutex);
    if (ready == nodes.size()) break;
    const size_t seen = ready;
    changed.wait(lock, [&] { return ready != seen; });
  }
  const auto t1 = Clock::now();
  *failed = 0;
  for (cr::CFileNode* n : nodes) {
    QImage picture;
    if (cache.Take(n, &picture) != cr::ui::ThumbState::kPicture) ++*failed;
  }
  cache.Stop();
  return Seconds(t0, t1);
}

// Seconds to extract every node into one temporary file, as the worker does,
// without decoding.
double ExtractSeconds(cr::IStorageDev* device, const std::vector<cr::CFileNode*>& nodes) {
  cr::CTempPathNameSignle temp;
  const auto t0 = Clock::now();
  for (cr::CFileNode* n : nodes) {
    const int fd = temp.Create();
    cr::FileWriter writer(nullptr, device);
    if (fd < 0 || writer.WriteData(n, fd) != cr::kSaveDone)
      std::fprintf(stderr, "extraction failed\n");
  }
  temp.Release();
  return Seconds(t0, Clock::now());
}

double PlainSeconds(const std::vector<std::string>& paths, int* failed) {
  const int box = cr::ui::DRThumbnailCtrl::kBox;
  *failed = 0;
  const auto t0 = Clock::now();
  for (const auto& path : paths) {
    QImageReader reader(QString::fromStdString(path));
    QImage image = reader.read();
    if (image.isNull()) {
      ++*failed;
      continue;
    }
    const QSize fit = image.size().scaled(box, box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    image = image.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.isNull()) ++*failed;
  }
  return Seconds(t0, Clock::now());
}

double ScaledSeconds(const std::vector<std::string>& paths, int* failed) {
  *failed = 0;
  const auto t0 = Clock::now();
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (cr::ui::DecodeThumbnail(fd, cr::ui::DRThumbnailCtrl::kBox).isNull()) ++*failed;
    if (fd >= 0) ::close(fd);
  }
  return Seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::string image = argc > 1 ? argv[1] : "/tmp/cr_photo_card.img";
  const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  if (!fs::exists(image)) {
    const std::string make =
        std::string("bash ") + CR_SOURCE_DIR + "/tools/bench/make-photo-card.sh " + image;
    if (std::system(make.c_str()) != 0) return 1;
  }

  cr::CImageDev disk(image);
  cr::PartitionList listed;
  cr::CPartitionTableAnalyze::AnalyzePartitionTable(&disk, listed);
  if (listed.empty() || !listed.front()->device) {
    std::fprintf(stderr, "%s: no partition\n", image.c_str());
    return 1;
  }
  cr::PartitionInfo& part = *listed.front();
  cr::CPlainDIRBuildCallback build;
  cr::OwnedTree<cr::CFileSystemNode> root;
  if (cr::app::RunDeletedMode(part.device.get(), part, true, &build, {}, &root) !=
          cr::app::ModeStatus::kOk ||
      !root) {
    std::fprintf(stderr, "%s: the FAT tree cannot be read\n", image.c_str());
    return 1;
  }
  std::vector<cr::CFileNode*> photos;
  cr::VisitBreadthFirst(root.get(), [&](cr::CFileNode* n) {
    const cr::IFileProperties* r = n->GetRecord();
    if (photos.size() < count && r != nullptr && !r->IsFolder() &&
        (r->GetState() & cr::kStateDeleted) == 0 && r->GetSize() > 0) {
      photos.push_back(n);
    }
  });
  if (photos.empty()) {
    std::fprintf(stderr, "%s: no photos\n", image.c_str());
    return 1;
  }
  WarmPageCache(image);

  // The same files on tmpfs.
  const fs::path shm = fs::path("/dev/shm") / ("cr_thumb_bench_" + std::to_string(::getpid()));
  fs::create_directories(shm);
  std::vector<std::string> paths;
  uint64_t bytes = 0;
  {
    cr::FileWriter writer(nullptr, part.device.get());
    for (size_t i = 0; i < photos.size(); ++i) {
      const fs::path p = shm / (std::to_string(i) + ".jpg");
      const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || writer.WriteData(photos[i], fd) != cr::kSaveDone) {
        std::fprintf(stderr, "cannot copy a photo to %s\n", p.c_str());
        return 1;
      }
      ::close(fd);
      bytes += photos[i]->GetRecord()->GetSize();
      paths.push_back(p.string());
    }
  }

  // Best of three rounds each, interleaved so that load on the machine
  // touches all three alike.
  double worker_s = 1e9, plain_s = 1e9, scaled_s = 1e9, extract_s = 1e9;
  int worker_failed = 0, plain_failed = 0, scaled_failed = 0;
  for (int round = 0; round < 3; ++round) {
    worker_s = std::min(worker_s, WorkerSeconds(part.device.get(), photos, &worker_failed));
    plain_s = std::min(plain_s, PlainSeconds(paths, &plain_failed));
    scaled_s = std::min(scaled_s, ScaledSeconds(paths, &scaled_failed));
    extract_s = std::min(extract_s, ExtractSeconds(part.device.get(), photos));
  }
  const QSize size = QImageReader(QString::fromStdString(paths.front())).size();
  fs::remove_all(shm);

  const double n = static_cast<double>(photos.size());
  std::printf("photos: %zu (%.0f KB average, first %dx%d)\n", photos.size(),
              static_cast<double>(bytes) / n / 1024, size.width(), size.height());
  std::printf("worker (extract + decode + scale):  %8.1f thumbnails/s  (%d failed)\n", n / worker_s,
              worker_failed);
  std::printf("tmpfs, plain decode + scale:        %8.1f thumbnails/s  (%d failed)\n", n / plain_s,
              plain_failed);
  std::printf("tmpfs, the worker's decode + scale: %8.1f thumbnails/s  (%d failed)\n", n / scaled_s,
              scaled_failed);
  std::printf("extraction alone (writer into the temporary file): %8.1f files/s\n", n / extract_s);
  std::printf("worker / plain:  %.2f  (target >= 0.8)\n", plain_s / worker_s);
  std::printf("worker / scaled: %.2f\n", scaled_s / worker_s);
  return worker_failed == 0 ? 0 : 1;
}
