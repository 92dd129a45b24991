#pragma once
// The scan driver: reads the device once, in 1000-sector blocks through a
// block cache, on a worker thread, and hands every block to each scan
// controller in turn, while the calling thread stays responsive.

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "engine/device/storage_dev.h"
#include "workflow/scan/search_controller.h"

namespace cr {

class CIntelligentSearchController : public IContainerofFileSystemSearchController {
 public:
  // Called over and over on the thread that called Run while the worker
  // scans: a GUI processes its events here, the command line sleeps a few
  // milliseconds. An empty function sleeps 5 ms.
  using EventPump = std::function<void()>;

  CIntelligentSearchController();
  ~CIntelligentSearchController() override;
  CIntelligentSearchController(const CIntelligentSearchController&) = delete;
  CIntelligentSearchController& operator=(const CIntelligentSearchController&) = delete;

  // Scan order is insertion order; the controllers stay owned by the caller.
  void AddController(IFileSystemSearchController* controller) override;
  // The device to scan (not owned).
  void SetDevice(IStorageDev* device);

  // Scans on a worker thread and returns once it has finished. False at once
  // (nothing scanned, no controller called) when the thread cannot start.
  // The callback may be null.
  bool Run(IIntelligentSearchCallback* callback, const EventPump& pump = {});

  // Lets the block cache read the next block while the controllers work on
  // the current one (off by default). Only for devices that may be read from
  // two threads at once: every device that reads with pread, and windows
  // onto them.
  void SetReadAhead(bool on) { read_ahead_ = on; }

  bool IsDone() const { return done_.load(std::memory_order_acquire) != 0; }
  const SearchStatistics& GetStatistics() const { return *statistics_; }

 private:
  void ScanWorker();

  std::vector<IFileSystemSearchController*> controllers_;
  IStorageDev* device_ = nullptr;
  std::unique_ptr<SearchStatistics> statistics_;
  IIntelligentSearchCallback* callback_ = nullptr;
  std::atomic<int32_t> done_{0};
  bool read_ahead_ = false;
};

}  // namespace cr
