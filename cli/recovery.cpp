/*
 * Carries out the part that every recovery command shares: its option rows, opening the source,
 * running one of the four modes into a tree, and walking that tree. RecoveryTable joins the shared
 * rows to a command's own, and parsing fills a RecoveryOptions. RunRecovery then opens the source
 * unless the caller already has, applies the scan settings, lists a disk's entries and hands off
 * by mode; each mode fills the RecoveryRun (chosen place, tree_device, root, found or lost
 * partitions, scan_stopped). Progress goes to stderr as one line redrawn in place, and only when
 * stderr is a terminal. The process-wide Interrupted flag, set by SIGINT, cancels building, but
 * during a scan or search it stops the scan, keeps what was found, and is cleared.
 */
#include "cli/recovery.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/device/rescued_image_dev.h"
#include "engine/model/file_properties.h"
#include "engine/partition/dynamic_source.h"
#include "supervisor/crash_handler.h"
#include "support/format_size.h"
#include "support/string_table.h"
#include "support/terminal_text.h"
#include "support/test_hooks.h"
#include "support/text.h"
#include "workflow/app/deleted_place.h"
#include "workflow/app/lost_partition_mode.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/app/source.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/scan_progress.h"

namespace cr::cli {

namespace {

// Messages quote sources, paths and names: their control characters are
// escaped.
void Fail(const std::string& message) {
  // Every message is prefixed with the program name and its control characters are escaped.
  std::fprintf(stderr, "cardrecovery-cli: %s\n", EscapeControls(message).c_str());
}

// Only decimal digits are accepted, so the signs, leading spaces and prefixes that strtoull would
// tolerate are refused; errno then catches values above the unsigned long long range, as with
// "18446744073709551616".
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

// Empty pieces are kept, because the loop also runs when start reaches text.size(): "a,,b" gives
// {"a","","b"}, "a," gives {"a",""}, and "" gives {""}. Callers refuse the empty pieces
// themselves.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Scan progress on stderr: percent, the scanning dialog's counters, the
// elapsed time and the estimate. Ctrl-C cancels the scan.
class CliScanCallback : public IIntelligentSearchCallback {
 public:
  // The lock serialises the scan's calls with GetStatistics and SetStatistics. Tick is called once
  // for each whole second since SetRange: with ticks_ at 1 and 3.7 s elapsed, it runs twice to
  // reach 3. No line is drawn when CScanProgress::SetProgress returns false or stderr is not a
  // terminal.
  void SetProgress(uint64_t position) override {
    SimulatedInterrupt("scan");
    std::lock_guard lock(mutex_);
    // The elapsed clock counts seconds of the wall clock, not blocks.
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    while (ticks_ < std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) {
      progress_.Tick();
      ++ticks_;
    }
    if (!progress_.SetProgress(position + 1) || !ProgressWanted()) return;
    const SearchStatistics& s = progress_.Statistics();
    char line[320];
    // snprintf cuts the line to 319 characters if the counters and times are long.
    std::snprintf(line, sizeof line,
                  "Scanning %3d%%  FAT Boot: %llu  FAT Folders: %llu  NTFS Boot: %llu  "
                  "NTFS File Records: %llu  Files Identified: %llu  Total Files Found: %llu  "
                  "elapsed %s  left %s",
                  progress_.Percent(), static_cast<unsigned long long>(s[SearchStatistics::FatBoot]),
                  static_cast<unsigned long long>(s[SearchStatistics::FatFolders]),
                  static_cast<unsigned long long>(s[SearchStatistics::NtfsBoot]),
                  static_cast<unsigned long long>(s[SearchStatistics::NtfsFileRecords]),
                  static_cast<unsigned long long>(s[SearchStatistics::FilesIdentified]),
                  static_cast<unsigned long long>(s[SearchStatistics::TotalFilesFound]), progress_.ElapsedText().c_str(),
                  progress_.EstimateText().c_str());
    ProgressLine(line);
  }
  // Setting a new range restarts the clock and the tick count, so the elapsed time counts from
  // this range's start.
  void SetRange(uint64_t first, uint64_t last) override {
    std::lock_guard lock(mutex_);
    progress_.SetRange(first, last);
    started_ = std::chrono::steady_clock::now();
    ticks_ = 0;
  }
  // The flag is only read here; RunScanModes clears it after the scan.
  bool IsCancelled() override { return Interrupted().load(); }
  void DispatchPendingMessages() override {}
  void GetStatistics(SearchStatistics* out) override {
    std::lock_guard lock(mutex_);
    progress_.GetStatistics(out);
  }
  void SetStatistics(const SearchStatistics* in) override {
    std::lock_guard lock(mutex_);
    progress_.SetStatistics(*in);
  }

 private:
  // It guards progress_, started_ and ticks_ together.
  std::mutex mutex_;
  CScanProgress progress_;
  // started_ holds the construction time until SetRange resets it.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int64_t ticks_ = 0;
};

// Tree-building progress on stderr; Ctrl-C cancels the build.
class CliBuildCallback : public IDIRBuildCallback {
 public:
  // Each report also polls for cancellation and returns its result, so whoever builds the tree
  // learns at every step whether to stop.
  int32_t BeginPhase(std::u16string_view text, int32_t total) override {
    phase_ = EscapeControls(text);
    total_ = total;
    position_ = 0;
    Show();
    return CheckCancel();
  }
  // n is added to the position; Show clamps the percentage it draws to the phase total.
  int32_t Step(int32_t n) override {
    position_ += n;
    Show();
    return CheckCancel();
  }
  int32_t SetPosition(int32_t position) override {
    position_ = position;
    Show();
    return CheckCancel();
  }
  // The end of a phase always shows 100%, whatever the steps added up to.
  int32_t EndPhase() override {
    position_ = total_;
    Show();
    return CheckCancel();
  }
  // cancelled_ stays set once it is set, so a build goes on reporting cancelled even after the
  // flag is cleared.
  int32_t CheckCancel() override {
    SimulatedInterrupt("build");
    if (Interrupted().load()) cancelled_ = true;
    return cancelled_ ? kBuildCancelled : kBuildContinue;
  }
  // The exFAT reader counts its folders through the step total and steps.
  int32_t GetStepTotal() override { return step_total_; }
  // The step total becomes the phase total too, and a phase name is given if no BeginPhase came
  // first, so the line has a label.
  int32_t SetStepTotal(int32_t total) override {
    step_total_ = total;
    total_ = total;
    if (phase_.empty()) phase_ = "Building directory tree";
    Show();
    return 0;
  }
  // Unlike CheckCancel, this answers 1 or 0 rather than the kBuild codes.
  int32_t IsBuildCancelled() override {
    if (Interrupted().load()) cancelled_ = true;
    return cancelled_ ? 1 : 0;
  }
  std::u16string GetText(int32_t id) override { return GetStringText(id); }

 private:
  // The percentage is position clamped to 0..total, times 100, over total: 37 of 200 gives 18, and
  // 150 of 100 gives 100. The line is redrawn only when the phase or the percentage changes;
  // shown_percent_ starting at -1 forces the first draw.
  void Show() {
    if (!ProgressWanted()) return;
    int percent = 0;
    if (total_ > 0) percent = static_cast<int>(std::clamp<int64_t>(position_, 0, total_) * 100 / total_);
    if (phase_ == shown_phase_ && percent == shown_percent_) return;
    shown_phase_ = phase_;
    shown_percent_ = percent;
    char line[300];
    std::snprintf(line, sizeof line, "%s %3d%%", phase_.c_str(), percent);
    ProgressLine(line);
  }

  std::string phase_, shown_phase_;
  int shown_percent_ = -1;
  int32_t total_ = 0;
  int32_t step_total_ = 0;
  int64_t position_ = 0;
  bool cancelled_ = false;
};

void ApplySettings(const RecoveryOptions& options) {
  ScanSettings& settings = GetScanSettings();
  // Entering a mode selects every type; --types then narrows the selection,
  // which keeps catalogue order (the first analyser that accepts a sector wins).
  app::EnterMode(options.mode);
  if (!options.types.empty()) {
    std::vector<int32_t> wanted;
    for (const auto& ext : options.types) {
      const FileTypeEntry* entry = FileTypeCatalogue::Instance().FindByExtension(Utf8ToUtf16(ext));
      // An extension the catalogue does not know is skipped; the --types setter has already
      // refused unknown ones.
      if (entry != nullptr) wanted.push_back(entry->typeId);
    }
    std::erase_if(settings.SelectedFileTypes, [&](int32_t id) {
      return std::find(wanted.begin(), wanted.end(), id) == wanted.end();
    });
  }
  // RawFilesOnly and RecoverRawFiles are both written on every call, so earlier settings never
  // carry over; MaxRawFileSize changes only when --max-raw-size was given.
  settings.RawFilesOnly = options.raw_only ? 1 : 0;
  settings.RecoverRawFiles = options.no_raw ? 0 : 1;
  if (options.max_raw_size) settings.MaxRawFileSize = *options.max_raw_size;
}

// Rows are numbered from 1, the way complete mode's --partition N counts them.
void PrintFoundPartitions(const std::vector<FoundPartitionRow>& rows) {
  std::printf("%-3s %-9s %-15s %12s %12s %10s %5s %-9s %12s %13s\n", "#", "Partition", "Label",
              "Start LBA", "Sectors", "Size", "Rank", "Suggested", "Files Match", "Folders Match");
  int n = 1;
  for (const auto& r : rows) {
    const auto& p = r.info;
    std::printf("%-3d %-9s %-15s %12llu %12llu %10s %5s %-9s %12llu %13llu\n", n++,
                FileSystemKindName(p.type_code), EscapeControls(r.label).c_str(),
                static_cast<unsigned long long>(p.partition_start_sector),
                static_cast<unsigned long long>(p.sector_count),
                FormatSize(p.sector_count * kSectorSize).c_str(), FormatRank(p.rank).c_str(),
                p.suggested ? "yes" : "no", static_cast<unsigned long long>(p.files_matched),
                static_cast<unsigned long long>(p.folders_matched));
  }
}

// The entry --partition N names, counted as "partitions" lists them: the
// disk's partitions, then its dynamic volumes. Null (after the message)
// when N is out of range.
const DeviceEntry* EntryNumber(RecoveryRun* run, int n) {
  // N is 1-based: with three entries only 1 to 3 are accepted, and any other number prints the
  // hint and yields null.
  if (n < 1 || n > static_cast<int>(run->entries.size())) {
    Fail("Please select a partition to recover. (--partition N, see 'cardrecovery-cli partitions')");
    return nullptr;
  }
  return &run->entries[static_cast<size_t>(n - 1)];
}

int RunDeletedMode(const RecoveryOptions& options, RecoveryRun* run) {
  // On a disk, --partition N picks one place; several name the places the
  // choice is made among.
  const DeviceEntry* chosen = nullptr;
  std::vector<const DeviceEntry*> places;
  // --partition is read only on a whole disk. One number fixes the place; several give the places
  // to choose among; none offers every listed entry. On other devices chosen stays null and places
  // stays empty.
  if (run->source->GetDeviceType() == DeviceTypeDisk) {
    for (int n : options.partitions) {
      const DeviceEntry* e = EntryNumber(run, n);
      if (e == nullptr) return 2;
      places.push_back(e);
    }
    if (places.size() == 1) chosen = places.front();
    if (options.partitions.empty()) places = app::ListedEntries(run->entries);
  }
  // The place is chosen from the chosen entry or from the candidate places; the two failure
  // statuses are mapped to exit codes 2 and 1.
  const app::DeletedPlace place = app::ChooseDeletedPlace(run->source.get(), chosen, places);
  if (place.status == app::DeletedPlaceStatus::kSelectPartition) {
    Fail(
        "Please select a partition to recover. (--partition N, see 'cardrecovery-cli partitions')");
    return 2;
  }
  if (place.status == app::DeletedPlaceStatus::kNotRecognized) {
    Fail("The file system cannot be recognized.");
    return 1;
  }
  run->chosen = place.entry;
  run->tree_device = place.device;
  CliBuildCallback callback;
  const app::ModeStatus status = app::RunDeletedMode(
      place.device, place.partition, options.all_entries, &callback, {}, &run->root);
  // The progress line is ended before any message, so the message starts on a line of its own.
  ProgressDone();
  if (status == app::ModeStatus::kNotRecognized) {
    Fail("The file system cannot be recognized.");
    return 1;
  }
  if (status == app::ModeStatus::kCancelled) {
    Fail("Building is cancelled.");
    return 1;
  }
  return 0;
}

int RunScanModes(const RecoveryOptions& options, RecoveryRun* run) {
  IStorageDev* source = run->source.get();
  DeviceEntry probed;
  const DeviceEntry* entry = nullptr;
  std::vector<const DeviceEntry*> listed;
  // A non-disk source is probed as a single volume. In card mode one --partition number replaces
  // the scanned device with that entry's device alone. Several numbers keep the whole disk and
  // list the places to build. Otherwise every listed entry is offered.
  if (source->GetDeviceType() != DeviceTypeDisk) {
    probed = app::ProbedVolumeDeviceEntry(source);
    entry = &probed;
  } else if (options.mode == RecoveryMode::kCard && options.partitions.size() == 1) {
    // One place of the disk: that partition or dynamic volume alone.
    entry = EntryNumber(run, options.partitions[0]);
    // An entry without a device of its own ends the command with exit code 2.
    if (entry == nullptr || !entry->device) return 2;
    run->chosen = entry;
    source = entry->device.get();
  } else if (options.mode == RecoveryMode::kCard && !options.partitions.empty()) {
    // Several places of the disk: the whole disk, built where they lie.
    for (int n : options.partitions) {
      const DeviceEntry* e = EntryNumber(run, n);
      if (e == nullptr) return 2;
      listed.push_back(e);
    }
  } else {
    listed = app::ListedEntries(run->entries);
  }
  // tree_device is whatever was scanned: the source itself, or the single partition chosen in its
  // place.
  run->tree_device = source;

  CliScanCallback scan_callback;
  CliBuildCallback build_callback;
  PipelineHooks hooks;
  hooks.scan = &scan_callback;
  hooks.build = &build_callback;
  CScanPipeline pipeline(source, hooks);
  pipeline.Prepare();
  if (!pipeline.Scan()) {
    Fail("cannot start the scan");
    return 1;
  }
  ProgressDone();
  // Ctrl-C during the scan keeps what was found and goes on; the commands
  // then say that the results are partial.
  run->scan_stopped = Interrupted().exchange(false);
  if (run->scan_stopped) std::fprintf(stderr, "%s\n", kScanStoppedText);
  run->found = pipeline.PartitionRows();
  run->statistics = pipeline.Statistics();

  app::ModeStatus status = app::ModeStatus::kOk;
  // In complete mode, --partition numbers index the pipeline's found partitions from 1; without
  // them the suggested ones are built, and when none were found `chosen` stays empty.
  if (options.mode == RecoveryMode::kComplete) {
    if (!options.json) PrintFoundPartitions(run->found);
    SearchedPartitionList chosen;
    if (!pipeline.Partitions().empty()) {
      if (options.partitions.empty()) {
        chosen = pipeline.SuggestedPartitions();
      } else {
        for (int n : options.partitions) {
          if (n < 1 || n > static_cast<int>(pipeline.Partitions().size())) {
            Fail("no found partition " + std::to_string(n));
            return 2;
          }
          chosen.push_back(pipeline.Partitions()[static_cast<size_t>(n - 1)]);
        }
      }
    }
    std::string message;
    status = app::BuildCompleteResult(pipeline, chosen, &run->root, &message);
    if (status == app::ModeStatus::kRefused) {
      Fail(message);
      return 1;
    }
  } else {
    // The last argument is true only when no --partition was given.
    status = app::BuildCardResult(pipeline, entry, listed, options.type_filter, &run->root,
                                  options.partitions.empty());
    // Found partitions the table does not account for were built too: the
    // found list says which.
    const SearchedPartitionList& beyond = pipeline.BeyondTable();
    // beyond_table is set by position, bounded by both lists, so a row without a matching found
    // partition keeps its value.
    for (size_t i = 0; i < pipeline.Partitions().size() && i < run->found.size(); ++i) {
      run->found[i].beyond_table =
          std::find(beyond.begin(), beyond.end(), pipeline.Partitions()[i]) != beyond.end();
    }
    // The note goes to stderr and is left out when --json is given.
    if (!beyond.empty() && !options.json) {
      std::string line = "Also built, where the partition table lists no such file system:";
      for (size_t i = 0; i < beyond.size(); ++i) {
        line += (i == 0 ? " " : ", ") + std::string(FileSystemKindName(beyond[i]->type_code)) +
                " at sector " + std::to_string(beyond[i]->partition_start_sector);
      }
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  ProgressDone();
  if (status == app::ModeStatus::kCancelled) {
    Fail("Building is cancelled.");
    return 1;
  }
  if (status == app::ModeStatus::kNoRoot || !run->root) {
    Fail("BuildRootFileNode() == null");
    return 1;
  }
  // Complete mode fails only when the root is empty and the scan found no partition at all.
  if (options.mode == RecoveryMode::kComplete && !run->root->HasChildren() && pipeline.Partitions().empty()) {
    Fail("Cannot find any files on this device.");
    return 1;
  }
  return 0;
}

// "To find other missing partitions and possibly more files, please search
// the entire disk." (the lost-partition page's hint).
constexpr int kTextSearchEntireDisk = 264;

// Finds are numbered from 1, the way lost mode's --partition N counts them.
void PrintLostPartitions(const LostPartitionList& finds) {
  std::printf("%-3s %-40s %12s %12s %10s\n", "#", "Lost Partition", "Start LBA", "Sectors", "Capacity");
  int n = 1;
  for (const auto& f : finds) {
    std::printf("%-3d %-40s %12llu %12llu %10s\n", n++, EscapeControls(LostPartitionTitle(*f)).c_str(),
                static_cast<unsigned long long>(f->first_sector), static_cast<unsigned long long>(f->sector_count),
                FormatSize(f->sector_count * kSectorSize).c_str());
  }
}

// Mode 2: the quick search; the finds chosen with --partition (or all) are
// opened under one root. Nothing found: the full scan of the complete mode.
int RunLostMode(const RecoveryOptions& options, RecoveryRun* run) {
  IStorageDev* disk = run->source.get();
  // The quick search needs a whole disk; any other source gives exit code 2.
  if (!app::IsWholeDisk(disk)) {
    Fail(app::kSelectDiskText);
    return 2;
  }
  LostPartitionSearchProgress progress;
  int shown = -1;
  // The search calls this repeatedly. It turns Ctrl-C into a cancel of the search, redraws only
  // when the percentage changes, and waits 50 ms between polls.
  auto pump = [&] {
    SimulatedInterrupt("search");
    if (Interrupted().load()) progress.Cancel();
    if (ProgressWanted() && progress.Percent() != shown) {
      shown = progress.Percent();
      ProgressLine("Quick scan lost partitons " + std::to_string(shown) + "%  Elasped Time: " +
                   progress.ElapsedText() + "  Estimated Time Left: " + progress.EstimateText());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  run->lost = app::RunLostPartitionSearch(disk, progress, pump);
  ProgressDone();
  // Ctrl-C during the search keeps the finds so far.
  run->scan_stopped = Interrupted().exchange(false);
  if (run->scan_stopped) std::fprintf(stderr, "%s\n", kScanStoppedText);

  // With no finds, the run falls back to the complete mode on a copy of the options, and full_scan
  // records that it did.
  if (run->lost.empty()) {
    // Stopped before anything was found: no full scan either.
    if (run->scan_stopped) return kExitScanStopped;
    std::fprintf(stderr, "%s: %s\n", app::kPreparingFullScanTitle, app::kPreparingFullScanText);
    run->full_scan = true;
    RecoveryOptions complete = options;
    complete.mode = RecoveryMode::kComplete;
    return RunScanModes(complete, run);
  }
  if (!options.json) {
    PrintLostPartitions(run->lost);
    // The quick search stops at what it found; the full scan may find more.
    std::fprintf(stderr, "%s (--mode complete)\n",
                 Utf16ToUtf8(GetStringText(kTextSearchEntireDisk)).c_str());
  }

  std::vector<const LostPartitionResult*> chosen;
  // Without --partition every find is opened; numbers outside 1 to the number of finds give exit
  // code 2.
  if (options.partitions.empty()) {
    for (const auto& f : run->lost) chosen.push_back(f.get());
  } else {
    for (int n : options.partitions) {
      if (n < 1 || n > static_cast<int>(run->lost.size())) {
        Fail("no lost partition " + std::to_string(n));
        return 2;
      }
      chosen.push_back(run->lost[static_cast<size_t>(n - 1)].get());
    }
  }
  run->tree_device = disk;
  // A fresh root folder holds the finds: each tree that opens is appended to it, and a find that
  // yields no tree is skipped.
  run->root.reset(NewRootFolder());
  CliBuildCallback callback;
  for (const LostPartitionResult* find : chosen) {
    CFileSystemNode* tree = nullptr;
    const app::ModeStatus status = app::OpenLostPartition(disk, *find, &callback, {}, &tree);
    ProgressDone();
    if (status == app::ModeStatus::kCancelled) {
      Fail("Building is cancelled.");
      return 1;
    }
    if (tree != nullptr) run->root->AppendChild(tree);
  }
  return 0;
}

// The handler only stores to an atomic; the callbacks and the pump poll the flag.
void OnInterrupt(int) { Interrupted().store(true); }

}  // namespace

// A function-local static, so the flag exists before the handler or any callback first uses it.
std::atomic<bool>& Interrupted() {
  static std::atomic<bool> flag{false};
  return flag;
}

// A test hook can name a phase; the first call in that phase sets the flag, once per process
// because of `done`. Before that, the scan phase may also be asked to crash for a test.
void SimulatedInterrupt(const char* phase) {
  if (std::strcmp(phase, "scan") == 0) CrashIfAskedForTest();
  static const char* wanted = TestHookValue("CR_CLI_INTERRUPT_IN");
  static std::atomic<bool> done{false};
  if (wanted != nullptr && std::strcmp(wanted, phase) == 0 && !done.exchange(true)) Interrupted().store(true);
}

// sa_flags stays zero, so SA_RESTART is not set.
void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool ProgressWanted() {
  // The terminal check is made once, and that answer is kept for the whole run.
  static const bool wanted = isatty(STDERR_FILENO) != 0;
  return wanted;
}

namespace {
// Whether a progress line was drawn without a newline yet.
bool g_line_open = false;
}

void ProgressLine(const std::string& text) {
  // "\r" returns to column 0 and "\033[K" clears the rest of the line, so a shorter line leaves
  // nothing of the longer one before it.
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  std::fflush(stderr);
  g_line_open = true;
}

// A newline is written only when a progress line is open, so calling this several times, or with
// no progress shown, adds no blank lines.
void ProgressDone() {
  if (g_line_open) {
    std::fputc('\n', stderr);
    g_line_open = false;
  }
}

// These rows are built once and shared by every recovery command; RecoveryTable copies them.
const std::vector<CliOption<RecoveryOptions>>& RecoveryOptionRows() {
  using Row = CliOption<RecoveryOptions>;
  using O = RecoveryOptions;
  static const std::vector<Row> rows = {
      Row{.name = "--mode",
          .value = "card|complete|deleted|lost",
          .help =
              "card: scan and build what the card holds (default);\n"
              "on a disk, --partition N scans that partition or dynamic volume alone\n"
              "(numbered as 'partitions' lists them: partitions, then dynamic volumes);\n"
              "complete: list the found partitions, build the suggested ones or --partition "
              "N[,N...];\n"
              "deleted: deleted files of a partition whose boot sector is intact (--partition N on "
              "a disk)\n"
              "(FAT12/16/32, NTFS and exFAT; card and complete modes read exFAT volumes too)\n"
              "lost: quick search of a whole disk for partitions its table lost; opens the finds\n"
              "(--partition N[,N...], else all); when none is found, goes on as complete",
          .set =
              [](O& o, const std::string& v, std::string* error) {
                if (v == "card")
                  o.mode = RecoveryMode::kCard;
                else if (v == "complete")
                  o.mode = RecoveryMode::kComplete;
                else if (v == "deleted")
                  o.mode = RecoveryMode::kDeleted;
                else if (v == "lost")
                  o.mode = RecoveryMode::kLostPartition;
                else
                  return Refuse(error, "unknown mode " + v + " (card, complete, deleted or lost)");
                return true;
              },
          .missing = "--mode needs card, complete, deleted or lost"},
      Row{.name = "--partition",
          .value = "N[,N...]",
          .help = "which partitions or volumes the mode reads (see --mode)",
          .set =
              [](O& o, const std::string& v, std::string* error) {
                // Each piece must be 1 to 1000000: "1,3" appends 1 and 3, while "2,,3" and "0" are
                // refused. A repeated --partition appends to the numbers already given.
                for (auto& t : SplitList(v)) {
                  uint64_t n = 0;
                  if (!ParseNumber(t, &n) || n == 0 || n > 1000000)
                    return Refuse(error, "bad partition number " + t);
                  o.partitions.push_back(static_cast<int>(n));
                }
                return true;
              },
          .missing = "--partition needs N[,N...]"},
      Row{.name = "--all-entries",
          .help = "deleted mode: live files and every folder as well, not only deleted files",
          .set = [](O& o, const std::string&, std::string*) { return o.all_entries = true; }},
      Row{.name = "--type-filter",
          .help = "keep only files of the selected types (card mode)",
          .set = [](O& o, const std::string&, std::string*) { return o.type_filter = true; }},
      Row{.name = "--types",
          .value = "jpg,png,...",
          .help = "narrow the RAW file types (catalogue order is kept)",
          .set =
              [](O& o, const std::string& v, std::string* error) {
                // Every piece must be a non-empty extension the catalogue knows; a repeated
                // --types appends.
                if (v.empty()) return Refuse(error, "--types needs a list of extensions");
                for (auto& t : SplitList(v)) {
                  if (t.empty()) return Refuse(error, "empty type in --types");
                  if (!FileTypeCatalogue::Instance().FindByExtension(Utf8ToUtf16(t))) {
                    return Refuse(error, "unknown file type " + t);
                  }
                  o.types.push_back(t);
                }
                return true;
              },
          .missing = "--types needs a list of extensions"},
      Row{.name = "--raw-only",
          .help = "only carved files",
          .set = [](O& o, const std::string&, std::string*) { return o.raw_only = true; }},
      Row{.name = "--no-raw",
          .help = "no carving",
          .set = [](O& o, const std::string&, std::string*) { return o.no_raw = true; }},
      Row{.name = "--max-raw-size",
          .value = "BYTES",
          .help = "largest carved file",
          .set =
              [](O& o, const std::string& v, std::string* error) {
                // Any number that fits in 64 bits is taken, 0 included.
                uint64_t n = 0;
                if (!ParseNumber(v, &n))
                  return Refuse(error, "--max-raw-size needs a number of bytes");
                o.max_raw_size = n;
                return true;
              },
          .missing = "--max-raw-size needs a number of bytes"},
      Row{.name = "--disk",
          .value = "SOURCE",
          .help = "a disk or image of a dynamic-disk group, for SOURCE ldm:NAME or ldm:GUID\n"
                  "(repeatable; without it the machine's disks are searched)",
          .set =
              [](O& o, const std::string& v, std::string* error) {
                // Each --disk appends one more disk; FinishRecoveryOptions later accepts them only
                // with an ldm: source.
                if (v.empty()) return Refuse(error, "--disk needs a disk, image or disk:N");
                o.disks.push_back(v);
                return true;
              },
          .missing = "--disk needs a disk, image or disk:N"},
      Row{.name = "--map",
          .value = "FILE",
          .help = "the rescue map of an image made by the image command (found beside it by name)",
          .set =
              [](O& o, const std::string& v, std::string* error) {
                // The map is only stored here; a non-empty map makes OpenRecoverySource open the
                // source as a rescued image.
                if (v.empty()) return Refuse(error, "--map needs a map file");
                o.map = v;
                return true;
              },
          .missing = "--map needs a map file"},
  };
  return rows;
}

// A second non-option word is refused, so a command takes exactly one SOURCE.
bool TakeSource(RecoveryOptions& options, const std::string& word, std::string* error) {
  if (!options.source.empty()) return Refuse(error, "more than one SOURCE: " + word);
  options.source = word;
  return true;
}

// It runs after the last word: the source must be present, the search criteria are built only to
// check them and are then dropped, and options that exclude each other are refused.
bool FinishRecoveryOptions(RecoveryOptions& options, std::string* error) {
  if (options.source.empty()) return Refuse(error, "SOURCE is missing");
  if (options.search.any) {
    search::SearchCriteria criteria;
    if (!MakeSearchCriteria(options.search, &criteria, error)) return false;
  }
  if (options.raw_only && options.no_raw)
    return Refuse(error, "--raw-only and --no-raw exclude each other");
  if (!options.disks.empty() && !IsDynamicVolumeSource(options.source)) {
    return Refuse(error, "--disk is for a dynamic-disk volume (ldm:NAME or ldm:GUID)");
  }
  return true;
}

// The shared rows come first and the command's own after them; since lookup takes the first row
// with a matching name, an own row cannot replace a shared one of the same name.
CommandOptions<RecoveryOptions> RecoveryTable(std::vector<CliOption<RecoveryOptions>> own) {
  CommandOptions<RecoveryOptions> table;
  table.rows = RecoveryOptionRows();
  table.rows.insert(table.rows.end(), own.begin(), own.end());
  table.positional = TakeSource;
  table.finish = FinishRecoveryOptions;
  return table;
}

// With --map the source is opened as a rescued image together with its map, and the --disk list is
// not passed on.
int OpenRecoverySource(const RecoveryOptions& options, RecoveryRun* run) {
  std::string error;
  run->source = options.map.empty() ? app::OpenSource(options.source, options.disks, &error)
                                    : OpenRescuedImage(options.source, options.map, &error);
  if (!run->source) {
    Fail(error);
    return 1;
  }
  return 0;
}

// The caller may have opened the source already. Settings are applied before any mode runs, and
// the entries are listed only for a whole disk, so on other sources EntryNumber finds an empty
// list.
int RunRecovery(const RecoveryOptions& options, RecoveryRun* run) {
  if (!run->source) {
    if (int rc = OpenRecoverySource(options, run)) return rc;
  }
  ApplySettings(options);
  if (run->source->GetDeviceType() == DeviceTypeDisk) {
    ListDiskEntries({run->source.get()}, run->entries);
  }
  if (options.mode == RecoveryMode::kDeleted) return RunDeletedMode(options, run);
  if (options.mode == RecoveryMode::kLostPartition) return RunLostMode(options, run);
  return RunScanModes(options, run);
}

// A depth-first walk with an explicit stack: the children are pushed in reverse so they pop in
// sibling order. The root is not listed. A root holding A (child x) and B gives "A", "A/x", "B",
// and a node without a record is named "?".
std::vector<ListedNode> ListTree(CFileSystemNode* root) {
  std::vector<ListedNode> out;
  if (root == nullptr) return out;
  struct Item {
    CFileNode* node;
    std::string prefix;
  };
  std::vector<Item> stack;
  auto push_children = [&](CFileNode* n, const std::string& prefix) {
    std::vector<CFileNode*> kids;
    for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, prefix});
  };
  push_children(root, "");
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    std::string name = item.node->GetRecord() ? Utf16ToUtf8(std::u16string(item.node->GetRecord()->GetNameView()))
                                              : std::string("?");
    std::string path = item.prefix.empty() ? name : item.prefix + "/" + name;
    out.push_back({path, item.node});
    push_children(item.node, path);
  }
  return out;
}

// The root is skipped. lost counts folders and files alike, while size, deleted and raw are
// counted for files only; nodes without a record are not counted.
TreeSummary SummariseTree(CFileSystemNode* root) {
  TreeSummary s;
  VisitBreadthFirst(root, [&](CFileNode* n) {
    if (n == root) return;
    IFileProperties* r = n->GetRecord();
    if (r == nullptr) return;
    const uint8_t state = r->GetState();
    if (state & kStateLost) ++s.lost;
    if (r->IsFolder()) {
      ++s.folders;
      return;
    }
    ++s.files;
    s.total_size += r->GetSize();
    if (state & kStateDeleted) ++s.deleted;
    if (state & kStateRaw) ++s.raw;
  });
  return s;
}

}  // namespace cr::cli
