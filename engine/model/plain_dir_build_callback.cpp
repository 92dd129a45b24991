/*
 * A plain progress and cancel callback. Each of the five status calls (BeginPhase, Step,
 * SetPosition, EndPhase, CheckCancel) updates the phase counters and may print progress. Each then
 * ends in Status, which counts the call and turns a requested or scheduled cancel into -1. The
 * cancel flag is atomic, so a RequestCancel made on another thread is seen by the next status
 * call.
 */
#include <algorithm>

#include "engine/model/file_node.h"
#include "support/string_table.h"
#include "support/text.h"

namespace cr {

CPlainDIRBuildCallback::CPlainDIRBuildCallback(std::FILE* progress)
    : progress_(progress) {}

// Example: after CancelAfterCalls(3), the first two calls answer 0 and the third already answers
// -1. The flag then stays set for every later call.
int32_t CPlainDIRBuildCallback::Status() {
  ++status_calls_;
  if (cancel_after_ >= 0 && status_calls_ >= cancel_after_) {
    cancelled_.store(true);
  }
  return cancelled_.load() ? kBuildCancelled : kBuildContinue;
}

void CPlainDIRBuildCallback::Report() {
  if (progress_ == nullptr || total_ <= 0) return;
  // The position is clamped to 0..total before the percent is computed: position 150 of total 100
  // prints 100, and 37 of 200 prints 18.
  const int64_t clamped = std::clamp<int64_t>(position_, 0, total_);
  const int percent = static_cast<int>(clamped * 100 / total_);
  // One line per ten percent is plenty on a terminal or in a log.
  if (percent / 10 == last_percent_ / 10 && last_percent_ >= 0) return;
  last_percent_ = percent;
  std::fprintf(progress_, "  %3d%%\n", percent);
  std::fflush(progress_);
}

int32_t CPlainDIRBuildCallback::BeginPhase(std::u16string_view text,
                                           int32_t total) {
  phase_text_.assign(text);
  total_ = total;
  position_ = 0;
  work_done_ = 0;
  // Resetting to -1 lets the first report of the new phase print.
  last_percent_ = -1;
  ++phases_;
  if (progress_ != nullptr) {
    std::fprintf(progress_, "%s\n", Utf16ToUtf8(phase_text_).c_str());
    std::fflush(progress_);
  }
  return Status();
}

int32_t CPlainDIRBuildCallback::Step(int32_t n) {
  position_ += n;
  work_done_ += n;
  Report();
  return Status();
}

int32_t CPlainDIRBuildCallback::SetPosition(int32_t position) {
  position_ = position;
  // One unit of work is counted per call, however far the position moves.
  ++work_done_;
  Report();
  return Status();
}

int32_t CPlainDIRBuildCallback::EndPhase() {
  // Jumping to the total lets the report show the phase as complete before the work counter is
  // cleared.
  position_ = total_;
  Report();
  work_done_ = 0;
  return Status();
}

int32_t CPlainDIRBuildCallback::CheckCancel() { return Status(); }

int32_t CPlainDIRBuildCallback::GetStepTotal() { return step_total_; }

int32_t CPlainDIRBuildCallback::SetStepTotal(int32_t total) {
  step_total_ = total;
  return 0;
}

int32_t CPlainDIRBuildCallback::IsBuildCancelled() {
  return cancelled_.load() ? 1 : 0;
}

std::u16string CPlainDIRBuildCallback::GetText(int32_t id) {
  return GetStringText(id);
}

}  // namespace cr
