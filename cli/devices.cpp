// cardrecovery-cli devices: the physical disks the program can read.

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/command.h"
#include "engine/device/disk_dev.h"
#include "platform/read_only_file.h"
#include "platform/sysfs.h"
#include "support/format_size.h"

namespace {

// A readable name for the buses that have no generic bus name.
const char* BusLabel(const cr::DiskProperties& props) {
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

const char* OrDash(const char* text) { return text[0] != '\0' ? text : "-"; }

int RunDevices(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::puts("usage: cardrecovery-cli devices\n\nLists the physical disks (fixed or removable, at most 2 TiB)\n"
                "with their number (for disk:N), device path, size, bus, vendor and product.");
      return 0;
    }
    std::fprintf(stderr, "cardrecovery-cli devices: unexpected argument '%s'\n", argv[i]);
    return 2;
  }

  cr::DiskList disks;
  cr::EnumeratePhysicalDisks(disks);
  auto listed = cr::platform::ListWholeDisks();
  if (listed.empty()) {
    std::fprintf(stderr, "no disk found: %s lists no block device that can be read\n",
                 cr::platform::SystemPath("sys/block").c_str());
    return 1;
  }

  std::printf("%-5s %-20s %12s  %-18s %-10s %s\n", "DISK", "DEVICE", "SIZE", "BUS", "VENDOR", "PRODUCT");
  int readable = 0;
  for (size_t n = 0; n < listed.size() && n <= static_cast<size_t>(cr::kMaxDiskNumber); ++n) {
    cr::CDiskDev* disk = nullptr;
    for (const auto& dev : disks) {
      auto* d = dynamic_cast<cr::CDiskDev*>(dev.get());
      if (d && d->GetDiskNumber() == static_cast<int32_t>(n)) disk = d;
    }
    if (disk) {
      cr::DiskProperties props;
      disk->QueryProperties(&props);
      std::string size = cr::FormatSize(disk->GetSectorCount() * cr::kSectorSize);
      std::printf("%-5zu %-20s %12s  %-18s %-10s %s\n", n, disk->GetPath().c_str(), size.c_str(),
                  BusLabel(props), OrDash(props.vendor_id), OrDash(props.product_id));
      ++readable;
      continue;
    }
    // Not in the disk list: either it cannot be opened (shown, with the
    // reason) or it is not offered (larger than 2 TiB, not a disk).
    const auto& info = listed[n];
    cr::platform::ReadOnlyFile probe;
    if (probe.Open(info.dev_path)) continue;
    std::string reason = cr::platform::ErrorText(probe.Error());
    std::fprintf(stderr, "cannot open %s: %s\n", info.dev_path.c_str(), reason.c_str());
    if (info.size_bytes > cr::kMaxListedDiskBytes) continue;
    cr::DiskProperties props;
    props.bus_type = info.bus_type;
    std::strncpy(props.bus_name, cr::GetBusName(info.bus_type), sizeof props.bus_name - 1);
    std::strncpy(props.vendor_id, info.vendor.c_str(), sizeof props.vendor_id - 1);
    std::strncpy(props.product_id, info.product.c_str(), sizeof props.product_id - 1);
    std::string size = cr::FormatSize(info.size_bytes);
    std::printf("%-5zu %-20s %12s  %-18s %-10s %s  [not readable: %s]\n", n, info.dev_path.c_str(),
                size.c_str(), BusLabel(props), OrDash(cr::TrimIdString(props.vendor_id)),
                OrDash(cr::TrimIdString(props.product_id)), reason.c_str());
  }
  if (readable == 0) {
    std::fputs("no disk can be read here: run as root, as a member of the disk group, or outside a "
               "container that hides the block devices\n",
               stderr);
  }
  return 0;
}

cr::cli::CliCommandRegistrar reg{"devices", "devices        list the physical disks (numbers for disk:N)",
                                 RunDevices};

}  // namespace
