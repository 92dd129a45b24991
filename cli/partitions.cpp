// cardrecovery-cli partitions SOURCE [--json]: the partitions of a disk, a
// card or an image, in the order they were found, with the kind, size and
// label of each one's file system.

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "workflow/app/source.h"
#include "engine/partition/partition_table.h"
#include "support/format_size.h"
#include "support/text.h"

namespace {

constexpr const char* kUsage =
    "usage: cardrecovery-cli partitions SOURCE [--json]\n"
    "\n"
    "Lists the partitions of SOURCE (an image file, a block device path or disk:N)\n"
    "in the order they were found: first sector, sector count, size, file-system\n"
    "kind and volume label. A card formatted without a partition table shows one\n"
    "partition at sector 0. --json prints the same as a JSON document.";

// Control characters from a label on the medium are not sent to the terminal.
std::string PrintableLabel(const std::u16string& label) {
  std::string text = cr::Utf16ToUtf8(label);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

int RunPartitions(int argc, char** argv) {
  std::string source;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::puts(kUsage);
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "cardrecovery-cli partitions: unknown option '%s'\n", arg.c_str());
      return 2;
    } else if (source.empty()) {
      source = arg;
    } else {
      std::fprintf(stderr, "cardrecovery-cli partitions: unexpected argument '%s'\n",
                   arg.c_str());
      return 2;
    }
  }
  if (source.empty()) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }

  std::string error;
  std::unique_ptr<cr::IStorageDev> device = cr::app::OpenSource(source, &error);
  if (!device) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const bool dynamic = cr::CPartitionTableAnalyze::IsDynamicDisk(device.get());
  cr::PartitionList list;
  cr::CPartitionTableAnalyze::AnalyzePartitionTable(device.get(), list);

  if (json) {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& p : list) {
      parts.push_back({
          {"first_sector", p->first_sector},
          {"sector_count", p->sector_count},
          {"size_bytes", p->sector_count * cr::kSectorSize},
          {"size", cr::FormatSize(p->sector_count * cr::kSectorSize)},
          {"kind", p->fs_kind},
          {"kind_name", cr::FileSystemKindName(p->fs_kind)},
          {"label", cr::Utf16ToUtf8(p->volume_label)},
      });
    }
    nlohmann::json out = {
        {"source", source},
        {"sector_count", device->GetSectorCount()},
        {"dynamic_disk", dynamic},
        {"partitions", parts},
    };
    std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
  }

  if (list.empty()) {
    if (dynamic) {
      std::printf("%s: dynamic disk; its volumes are not listed here\n", source.c_str());
    } else {
      std::printf("%s: no partition found\n", source.c_str());
    }
    return 0;
  }
  std::printf("%-3s %12s %12s %12s  %-7s %s\n", "#", "FIRST", "SECTORS", "SIZE", "KIND", "LABEL");
  int n = 0;
  for (const auto& p : list) {
    const std::string size = cr::FormatSize(p->sector_count * cr::kSectorSize);
    const std::string label = PrintableLabel(p->volume_label);
    std::printf("%-3d %12llu %12llu %12s  %-7s %s\n", ++n,
                static_cast<unsigned long long>(p->first_sector),
                static_cast<unsigned long long>(p->sector_count), size.c_str(),
                cr::FileSystemKindName(p->fs_kind), label.empty() ? "-" : label.c_str());
  }
  return 0;
}

cr::cli::CliCommandRegistrar reg{
    "partitions", "partitions SOURCE [--json]  list the partitions of a disk, card or image",
    RunPartitions};

}  // namespace
