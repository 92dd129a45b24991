#pragma once
// Progress and stop of a save. The writer reports through IFileRecoverCallback
// and stops at the first answer of -1; once a callback has asked to stop, it
// answers -1 to every later call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace cr {

inline constexpr int32_t kRecoverContinue = 0;
inline constexpr int32_t kRecoverStop = -1;

class IFileRecoverCallback {
 public:
  virtual ~IFileRecoverCallback() = default;
  // slot 0: the save starts: number of files and bytes it will write.
  virtual int32_t BeginSave(int32_t files, uint64_t total_bytes) = 0;
  // slot 1: `files` more files are finished.
  virtual int32_t FilesDone(int32_t files) = 0;
  // slot 2: `bytes` more bytes were written.
  virtual int32_t BytesWritten(uint64_t bytes) = 0;
  // slot 3: bytes to take back from the written total (padding that a
  // backup form added and that is not part of the file).
  virtual int32_t BytesUnwritten(int32_t bytes) = 0;
  // slot 4: a file starts.
  virtual int32_t BeginFile(std::u16string_view name) = 0;
  // slot 5
  virtual int32_t CheckCancel() = 0;
};

// What a save has done so far, as CSaveProgressCallback reports it.
struct SaveProgress {
  int32_t files_total = 0;      // from BeginSave
  uint64_t bytes_total = 0;     // from BeginSave
  int32_t files_done = 0;
  uint64_t bytes_written = 0;
  std::u16string current_file;  // the last BeginFile
  std::chrono::steady_clock::duration elapsed{};  // since BeginSave
  bool stop_requested = false;
};

// The callback of the command line and the tests: counts what the writer
// reports, calls an optional function after every report, and asks the
// writer to stop once RequestStop was called (from any thread, or from a
// signal handler) or once an external flag is set.
class CSaveProgressCallback : public IFileRecoverCallback {
 public:
  // Called on the writer's thread after every report; it may call
  // RequestStop. Keep it cheap or throttle it (it runs every 64 KiB).
  using ProgressFunction = std::function<void(const SaveProgress&)>;

  CSaveProgressCallback() = default;
  explicit CSaveProgressCallback(ProgressFunction progress,
                                 const std::atomic<bool>* external_stop = nullptr)
      : progress_(std::move(progress)), external_stop_(external_stop) {}

  int32_t BeginSave(int32_t files, uint64_t total_bytes) override;
  int32_t FilesDone(int32_t files) override;
  int32_t BytesWritten(uint64_t bytes) override;
  int32_t BytesUnwritten(int32_t bytes) override;
  int32_t BeginFile(std::u16string_view name) override;
  int32_t CheckCancel() override;

  // Async-signal-safe: one lock-free atomic store.
  void RequestStop() { stop_.store(true, std::memory_order_relaxed); }
  bool IsStopRequested() const;
  // Stops once this many status calls were made (tests); negative: never.
  void StopAfterCalls(int64_t calls) { stop_after_ = calls; }

  // A copy of the counters, safe from any thread.
  SaveProgress Snapshot() const;

 private:
  int32_t Report();

  ProgressFunction progress_;
  const std::atomic<bool>* external_stop_ = nullptr;
  std::atomic<bool> stop_{false};
  int64_t stop_after_ = -1;
  int64_t calls_ = 0;
  mutable std::mutex mutex_;
  SaveProgress progress_state_;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace cr
