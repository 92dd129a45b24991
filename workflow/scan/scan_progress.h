#pragma once
// What the scanning dialog shows, without a window toolkit: the progress
// bar's scaled range and position, the estimate of the time left, the
// elapsed clock, the counters and the cancelled flag. The GUI dialog and the
// command line both drive one of these from their IIntelligentSearchCallback.
//
// SetProgress and SetStatistics are throttled to one update every 301 ms
// each; they return true when the display should be refreshed. Everything but
// the cancelled flag belongs to the thread that feeds it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "workflow/scan/search_controller.h"

namespace cr {

class CScanProgress {
 public:
  // Milliseconds of a monotonic clock; tests pass their own.
  using Clock = std::function<uint64_t()>;
  static constexpr uint64_t kThrottleMs = 301;
  static constexpr uint64_t kMaxSteps = 1000;

  explicit CScanProgress(Clock clock = {});

  // Chooses the scale (1, or the smallest power of ten from 10 on that
  // brings the span to at most 1000 steps) and starts the estimate's clock.
  void SetRange(uint64_t first, uint64_t last);
  // Position of the block just finished. The first call only starts the
  // throttle's clock. True when the bar and the estimate were updated.
  bool SetProgress(uint64_t position);
  // Keeps a copy of the counters; true when they should be repainted.
  bool SetStatistics(const SearchStatistics& stats);
  void GetStatistics(SearchStatistics* out) const { *out = statistics_; }
  const SearchStatistics& Statistics() const { return statistics_; }

  // One second of elapsed time (a one-second timer calls it).
  void Tick();

  uint64_t Scale() const { return scale_; }
  uint64_t BarRange() const { return range_; }
  uint64_t BarPosition() const { return position_; }
  // 0..100 for a title or task-bar display.
  int Percent() const;
  // "%d:%d:%d" of the time left, or "Calculating..." until one is known.
  const std::string& EstimateText() const { return estimate_text_; }
  // "%d:%d:%d" of the elapsed time; "00:00:00" before the first tick.
  const std::string& ElapsedText() const { return elapsed_text_; }

  // Set on the user's confirmed stop, read by the scan worker.
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Hours, minutes and seconds of a millisecond count, not zero-padded.
  static std::string FormatHms(uint64_t ms);

 private:
  Clock clock_;
  uint64_t scale_ = 1;
  uint64_t range_ = 0;
  uint64_t position_ = 0;
  uint64_t start_ms_ = 0;
  uint64_t last_progress_ms_ = 0;
  bool progress_clock_started_ = false;
  uint64_t last_stats_ms_ = 0;
  bool stats_clock_started_ = false;
  bool estimate_shown_ = false;
  std::string estimate_text_ = "Calculating...";
  uint32_t hours_ = 0, minutes_ = 0, seconds_ = 0;
  std::string elapsed_text_ = "00:00:00";
  SearchStatistics statistics_{};
  std::atomic<bool> cancelled_{false};
};

}  // namespace cr
