#pragma once
// What the scan, ls and recover commands share: their options, the run of the
// chosen recovery mode up to a finished tree, and Ctrl-C handling.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/search_filters.h"
#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "engine/partition/lost_partition_search.h"
#include "engine/partition/partition_table.h"
#include "support/terminal_text.h"
#include "workflow/config/recovery_mode.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace cr::cli {

struct RecoveryOptions {
  std::string source;
  std::vector<std::string> disks;       // --disk: the disks of an ldm: source
  std::string map;                      // --map: the rescue map of an image SOURCE
  RecoveryMode mode = RecoveryMode::kCard;
  bool type_filter = false;
  std::vector<int> partitions;          // --partition, 1-based
  std::vector<std::string> types;       // --types, extensions
  bool json = false;
  bool long_listing = false;
  std::string out;
  bool raw_only = false;
  bool no_raw = false;
  std::optional<uint64_t> max_raw_size;
  bool yes = false;
  bool all_entries = false;             // --all-entries (deleted mode)
  std::string report;                   // --report FILE ("-": standard output)
  SearchFilterOptions search;           // ls and recover: --name, --type, --date...
};

// The options every recovery command takes (--mode, --partition, --types
// and friends), as rows of its option table.
const std::vector<CliOption<RecoveryOptions>>& RecoveryOptionRows();

// A recovery command's table: the common rows, then `own`; one SOURCE word,
// and the checks of FinishRecoveryOptions at the end.
CommandOptions<RecoveryOptions> RecoveryTable(std::vector<CliOption<RecoveryOptions>> own);

// The SOURCE word: the first one; a second one is refused.
bool TakeSource(RecoveryOptions& options, const std::string& word, std::string* error);
// The checks of the options together: a SOURCE, filters that make criteria,
// not both --raw-only and --no-raw, --disk only for a dynamic volume.
bool FinishRecoveryOptions(RecoveryOptions& options, std::string* error);

// Parses argv (argv[0] is the command name) with the command's table. On a
// usage error prints "cardrecovery-cli COMMAND: why" to stderr and returns
// false.
template <class Target>
bool ParseCommandLine(const CommandOptions<Target>& table, int argc, char** argv, Target& target) {
  const ArgError error = table.Parse(argc, argv, target);
  if (!error) return true;
  std::fprintf(stderr, "cardrecovery-cli %s: %s\n", argv[0], EscapeControls(error.message).c_str());
  return false;
}

// The outcome of one mode run.
struct RecoveryRun {
  std::unique_ptr<IStorageDev> source;           // what was opened
  DeviceEntryList entries;                       // a disk's partitions, then its dynamic volumes
  const DeviceEntry* chosen = nullptr;           // the entry --partition chose, if any
  IStorageDev* tree_device = nullptr;            // what the tree's extents address
  std::vector<FoundPartitionRow> found;          // complete and card modes
  LostPartitionList lost;                        // lost mode: the quick search's finds
  bool full_scan = false;                        // lost mode: nothing found, the full scan ran
  SearchStatistics statistics{};
  OwnedTree<CFileSystemNode> root;
  bool scan_stopped = false;                     // Ctrl-C ended the scan early
};

// Exit codes of the commands.
inline constexpr int kExitDone = 0;
inline constexpr int kExitError = 1;          // also: the save was cancelled
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSomeFailed = 3;     // some files could not be saved
inline constexpr int kExitIncomplete = 4;     // some files hold zeros for unreadable data
inline constexpr int kExitScanStopped = 5;    // the scan was stopped: results are partial

// Said when Ctrl-C stopped the scan and the run went on with what was found.
inline constexpr char kScanStoppedText[] = "The scan was stopped before the end: the results are partial.";

// Opens the source into `run` (before the outputs are checked: every file it
// reads is then known as a source). On failure prints the message and
// returns 1; 0 on success.
int OpenRecoverySource(const RecoveryOptions& options, RecoveryRun* run);

// Opens the source (unless `run` holds it already), applies the type and RAW
// settings, runs the mode and returns the tree. On failure prints the message
// and returns the exit code (1 error, 2 usage); 0 on success.
int RunRecovery(const RecoveryOptions& options, RecoveryRun* run);

// Set by SIGINT; what it stops depends on the phase.
std::atomic<bool>& Interrupted();
void InstallInterruptHandler();
// Acts as a Ctrl-C at the first progress call of `phase` ("scan", "build" or
// "save", or "search" for the lost mode's quick search) when CR_CLI_INTERRUPT_IN names it: the tests' way to press Ctrl-C
// in a given phase.
void SimulatedInterrupt(const char* phase);

// A progress line on stderr, only when stderr is a terminal.
bool ProgressWanted();
void ProgressLine(const std::string& text);
void ProgressDone();

// "a/b/c" paths of the tree's nodes, in depth-first order (the root itself
// left out).
struct ListedNode {
  std::string path;
  CFileNode* node;
};
std::vector<ListedNode> ListTree(CFileSystemNode* root);

struct TreeSummary {
  uint64_t files = 0, folders = 0, deleted = 0, lost = 0, raw = 0, total_size = 0;
};
TreeSummary SummariseTree(CFileSystemNode* root);

}  // namespace cr::cli
