// The scan, ls and recover commands.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/recovery.h"
#include "cli/search_filters.h"
#include "engine/device/container_dev.h"
#include "engine/device/unreadable_sectors.h"
#include "engine/model/file_properties.h"
#include "platform/source_files.h"
#include "support/file_time.h"
#include "support/format_size.h"
#include "support/terminal_text.h"
#include "support/text.h"
#include "support/version.h"
#include "workflow/pipeline/scan_pipeline.h"
#include "workflow/save/destination.h"
#include "workflow/save/dfxml_report.h"
#include "workflow/save/file_extents.h"
#include "workflow/save/file_recover_callback.h"
#include "workflow/save/save_jobs.h"
#include "workflow/save/save_messages.h"
#include "workflow/search/file_search.h"

namespace cr::cli {
namespace {

using nlohmann::json;

// Joins the names of the set state bits with commas, always in the order deleted, lost, RAW. A
// record with the deleted and RAW bits gives "deleted,RAW"; one with none gives an empty string,
// which RunLs may then extend with "unreadable".
std::string StateText(uint8_t state) {
  std::string out;
  auto add = [&](const char* s) {
    if (!out.empty()) out += ",";
    out += s;
  };
  if (state & kStateDeleted) add("deleted");
  if (state & kStateLost) add("lost");
  if (state & kStateRaw) add("RAW");
  return out;
}

// Builds a fixed seven-character mask with one position per attribute, in the order R, H, S, D, A,
// E, C, and '-' where the bit is clear. For example, a hidden folder gives "-H-D---".
std::string AttributeText(uint16_t a) {
  std::string out;
  out += (a & kAttrReadOnly) ? 'R' : '-';
  out += (a & kAttrHidden) ? 'H' : '-';
  out += (a & kAttrSystem) ? 'S' : '-';
  out += (a & kAttrFolder) ? 'D' : '-';
  out += (a & kAttrArchive) ? 'A' : '-';
  out += (a & kAttrEncrypted) ? 'E' : '-';
  out += (a & kAttrCompressed) ? 'C' : '-';
  return out;
}

// Takes a pointer to a getter member, so one helper serves the creation, modification and access
// times alike. Gives "-" when the record's valid-field bit for that time is clear. Otherwise it
// formats the time as "YYYY-MM-DD hh:mm:ss" from the calendar conversion.
std::string TimeText(const IFileProperties* r, int32_t valid_bit, FileTime* (IFileProperties::*get)(FileTime*) const) {
  if (!(r->GetValidFields() & valid_bit)) return "-";
  FileTime t = 0;
  (r->*get)(&t);
  // A zero time is shown as absent too, even when the field is marked valid.
  if (t == 0) return "-";
  CalendarTime c = FileTimeToCalendar(t);
  // snprintf is bounded by sizeof text, so a wider value than the usual 19 characters is cut short
  // rather than written past the buffer.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return text;
}

// Makes one JSON object per found partition row. The size is the sector count times 512 before
// FormatSize turns it into text: 2048 sectors give 1048576 bytes. The label is converted from
// UTF-16 to UTF-8 for the document.
json PartitionsJson(const std::vector<FoundPartitionRow>& rows) {
  json out = json::array();
  for (const auto& r : rows) {
    const auto& p = r.info;
    out.push_back({{"type", FileSystemKindName(p.type_code)},
                   {"type_code", p.type_code},
                   {"label", Utf16ToUtf8(r.label)},
                   {"start", p.partition_start_sector},
                   {"sectors", p.sector_count},
                   {"size", FormatSize(p.sector_count * 512)},
                   {"rank", FormatRank(p.rank)},
                   {"suggested", p.suggested},
                   {"beyond_table", r.beyond_table},
                   {"files_matched", p.files_matched},
                   {"folders_matched", p.folders_matched}});
  }
  return out;
}

// The lost mode's counterpart: each find is reached through a pointer, its title comes from
// LostPartitionTitle, and its size is computed as sector_count * 512 as above.
json LostPartitionsJson(const LostPartitionList& finds) {
  json out = json::array();
  for (const auto& f : finds) {
    out.push_back({{"title", Utf16ToUtf8(LostPartitionTitle(*f))},
                   {"type", FileSystemKindName(f->kind)},
                   {"type_code", f->kind},
                   {"label", Utf16ToUtf8(f->label)},
                   {"start", f->first_sector},
                   {"sectors", f->sector_count},
                   {"size", FormatSize(f->sector_count * 512)}});
  }
  return out;
}

// The tree totals under the same key names as TreeSummary's fields, so the JSON matches the text
// summary.
json SummaryJson(const TreeSummary& s) {
  return {{"files", s.files}, {"folders", s.folders}, {"deleted", s.deleted}, {"lost", s.lost},
          {"raw", s.raw},     {"total_size", s.total_size}};
}

// "N sectors could not be read (...), first at sector S", when any could not.
void PrintUnreadableLine(IStorageDev* source) {
  // Nothing is printed when UnreadableSummaryLine returns an empty string, so a fully readable
  // source adds no line.
  if (const std::string line = UnreadableSummaryLine(source); !line.empty()) std::printf("%s\n", line.c_str());
}

// Each count is cast to unsigned long long to match %llu, whatever type uint64_t is on the
// platform.
void PrintSummary(const TreeSummary& s) {
  std::printf("Files: %llu (deleted %llu, RAW %llu), folders: %llu, lost: %llu, total size %s\n",
              static_cast<unsigned long long>(s.files), static_cast<unsigned long long>(s.deleted),
              static_cast<unsigned long long>(s.raw), static_cast<unsigned long long>(s.folders),
              static_cast<unsigned long long>(s.lost), FormatSize(s.total_size).c_str());
}

using Row = CliOption<RecoveryOptions>;

// Shared by the scan and ls tables. The setter returns the value it assigned (true), which reports
// the option as accepted.
const Row kJsonRow{
    .name = "--json",
    .help = "print one JSON document",
    .set = [](RecoveryOptions& o, const std::string&, std::string*) { return o.json = true; }};

// The search filters of ls and recover.
std::vector<Row> FilterRows() { return Lift(SearchFilterRows(), &RecoveryOptions::search); }

// A function-local static, built on the first call and reused afterwards; scan adds only --json to
// the common rows.
const CommandOptions<RecoveryOptions>& ScanOptions() {
  static const CommandOptions<RecoveryOptions> table = RecoveryTable({kJsonRow});
  return table;
}

const CommandOptions<RecoveryOptions>& LsOptions() {
  // An immediately invoked lambda builds ls's own rows (--long, --json, then the search filters)
  // once, for the static table.
  static const CommandOptions<RecoveryOptions> table = [] {
    std::vector<Row> own = {
        Row{.name = "--long",
            .help =
                "times (created, modified, accessed), attributes, and unreadable data in the state",
            .set = [](RecoveryOptions& o, const std::string&,
                      std::string*) { return o.long_listing = true; }},
        kJsonRow,
    };
    // The filter rows come from a temporary vector, so they are moved into `own` rather than
    // copied.
    for (Row& r : FilterRows()) own.push_back(std::move(r));
    return RecoveryTable(std::move(own));
  }();
  return table;
}

// Like LsOptions, built once: --out, --yes and --report, then the same search filters as ls.
const CommandOptions<RecoveryOptions>& RecoverOptions() {
  static const CommandOptions<RecoveryOptions> table = [] {
    std::vector<Row> own = {
        Row{.name = "--out",
            .value = "DIR",
            .help = "the folder the files are saved into (made when its parent folder exists)",
            .set =
                [](RecoveryOptions& o, const std::string& v, std::string* error) {
                  // An empty value such as --out "" is refused here; the row's missing text gives
                  // the same message.
                  if (v.empty()) return Refuse(error, "--out needs a folder");
                  o.out = v;
                  return true;
                },
            .missing = "--out needs a folder"},
        Row{.name = "--yes",
            .help = "save even when DIR lies on the source",
            .set = [](RecoveryOptions& o, const std::string&,
                      std::string*) { return o.yes = true; }},
        Row{.name = "--report",
            .value = "FILE",
            .help = "write a DFXML report of the saved files (where their bytes lie, times, state, "
                    "SHA-256)\n"
                    "and of the unreadable sectors; - writes it to standard output",
            .set =
                [](RecoveryOptions& o, const std::string& v, std::string* error) {
                  // An empty value is refused here; "-" is accepted as a value and handled later
                  // by OpenReport.
                  if (v.empty()) return Refuse(error, "--report needs a file name or -");
                  o.report = v;
                  return true;
                },
            .missing = "--report needs a file name or -"},
    };
    for (Row& r : FilterRows()) own.push_back(std::move(r));
    return RecoveryTable(std::move(own));
  }();
  return table;
}

// The order is parse, install the Ctrl-C handler, run the mode, then summarise the tree. The
// output is either one JSON document or text lines. It returns 2 on a usage error, RunRecovery's
// code when the run fails, 5 when Ctrl-C stopped the scan, and 0 otherwise.
int RunScan(int argc, char** argv) {
  RecoveryOptions options;
  if (!ParseCommandLine(ScanOptions(), argc, argv, options)) return 2;
  InstallInterruptHandler();
  RecoveryRun run;
  if (int rc = RunRecovery(options, &run)) return rc;
  const TreeSummary summary = SummariseTree(run.root.get());
  if (options.json) {
    json doc = {{"source", options.source},
                {"partitions", PartitionsJson(run.found)},
                {"statistics",
                 {{"fat_boot", run.statistics[SearchStatistics::FatBoot]},
                  {"fat_folders", run.statistics[SearchStatistics::FatFolders]},
                  {"ntfs_boot", run.statistics[SearchStatistics::NtfsBoot]},
                  {"ntfs_file_records", run.statistics[SearchStatistics::NtfsFileRecords]},
                  {"files_identified", run.statistics[SearchStatistics::FilesIdentified]},
                  {"total_files_found", run.statistics[SearchStatistics::TotalFilesFound]}}},
                {"summary", SummaryJson(summary)}};
    // The unreadable-sector count is 0 when the source carries no unreadable-sector map.
    const CUnreadableSectorMap* unreadable = UnreadableSectorsOf(run.source.get());
    doc["unreadable_sectors"] = unreadable != nullptr ? unreadable->TotalSectors() : 0;
    // The lost-partition list and the full-scan flag are added only in lost mode; the other modes
    // leave these keys out.
    if (options.mode == RecoveryMode::kLostPartition) {
      doc["lost_partitions"] = LostPartitionsJson(run.lost);
      doc["full_scan"] = run.full_scan;
    }
    PrintJson(doc);
    // Even in JSON mode a stopped scan exits with 5, so a script learns that the results are
    // partial from the exit code.
    return run.scan_stopped ? kExitScanStopped : kExitDone;
  }
  // In text mode the partition list is printed only in card mode, while the JSON document carries
  // run.found in every mode.
  if (options.mode == RecoveryMode::kCard) {
    std::printf("Found partitions: %zu\n", run.found.size());
    for (const auto& r : run.found) {
      std::printf("  %s at sector %llu, %llu sectors, label \"%s\", rank %s%s%s\n",
                  FileSystemKindName(r.info.type_code),
                  static_cast<unsigned long long>(r.info.partition_start_sector),
                  static_cast<unsigned long long>(r.info.sector_count),
                  EscapeControls(r.label).c_str(), FormatRank(r.info.rank).c_str(),
                  r.info.suggested ? ", suggested" : "",
                  r.beyond_table ? ", built beside the partition table" : "");
    }
  }
  PrintSummary(summary);
  PrintUnreadableLine(run.source.get());
  return run.scan_stopped ? kExitScanStopped : kExitDone;
}

// The files the search filters pick, in the search's order, checked when
// `check` is set. False (with the message) when --in names no entry.
bool SearchTree(const RecoveryOptions& options, CFileSystemNode* root, bool check, std::vector<CFileNode*>* out) {
  // Turns the filter options into search criteria; a filter that cannot be turned into criteria is
  // reported on stderr and ends the command.
  search::SearchCriteria criteria;
  std::string error;
  if (!MakeSearchCriteria(options.search, &criteria, &error)) {
    std::fprintf(stderr, "cardrecovery-cli: %s\n", error.c_str());
    return false;
  }
  criteria.location = root;
  // --in narrows the search from the root to the entry at the given listed path; a path that names
  // no entry is refused.
  if (options.search.in) {
    criteria.location = FindListedNode(root, *options.search.in);
    if (criteria.location == nullptr) {
      std::fprintf(stderr, "cardrecovery-cli: no entry %s in the tree\n", EscapeControls(*options.search.in).c_str());
      return false;
    }
  }
  // ls passes false, so listing leaves the check marks alone. recover passes true, so the save
  // then takes just the matches.
  criteria.auto_select = check;
  *out = search::RunSearch(criteria);
  return true;
}

// Lists either the filter matches, in the search's order with paths from ListedPathOf, or the
// whole tree in depth-first order. Each entry becomes one tab-separated line, or one object in the
// JSON entries array that is printed after the loop.
int RunLs(int argc, char** argv) {
  RecoveryOptions options;
  if (!ParseCommandLine(LsOptions(), argc, argv, options)) return 2;
  InstallInterruptHandler();
  RecoveryRun run;
  if (int rc = RunRecovery(options, &run)) return rc;
  std::vector<ListedNode> nodes;
  if (options.search.any) {
    std::vector<CFileNode*> matches;
    if (!SearchTree(options, run.root.get(), false, &matches)) return kExitUsage;
    // No match is not an error: the message goes to stderr, the exit code stays 0 (or 5), and JSON
    // mode still prints a document with an empty entries array.
    if (matches.empty()) std::fprintf(stderr, "%s\n", kNoFilesMatchText);
    for (CFileNode* m : matches) nodes.push_back({ListedPathOf(m, run.root.get()), m});
  } else {
    nodes = ListTree(run.root.get());
  }
  json entries = json::array();
  for (const auto& [path, node] : nodes) {
    const IFileProperties* r = node->GetRecord();
    // Nodes without a record have nothing to show and are skipped.
    if (r == nullptr) continue;
    const bool folder = r->IsFolder();
    std::string state = StateText(r->GetState());
    // --long marks the files whose data touches sectors the scan could not read.
    const bool unreadable = options.long_listing && !folder && FileTouchesUnreadable(node, run.tree_device);
    // A state of "deleted" becomes "deleted,unreadable"; an empty state becomes just "unreadable".
    if (unreadable) state += state.empty() ? "unreadable" : ",unreadable";
    // One line per entry: a name's control characters (a line end above all)
    // are escaped.
    const std::string shown = EscapeControls(folder ? path + "/" : path);
    if (options.json) {
      json e = {{"path", path}, {"folder", folder}, {"size", r->GetSize()}, {"state", state}};
      if (options.long_listing) {
        e["created"] = TimeText(r, kValidCreationTime, &IFileProperties::GetCreationTime);
        e["modified"] = TimeText(r, kValidModificationTime, &IFileProperties::GetModificationTime);
        e["accessed"] = TimeText(r, kValidAccessTime, &IFileProperties::GetAccessTime);
        e["attributes"] = AttributeText(r->GetAttributes());
      }
      entries.push_back(std::move(e));
    } else if (options.long_listing) {
      // The --long columns, in order: path, size, state, created, modified, accessed, attributes.
      std::printf("%s\t%llu\t%s\t%s\t%s\t%s\t%s\n", shown.c_str(), static_cast<unsigned long long>(r->GetSize()),
                  state.c_str(), TimeText(r, kValidCreationTime, &IFileProperties::GetCreationTime).c_str(),
                  TimeText(r, kValidModificationTime, &IFileProperties::GetModificationTime).c_str(),
                  TimeText(r, kValidAccessTime, &IFileProperties::GetAccessTime).c_str(),
                  AttributeText(r->GetAttributes()).c_str());
    } else {
      std::printf("%s\t%llu\t%s\n", shown.c_str(), static_cast<unsigned long long>(r->GetSize()), state.c_str());
    }
  }
  if (options.json) {
    json doc = {{"source", options.source}, {"entries", std::move(entries)}};
    PrintJson(doc);
  }
  return run.scan_stopped ? kExitScanStopped : kExitDone;
}

namespace {

// "N files ...:" and the first paths, then "and N more".
void PrintPaths(const char* heading, uint32_t count, const std::vector<std::string>& paths) {
  // A count of zero prints nothing, not even the heading.
  if (count == 0) return;
  std::printf("%u %s\n", count, heading);
  // At most 20 paths are shown. The remainder is computed from `count`, not from the vector's
  // size: a count of 25 prints 20 paths, then "and 5 more".
  constexpr size_t kShown = 20;
  for (size_t i = 0; i < paths.size() && i < kShown; ++i) std::printf("  %s\n", EscapeControls(paths[i]).c_str());
  if (count > kShown) std::printf("  and %u more (all of them are in the log)\n", count - uint32_t(kShown));
}

// Removes the destination folder again when this run made it and nothing
// went into it.
struct MadeFolder {
  // Stays empty when the folder existed before the run, so the destructor never removes a folder
  // the user already had.
  std::filesystem::path path;
  // Runs on every return from RunRecover once `made` is declared, failures included. The
  // error_code overloads keep a failed check or removal silent, and the folder is removed only
  // while it is still empty.
  ~MadeFolder() {
    std::error_code ec;
    if (!path.empty() && std::filesystem::is_empty(path, ec)) std::filesystem::remove(path, ec);
  }
};

}  // namespace

namespace {

// The command line as typed, for the report.
std::string CommandLine(int argc, char** argv) {
  // Starts with the program name, then every argv word, including argv[0], the command name.
  std::string line = "cardrecovery-cli";
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // A word made only of the listed characters is written as it is. An empty word or one with any
    // other character is quoted in the shell's single-quote style.
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_=.,/:+@") ==
                                           std::string::npos;
    if (!plain) {
      std::string quoted = "'";
      // Each single quote inside is written as '\'' to close, escape and reopen: it's becomes
      // 'it'\''s'.
      for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      arg = quoted + "'";
    }
    line += " " + arg;
  }
  return line;
}

// What the report says about the medium that was read.
ReportSource ReportSourceOf(const std::string& name, IStorageDev* device) {
  // The image size is the sector count times kSectorSize. The format is the container's own name
  // when the device is a container, "raw" for a regular file, and "device" for anything else, such
  // as a block device.
  ReportSource source;
  source.image_filename = name;
  source.image_size = device->GetSectorCount() * kSectorSize;
  struct stat st {};
  if (auto* container = dynamic_cast<CContainerDev*>(device)) {
    source.format = ImageFormatName(container->GetFormat());
  } else if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    source.format = "raw";
  } else {
    source.format = "device";
  }
  return source;
}

// Opens the report before the scan: a report that cannot be written is
// refused before anything is read. "-" is standard output: the report then
// owns it, and every other line of the command goes to standard error.
bool OpenReport(const RecoveryOptions& options, CDfxmlReport* report) {
  // For "-", standard output is refused when it is itself one of the files the source reads.
  if (options.report == "-") {
    if (const auto id = platform::IdentityOfDescriptor(STDOUT_FILENO); id && platform::IsSourceFile(*id)) {
      std::fprintf(stderr, "cardrecovery-cli: cannot write the report: standard output is one of the files the "
                           "source is read from\n");
      return false;
    }
    // Flushed first, so text already buffered for standard output reaches the original descriptor
    // before it is replaced.
    std::fflush(stdout);
    // dup keeps a copy of the original standard output for the report; dup2 then points descriptor
    // 1 at stderr, so every later printf lands on stderr.
    const int fd = ::dup(STDOUT_FILENO);
    if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "cardrecovery-cli: cannot write the report to standard output\n");
      return false;
    }
    report->OpenDescriptor(fd);
    return true;
  }
  // Never the medium: no file the opened source reads (the image, a segment,
  // an extent, a member disk), whatever link or name leads to it. The open
  // checks once more on the file it opened.
  if (const auto id = platform::IdentityOfPath(options.report); id && platform::IsSourceFile(*id)) {
    // The message tells apart the source path itself from another file the source reads, such as a
    // segment or member disk.
    const auto source = platform::IdentityOfPath(options.source);
    std::fprintf(stderr, "cardrecovery-cli: cannot write the report %s: %s\n", options.report.c_str(),
                 source && platform::SameFile(*source, *id) ? "it is the source"
                                                            : "it is one of the files the source is read from");
    return false;
  }
  std::string error;
  if (!report->Open(options.report, &error)) {
    std::fprintf(stderr, "cardrecovery-cli: %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Checks the destination before the long scan, creating it when only its parent exists. It opens
// the source, then the report, and runs the mode. It selects the filter matches or the whole tree,
// confirms the destination against the source, saves, and closes the report. The exit code then
// ranks what went wrong.
int RunRecover(int argc, char** argv) {
  RecoveryOptions options;
  if (!ParseCommandLine(RecoverOptions(), argc, argv, options)) {
    return kExitUsage;
  }
  // Parsing accepts a command line without --out, so its absence is refused here as a usage error
  // (2).
  if (options.out.empty()) {
    std::fprintf(stderr, "cardrecovery-cli recover: --out DIR is missing\n");
    return kExitUsage;
  }
  // The destination is checked before a long scan: it is made when its
  // parent folder is there, then validated as a save would.
  std::error_code ec;
  const std::filesystem::path out_path(options.out);
  const bool out_exists = std::filesystem::exists(out_path, ec);
  // An existing path that is not a folder is refused with 1 before anything is read.
  if (out_exists && !std::filesystem::is_directory(out_path, ec)) {
    std::fprintf(stderr, "cardrecovery-cli: %s: not a folder\n", options.out.c_str());
    return kExitError;
  }
  // Used twice: once before the folder is made, and again once it exists so the write test can
  // run.
  auto destination_refused = [&] {
    const int32_t code = ValidateDestination(options.out);
    if (code == kDestValid) return false;
    std::fprintf(stderr, "cardrecovery-cli: %s: %s\n", Utf16ToUtf8(DestinationCheckMessage(code)).c_str(),
                 options.out.c_str());
    return true;
  };
  // What no file system takes is refused before anything is made.
  if (destination_refused()) return kExitError;
  MadeFolder made;
  if (!out_exists) {
    // Only one level is made: "out/new" needs "out" to exist, since create_directory is used, not
    // create_directories.
    const std::filesystem::path parent = std::filesystem::absolute(out_path, ec).parent_path();
    if (!std::filesystem::is_directory(parent, ec)) {
      std::fprintf(stderr, "cardrecovery-cli: %s: %s\n", Utf16ToUtf8(kMsgDestinationMissing).c_str(),
                   parent.c_str());
      return kExitError;
    }
    if (!std::filesystem::create_directory(out_path, ec)) {
      std::fprintf(stderr, "cardrecovery-cli: cannot create %s: %s\n", options.out.c_str(), ec.message().c_str());
      return kExitError;
    }
    // Set only after the folder was created here, so the cleanup touches only this run's folder.
    made.path = out_path;
  }
  // Now that the folder is there, the write test too.
  if (destination_refused()) return kExitError;
  // The source is opened before any output is made: every file it reads is
  // then known, and none of them is ever written.
  RecoveryRun run;
  if (int rc = OpenRecoverySource(options, &run)) return rc;
  CDfxmlReport report;
  const bool reporting = !options.report.empty();
  // Opened only after the source, so IsSourceFile already knows every file the source reads and
  // can refuse them as report targets.
  if (reporting && !OpenReport(options, &report)) return kExitError;

  InstallInterruptHandler();
  // RunRecovery reuses the source already opened into `run` instead of opening it again.
  if (int rc = RunRecovery(options, &run)) return rc;
  if (reporting) {
    ReportCreator creator{"cardrecovery-cli", ProgramVersion(), CommandLine(argc, argv),
                          ContainerLibraryVersions()};
    report.Begin(creator, ReportSourceOf(options.source, run.source.get()), run.tree_device);
  }
  // Reports a report that could not be completed without ending the command itself; each caller
  // decides the exit code from its result.
  auto finish_report = [&]() -> bool {
    if (!reporting || report.Finish()) return true;
    std::fprintf(stderr, "cardrecovery-cli: cannot write the report %s: %s\n", options.report.c_str(),
                 "the disk refused part of it");
    return false;
  };
  CFileSystemNode* root = run.root.get();
  // A tree with no entries is not an error: the command still closes the report and exits with 0,
  // or 5 after a stopped scan.
  if (!root->HasChildren()) {
    std::printf("No files found\n");
    PrintUnreadableLine(run.source.get());
    if (!finish_report()) return kExitError;
    return run.scan_stopped ? kExitScanStopped : kExitDone;
  }
  if (options.search.any) {
    // Only the files the filters pick, checked on totals that are right.
    VisitBreadthFirst(root, [](CFileNode* n) {
      if (auto* r = dynamic_cast<CFileSystemNode*>(n)) r->RecountStatistics();
    });
    std::vector<CFileNode*> matches;
    if (!SearchTree(options, root, true, &matches)) return kExitUsage;
    if (matches.empty()) {
      std::fprintf(stderr, "%s\n", kNoFilesMatchText);
      if (!finish_report()) return kExitError;
      return run.scan_stopped ? kExitScanStopped : kExitDone;
    }
  } else {
    // The command line saves the whole tree.
    VisitBreadthFirst(root, [](CFileNode* n) {
      // Without filters every record is marked checked, then RefreshCheckStates is run from the
      // root.
      if (n->GetRecord()) n->GetRecord()->SetCheckState(kChecked);
    });
    RefreshCheckStates(root);
  }

  // Built from the tree's device, the mode and the chosen entry, so CheckDestination can tell
  // whether DIR lies on the medium being read.
  const SaveSource source = SaveSourceOf(run.tree_device, options.mode, run.chosen);
  const DestinationCheckResult check =
      CheckDestination(root, source, options.out, [&](std::u16string_view question) {
        // With --yes every question is answered yes. Without it the question is printed with a
        // hint and answered no.
        if (options.yes) return true;
        std::fprintf(stderr, "%s\n(answer it with --yes)\n", Utf16ToUtf8(std::u16string(question)).c_str());
        return false;
      });
  if (!check.ok()) {
    // When the refusal came from the unanswered on-source question, that question was already
    // printed, so the message is not repeated. Any other failure prints its message, and every
    // failure exits with 1.
    if (check.check != DestinationCheck::kOnSourceRefused || options.yes) {
      std::fprintf(stderr, "cardrecovery-cli: %s\n", Utf16ToUtf8(check.message).c_str());
    }
    return kExitError;
  }

  // Cleared so that a Ctrl-C which stopped the scan does not also cancel the save at once; the
  // same flag is handed to the save callback.
  Interrupted().store(false);
  CSaveProgressCallback callback(
      [](const SaveProgress& p) {
        // Called before the terminal check, so a test can stop the save even when stderr is not a
        // terminal.
        SimulatedInterrupt("save");
        if (!ProgressWanted()) return;
        // snprintf cuts the line at 400 bytes, so a long file name shortens the progress line
        // rather than overrunning it.
        char line[400];
        std::snprintf(line, sizeof line, "Saving %d/%d files, %s of %s  %s", p.files_done, p.files_total,
                      FormatSize(p.bytes_written).c_str(), FormatSize(p.bytes_total).c_str(),
                      EscapeControls(p.current_file).c_str());
        ProgressLine(line);
      },
      &Interrupted());
  SaveRunOptions save_options;
  // With a report the save reports to it as the observer, so the report can list the saved files.
  if (reporting) save_options.observer = &report;
  const SaveRunResult result = SaveCheckedItems(root, run.tree_device, check.folder, &callback, save_options);
  ProgressDone();
  // The report is closed before a failed save is handled, so the report is written and a write
  // failure is reported on both paths.
  const bool report_written = finish_report();
  if (result.result == kSaveRunFailed) {
    std::fprintf(stderr, "cardrecovery-cli: %s\n", result.error.c_str());
    return kExitError;
  }
  for (const auto& line : SaveResultLines(result)) std::printf("%s\n", EscapeControls(line).c_str());
  const SaveCounts& counts = result.counts;
  PrintPaths("files could not be saved:", counts.files_failed, counts.failed_paths);
  PrintPaths("files were saved incomplete (zeros where the medium could not be read):", counts.files_incomplete,
             counts.incomplete_paths);
  PrintUnreadableLine(run.source.get());
  if (run.scan_stopped) std::printf("%s\n", kScanStoppedText);
  // The order sets which code wins: a cancelled save or an unwritten report gives 1, then failed
  // files 3, a stopped scan 5, incomplete files 4. A stopped scan with two incomplete files
  // therefore exits with 5.
  if (result.result == kSaveRunStopped || !report_written) return kExitError;
  if (counts.files_failed > 0) return kExitSomeFailed;
  if (run.scan_stopped) return kExitScanStopped;
  if (counts.files_incomplete > 0) return kExitIncomplete;
  return kExitDone;
}

const char kScanHelp[] =
    "scan SOURCE [--mode ...] [--json]  scan and print the found partitions and a summary of the "
    "tree";
const char kLsHelp[] =
    "ls SOURCE [--mode ...] [--long] [--json] [filters]  list the tree: path, size, state (--long: "
    "times, attributes)";
const char kRecoverHelp[] =
    "recover SOURCE --out DIR [--mode ...] [--types ...] [--raw-only] [--no-raw] [--max-raw-size "
    "BYTES] [--yes]\n"
    "        [--report FILE|-] [filters, as ls]\n"
    "                 save every file found into DIR (--yes: even when DIR lies on the source)\n"
    "      SOURCE is a disk image file (raw, E01, VMDK, VHD, VHDX or QCOW2), a block device path, "
    "disk:N\n"
    "             or a dynamic volume ldm:NAME|GUID\n"
    "      exit codes: 0 done, 1 error or save cancelled, 2 usage, 3 some files failed,\n"
    "                  4 some files saved incomplete, 5 scan stopped (results partial)";

// Each adapter returns the command's static table as a plain OptionTable reference, for the
// registrar.
const OptionTable& ScanTable() { return ScanOptions(); }
const OptionTable& LsTable() { return LsOptions(); }
const OptionTable& RecoverTable() { return RecoverOptions(); }

// Namespace-scope objects, each constructed with a command's name, help text, runner and table
// getter.
CliCommandRegistrar scan_registrar{"scan", kScanHelp, RunScan, ScanTable};
CliCommandRegistrar ls_registrar{"ls", kLsHelp, RunLs, LsTable};
CliCommandRegistrar recover_registrar{"recover", kRecoverHelp, RunRecover, RecoverTable};

}  // namespace
}  // namespace cr::cli
