// cardrecovery-cli devices: the physical disks the program can read.

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "engine/device/disk_dev.h"
#include "engine/device/dynamic_volume.h"
#include "engine/device/volume_devices.h"
#include "engine/partition/device_list.h"
#include "engine/partition/dynamic_source.h"
#include "engine/partition/partition_table.h"
#include "cli/json_output.h"
#include "support/terminal_text.h"
#include "support/text.h"
#include "platform/read_only_file.h"
#include "platform/sysfs.h"
#include "support/format_size.h"

namespace {

// A readable name for the buses that have no generic bus name.
const char* BusLabel(const cr::DiskProperties& props) {
  // A bus name from the properties query wins. The switch covers only an empty bus_name, and any
  // bus type it does not list shows a dash.
  if (props.bus_name[0] != '\0') return props.bus_name;
  switch (props.bus_type) {
    case cr::platform::BusTypeiScsi: return "iSCSI";
    case cr::platform::BusTypeSas: return "SAS";
    case cr::platform::BusTypeSata: return "SATA";
    case cr::platform::BusTypeSd: return "SD Card";
    case cr::platform::BusTypeMmc: return "MMC";
    case cr::platform::BusTypeVirtual: return "Virtual";
    case cr::platform::BusTypeFileBackedVirtual: return "File-backed";
    case cr::platform::BusTypeNvme: return "NVMe";
    default: return "-";
  }
}

// Empty vendor or product strings print as a dash, so no table column is left blank.
const char* OrDash(const char* text) { return text[0] != '\0' ? text : "-"; }

// Texts from sysfs, mountinfo and the media (vendor, product, mount point,
// label, description) with their control characters escaped.
std::string Printable(const std::string& text) { return cr::EscapeControls(text); }

// The SOURCE (and option) that scans an entry.
std::string EntrySource(const cr::DeviceEntry& e) {
  // The order of the casts matters. A volume device is scanned by its path, a dynamic volume by
  // the prefix plus its volume name, and anything else as a partition of the disk behind its first
  // extent.
  if (auto* floppy = dynamic_cast<cr::CVolumeDevice*>(e.device.get())) return floppy->GetPath();
  if (auto* v = dynamic_cast<cr::IDynamicDevice*>(e.device.get())) {
    return std::string(cr::kDynamicSourcePrefix) + v->Description().volume_name;
  }
  auto* disk = dynamic_cast<cr::CDiskDev*>(e.extents[0].disk);
  // An entry whose first extent is not on a CDiskDev has no disk:N form and shows a dash.
  if (disk == nullptr) return "-";
  // For example, partition 2 of disk 1 gives "disk:1 --partition 2".
  return "disk:" + std::to_string(disk->GetDiskNumber()) + " --partition " + std::to_string(e.partition_number);
}

// The entries of the device list after the disk table: every partition,
// dynamic volume and floppy drive with the SOURCE that scans it.
void PrintEntries(const cr::DiskList& disks, nlohmann::json* out) {
  // Entries refer to the disks, which outlive them.
  cr::DeviceEntryList entries;
  cr::BuildDeviceList(disks, entries);
  nlohmann::json list = nlohmann::json::array();
  // The header is printed only in text mode and only when there is at least one entry.
  if (!out && !entries.empty()) {
    std::printf("\n%-26s %-6s %12s  %-16s %-12s %-9s %-3s %s\n", "SOURCE", "KIND", "SIZE", "MOUNTED ON", "LABEL",
                "LAYOUT", "USB", "DESCRIPTION");
  }
  for (const auto& e : entries) {
    // An entry without a device counts as zero sectors, so its size prints as FormatSize(0).
    const uint64_t sectors = e.device ? e.device->GetSectorCount() : 0;
    auto* v = dynamic_cast<cr::IDynamicDevice*>(e.device.get());
    // Dynamic volumes report their layout name; every other entry is either FLOPPY or PARTITION.
    const std::string layout = v ? cr::DynamicLayoutName(v->GetVolumeLayout()) : (e.floppy ? "FLOPPY" : "PARTITION");
    const std::string label = Printable(cr::Utf16ToUtf8(e.label));
    const std::string source = EntrySource(e);
    if (out) {
      // JSON keeps the raw label and description, because PrintJson escapes control characters on
      // output; the text table passes them through Printable instead.
      list.push_back({{"source", source},
                      {"kind", e.fs_kind},
                      {"kind_name", cr::FileSystemKindName(e.fs_kind)},
                      {"sector_count", sectors},
                      {"size", cr::FormatSize(sectors * cr::kSectorSize)},
                      {"mount_point", e.drive_letter},
                      {"label", cr::Utf16ToUtf8(e.label)},
                      {"layout", layout},
                      {"dynamic", e.dynamic == 1},
                      {"usb", e.usb == 1},
                      {"description", e.description}});
      // In JSON mode nothing is printed for each entry; the rows only go into the list.
      continue;
    }
    // Empty mount points and labels print as a dash.
    std::printf("%-26s %-6s %12s  %-16s %-12s %-9s %-3s %s\n", Printable(source).c_str(), cr::FileSystemKindName(e.fs_kind),
                cr::FormatSize(sectors * cr::kSectorSize).c_str(),
                e.drive_letter.empty() ? "-" : Printable(e.drive_letter).c_str(),
                label.empty() ? "-" : label.c_str(), layout.c_str(), e.usb ? "yes" : "no",
                Printable(e.description).c_str());
  }
  // Only JSON mode attaches the entries array to the document, and it does so even when the array
  // is empty.
  if (out) (*out)["entries"] = list;
}

// Flags that the option table's setters fill in; both stay false unless their option appears.
struct DevicesArgs {
  bool json = false;
  bool help = false;
};

constexpr const char* kDevicesUsage =
    "usage: cardrecovery-cli devices [--json]\n\nLists the physical disks (fixed or removable, at "
    "most 2 TiB)\n"
    "with their number (for disk:N), device path, size, bus, vendor and product; then\n"
    "every place to recover from: partitions, dynamic-disk volumes and floppy drives,\n"
    "each with the SOURCE that scans it, file system, size, mount point, label,\n"
    "layout, USB and a description of its disks. A disk the user may not open is\n"
    "asked of UDisks2 without a prompt: it is marked as opened through UDisks2, or\n"
    "as needing your password (given when it is scanned).";

// The table is built once, on the first call. Each setter sets its flag and returns true, which
// accepts the option.
const cr::cli::CommandOptions<DevicesArgs>& DevicesTable() {
  using Row = cr::cli::CliOption<DevicesArgs>;
  static const cr::cli::CommandOptions<DevicesArgs> table = [] {
    cr::cli::CommandOptions<DevicesArgs> t;
    t.rows = {
        Row{.name = "--json",
            .help = "print {disks: [...], entries: [...]} as one JSON document",
            .set = [](DevicesArgs& a, const std::string&, std::string*) { return a.json = true; }},
        Row{.name = "--help",
            .short_name = 'h',
            .help = "show what the command lists",
            .set = [](DevicesArgs& a, const std::string&, std::string*) { return a.help = true; },
            .ends_parsing = true},
    };
    return t;
  }();
  return table;
}

// Exposes the typed table as the OptionTable the registrar takes, so the program's help lists
// these rows.
const cr::cli::OptionTable& DevicesOptions() { return DevicesTable(); }

int RunDevices(int argc, char** argv) {
  DevicesArgs args;
  // Any parse error is a usage error: the command exits with 2 and names the offending word.
  if (const cr::cli::ArgError error = DevicesTable().Parse(argc, argv, args)) {
    std::fprintf(stderr, "cardrecovery-cli devices: unexpected argument '%s'\n",
                 Printable(error.word).c_str());
    return 2;
  }
  if (args.help) {
    std::puts(kDevicesUsage);
    return 0;
  }
  const bool json = args.json;

  // The engine's list holds the disks it could open. The platform listing below holds every whole
  // disk and is indexed by disk number.
  cr::DiskList disks;
  cr::EnumeratePhysicalDisks(disks);
  auto listed = cr::platform::ListWholeDisks();
  // With no block device at all, the command fails with exit code 1 before printing any table.
  if (listed.empty()) {
    std::fprintf(stderr, "no disk found: %s lists no block device that can be read\n",
                 Printable(cr::platform::SystemPath("sys/block")).c_str());
    return 1;
  }

  // The document is built in text mode too, but it is printed only with --json.
  nlohmann::json out = {{"disks", nlohmann::json::array()}};
  if (!json) std::printf("%-5s %-20s %12s  %-18s %-10s %s\n", "DISK", "DEVICE", "SIZE", "BUS", "VENDOR", "PRODUCT");
  // `access` is "" for a disk opened directly, "udisks" for one UDisks2
  // opened for this user, "password" for one it opens after the user's
  // password; `unreadable` the reason a disk cannot be read at all.
  auto row = [&](size_t n, const std::string& path, uint64_t bytes, const cr::DiskProperties& props,
                 const char* vendor, const char* product, const std::string& access,
                 const std::string& unreadable) {
    if (json) {
      out["disks"].push_back({{"disk", n},
                              {"source", "disk:" + std::to_string(n)},
                              {"path", path},
                              {"size_bytes", bytes},
                              {"size", cr::FormatSize(bytes)},
                              {"bus", BusLabel(props)},
                              {"vendor", vendor},
                              {"product", product},
                              {"readable", unreadable.empty()},
                              {"through_udisks", access == "udisks"},
                              {"needs_password", access == "password"}});
      return;
    }
    // A text row ends with markers for UDisks2 access, a pending password or the reason the disk
    // is unreadable.
    std::printf("%-5zu %-20s %12s  %-18s %-10s %s", n, Printable(path).c_str(), cr::FormatSize(bytes).c_str(),
                Printable(BusLabel(props)).c_str(), Printable(OrDash(vendor)).c_str(), Printable(OrDash(product)).c_str());
    if (access == "udisks") std::printf("  [opened through UDisks2]");
    if (access == "password")
      std::printf("  [needs your password: UDisks2 asks for it when scanned]");
    if (!unreadable.empty()) std::printf("  [not readable: %s]", Printable(unreadable).c_str());
    std::printf("\n");
  };
  int readable = 0;
  int need_password = 0;
  // Disk numbers start at 0 and stop at the listing's size or at kMaxDiskNumber inclusive,
  // whichever comes first. Number n pairs the opened disk that has that number with listed[n].
  for (size_t n = 0; n < listed.size() && n <= static_cast<size_t>(cr::kMaxDiskNumber); ++n) {
    cr::CDiskDev* disk = nullptr;
    // This is a linear search with no break, so if two disks share the number, the last match
    // wins.
    for (const auto& dev : disks) {
      auto* d = dynamic_cast<cr::CDiskDev*>(dev.get());
      if (d && d->GetDiskNumber() == static_cast<int32_t>(n)) disk = d;
    }
    if (disk) {
      cr::DiskProperties props;
      disk->QueryProperties(&props);
      // An opened disk counts as readable. It is tagged "udisks" only when UDisks2 opened it.
      const bool udisks = disk->GetUdisksReply().status == cr::platform::UdisksStatus::kOpened;
      row(n, disk->GetPath(), disk->GetSectorCount() * cr::kSectorSize, props, props.vendor_id,
          props.product_id, udisks ? "udisks" : "", "");
      ++readable;
      continue;
    }
    // Not in the disk list: either it cannot be opened (shown, with the
    // reason) or it is not offered (larger than 2 TiB, not a disk).
    const auto& info = listed[n];
    // A disk missing from the engine's list is opened again on its own to learn why. If that open
    // succeeds, the disk was not offered (for example, it is too large) and gets no row.
    cr::CDiskDev probe(static_cast<int32_t>(n));
    if (probe.IsOpen()) continue;
    const bool password =
        probe.GetUdisksReply().status == cr::platform::UdisksStatus::kNeedsPassword;
    // A disk waiting for a password gets no error reason, so it is not shown as unreadable.
    std::string reason = password ? std::string() : cr::platform::ErrorText(probe.GetOpenError());
    // The open problem goes to stderr before the size check. Disks above kMaxListedDiskBytes
    // therefore still explain their failure, even though they get no row.
    std::fprintf(stderr, "%s\n", Printable(probe.GetOpenProblem()).c_str());
    if (info.size_bytes > cr::kMaxListedDiskBytes) continue;
    if (password) ++need_password;
    cr::DiskProperties props;
    props.bus_type = info.bus_type;
    // The properties come from the platform listing. Each copy takes at most the field size minus
    // one bytes.
    std::strncpy(props.bus_name, cr::GetBusName(info.bus_type), sizeof props.bus_name - 1);
    std::strncpy(props.vendor_id, info.vendor.c_str(), sizeof props.vendor_id - 1);
    std::strncpy(props.product_id, info.product.c_str(), sizeof props.product_id - 1);
    row(n, info.dev_path, info.size_bytes, props, cr::TrimIdString(props.vendor_id),
        cr::TrimIdString(props.product_id), password ? "password" : "", reason);
  }
  // The hint appears only when no disk opened and none is waiting for a password. The entries are
  // still listed and the command still returns 0.
  if (readable == 0 && need_password == 0) {
    std::fputs("no disk can be read here: run as root, as a member of the disk group, or outside a "
               "container that hides the block devices\n",
               stderr);
  }
  // The entries table comes after the disk table. In JSON mode it goes into the same document.
  PrintEntries(disks, json ? &out : nullptr);
  if (json) cr::cli::PrintJson(out);
  return 0;
}

cr::cli::CliCommandRegistrar reg{
    "devices",
    "devices [--json]  list the physical disks (numbers for disk:N) and the places on them",
    RunDevices, DevicesOptions};

}  // namespace
