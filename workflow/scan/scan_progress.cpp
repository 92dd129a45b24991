/*
 * Turns a scan's block positions into a scaled progress bar, a time-left estimate and an elapsed
 * clock, all timed by an injectable millisecond clock. SetRange must come first, because it fixes
 * the scale and the start time that SetProgress works from.
 */
#include "workflow/scan/scan_progress.h"

#include <chrono>
#include <cstdio>

namespace cr {

namespace {

uint64_t SteadyMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// An empty Clock falls back to steady_clock, counted in milliseconds.
CScanProgress::CScanProgress(Clock clock) : clock_(clock ? std::move(clock) : Clock(SteadyMillis)) {}

std::string CScanProgress::FormatHms(uint64_t ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu:%llu:%llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60));
  return text;
}

void CScanProgress::SetRange(uint64_t first, uint64_t last) {
  uint64_t span = last > first ? last - first : 0;
  scale_ = 1;
  // With a span of 250000, scale 10 leaves 25000, 100 leaves 2500 and 1000 leaves 250, so the bar
  // has 250 steps. A span of exactly 1000 keeps scale 1.
  if (span > kMaxSteps) {
    scale_ = 10;
    while (span / scale_ > kMaxSteps) scale_ *= 10;
  }
  range_ = span / scale_;
  position_ = 0;
  start_ms_ = clock_();
}

bool CScanProgress::SetProgress(uint64_t position) {
  uint64_t now = clock_();
  if (!progress_clock_started_) {
    progress_clock_started_ = true;
    last_progress_ms_ = now;
    return false;
  }
  if (now - last_progress_ms_ < kThrottleMs) return false;
  last_progress_ms_ = now;

  position_ = position / scale_;
  uint64_t g = position_;
  if (g > 0) {
    uint64_t left = range_ > g ? range_ - g : 0;
    // Elapsed time is cut to tenths of a second, multiplied by the steps left and divided by the
    // steps done. With range 250, g 50 and 30000 ms elapsed: 200 * 300 / 50 * 100 = 120000 ms,
    // shown as "0:2:0".
    uint64_t remaining = left * ((now - start_ms_) / 100) / g * 100;
    bool zero = remaining / 3600000 == 0 && remaining / 60000 % 60 == 0 && remaining / 1000 % 60 == 0;
    // A remaining time under one second shows "Calculating..." only until a real estimate has
    // appeared once; after that it shows "0:0:0".
    if (zero && !estimate_shown_) {
      estimate_text_ = "Calculating...";
    } else {
      estimate_text_ = FormatHms(remaining);
      estimate_shown_ = true;
    }
  }
  return true;
}

bool CScanProgress::SetStatistics(const SearchStatistics& stats) {
  statistics_ = stats;
  uint64_t now = clock_();
  // Unlike SetProgress, this copies the counters even on a throttled call, and its first call
  // returns true.
  if (stats_clock_started_ && now - last_stats_ms_ < kThrottleMs) return false;
  stats_clock_started_ = true;
  last_stats_ms_ = now;
  return true;
}

void CScanProgress::Tick() {
  if (++seconds_ == 60) {
    seconds_ = 0;
    if (++minutes_ == 60) {
      minutes_ = 0;
      ++hours_;
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%u:%u:%u", hours_, minutes_, seconds_);
  elapsed_text_ = text;
}

int CScanProgress::Percent() const {
  if (range_ == 0) return 0;
  uint64_t p = position_ >= range_ ? 100 : position_ * 100 / range_;
  return static_cast<int>(p);
}

}  // namespace cr
