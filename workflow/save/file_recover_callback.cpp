/*
 * Implements the counting callback. Each report method updates the shared SaveProgress under the
 * mutex, releases it, then calls Report. Report counts the call, applies the StopAfterCalls limit,
 * passes the optional progress function a fresh snapshot, and turns the stop flags into
 * kRecoverStop or kRecoverContinue.
 */
#include "workflow/save/file_recover_callback.h"

#include <algorithm>

namespace cr {

bool CSaveProgressCallback::IsStopRequested() const {
  // Relaxed loads suffice: only the flag itself is read, with no data ordered by it.
  return stop_.load(std::memory_order_relaxed) ||
         (external_stop_ != nullptr && external_stop_->load(std::memory_order_relaxed));
}

int32_t CSaveProgressCallback::Report() {
  ++calls_;
  // With StopAfterCalls(3), the third report requests the stop, and it and every later call answer
  // -1.
  if (stop_after_ >= 0 && calls_ >= stop_after_) RequestStop();
  if (progress_) {
    // The progress function runs with the mutex released, so it may call Snapshot or RequestStop
    // without deadlocking on the non-recursive mutex.
    SaveProgress copy = Snapshot();
    progress_(copy);
  }
  return IsStopRequested() ? kRecoverStop : kRecoverContinue;
}

int32_t CSaveProgressCallback::BeginSave(int32_t files, uint64_t total_bytes) {
  {
    std::lock_guard lock(mutex_);
    progress_state_.files_total = files;
    progress_state_.bytes_total = total_bytes;
    started_ = std::chrono::steady_clock::now();
  }
  return Report();
}

int32_t CSaveProgressCallback::FilesDone(int32_t files) {
  {
    std::lock_guard lock(mutex_);
    progress_state_.files_done += files;
  }
  return Report();
}

int32_t CSaveProgressCallback::BytesWritten(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    progress_state_.bytes_written += bytes;
  }
  return Report();
}

int32_t CSaveProgressCallback::BytesUnwritten(int32_t bytes) {
  {
    std::lock_guard lock(mutex_);
    const uint64_t back = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    // A negative count takes nothing back, and the clamp keeps the total from wrapping: 100
    // written minus 300 gives 0.
    progress_state_.bytes_written -= std::min(back, progress_state_.bytes_written);
  }
  return Report();
}

int32_t CSaveProgressCallback::BeginFile(std::u16string_view name) {
  {
    std::lock_guard lock(mutex_);
    progress_state_.current_file.assign(name);
  }
  return Report();
}

int32_t CSaveProgressCallback::CheckCancel() { return Report(); }

SaveProgress CSaveProgressCallback::Snapshot() const {
  std::lock_guard lock(mutex_);
  SaveProgress copy = progress_state_;
  // Before BeginSave, started_ is still its default, so elapsed stays zero.
  if (started_ != std::chrono::steady_clock::time_point{}) {
    copy.elapsed = std::chrono::steady_clock::now() - started_;
  }
  copy.stop_requested = IsStopRequested();
  return copy;
}

}  // namespace cr
