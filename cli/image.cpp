// The image command: a copy of a medium in passes, the readable parts first,
// with a GNU ddrescue map of what was rescued; a copy stopped with Ctrl-C (or
// killed) goes on from its map when the command is run again.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/recovery.h"
#include "engine/device/rescue_map.h"
#include "platform/output_file.h"
#include "platform/read_only_file.h"
#include "platform/source_files.h"
#include "support/format_size.h"
#include "support/terminal_text.h"
#include "support/test_hooks.h"
#include "support/version.h"
#include "workflow/app/source.h"
#include "workflow/imaging/imager.h"
#include "workflow/save/destination.h"

namespace cr::cli {
namespace {

namespace fs = std::filesystem;

// Filled by ParseImageArguments: source and out come from the two words, map defaults to out plus
// ".map", and retries is between 0 and 1000.
struct ImageOptions {
  std::string source;
  std::string out;
  std::string map;  // --map; default OUT + ".map"
  int retries = 0;
};

// Runtime failures exit with 1 and ImageUsage exits with 2. Both escape control characters in the
// message.
int ImageFail(const std::string& message) {
  std::fprintf(stderr, "cardrecovery-cli image: %s\n", EscapeControls(message).c_str());
  return 1;
}

int ImageUsage(const std::string& message) {
  std::fprintf(stderr, "cardrecovery-cli image: %s\n", EscapeControls(message).c_str());
  return 2;
}

struct ImageArgs {
  ImageOptions options;
  std::vector<std::string> words;  // SOURCE and OUT
};

const CommandOptions<ImageArgs>& ImageTable() {
  using Row = CliOption<ImageArgs>;
  static const CommandOptions<ImageArgs> table = [] {
    CommandOptions<ImageArgs> t;
    t.rows = {
        Row{.name = "--map",
            .value = "FILE",
            .help = "the rescue map (GNU ddrescue's format); default OUT.map beside the image",
            .set =
                [](ImageArgs& a, const std::string& v, std::string* error) {
                  // An empty --map value is refused here, because the finish step would otherwise
                  // quietly replace it with the default.
                  if (v.empty()) return Refuse(error, "--map needs a file name");
                  a.options.map = v;
                  return true;
                }},
        Row{.name = "--retries",
            .value = "N",
            .help = "read the sectors that failed N more times (0 to 1000; default 0)",
            .set =
                [](ImageArgs& a, const std::string& v, std::string* error) {
                  // strtol checks both errno and the end pointer. "12" passes, while "", "12x",
                  // "-1" and "1001" are refused. The range also keeps the cast to int exact.
                  char* end = nullptr;
                  errno = 0;
                  const long n = std::strtol(v.c_str(), &end, 10);
                  if (v.empty() || errno != 0 || *end != '\0' || n < 0 || n > 1000) {
                    return Refuse(error, "--retries needs a number from 0 to 1000");
                  }
                  a.options.retries = static_cast<int>(n);
                  return true;
                }},
    };
    // The first word is SOURCE and the second is OUT; a third word is refused.
    t.positional = [](ImageArgs& a, const std::string& word, std::string* error) {
      if (a.words.size() >= 2) return Refuse(error, "more than one OUT: " + word);
      a.words.push_back(word);
      return true;
    };
    // Runs after all words are read. Both words must be present, then an unset map becomes
    // OUT.map; for example, OUT "disk.img" gives "disk.img.map".
    t.finish = [](ImageArgs& a, std::string* error) {
      if (a.words.size() < 2)
        return Refuse(error, a.words.empty() ? "SOURCE and OUT are missing" : "OUT is missing");
      a.options.source = a.words[0];
      a.options.out = a.words[1];
      if (a.options.map.empty()) a.options.map = a.options.out + ".map";
      return true;
    };
    return t;
  }();
  return table;
}

const OptionTable& ImageOptionTable() { return ImageTable(); }

int ParseImageArguments(int argc, char** argv, ImageOptions* options) {
  ImageArgs args;
  // Parse errors become exit code 2 through ImageUsage. On success the caller gets 0 and the
  // filled options.
  if (const ArgError error = ImageTable().Parse(argc, argv, args)) return ImageUsage(error.message);
  *options = args.options;
  return 0;
}

// "1:05" or "2:03:09".
std::string Duration(double seconds) {
  // Rounds to the nearest second. For example, 65.4 gives 65, shown as "1:05", and 7389 gives
  // "2:03:09". Callers pass only non-negative values.
  const auto s = static_cast<uint64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(
        text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
        static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

// Names the phase after the rescue-map status that is being worked on. Any other value, the
// finished status included, reads "finished".
const char* PhaseName(const imaging::ImagingFigures& f) {
  switch (f.phase) {
    case rescue::kNonTried:
      return "copying";
    case rescue::kNonTrimmed:
      return "trimming";
    case rescue::kNonScraped:
      return "scraping";
    case rescue::kBadSector:
      return "retrying";
    default:
      return "finished";
  }
}

std::string FiguresLine(const imaging::ImagingFigures& f) {
  std::string line = std::string(PhaseName(f)) + ": rescued " + FormatSize(f.rescued_bytes) +
                     " of " + FormatSize(f.total_bytes) + ", " + std::to_string(f.bad_areas) +
                     " bad areas (" + FormatSize(f.bad_bytes) + "), " +
                     FormatSize(static_cast<uint64_t>(f.read_rate)) + "/s";
  // The time left is shown only when it is known (not negative) and the copy has not finished.
  if (f.seconds_left >= 0 && f.phase != rescue::kFinished)
    line += ", " + Duration(f.seconds_left) + " left";
  return line;
}

// The folder a new file named `path` goes in.
fs::path FolderOf(const std::string& path) {
  // If the absolute path cannot be built, the current folder is checked instead.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? fs::path(".") : absolute.parent_path();
}

int RunImage(int argc, char** argv) {
  ImageOptions options;
  if (int rc = ParseImageArguments(argc, argv, &options)) return rc;

  std::string error;
  auto source = app::OpenSource(options.source, &error);
  if (!source) return ImageFail(error);
  const uint64_t bytes = source->GetSectorCount() * kSectorSize;

  // Neither the image nor its map may land on the medium being copied.
  const SaveSource save_source = SaveSourceOf(source.get());
  // Each output path is checked by its folder, because neither file needs to exist yet.
  for (const std::string& path : {options.out, options.map}) {
    if (IsOnSourceDevice(save_source, FolderOf(path))) {
      return ImageFail("cannot write " + path + ": it lies on the source " + options.source);
    }
  }

  {
    std::error_code same_ec;
    // Two checks run here. Equal normalized absolute paths catch a map that does not exist yet,
    // and fs::equivalent catches two names for one existing file. An error in either check leaves
    // it false.
    if (fs::absolute(options.out, same_ec).lexically_normal() ==
            fs::absolute(options.map, same_ec).lexically_normal() ||
        fs::equivalent(options.out, options.map, same_ec)) {
      return ImageFail("the image and its map cannot be one file: " + options.out);
    }
  }
  if (platform::IsSourceFile(options.map)) {
    return ImageFail("cannot write " + options.map +
                     ": it is one of the files the source is read from");
  }

  // An existing map resumes the copy it describes.
  CRescueMap map(bytes);
  std::error_code ec;
  // Whether to resume depends only on whether the map exists; if exists() fails, it counts as no
  // map.
  const bool resume = fs::exists(options.map, ec);
  if (resume) {
    if (!ReadRescueMapFile(options.map, &map, &error)) return ImageFail(error);
    // A map larger than the source is refused. A smaller map is extended to the source's size.
    if (map.Size() > bytes) {
      return ImageFail(options.map + " describes " + std::to_string(map.Size()) +
                       " bytes; the source has " + std::to_string(bytes));
    }
    map.Extend(bytes);
  }

  platform::OutputFileOptions out_options;
  out_options.mode = 0644;
  // A new copy truncates the image, while a resumed copy keeps the bytes already rescued.
  out_options.truncate = !resume;
  platform::OutputFile out = platform::OpenOutputFile(options.out, out_options);
  if (!out.ok())
    return ImageFail("cannot write " + options.out + ": " + platform::OutputRefusalText(out));
  // If sizing the image fails, the descriptor is closed before the command fails.
  if (!imaging::SizeImageFile(out.fd, bytes, &error)) {
    ::close(out.fd);
    return ImageFail("cannot write " + options.out + ": " + error);
  }

  imaging::ImagingOptions imaging_options;
  imaging_options.retries = options.retries;
  if (const char* ms = TestHookValue("CR_IMAGE_MAP_INTERVAL_MS")) {
    imaging_options.map_interval = std::chrono::milliseconds(std::atoll(ms));
  }
  // The map's comment lines record the program version and the command line. argv[0] is the
  // command name here, so the line reads "cardrecovery-cli image ...".
  std::string command_line = "Command line: cardrecovery-cli";
  for (int i = 0; i < argc; ++i) (command_line += ' ') += argv[i];
  imaging_options.comments = {
      std::string("Mapfile. Created by cardrecovery-cli ") + ProgramVersion(), command_line};

  // The interrupt flag is cleared before Run, so an earlier Ctrl-C does not stop the copy at once.
  // Run is given the flag and returns kStopped when it stops early.
  InstallInterruptHandler();
  Interrupted().store(false);
  imaging::CImager imager(source.get(), out.fd, &map, options.map, imaging_options);
  if (resume) {
    std::fprintf(stderr, "resuming from %s: %s rescued\n", options.map.c_str(),
                 FormatSize(map.Total(rescue::kFinished)).c_str());
  }
  // Besides printing progress, the callback calls the hook that can simulate an interrupt.
  const auto result = imager.Run(&Interrupted(), [](const imaging::ImagingFigures& f) {
    SimulatedInterrupt("image");
    if (ProgressWanted()) ProgressLine(FiguresLine(f));
  });
  ProgressDone();
  // The image is closed before the result is examined. A close error is reported only for a
  // finished copy, because write and map failures come first.
  const bool closed = ::close(out.fd) == 0;
  const imaging::ImagingFigures f = imager.Figures();
  switch (result) {
    case imaging::ImagingResult::kWriteFailed:
    case imaging::ImagingResult::kMapFailed:
      return ImageFail(imager.Error());
    case imaging::ImagingResult::kStopped:
      std::printf("stopped: rescued %s of %s; run the same command again to go on\n",
                  FormatSize(f.rescued_bytes).c_str(), FormatSize(f.total_bytes).c_str());
      // A stopped copy exits with 1. Its map lets the same command resume it.
      return 1;
    case imaging::ImagingResult::kFinished:
      break;
  }
  if (!closed) return ImageFail("cannot write " + options.out + ": " + platform::ErrorText(errno));
  std::printf("rescued %s of %s (%llu bytes of %llu), %llu bad areas (%llu bytes)\n",
              FormatSize(f.rescued_bytes).c_str(), FormatSize(f.total_bytes).c_str(),
              static_cast<unsigned long long>(f.rescued_bytes),
              static_cast<unsigned long long>(f.total_bytes),
              static_cast<unsigned long long>(f.bad_areas),
              static_cast<unsigned long long>(f.bad_bytes));
  std::printf("map: %s\n", options.map.c_str());
  return 0;
}

CliCommandRegistrar reg{"image",
                        "image SOURCE OUT.img [--map OUT.map] [--retries N]\n"
                        "           copy a medium, the readable parts first, with a ddrescue map",
                        RunImage, ImageOptionTable};

}  // namespace
}  // namespace cr::cli
