/*
 * Computes the saving dialog's figures from the total fixed at construction. The bar's range and
 * position share one unit: bytes below 1 GiB, MiB from 1 GiB on. Percent and the time estimate
 * scale the written bytes against the same total.
 */
#include "workflow/app/save_progress_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cr::app {

uint64_t CSaveProgressView::BarRange() const {
  // A range of 1 keeps the bar defined for an empty selection.
  if (total_ == 0) return 1;
  // For example, a 3 GiB total gives a range of 3072, and 1.5 GiB written sits at position 1536.
  if (total_ >= kGiB) return total_ / kMiB;
  return total_;
}

uint64_t CSaveProgressView::BarPosition(uint64_t written) const {
  const uint64_t position = total_ >= kGiB ? written / kMiB : written;
  // Clamped, so writing past the total never overruns the bar.
  return std::min(position, BarRange());
}

int CSaveProgressView::Percent(uint64_t written) const {
  if (total_ == 0) return 0;
  // Done in double, so written times 100 cannot overflow 64 bits, and the result is capped at 100.
  return static_cast<int>(std::min<double>(100.0, static_cast<double>(written) * 100.0 / static_cast<double>(total_)));
}

std::string CSaveProgressView::SizeText(uint64_t bytes) {
  char text[64];
  if (bytes >= kGiB) {
    // For example, 1610612736 bytes prints "1.50 GB".
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  } else if (bytes >= kMiB) {
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%llu Byte", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::string CSaveProgressView::ClockText(uint64_t seconds) {
  char text[64];
  // Hours do not wrap at a day: 90061 seconds shows as "25:01:01".
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  return text;
}

std::string CSaveProgressView::RemainingText(uint64_t elapsed_ms, uint64_t written) const {
  if (elapsed_ms < kSettleMs || written == 0) return "Calculating...";
  const double left = total_ > written ? static_cast<double>(total_ - written) : 0.0;
  // For example, a 100 MiB total with 25 MiB written after 10000 ms gives 75 × 10000 / 25 / 1000 =
  // 30 seconds, shown as 00:00:31.
  double seconds = left * static_cast<double>(elapsed_ms) / static_cast<double>(written) / 1000.0;
  // A day of a year's worth is plenty for a clock; keeps the cast defined.
  seconds = std::clamp(seconds, 0.0, 1e12);
  // The cast truncates, and the added second keeps the clock from showing zero while bytes remain.
  return ClockText(static_cast<uint64_t>(seconds) + 1);
}

}  // namespace cr::app
