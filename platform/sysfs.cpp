/*
 * Reads block-device facts from sysfs below a replaceable root folder, kept in one mutex-guarded
 * string that the environment seeds at first use. Every path goes through SystemPath, so a fake
 * tree is read exactly like the real one. ListWholeDisks filters and sorts the sys/block entries
 * and describes each through ReadBlockDisk, where absent attributes give empty text or defaults;
 * LookUpBlockDevice follows the sys/dev/block links.
 */
#include "platform/sysfs.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

namespace cr::platform {

namespace fs = std::filesystem;

namespace {

std::mutex& RootMutex() {
  static std::mutex m;
  return m;
}

std::string& RootStorage() {
  // Read once, on first use; an unset or empty variable gives "/".
  static std::string root = [] {
    const char* env = std::getenv("CR_SYSTEM_ROOT");
    return std::string(env && *env ? env : "/");
  }();
  return root;
}

// First line of a sysfs attribute without its line end; nullopt when absent.
std::optional<std::string> ReadAttr(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string ReadAttrOr(const fs::path& path, std::string fallback = {}) {
  auto v = ReadAttr(path);
  return v ? *v : fallback;
}

std::optional<uint64_t> ReadNumber(const fs::path& path) {
  auto v = ReadAttr(path);
  if (!v) return std::nullopt;
  const char* s = v->c_str();
  while (*s == ' ') ++s;
  // A text not starting with a digit after spaces, such as "-1" or an empty line, gives nullopt;
  // strtoull reads only the leading digits, so "4096 x" gives 4096.
  if (*s < '0' || *s > '9') return std::nullopt;
  char* end = nullptr;
  unsigned long long n = std::strtoull(s, &end, 10);
  return static_cast<uint64_t>(n);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The bus of a disk, from the path its sysfs entry resolves to.
int32_t BusTypeOf(const std::string& name, const fs::path& entry) {
  std::error_code ec;
  fs::path real = fs::canonical(entry / "device", ec);
  if (ec) real = fs::canonical(entry, ec);
  std::string p = ec ? std::string() : real.generic_string();
  // Only the part below sys/ tells the bus (the root folder may be anywhere).
  fs::path sys = fs::canonical(SystemPath("sys"), ec);
  if (!ec) {
    std::string prefix = sys.generic_string();
    // Dropping the canonical root's sys prefix keeps a fake root below, say, a folder named usb
    // from matching the tests below.
    if (p.rfind(prefix, 0) == 0) p = p.substr(prefix.size());
  }
  auto has = [&](std::string_view part) { return p.find(part) != std::string::npos; };
  // Order matters: a USB disk's path also holds /host and /target, so USB is tested before SCSI.
  if (has("/usb")) return BusTypeUsb;
  if (has("/mmc") || StartsWith(name, "mmcblk")) {
    std::string type = ReadAttrOr(entry / "device" / "type");
    return type == "MMC" ? BusTypeMmc : BusTypeSd;
  }
  if (has("/nvme") || StartsWith(name, "nvme")) return BusTypeNvme;
  if (has("/ata")) return BusTypeAta;
  if (has("/virtio") || StartsWith(name, "vd")) return BusTypeVirtual;
  if (has("/end_device-") || has("/sas_")) return BusTypeSas;
  if (has("/session") && has("iscsi")) return BusTypeiScsi;
  if (has("/host") || has("/target")) return BusTypeScsi;
  if (StartsWith(name, "loop")) return BusTypeFileBackedVirtual;
  return BusTypeUnknown;
}

}  // namespace

std::string SystemRoot() {
  std::lock_guard lock(RootMutex());
  return RootStorage();
}

void SetSystemRoot(std::string root) {
  std::lock_guard lock(RootMutex());
  RootStorage() = root.empty() ? std::string("/") : std::move(root);
}

std::string SystemPath(std::string_view relative) {
  std::string root = SystemRoot();
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // Example: root "/tmp/fake" and relative "/sys/block" give "/tmp/fake/sys/block"; root "/" gives
  // "/sys/block".
  if (root.empty() || root.back() != '/') root += '/';
  root += relative;
  return root;
}

bool IsCandidateDiskName(std::string_view name) {
  if (name.empty()) return false;
  // These are prefixes, so "md" leaves out any name starting with md; mmcblk0boot0 and mmcblk0rpmb
  // fall to the next test while mmcblk0 stays.
  for (std::string_view skip : {"ram", "zram", "dm-", "md", "sr", "fd"}) {
    if (StartsWith(name, skip)) return false;
  }
  if (StartsWith(name, "mmcblk") &&
      (name.find("boot") != std::string_view::npos || name.find("rpmb") != std::string_view::npos)) {
    return false;
  }
  return true;
}

std::optional<BlockDiskInfo> ReadBlockDisk(const std::string& name) {
  // The name is joined onto sys/block, so a slash, "." or ".." would name something outside that
  // folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::nullopt;
  }
  fs::path entry = fs::path(SystemPath("sys/block")) / name;
  std::error_code ec;
  if (!fs::is_directory(entry, ec)) return std::nullopt;

  BlockDiskInfo info;
  info.name = name;
  info.dev_path = SystemPath("dev/" + name);
  // sysfs counts size in 512-byte sectors whatever the logical block size: 1953525168 sectors give
  // 1000204886016 bytes. A missing size gives 0.
  info.size_bytes = ReadNumber(entry / "size").value_or(0) * 512;
  info.removable = ReadAttrOr(entry / "removable") == "1";
  info.bus_type = BusTypeOf(name, entry);
  uint64_t lbs = ReadNumber(entry / "queue" / "logical_block_size").value_or(512);
  // A value outside 512..65536, such as 0 or 4, falls back to 512.
  info.logical_block_size = lbs >= 512 && lbs <= (1u << 16) ? static_cast<uint32_t>(lbs) : 512;

  fs::path dev = entry / "device";
  if (info.bus_type == BusTypeSd || info.bus_type == BusTypeMmc) {
    info.vendor = ReadAttrOr(dev / "manfid");
    info.product = ReadAttrOr(dev / "name");
    info.revision = ReadAttrOr(dev / "fwrev", ReadAttrOr(dev / "hwrev"));
    info.serial = ReadAttrOr(dev / "serial");
  } else {
    info.vendor = ReadAttrOr(dev / "vendor");
    info.product = ReadAttrOr(dev / "model");
    info.revision = ReadAttrOr(dev / "rev", ReadAttrOr(dev / "firmware_rev"));
    info.serial = ReadAttrOr(dev / "serial", ReadAttrOr(entry / "serial"));
  }
  return info;
}

std::vector<BlockDiskInfo> ListWholeDisks() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::path block = SystemPath("sys/block");
  // An error while listing ends the loop quietly, leaving a partial or empty list.
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Sorting keeps disk numbers stable; it is lexical, so sdaa sorts between sda and sdb, and
  // nvme10n1 before nvme2n1.
  std::sort(names.begin(), names.end());

  std::vector<BlockDiskInfo> disks;
  for (const auto& name : names) {
    if (!IsCandidateDiskName(name)) continue;
    fs::path entry = block / name;
    // A missing or empty backing_file marks an unused loop device.
    if (StartsWith(name, "loop") && ReadAttrOr(entry / "loop" / "backing_file").empty()) continue;
    // SCSI peripheral type: 0 is a disk, 14 a reduced-command disk; optical
    // drives, tapes and enclosures are not.
    if (auto scsi = ReadNumber(entry / "device" / "type"); scsi && *scsi != 0 && *scsi != 14) continue;
    // An entry without a SCSI type attribute passes the test above; ReadBlockDisk checks the name
    // and folder again.
    auto info = ReadBlockDisk(name);
    if (!info || info->size_bytes == 0) continue;
    disks.push_back(std::move(*info));
  }
  return disks;
}

std::optional<BlockDeviceName> LookUpBlockDevice(dev_t device) {
  std::string link = SystemPath("sys/dev/block/" + std::to_string(major(device)) + ":" +
                                std::to_string(minor(device)));
  std::error_code ec;
  // The link resolves into the block tree: for 8:17, a path ending in block/sdb/sdb1 gives name
  // sdb1, and its partition attribute gives parent sdb.
  fs::path real = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  BlockDeviceName out;
  out.name = real.filename().string();
  out.is_partition = fs::exists(real / "partition", ec);
  if (out.is_partition) out.parent = real.parent_path().filename().string();
  return out;
}

}  // namespace cr::platform
