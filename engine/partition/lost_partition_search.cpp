/*
 * Searches a disk for partitions missing from its partition table by reading one sector at each
 * candidate position and letting file-system probes recognise a boot sector there. Candidate
 * positions come from several sequences (cylinder boundaries for several geometries, and aligned
 * boundaries), which NextCandidate merges into one rising stream without repeats. Loop drives the
 * probes over that stream and reports each new start to a progress object, which counts steps,
 * estimates time and collects finds under a mutex. SearchLostPartitions wires these together and
 * keeps only finds whose first sector is not already in the table.
 */
#include "engine/partition/lost_partition_search.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "engine/device/disk_dev.h"
#include "engine/filesystems/file_systems.h"
#include "engine/model/fs_type.h"
#include "engine/partition/partition_table.h"
#include "support/text.h"

namespace cr {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Saturating add: a sum past the largest uint64_t stays at kMax, e.g. SatAdd(kMax - 1, 5) is kMax,
// so an end beyond every device just ends a sequence.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
// Saturating product; a zero b gives 0, which the constructor's cylinder_ then treats as no
// sequence.
uint64_t SatMul(uint64_t a, uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }

}  // namespace

// --- candidate sequences ------------------------------------------------------

CPartitionSearchByGeometry::CPartitionSearchByGeometry(uint64_t heads, uint64_t sectors_per_track,
                                                       uint64_t device_sectors)
    : heads_(heads), sectors_per_track_(sectors_per_track), cylinder_(SatMul(heads, sectors_per_track)),
      device_sectors_(device_sectors) {}

// One step per whole cylinder: with 255 heads and 63 sectors per track the cylinder is 16065
// sectors, so a 1,000,000-sector device has 62 steps.
uint64_t CPartitionSearchByGeometry::GetStepCount() { return cylinder_ == 0 ? 0 : device_sectors_ / cylinder_; }

uint64_t CPartitionSearchByGeometry::CurrentSector() {
  // A sequence without a cylinder has nothing to offer.
  if (cylinder_ == 0) return kMax;
  // Step n yields n cylinders in: 0, 16065, 32130, and so on for that geometry; saturation keeps a
  // huge step at kMax instead of wrapping.
  return SatMul(step_, cylinder_);
}

uint64_t CPartitionSearchByGeometry::NextSector() {
  const uint64_t current = CurrentSector();
  // Once past the device's end the sequence stays there.
  if (current < device_sectors_) ++step_;
  return current;
}

CPartitionSearchAlignedMiB::CPartitionSearchAlignedMiB(uint64_t device_sectors) : device_sectors_(device_sectors) {}

uint64_t CPartitionSearchAlignedMiB::GetStepCount() {
  // Counts only the dense positions below kDenseEnd and the device's end, rounded up; positions
  // added later by NoteFind are not counted.
  return (std::min(device_sectors_, kDenseEnd) + kAlignment - 1) / kAlignment;
}

uint64_t CPartitionSearchAlignedMiB::CurrentSector() {
  const uint64_t dense = step_ * kAlignment;
  // Past kDenseEnd or the device's end the dense part reads as kMax, leaving only the positions
  // recorded by NoteFind.
  const uint64_t aligned = (dense < kDenseEnd && dense < device_sectors_) ? dense : kMax;
  // The sequence yields whichever comes first: the next dense boundary or the first recorded end.
  if (!after_finds_.empty()) return std::min(aligned, *after_finds_.begin());
  return aligned;
}

uint64_t CPartitionSearchAlignedMiB::NextSector() {
  const uint64_t current = CurrentSector();
  if (current == kMax) return current;
  // A recorded end is removed once handed out, so it is offered only once.
  if (!after_finds_.empty() && *after_finds_.begin() == current) after_finds_.erase(after_finds_.begin());
  // The dense step moves on only when the dense value was the one handed out; if a recorded end
  // came first, the dense boundary waits for the next call.
  if (step_ * kAlignment == current) ++step_;
  return current;
}

void CPartitionSearchAlignedMiB::NoteFind(uint64_t end) {
  // Rounds the end up to the next alignment boundary; were kAlignment 2048, an end of 5000 would
  // become 6144. An end within kAlignment - 1 of kMax becomes kMax and is then dropped.
  const uint64_t rounded = end > kMax - (kAlignment - 1) ? kMax : (end + kAlignment - 1) / kAlignment * kAlignment;
  if (rounded < device_sectors_ && rounded >= kDenseEnd) after_finds_.insert(rounded);
  // Inside the first GiB the dense sequence reaches it anyway.
}

// --- progress -------------------------------------------------------------------

LostPartitionSearchProgress::LostPartitionSearchProgress(Clock clock) : clock_(std::move(clock)) {
  start_ms_.store(Now());
}

uint64_t LostPartitionSearchProgress::Now() const {
  // An injected clock replaces the steady clock, so elapsed and estimated times can be controlled.
  if (clock_) return clock_();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void LostPartitionSearchProgress::Step() {
  const int32_t step = step_.load();
  // Adds the current step size to done_; a step of zero or less adds nothing.
  if (step > 0) done_.fetch_add(uint64_t(step));
}

void LostPartitionSearchProgress::SetRange(uint64_t lower, uint64_t upper) {
  // An empty or inverted range becomes 0, which Percent shows as 0 and EstimateText as still
  // calculating; the count and start time restart with it.
  range_.store(upper > lower ? upper - lower : 0);
  done_.store(0);
  start_ms_.store(Now());
}

void LostPartitionSearchProgress::OnPartitionFound(LostPartitionResult* result) {
  // The result moves into a new heap object and the caller's one is cleared, so the searcher can
  // reuse its single result_; the lock covers only the push.
  auto copy = std::make_unique<LostPartitionResult>(std::move(*result));
  result->Clear();
  std::lock_guard<std::mutex> lock(finds_mutex_);
  finds_.push_back(std::move(copy));
}

int LostPartitionSearchProgress::Percent() const {
  const uint64_t range = range_.load();
  if (range == 0) return 0;
  // done is capped at range, so the value never exceeds 100; 150 done of 400 gives 37.
  const uint64_t done = std::min(done_.load(), range);
  return static_cast<int>(done * 100 / range);
}

std::string LostPartitionSearchProgress::FormatHms(uint64_t ms) {
  // Hours do not wrap: 90,061,000 ms is 90061 s, shown as 25:01:01.
  const uint64_t s = ms / 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  return text;
}

std::string LostPartitionSearchProgress::ElapsedText() const {
  const uint64_t now = Now(), start = start_ms_.load();
  // A clock that goes backward gives zero instead of wrapping.
  return FormatHms(now > start ? now - start : 0);
}

std::string LostPartitionSearchProgress::EstimateText() const {
  const uint64_t now = Now(), start = start_ms_.load();
  const uint64_t elapsed = now > start ? now - start : 0;
  const uint64_t range = range_.load();
  const uint64_t done = std::min(done_.load(), range);
  // No estimate before kEstimateAfterMs or before any step is done, which also keeps the division
  // below from dividing by zero.
  if (elapsed < kEstimateAfterMs || done == 0) return "Calculating...";
  // Time left is elapsed time scaled by undone over done: 60,000 ms for 100 of 400 steps leaves
  // 180,000 ms, shown as 00:03:00.
  const long double left = static_cast<long double>(elapsed) * static_cast<long double>(range - done) / done;
  return FormatHms(static_cast<uint64_t>(left));
}

size_t LostPartitionSearchProgress::FindCount() const {
  std::lock_guard<std::mutex> lock(finds_mutex_);
  return finds_.size();
}

LostPartitionList LostPartitionSearchProgress::TakeFinds() {
  std::lock_guard<std::mutex> lock(finds_mutex_);
  LostPartitionList out = std::move(finds_);
  finds_.clear();
  return out;
}

// --- the searcher ---------------------------------------------------------------

LostPartitionSearcher::LostPartitionSearcher() = default;

void LostPartitionSearcher::SetDevice(IStorageDev* device) {
  device_ = device;
  // The sector count is read once here and AddAlgorithms passes device_sectors_ to each sequence,
  // so SetDevice must come first.
  device_sectors_ = device != nullptr ? device->GetSectorCount() : 0;
}

void LostPartitionSearcher::AddProbe(IPartitionFileSystemSearchController* probe) {
  if (probe != nullptr) probes_.push_back(probe);
}

void LostPartitionSearcher::AddOwnProbes() {
  for (auto& probe : MakeLostPartitionProbes()) {
    // The raw pointer is stored before its owner moves into own_probes_; moving a unique_ptr keeps
    // the same object, so the pointer stays valid.
    AddProbe(probe.get());
    own_probes_.push_back(std::move(probe));
  }
}

void LostPartitionSearcher::AddAlgorithms(uint64_t heads, uint64_t sectors_per_track) {
  algorithms_.push_back(std::make_unique<CPartitionSearchAccordingTo255Head>(device_sectors_));
  algorithms_.push_back(std::make_unique<CPartitionSearchAccordingTo240Head>(device_sectors_));
  // A geometry with no sectors per track has no sequence.
  if (heads != 0 && sectors_per_track != 0) {
    algorithms_.push_back(
        std::make_unique<CPartitionSearchCustomTracksAndSectors>(heads, sectors_per_track, device_sectors_));
  }
  // The aligned sequence is the only one that grows with finds; Loop finds it by its algorithm id.
  algorithms_.push_back(std::make_unique<CPartitionSearchAlignedMiB>(device_sectors_));
}

void LostPartitionSearcher::AddAlgorithm(std::unique_ptr<IPartitionSearchAlgorithm> algorithm) {
  if (algorithm) algorithms_.push_back(std::move(algorithm));
}

// Returns the smallest position above last across all sequences and advances only the sequence
// that supplied it; a last of -1 means nothing has been offered yet.
uint64_t LostPartitionSearcher::NextCandidate(int64_t last) {
  if (algorithms_.empty()) return kMax;
  auto skip = [&](IPartitionSearchAlgorithm* a) {
    if (last < 0) return;
    // Each sequence is moved past last, so a sector that is due in two sequences is offered once.
    while (a->CurrentSector() <= uint64_t(last)) {
      const uint64_t before = a->CurrentSector();
      a->NextSector();
      if (a->CurrentSector() == before) break;  // exhausted
    }
  };
  IPartitionSearchAlgorithm* best = algorithms_.front().get();
  skip(best);
  for (auto& a : algorithms_) {
    skip(a.get());
    if (a->CurrentSector() < best->CurrentSector()) best = a.get();
  }
  // If even the best sequence cannot move past last, every sequence is exhausted and kMax ends the
  // search.
  if (last >= 0 && best->CurrentSector() <= uint64_t(last)) return kMax;
  return best->NextSector();
}

bool LostPartitionSearcher::ProbeAt(uint64_t position) {
  // Positions at or past the end are refused before any read, which also covers the extra track
  // probe in Loop.
  if (device_ == nullptr || position >= device_sectors_) return false;
  // Counts attempted reads, including those that then fail.
  ++candidate_reads_;
  if (!device_->ReadSectors(buffer_, position, 1)) return false;
  bool found = false;
  for (auto* probe : probes_) {
    // A failed probe leaves nothing of an earlier find behind.
    result_.Clear();
    found = probe->ProbeSector(buffer_, position, &result_);
    // Probes are tried in order and the first to recognise the sector wins; result_ then holds its
    // description.
    if (found) break;
  }
  if (!found) result_.Clear();
  return found;
}

void LostPartitionSearcher::Loop() {
  for (auto* probe : probes_) probe->SetDevice(device_);
  CPartitionSearchCustomTracksAndSectors* custom = nullptr;
  CPartitionSearchAlignedMiB* aligned = nullptr;
  for (auto& a : algorithms_) {
    // Ids 3 and 4 pick out the custom-geometry and aligned sequences, which Loop needs for the
    // track probe and for NoteFind.
    if (a->GetAlgorithmId() == 3) custom = static_cast<CPartitionSearchCustomTracksAndSectors*>(a.get());
    if (a->GetAlgorithmId() == 4) aligned = static_cast<CPartitionSearchAlignedMiB*>(a.get());
  }
  for (auto* probe : probes_) probe->BeginProbing();
  uint64_t total = 0;
  // The range is the saturated sum of the step counts; recorded ends and track probes are not
  // counted, so done can pass range, and Percent caps it.
  for (auto& a : algorithms_) total = SatAdd(total, a->GetStepCount());
  callback_->SetRange(0, total);
  callback_->SetStep(1);

  auto report = [&] {
    // The same volume can be reached by two sequences (a cylinder boundary
    // one track in that is also a 1 MiB boundary): it is offered once.
    if (!found_starts_.insert(result_.first_sector).second) {
      result_.Clear();
      return;
    }
    // The end is first sector plus length plus the file system's trailing sectors; a volume at
    // 2048 of 1,000,000 sectors with one trailing sector gives 1,002,049 for NoteFind to round up.
    uint64_t end = SatAdd(result_.first_sector, result_.sector_count);
    // What the volume keeps after its own length (NTFS: the backup boot sector).
    if (const FileSystemModule* fs = FindFileSystem(result_.kind)) end = SatAdd(end, fs->lost_trailing_sectors);
    if (aligned != nullptr) aligned->NoteFind(end);
    // The Clear after the callback leaves result_ empty for the next probe.
    callback_->OnPartitionFound(&result_);
    result_.Clear();
  };

  int64_t last = -1;
  for (;;) {
    // Cancellation is checked before each candidate, so a cancelled search stops after the current
    // pair of probes.
    if (callback_->IsCancelled()) break;
    callback_->Step();
    callback_->DispatchPendingMessages();
    const uint64_t position = NextCandidate(last);
    // A position beyond the device, or too large to keep in last, ends the search; the kMax of
    // exhausted sequences always lands here.
    if (position >= device_sectors_ || position > uint64_t(std::numeric_limits<int64_t>::max())) {
      for (auto* probe : probes_) probe->EndProbing();
      break;
    }
    last = static_cast<int64_t>(position);
    if (ProbeAt(position)) report();
    callback_->DispatchPendingMessages();
    // With a known geometry the sector one track after each candidate is probed too, e.g. 63
    // sectors past 16065 gives 16128.
    if (custom != nullptr) {
      const uint64_t next = SatAdd(position, custom->SectorsPerTrack());
      if (ProbeAt(next)) report();
    }
  }
  // The release store pairs with the acquire load in Run, so the pumping thread sees all of Loop's
  // writes once it sees done_.
  done_.store(true, std::memory_order_release);
}

void LostPartitionSearcher::Run(IPartitionSearchCallback* callback, const std::function<void()>& pump) {
  if (callback == nullptr) return;
  callback_ = callback;
  done_.store(false);
  // Without a pump the search runs on the calling thread and returns when it ends.
  if (!pump) {
    Loop();
    return;
  }
  std::thread worker;
  try {
    // If the thread cannot be started, Run returns without searching.
    worker = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    return;
  }
  // The pump runs at least once, however quick the search.
  do {
    pump();
  } while (!done_.load(std::memory_order_acquire));
  // By now Loop has set done_, so join only waits for the thread to finish returning.
  worker.join();
}

// --- the whole operation ----------------------------------------------------------

void LostPartitionGeometry(IStorageDev* disk, uint64_t* heads, uint64_t* sectors_per_track) {
  *heads = 0;
  *sectors_per_track = 0;
  // Only a physical disk of type DeviceTypeDisk gives a geometry; any other device leaves both
  // values zero, and AddAlgorithms then adds no custom sequence.
  auto* physical = dynamic_cast<CDiskDev*>(disk);
  if (physical == nullptr || disk->GetDeviceType() != DeviceTypeDisk) return;
  DiskGeometry geometry;
  if (!physical->QueryGeometry(&geometry)) return;
  *heads = geometry.tracks_per_cylinder;
  *sectors_per_track = geometry.sectors_per_track;
}

// AddOwnProbes and AddAlgorithms append to whatever the searcher already holds, so each call needs
// a fresh searcher.
void SearchLostPartitions(IStorageDev* disk, LostPartitionSearcher& searcher, LostPartitionList& found,
                          LostPartitionSearchProgress& progress, const std::function<void()>& pump) {
  if (disk == nullptr) return;
  searcher.SetDevice(disk);
  searcher.AddOwnProbes();
  uint64_t heads = 0, sectors_per_track = 0;
  LostPartitionGeometry(disk, &heads, &sectors_per_track);
  searcher.AddAlgorithms(heads, sectors_per_track);
  searcher.Run(&progress, pump);

  LostPartitionList finds = progress.TakeFinds();
  PartitionList listed;
  CPartitionTableAnalyze::AnalyzePartitionTable(disk, listed);
  // A find is dropped when any table entry starts at the same sector; size and kind are not
  // compared.
  for (auto& find : finds) {
    const bool in_table = std::any_of(listed.begin(), listed.end(),
                                      [&](const auto& p) { return p->first_sector == find->first_sector; });
    if (!in_table) found.push_back(std::move(find));
  }
}

std::u16string LostPartitionTitle(const LostPartitionResult& result) {
  // The title is the kind name, the label when there is one, and the first sector in parentheses,
  // e.g. "NTFS Data (2048)" for a kind named NTFS.
  std::u16string title = Utf8ToUtf16(FileSystemKindName(result.kind));
  if (!result.label.empty()) title += u" " + result.label;
  title += u" (" + Utf8ToUtf16(std::to_string(result.first_sector)) + u")";
  return title;
}

}  // namespace cr
