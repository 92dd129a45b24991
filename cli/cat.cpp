// The cat command: one found file's bytes to standard output, or saved under a
// chosen file name with the checks of single-file recovery (--out).

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/recovery.h"
#include "engine/model/file_properties.h"
#include "platform/source_files.h"
#include "support/terminal_text.h"
#include "support/text.h"
#include "workflow/app/save_progress_view.h"
#include "workflow/save/destination.h"
#include "workflow/save/file_recover_callback.h"
#include "workflow/save/file_writer.h"
#include "workflow/save/save_jobs.h"
#include "workflow/save/save_messages.h"

namespace cr::cli {
namespace {

namespace fs = std::filesystem;

// Filled in by ParseCommandLine from the option rows, the positional words and the finishing check
// of CatOptionTable.
struct CatOptions {
  RecoveryOptions recovery;  // SOURCE and the options of every recovery command
  std::string path;          // as ls prints it
  std::string out;           // --out FILE
  // With exactly one entry under PATH, 0 picks that entry; with several, 0 makes RunCat list them
  // instead.
  uint64_t nth = 0;          // --nth N, 1-based; 0: not given
  // Routes positional words: the first becomes SOURCE, the second PATH, and a third is refused.
  int words = 0;             // SOURCE and PATH given so far
};

// Built once, on the first call, in a function-local static; every later call returns that same
// table. The shared recovery rows are lifted onto CatOptions::recovery, and then cat's own rows
// are appended.
const CommandOptions<CatOptions>& CatOptionTable() {
  using Row = CliOption<CatOptions>;
  static const CommandOptions<CatOptions> table = [] {
    CommandOptions<CatOptions> t;
    t.rows = Lift(RecoveryOptionRows(), &CatOptions::recovery);
    const std::vector<Row> own = {
        Row{.name = "--out",
            .value = "FILE",
            .help = "save the file as FILE, with its times, after the checks of a save",
            .set =
                [](CatOptions& c, const std::string& v, std::string* error) {
                  // An empty value is refused, so an empty cat.out always means --out was not
                  // given.
                  if (v.empty()) return Refuse(error, "--out needs a file name");
                  c.out = v;
                  return true;
                }},
        Row{.name = "--nth",
            .value = "N",
            .help = "the Nth of the entries that share PATH",
            .set =
                [](CatOptions& c, const std::string& v, std::string* error) {
                  char* end = nullptr;
                  errno = 0;
                  // strtoull takes a leading '-' and wraps it ("-1" would become the largest
                  // value), so a minus sign is refused separately. errno catches overflow, *end
                  // rejects trailing text such as "3x", and 0 is refused because 0 stands for "not
                  // given".
                  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
                  if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0' || n == 0) {
                    return Refuse(error, "--nth needs a number from 1");
                  }
                  c.nth = n;
                  return true;
                }},
        Row{.name = "--yes",
            .help = "replace FILE, and save even when FILE lies on the source",
            .set = [](CatOptions& c, const std::string&,
                      std::string*) { return c.recovery.yes = true; }},
    };
    t.rows.insert(t.rows.end(), own.begin(), own.end());
    // Each call handles one word that is not an option, in command-line order.
    t.positional = [](CatOptions& c, const std::string& word, std::string* error) {
      if (c.words == 0) {
        c.recovery.source = word;
      } else if (c.words == 1) {
        c.path = word;
      } else {
        return Refuse(error, "more than one PATH: " + word);
      }
      ++c.words;
      return true;
    };
    t.finish = [](CatOptions& c, std::string* error) {
      // Runs after every word is parsed. Zero words names both missing pieces, one names PATH
      // only, and then the shared recovery checks decide.
      if (c.words < 2)
        return Refuse(error, c.words == 0 ? "SOURCE and PATH are missing" : "PATH is missing");
      return FinishRecoveryOptions(c.recovery, error);
    };
    return t;
  }();
  return table;
}

// The same static table, handed out as the generic OptionTable that the registrar takes.
const OptionTable& CatTable() { return CatOptionTable(); }

void CatFail(const std::string& message) {
  std::fprintf(stderr, "cardrecovery-cli cat: %s\n", message.c_str());
}

// Comma-joined state names in a fixed order; deleted and RAW give "deleted,RAW", and no flags give
// "".
std::string StateWords(uint8_t state) {
  std::string out;
  auto add = [&out](const char* word) { out += (out.empty() ? "" : ",") + std::string(word); };
  if (state & kStateDeleted) add("deleted");
  if (state & kStateLost) add("lost");
  if (state & kStateRaw) add("RAW");
  return out;
}

// The entries listed under `path` (ls's form; a folder's trailing "/" may be
// given).
std::vector<ListedNode> Matches(CFileSystemNode* root, std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing slashes were stripped above, but a lone "/" is kept because the loop stops at size 1.
  std::vector<ListedNode> out;
  // Every entry of the listing is compared whole. All matches are kept in listing order, which is
  // the order --nth counts in.
  for (ListedNode& entry : ListTree(root)) {
    if (entry.path == path) out.push_back(entry);
  }
  return out;
}

// Whether a write to `fd` failed because its reader went away.
bool ReaderGone(int fd) {
  // No events are requested and the timeout is 0, so poll returns at once; POLLERR is reported
  // whatever the requested events.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// "Recovering... 42%  Remaining Time: 00:00:07" on a terminal's stderr.
CSaveProgressCallback::ProgressFunction RecoveringLine(uint64_t size) {
  // The clock starts when the function is built, not at the first report. `last` is shared, so
  // copies of the lambda skip the same repeats; -1 makes the first report print.
  auto started = std::chrono::steady_clock::now();
  auto last = std::make_shared<int>(-1);
  return [size, started, last](const SaveProgress& p) {
    // The tests' Ctrl-C comes once part of the file is written.
    if (p.bytes_written > 0) SimulatedInterrupt("save");
    if (!ProgressWanted()) return;
    const app::CSaveProgressView view(size);
    const int percent = view.Percent(p.bytes_written);
    // The line is redrawn only when the whole percent changes, so many reports at 42% print once.
    if (percent == *last) return;
    *last = percent;
    // Elapsed milliseconds and bytes written are what RemainingText estimates from.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    char line[160];
    std::snprintf(line, sizeof line, "Recovering... %3d%%  Remaining Time: %s", percent,
                  view.RemainingText(static_cast<uint64_t>(ms.count()), p.bytes_written).c_str());
    ProgressLine(line);
  };
}

// Before the scan: what can be told about --out without the file.
bool OutLooksUsable(const CatOptions& cat, const RecoveryOptions& options) {
  std::error_code ec;
  // A relative FILE is resolved against the working directory, so "x.jpg" checks the working
  // directory as the destination folder.
  const fs::path target = fs::absolute(cat.out, ec);
  const fs::path folder = target.parent_path();
  const int32_t code = ValidateDestination(folder.string());
  if (code != kDestValid) {
    CatFail(Utf16ToUtf8(DestinationCheckMessage(code)) + " " + folder.string());
    return false;
  }
  if (!fs::is_directory(folder, ec)) {
    CatFail(Utf16ToUtf8(kMsgDestinationMissing) + " " + folder.string());
    return false;
  }
  // Never a file the source is read from (checked again before the save).
  if (platform::IsSourceFile(target.string())) {
    CatFail(Utf16ToUtf8(kMsgTargetIsSource) + " " + cat.out);
    return false;
  }
  struct stat st {};
  // lstat looks at FILE itself, not at a link's target; only an existing regular file needs --yes.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !options.yes) {
    CatFail(cat.out + " exists (--yes replaces it)");
    return false;
  }
  return true;
}

int CatToStdout(CFileNode* node, IStorageDev* device, int data_fd) {
  // Progress only feeds the tests' simulated interrupt; the Interrupted() flag is what lets Ctrl-C
  // stop the job.
  CSaveProgressCallback callback([](const SaveProgress&) { SimulatedInterrupt("save"); }, &Interrupted());
  FileSaveJob job(&callback, device, node, data_fd);
  const SaveResult result = job.Run();
  // Polled before the close, since a closed descriptor can no longer be asked.
  const bool reader_gone = result == kSaveFailed && ReaderGone(data_fd);
  ::close(data_fd);
  if (result == kSaveDone) {
    if (job.Counts().files_incomplete > 0) {
      CatFail("the medium could not be read in places: zeros stand for them");
      return kExitIncomplete;
    }
    return kExitDone;
  }
  // A stopped save ends with an error status and no message.
  if (result == kSaveStopped) return kExitError;
  // A reader that went away ends the copy as it ends cat: quietly.
  if (reader_gone) return 128 + SIGPIPE;
  CatFail(Utf16ToUtf8(kMsgRecoverFileFailed));
  return kExitError;
}

int CatToFile(const CatOptions& cat, const RecoveryOptions& options, const RecoveryRun& run, CFileNode* node) {
  const SingleFileCheckResult check =
      CheckSingleFileTarget(node, SaveSourceOf(run.tree_device, options.mode, run.chosen), cat.out, [&](std::u16string_view question) {
        if (options.yes) return true;
        std::fprintf(stderr, "%s\n(answer it with --yes)\n", Utf16ToUtf8(std::u16string(question)).c_str());
        return false;
      });
  if (!check.ok()) {
    // A refusal to save on the source was already shown as the question, so no second message is
    // printed.
    if (check.check != SingleFileCheck::kOnSourceRefused) CatFail(Utf16ToUtf8(check.message));
    return kExitError;
  }
  // Cleared so that a Ctrl-C seen before this point does not stop the save at once.
  Interrupted().store(false);
  CSaveProgressCallback callback(RecoveringLine(node->GetRecord()->GetSize()), &Interrupted());
  FileSaveJob job(&callback, run.tree_device, node, check.target);
  const SaveResult result = job.Run();
  // Ends the progress line before the outcome messages print.
  ProgressDone();
  const SingleFileEnd end = EndSingleFileSave(result, check.target);
  switch (end.ending) {
    case SingleFileEnding::kCompleted:
      std::printf("%s\n", Utf16ToUtf8(kMsgRecoverCompleted).c_str());
      if (job.Counts().files_incomplete > 0) {
        CatFail("the medium could not be read in places: zeros stand for them");
        return kExitIncomplete;
      }
      return kExitDone;
    case SingleFileEnding::kStopped:
      CatFail(Utf16ToUtf8(kMsgSaveCancelled));
      return kExitError;
    case SingleFileEnding::kFailed:
      CatFail(Utf16ToUtf8(kMsgRecoverFileFailed));
      return kExitError;
    // The save did not finish and the unfinished FILE could not be deleted. The cause comes first,
    // then where the leftover lies with the errno text.
    case SingleFileEnding::kDeleteFailed:
      CatFail(Utf16ToUtf8(result == kSaveStopped ? kMsgSaveCancelled : kMsgRecoverFileFailed));
      CatFail(Utf16ToUtf8(kMsgUnfinishedKept) + check.target.string() + " (" + std::strerror(end.error) + ")");
      return kExitError;
  }
  // Reached only with an ending outside the four handled above.
  return kExitError;
}

int RunCat(int argc, char** argv) {
  CatOptions cat;
  if (!ParseCommandLine(CatOptionTable(), argc, argv, cat)) return kExitUsage;
  const RecoveryOptions& options = cat.recovery;

  // Standard output carries the file's bytes alone: everything else the run
  // prints goes to standard error.
  int data_fd = -1;
  if (cat.out.empty()) {
    if (::isatty(STDOUT_FILENO)) {
      CatFail("will not write a file's bytes to a terminal (pipe or redirect it, or use --out FILE)");
      return kExitUsage;
    }
    std::fflush(stdout);
    // The file's bytes keep a copy of stdout at descriptor 3 or above, closed on exec. stdout
    // itself then becomes stderr, so any printf lands on stderr; the fflush first sends already
    // buffered output to the real stdout.
    data_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (data_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      CatFail("cannot use standard output");
      return kExitError;
    }
    // A reader that goes away ends the command as it ends cat.
    std::signal(SIGPIPE, SIG_DFL);
  }
  // The source first: the checks of --out know every file it reads.
  RecoveryRun run;
  // A nonzero status from opening the source is the exit status.
  if (int rc = OpenRecoverySource(options, &run)) return rc;
  if (!cat.out.empty() && !OutLooksUsable(cat, options)) return kExitError;
  // Without --out, a redirect such as `cat SRC PATH > SRC` is refused here. With --out, data_fd is
  // -1 and this test is skipped.
  if (const auto id = platform::IdentityOfDescriptor(data_fd); data_fd >= 0 && id && platform::IsSourceFile(*id)) {
    CatFail("standard output is one of the files the source is read from");
    return kExitError;
  }

  // Installed before RunRecovery so that Ctrl-C can stop both the recovery run and the save.
  InstallInterruptHandler();
  if (int rc = RunRecovery(options, &run)) return rc;
  const std::vector<ListedNode> matches = Matches(run.root.get(), cat.path);
  if (matches.empty()) {
    CatFail(EscapeControls(cat.path) + ": no such entry (the paths are those 'cardrecovery-cli ls' prints)");
    return kExitError;
  }
  // Two matches and no --nth lists both; --nth 3 of two also lists them; --nth 2 picks the second.
  if (cat.nth > matches.size() || (cat.nth == 0 && matches.size() > 1)) {
    // One line per entry, whatever the names hold.
    std::fprintf(stderr, "cardrecovery-cli cat: %s names %zu entries; pick one with --nth N:\n",
                 EscapeControls(cat.path).c_str(), matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
      const IFileProperties* r = matches[i].node->GetRecord();
      const bool folder = r != nullptr && r->IsFolder();
      // Tab-separated columns: the --nth to use, the path with "/" for a folder, the size (0
      // without a record) and the state words.
      std::fprintf(stderr, "  --nth %zu\t%s%s\t%llu\t%s\n", i + 1, EscapeControls(matches[i].path).c_str(), folder ? "/" : "",
                   static_cast<unsigned long long>(r != nullptr ? r->GetSize() : 0),
                   r != nullptr ? StateWords(r->GetState()).c_str() : "");
    }
    return kExitUsage;
  }
  // nth is 0 here only when there is exactly one match, so index 0 is that match.
  CFileNode* node = matches[cat.nth == 0 ? 0 : cat.nth - 1].node;
  IFileProperties* record = node->GetRecord();
  // An entry without a record is refused as a folder too.
  if (record == nullptr || record->IsFolder()) {
    CatFail(EscapeControls(cat.path) + ": is a folder");
    return kExitError;
  }
  const int rc = cat.out.empty() ? CatToStdout(node, run.tree_device, data_fd) : CatToFile(cat, options, run, node);
  // The file was saved in full, but from a stopped scan, so it gets its own exit status;
  // incomplete and failed saves keep theirs.
  if (rc == kExitDone && run.scan_stopped) {
    std::fprintf(stderr, "%s\n", kScanStoppedText);
    return kExitScanStopped;
  }
  return rc;
}

// The usage and help text for the command.
const char kCatHelp[] =
    "cat SOURCE PATH [--out FILE] [--nth N] [--yes] [--mode ...]\n"
    "                 one file's bytes to standard output (a pipe or a file, never a terminal), or with\n"
    "                 --out saved as FILE after the checks of a save (--yes: replace FILE, and save even\n"
    "                 when FILE lies on the source). PATH as 'ls' prints it; when several entries share it\n"
    "                 (a deleted and a live file of one name) they are listed and --nth N picks one.\n"
    "                 Ctrl-C stops the save and deletes the unfinished FILE.";

// Runs at static initialisation and registers "cat" with its help, entry point and option table.
CliCommandRegistrar cat_registrar{"cat", kCatHelp, RunCat, CatTable};

}  // namespace
}  // namespace cr::cli
