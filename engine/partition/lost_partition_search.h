#pragma once
// The quick search for lost partitions on a whole disk: sectors where a
// partition would start under the usual disk geometries (and on 1 MiB
// boundaries, where modern tools put them) are read one by one and asked
// whether a FAT, NTFS or exFAT volume starts there. A find has to be
// consistent (a FAT follows the FAT boot sector; an NTFS volume's first four
// MFT records are intact; the exFAT boot region mounts), and it is readable at
// once through a window onto the disk.
//
// The search loop runs on a worker thread; the calling thread keeps its
// window alive through a pump. LostPartitionSearchProgress is what a
// progress display (dialog or command line) shows, without a toolkit.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/device/volume_devices.h"
#include "workflow/scan/partition_probe.h"

namespace cr {

// One geometry's ascending sequence of candidate sectors.
class IPartitionSearchAlgorithm {
 public:
  virtual ~IPartitionSearchAlgorithm() = default;
  // How many candidates the sequence holds on the device (for the progress).
  virtual uint64_t GetStepCount() = 0;
  // The current candidate; then advances to the next one.
  virtual uint64_t NextSector() = 0;
  virtual int32_t GetAlgorithmId() = 0;
  // The current candidate, without advancing. Never decreases; a sequence
  // that has nothing more returns a sector at or past the device's end.
  virtual uint64_t CurrentSector() = 0;
};

// Every cylinder boundary of a heads x sectors-per-track geometry:
// 0, h*s, 2*h*s, ...
class CPartitionSearchByGeometry : public IPartitionSearchAlgorithm {
 public:
  CPartitionSearchByGeometry(uint64_t heads, uint64_t sectors_per_track, uint64_t device_sectors);
  uint64_t GetStepCount() override;
  uint64_t NextSector() override;
  uint64_t CurrentSector() override;

  uint64_t Heads() const { return heads_; }
  uint64_t SectorsPerTrack() const { return sectors_per_track_; }

 private:
  uint64_t heads_;
  uint64_t sectors_per_track_;
  uint64_t cylinder_;  // heads x sectors per track, saturated
  uint64_t device_sectors_;
  uint64_t step_ = 0;
};

class CPartitionSearchAccordingTo255Head : public CPartitionSearchByGeometry {
 public:
  explicit CPartitionSearchAccordingTo255Head(uint64_t device_sectors)
      : CPartitionSearchByGeometry(255, 63, device_sectors) {}
  int32_t GetAlgorithmId() override { return 0; }
};

class CPartitionSearchAccordingTo240Head : public CPartitionSearchByGeometry {
 public:
  explicit CPartitionSearchAccordingTo240Head(uint64_t device_sectors)
      : CPartitionSearchByGeometry(240, 63, device_sectors) {}
  int32_t GetAlgorithmId() override { return 1; }
};

// The geometry the disk reports. After each of its candidates the sector one
// track further on is probed too (a first partition one track in).
class CPartitionSearchCustomTracksAndSectors : public CPartitionSearchByGeometry {
 public:
  CPartitionSearchCustomTracksAndSectors(uint64_t heads, uint64_t sectors_per_track, uint64_t device_sectors)
      : CPartitionSearchByGeometry(heads, sectors_per_track, device_sectors) {}
  int32_t GetAlgorithmId() override { return 3; }
};

// Partitions made by current tools start on 1 MiB boundaries (2048 sectors),
// which no cylinder sequence reaches: every multiple of 2048 in the first GiB,
// and after each find the first multiple of 2048 at or past its end, so that
// partitions that follow one another are found in turn.
class CPartitionSearchAlignedMiB : public IPartitionSearchAlgorithm {
 public:
  static constexpr uint64_t kAlignment = 2048;
  static constexpr uint64_t kDenseEnd = uint64_t{1} << 21;  // 1 GiB in sectors

  explicit CPartitionSearchAlignedMiB(uint64_t device_sectors);
  uint64_t GetStepCount() override;
  uint64_t NextSector() override;
  int32_t GetAlgorithmId() override { return 4; }
  uint64_t CurrentSector() override;

  // A partition was found covering [first, end): its end becomes a candidate.
  void NoteFind(uint64_t end);

 private:
  uint64_t device_sectors_;
  uint64_t step_ = 0;
  std::set<uint64_t> after_finds_;
};

// What the search reports to its display. Every call comes from the search's
// worker thread.
class IPartitionSearchCallback {
 public:
  virtual ~IPartitionSearchCallback() = default;
  virtual void DispatchPendingMessages() = 0;
  virtual void Step() = 0;
  virtual bool IsCancelled() = 0;
  virtual void SetStep(int32_t increment) = 0;
  virtual void StepBy() = 0;
  virtual void SetRange(uint64_t lower, uint64_t upper) = 0;
  virtual void SetPosition(int32_t position) = 0;
  virtual void Unused() {}
  // The record is handed over: its window belongs to the callback afterwards.
  virtual void OnPartitionFound(LostPartitionResult* result) = 0;
};

// The search's progress as a display shows it: elapsed clock, the estimate
// of the time left from 5 seconds on ("Calculating..." before), the share
// done, the cancelled flag and the finds. Fed by the worker, read by the
// display's thread; the finds are taken once the search has ended.
class LostPartitionSearchProgress : public IPartitionSearchCallback {
 public:
  // Milliseconds of a monotonic clock; tests pass their own.
  using Clock = std::function<uint64_t()>;
  static constexpr uint64_t kEstimateAfterMs = 5000;

  explicit LostPartitionSearchProgress(Clock clock = {});

  void DispatchPendingMessages() override {}
  void Step() override;
  bool IsCancelled() override { return cancelled_.load(std::memory_order_acquire); }
  void SetStep(int32_t increment) override { step_.store(increment); }
  void StepBy() override { Step(); }
  void SetRange(uint64_t lower, uint64_t upper) override;
  void SetPosition(int32_t position) override { done_.store(position < 0 ? 0 : uint64_t(position)); }
  void OnPartitionFound(LostPartitionResult* result) override;

  // The user's confirmed stop.
  void Cancel() { cancelled_.store(true, std::memory_order_release); }

  uint64_t Range() const { return range_.load(); }
  uint64_t Done() const { return done_.load(); }
  // 0..100.
  int Percent() const;
  // "%02d:%02d:%02d" since SetRange.
  std::string ElapsedText() const;
  // "%02d:%02d:%02d" of the time left, "Calculating..." in the first 5 s.
  std::string EstimateText() const;
  size_t FindCount() const;
  // The finds in the order found; the list is left empty.
  LostPartitionList TakeFinds();

  static std::string FormatHms(uint64_t ms);

 private:
  uint64_t Now() const;

  Clock clock_;
  std::atomic<uint64_t> start_ms_{0};
  std::atomic<uint64_t> range_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<int32_t> step_{1};
  std::atomic<bool> cancelled_{false};
  mutable std::mutex finds_mutex_;
  LostPartitionList finds_;
};

// The search engine.
class LostPartitionSearcher {
 public:
  LostPartitionSearcher();
  LostPartitionSearcher(const LostPartitionSearcher&) = delete;
  LostPartitionSearcher& operator=(const LostPartitionSearcher&) = delete;

  void SetDevice(IStorageDev* device);
  // Probes are asked in the order added; they are not owned.
  void AddProbe(IPartitionFileSystemSearchController* probe);
  // The 255-head and 240-head sequences, the reported geometry's (when both
  // numbers are not 0) and the 1 MiB boundaries.
  void AddAlgorithms(uint64_t heads, uint64_t sectors_per_track);
  // One sequence more (for tests and measurements of single sequences).
  void AddAlgorithm(std::unique_ptr<IPartitionSearchAlgorithm> algorithm);
  // The probes of the registered file systems (NTFS, FAT, exFAT), in the
  // table's order; the searcher holds them. Their boot sectors exclude each
  // other, so the order never changes a find.
  void AddOwnProbes();
  // Runs the search on a worker thread while `pump` is called on this thread
  // (each call should wait a little); with an empty pump, or when no thread
  // can be started, runs it here. Returns when the search has ended.
  void Run(IPartitionSearchCallback* callback, const std::function<void()>& pump = {});

  // The ascending union of the sequences after `last` (-1: none yet); each
  // sector at most once.
  uint64_t NextCandidate(int64_t last);
  // Reads and probes one sector; the result record holds a find.
  bool ProbeAt(uint64_t position);

  const std::vector<std::unique_ptr<IPartitionSearchAlgorithm>>& Algorithms() const { return algorithms_; }
  // Sectors read by the probe loop's candidate reads (for tests and benchmarks).
  uint64_t CandidateReads() const { return candidate_reads_; }

 private:
  void Loop();

  IStorageDev* device_ = nullptr;
  uint64_t device_sectors_ = 0;
  std::vector<IPartitionFileSystemSearchController*> probes_;
  std::vector<std::unique_ptr<IPartitionSearchAlgorithm>> algorithms_;
  LostPartitionResult result_;
  uint8_t buffer_[kSectorSize] = {};
  std::atomic<bool> done_{false};
  IPartitionSearchCallback* callback_ = nullptr;
  uint64_t candidate_reads_ = 0;
  std::set<uint64_t> found_starts_;
  // The probes of the registered file systems, made by AddOwnProbes.
  std::vector<std::unique_ptr<IPartitionFileSystemSearchController>> own_probes_;
};

// Tracks per cylinder and sectors per track to search with: 255/63 for a
// physical disk or image, 0/0 for anything else.
void LostPartitionGeometry(IStorageDev* disk, uint64_t* heads, uint64_t* sectors_per_track);

// The whole quick search of a disk: the searcher gets the disk, its probes
// and the disk's geometry, runs with `progress` as callback, and the finds
// that the disk's partition table does not list (by first sector) are
// appended to `found` in the order found.
void SearchLostPartitions(IStorageDev* disk, LostPartitionSearcher& searcher, LostPartitionList& found,
                          LostPartitionSearchProgress& progress, const std::function<void()>& pump = {});

// "FAT32 LABEL (2048)": the lost-partition page's first column.
std::u16string LostPartitionTitle(const LostPartitionResult& result);

}  // namespace cr
