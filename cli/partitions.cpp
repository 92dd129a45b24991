// cardrecovery-cli partitions SOURCE [--json]: the partitions of a disk, a
// card or an image, in the order they were found, with the kind, size and
// label of each one's file system.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "workflow/app/source.h"
#include "engine/partition/dynamic_database.h"
#include "engine/partition/dynamic_source.h"
#include "engine/partition/partition_table.h"
#include "support/format_size.h"
#include "support/terminal_text.h"
#include "support/text.h"
#include "cli/json_output.h"

namespace {

constexpr const char* kUsage =
    "usage: cardrecovery-cli partitions SOURCE... [--json]\n"
    "\n"
    "Lists the partitions of each SOURCE (an image file, a block device path or disk:N)\n"
    "in the order they were found: first sector, sector count, size, file-system\n"
    "kind and volume label. A card formatted without a partition table shows one\n"
    "partition at sector 0. The volumes of dynamic disks among the sources follow,\n"
    "each with the SOURCE that scans it (ldm:NAME or ldm:GUID, with --disk for each\n"
    "disk of the group), its layout and its members. --json prints the same as a\n"
    "JSON document.";

// Control characters from a label on the medium are not sent to the terminal.
std::string PrintableLabel(const std::u16string& label) { return cr::EscapeControls(label); }

// Names from the command line or from a dynamic-disk database, as printed.
std::string Shown(const std::string& text) { return cr::EscapeControls(text); }

// Prints (or adds to `out`) the partitions of one source.
void PrintSourcePartitions(const std::string& source, cr::IStorageDev* device, bool several, int* n,
                           nlohmann::json* out) {
  // The dynamic-disk test runs before the table is read so that an empty partition list can be
  // told apart: a dynamic disk versus a disk with nothing recognised.
  const bool dynamic = cr::CPartitionTableAnalyze::IsDynamicDisk(device);
  cr::PartitionList list;
  cr::CPartitionTableAnalyze::AnalyzePartitionTable(device, list);
  // The JSON path replaces *out with one object for this source and returns before anything is
  // printed, so `several` and `n` play no part there; size_bytes is sector_count × kSectorSize.
  if (out) {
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
    *out = {
        {"source", source},
        {"sector_count", device->GetSectorCount()},
        {"dynamic_disk", dynamic},
        {"partitions", parts},
    };
    return;
  }
  // No table header is printed for an empty list, only one line saying why there is nothing to
  // show.
  if (list.empty()) {
    if (dynamic) {
      std::printf("%s: dynamic disk; its volumes are listed below\n", Shown(source).c_str());
    } else {
      std::printf("%s: no partition found\n", Shown(source).c_str());
    }
    return;
  }
  // The source's name goes above its table only when several sources are listed, so a single
  // source prints just the table.
  if (several) std::printf("%s:\n", Shown(source).c_str());
  std::printf("%-3s %12s %12s %12s  %-7s %s\n", "#", "FIRST", "SECTORS", "SIZE", "KIND", "LABEL");
  for (const auto& p : list) {
    const std::string size = cr::FormatSize(p->sector_count * cr::kSectorSize);
    const std::string label = PrintableLabel(p->volume_label);
    // The counter is shared across all sources and runs on into the dynamic volumes, so numbers
    // never repeat within one listing: sources with 2 and 3 partitions are numbered 1 to 5, and
    // the first volume is 6.
    std::printf("%-3d %12llu %12llu %12s  %-7s %s\n", ++*n,
                static_cast<unsigned long long>(p->first_sector),
                static_cast<unsigned long long>(p->sector_count), size.c_str(),
                cr::FileSystemKindName(p->fs_kind), label.empty() ? "-" : label.c_str());
  }
}

// The dynamic-disk volumes of all the sources, after their partitions: each
// with the SOURCE that scans it (ldm:NAME, or ldm:GUID when names repeat)
// and its members.
void PrintDynamicVolumes(const std::vector<std::string>& sources, const cr::DiskList& disks, int* n,
                         nlohmann::json* out) {
  cr::DynamicVolumeList volumes;
  std::vector<cr::UnbuiltDynamicVolume> unbuilt;
  // The volumes that can be assembled from the given disks go to `volumes`; those that cannot go
  // to `unbuilt`, with the disks they lack.
  cr::ReadDynamicVolumes(disks, volumes, &unbuilt);
  // `same` includes v itself, so it is at least 1; a name shared by two volumes, or an empty name,
  // makes both use the GUID: two volumes named "Data" are each shown as ldm: followed by their own
  // GUID.
  auto source_of = [&](const cr::DynamicVolumeRecord& v) {
    int same = 0;
    for (const auto& o : volumes) same += o->name == v.name ? 1 : 0;
    return std::string(cr::kDynamicSourcePrefix) + (same > 1 || v.name.empty() ? v.guid : v.name);
  };
  // It maps a member's disk back to the word typed for it by index; this relies on RunPartitions
  // pushing exactly one disk per source, in the same order.
  auto disk_name = [&](const cr::IStorageDev* disk) -> std::string {
    for (size_t i = 0; i < disks.size(); ++i) {
      if (disks[i].get() == disk) return sources[i];
    }
    return "?";
  };
  if (out) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : volumes) {
      std::vector<cr::DynamicMember*> members;
      v->device->GetMembers(members);
      nlohmann::json ms = nlohmann::json::array();
      for (const cr::DynamicMember* m : members) {
        // A member whose disk was not among the sources gets an empty disk name and missing: true;
        // its disk_id still identifies it.
        ms.push_back({{"disk", m->disk ? disk_name(m->disk) : ""},
                      {"disk_id", m->disk_id},
                      {"first_sector", m->disk_start},
                      {"sector_count", m->size},
                      {"missing", m->disk == nullptr}});
      }
      list.push_back({{"source", source_of(*v)},
                      {"name", v->name},
                      {"guid", v->guid},
                      {"group", v->group},
                      {"layout", cr::Utf16ToUtf8(v->layout_name)},
                      {"sector_count", v->size},
                      {"size_bytes", v->size * cr::kSectorSize},
                      {"size", cr::FormatSize(v->size * cr::kSectorSize)},
                      {"kind", v->fs_kind},
                      {"kind_name", cr::FileSystemKindName(v->fs_kind)},
                      {"label", cr::Utf16ToUtf8(v->label)},
                      {"mount_point", v->mount_point},
                      {"members", ms}});
    }
    // The volumes that could not be assembled are listed apart in JSON, each with the disks it
    // lacks.
    nlohmann::json bad = nlohmann::json::array();
    for (const auto& u : unbuilt) {
      bad.push_back({{"name", u.name}, {"guid", u.guid}, {"layout", u.layout_name}, {"missing_disks", u.missing_disks}});
    }
    (*out)["dynamic_volumes"] = list;
    (*out)["unreadable_dynamic_volumes"] = bad;
    return;
  }
  // Sources without dynamic volumes print no second table and no header.
  if (volumes.empty() && unbuilt.empty()) return;
  std::printf("%-3s %-24s %-9s %12s %12s  %-7s %s\n", "#", "SOURCE", "LAYOUT", "SECTORS", "SIZE", "KIND", "LABEL");
  for (const auto& v : volumes) {
    const std::string size = cr::FormatSize(v->size * cr::kSectorSize);
    const std::string label = PrintableLabel(v->label);
    std::printf("%-3d %-24s %-9s %12llu %12s  %-7s %s\n", ++*n, Shown(source_of(*v)).c_str(),
                cr::EscapeControls(v->layout_name).c_str(), static_cast<unsigned long long>(v->size), size.c_str(),
                cr::FileSystemKindName(v->fs_kind), label.empty() ? "-" : label.c_str());
    // Each volume's members are printed indented below it: found ones with their disk's SOURCE and
    // start sector, missing ones with their disk id.
    std::vector<cr::DynamicMember*> members;
    v->device->GetMembers(members);
    for (const cr::DynamicMember* m : members) {
      if (m->disk == nullptr) {
        std::printf("      member missing (disk %s), %llu sectors\n", Shown(m->disk_id).c_str(),
                    static_cast<unsigned long long>(m->size));
      } else {
        std::printf("      member %s first %llu, %llu sectors\n", Shown(disk_name(m->disk)).c_str(),
                    static_cast<unsigned long long>(m->disk_start), static_cast<unsigned long long>(m->size));
      }
    }
  }
  for (const auto& u : unbuilt) {
    std::string missing;
    // The missing disks are joined as "a, b, c", each escaped.
    for (const auto& d : u.missing_disks) missing += (missing.empty() ? "" : ", ") + Shown(d);
    // An empty missing list means every disk was present, yet the volume still could not be built.
    if (u.missing_disks.empty()) {
      std::printf("-   %-24s %-9s cannot be read (%s): its members do not fit their disks\n",
                  Shown("ldm:" + u.name).c_str(), Shown(u.layout_name).c_str(), Shown(u.guid).c_str());
    } else {
      // The "s" of "disks" is added only when more than one disk is missing.
      std::printf("-   %-24s %-9s cannot be read (%s): missing disk%s %s\n", Shown("ldm:" + u.name).c_str(),
                  Shown(u.layout_name).c_str(), Shown(u.guid).c_str(), u.missing_disks.size() == 1 ? "" : "s",
                  missing.c_str());
    }
  }
}

// The options and words of the partitions command: every non-option word is a SOURCE, kept in
// typed order.
struct PartitionsArgs {
  std::vector<std::string> sources;
  bool json = false;
  bool help = false;
};

// The table is built once, on first use, inside a function-local static, and the same instance
// then serves parsing, help and tests.
const cr::cli::CommandOptions<PartitionsArgs>& PartitionsTable() {
  using Row = cr::cli::CliOption<PartitionsArgs>;
  static const cr::cli::CommandOptions<PartitionsArgs> table = [] {
    cr::cli::CommandOptions<PartitionsArgs> t;
    t.rows = {
        Row{.name = "--json",
            .help = "print the partitions and dynamic volumes as one JSON document",
            .set = [](PartitionsArgs& a, const std::string&,
                      std::string*) { return a.json = true; }},
        Row{.name = "--help",
            .short_name = 'h',
            .help = "show what the command lists",
            .set = [](PartitionsArgs& a, const std::string&,
                      std::string*) { return a.help = true; },
            .ends_parsing = true},
    };
    // Every word that is not an option is taken as a source and none is refused; with
    // dash_words_are_options set, "-x" counts as an unknown option rather than a source.
    t.positional = [](PartitionsArgs& a, const std::string& word, std::string*) {
      a.sources.push_back(word);
      return true;
    };
    t.dash_words_are_options = true;
    return t;
  }();
  return table;
}

// The table is exposed through the OptionTable interface for the registrar, which sees only views
// and Check.
const cr::cli::OptionTable& PartitionsOptions() { return PartitionsTable(); }

int RunPartitions(int argc, char** argv) {
  PartitionsArgs args;
  // Any parse fault ends the command with exit code 2, quoting the word that caused it.
  if (const cr::cli::ArgError error = PartitionsTable().Parse(argc, argv, args)) {
    std::fprintf(stderr, "cardrecovery-cli partitions: unknown option '%s'\n",
                 Shown(error.word).c_str());
    return 2;
  }
  // --help ends parsing, so the words after it are never read; the usage goes to stdout with exit
  // code 0.
  if (args.help) {
    std::puts(kUsage);
    return 0;
  }
  const std::vector<std::string>& sources = args.sources;
  const bool json = args.json;
  // Without any source the usage goes to stderr as an error, exit code 2.
  if (sources.empty()) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }

  cr::DiskList disks;
  for (const auto& source : sources) {
    std::string error;
    // An ldm: source is refused: its volumes are found from the disks of its group, given as
    // ordinary sources.
    if (cr::IsDynamicVolumeSource(source)) {
      std::fprintf(stderr, "cardrecovery-cli partitions: %s: give the disks of the group instead\n",
                   Shown(source).c_str());
      return 2;
    }
    // A source that cannot be opened ends the command with exit code 1, kept apart from the usage
    // errors' code 2.
    std::unique_ptr<cr::IStorageDev> device = cr::app::OpenSource(source, &error);
    if (!device) {
      std::fprintf(stderr, "%s\n", Shown(error).c_str());
      return 1;
    }
    device->GetSectorCount();
    disks.push_back(std::move(device));
  }

  int n = 0;
  if (json) {
    nlohmann::json out;
    std::vector<nlohmann::json> each(disks.size());
    // In JSON each source gets its own object and `several` is always true.
    for (size_t i = 0; i < disks.size(); ++i) PrintSourcePartitions(sources[i], disks[i].get(), true, &n, &each[i]);
    // `each` always has an element because sources is not empty; the first source's fields sit at
    // the top level, and with more than one source all of them are also under "disks".
    out = each[0];
    if (disks.size() > 1) out["disks"] = each;
    PrintDynamicVolumes(sources, disks, &n, &out);
    cr::cli::PrintJson(out);
    return 0;
  }
  // In text mode a source's name heads its table only when there are several.
  for (size_t i = 0; i < disks.size(); ++i) {
    PrintSourcePartitions(sources[i], disks[i].get(), disks.size() > 1, &n, nullptr);
  }
  PrintDynamicVolumes(sources, disks, &n, nullptr);
  return 0;
}

// A namespace-scope object, so the command is registered during static initialisation, before main
// runs.
cr::cli::CliCommandRegistrar reg{"partitions",
                                 "partitions SOURCE... [--json]  list the partitions and dynamic "
                                 "volumes of disks, cards or images",
                                 RunPartitions, PartitionsOptions};

}  // namespace
