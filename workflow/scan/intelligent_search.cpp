#include "workflow/scan/intelligent_search.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "engine/device/cached_devices.h"

namespace cr {

namespace {

// Runs one controller call; whatever it throws is swallowed.
template <typename F>
void Guarded(F&& call) {
  try {
    call();
  } catch (...) {
  }
}

}  // namespace

CIntelligentSearchController::CIntelligentSearchController()
    : statistics_(std::make_unique<SearchStatistics>()) {}

CIntelligentSearchController::~CIntelligentSearchController() = default;

void CIntelligentSearchController::AddController(IFileSystemSearchController* controller) {
  controllers_.push_back(controller);
}

void CIntelligentSearchController::SetDevice(IStorageDev* device) { device_ = device; }

bool CIntelligentSearchController::Run(IIntelligentSearchCallback* callback, const EventPump& pump) {
  callback_ = callback;
  done_.store(0, std::memory_order_release);
  std::thread worker;
  try {
    worker = std::thread([this] { ScanWorker(); });
  } catch (const std::system_error&) {
    return false;
  }
  while (!IsDone()) {
    if (pump) {
      pump();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  worker.join();
  return true;
}

void CIntelligentSearchController::ScanWorker() {
  // The cache outlives EndSearch: controllers may still read through it there.
  std::unique_ptr<CStorageDeviceWithCache> cache;
  try {
    SearchStatistics& stats = *statistics_;
    cache = std::make_unique<CStorageDeviceWithCache>(device_);
    cache->SetBlockSectors(kScanBlockSectors);
    cache->SetReadAhead(read_ahead_);

    for (auto* c : controllers_) Guarded([&] { c->SetDevice(cache.get()); });
    for (auto* c : controllers_) Guarded([&] { c->SetBlockSectors(static_cast<int32_t>(kScanBlockSectors)); });
    for (auto* c : controllers_) Guarded([&] { c->BeginSearch(); });

    const uint64_t sectors = device_ ? device_->GetSectorCount() : 0;
    const uint64_t blocks = (sectors + kScanBlockSectors - 1) / kScanBlockSectors;
    cache->LoadBlock(0);
    if (callback_) callback_->SetRange(0, blocks);

    for (uint64_t i = 0; i < blocks; ++i) {
      if (callback_ && callback_->IsCancelled()) break;
      for (int k : SearchStatistics::kBlockCounters) stats[k] = 0;
      cache->LoadBlock(static_cast<int64_t>(i));

      const uint64_t first = i * kScanBlockSectors;
      const uint64_t count = std::min<uint64_t>(kScanBlockSectors, sectors - first);
      // One guard for the whole block: a controller that throws makes the
      // rest of the controllers skip this block too.
      try {
        for (auto* c : controllers_) c->SearchBlock(first, count, &stats);
      } catch (...) {
      }

      if (callback_) {
        callback_->SetStatistics(&stats);
        callback_->SetProgress(i);
        callback_->DispatchPendingMessages();
      }
    }
  } catch (...) {
    // A failure of the driver itself (out of memory, a callback that throws)
    // ends the loop; the controllers still see EndSearch.
  }
  for (auto* c : controllers_) Guarded([&] { c->EndSearch(); });
  done_.store(1, std::memory_order_release);
}

}  // namespace cr
