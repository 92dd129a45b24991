#pragma once
// What the saving dialog shows, without a window toolkit: the progress bar's
// range and position (bytes, or MiB once the selection reaches 1 GiB), the
// size texts, the elapsed clock and the estimate of the time left.

#include <cstdint>
#include <string>

namespace cr::app {

class CSaveProgressView {
 public:
  static constexpr uint64_t kGiB = uint64_t{1} << 30;
  static constexpr uint64_t kMiB = uint64_t{1} << 20;
  // The estimate waits this long before it says anything.
  static constexpr uint64_t kSettleMs = 5000;

  // The ticked total the save writes.
  explicit CSaveProgressView(uint64_t total_bytes) : total_(total_bytes) {}

  uint64_t Total() const { return total_; }
  // 1 for an empty selection, the total in MiB from 1 GiB on, else bytes.
  uint64_t BarRange() const;
  // The written bytes in the bar's unit, never beyond the range.
  uint64_t BarPosition(uint64_t written) const;
  // 0..100 for the window title.
  int Percent(uint64_t written) const;

  // "%.2f GB" from 1 GiB, "%.2f MB" from 1 MiB, "%.2f KB" from 1 KiB, else
  // "%llu Byte".
  static std::string SizeText(uint64_t bytes);
  // "%02d:%02d:%02d" of whole seconds.
  static std::string ClockText(uint64_t seconds);
  // "Calculating..." during the first five seconds or while nothing is
  // written; then the clock of (total - written) x elapsed / written seconds,
  // plus one. Computed in floating point and never below zero, so a written
  // count past the total (padding taken back later) or a long save neither
  // wraps nor overflows.
  std::string RemainingText(uint64_t elapsed_ms, uint64_t written) const;

 private:
  uint64_t total_;
};

}  // namespace cr::app
