/*
 * Builds the list of places a user can recover from (each disk's partitions, dynamic volumes,
 * floppy drives), each with its mount point read from sysfs and mountinfo under the system root,
 * and decides whether a save destination lies on the scanned source. BuildDeviceList runs
 * ListDiskEntries, which analyses each disk's table, fills mount points through MapDriveLetters
 * (which needs ReadDriveLayout's start/number pairs) and then adds ReadDynamicVolumes' volumes;
 * floppies are appended and only the new tail is sorted. Each entry's extents array holds borrowed
 * disk pointers packed before the first null disk, and every reader here stops at that slot. The
 * source check turns a device or entry into path-and-sector extents, maps each path to a device
 * number and lets the platform compare sector ranges with the destination's block device.
 */
#include "engine/partition/device_list.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/device/dynamic_volume.h"
#include "engine/device/volume_devices.h"
#include "engine/partition/dynamic_database.h"
#include "engine/partition/dynamic_source.h"
#include "platform/save_volume.h"
#include "platform/sysfs.h"
#include "support/log.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kBusAta = 3;
constexpr int32_t kBusScsi = 1;
constexpr int32_t kBusUsb = 7;

// Only the first line is read; a missing or unreadable file gives an empty string, which the
// callers' sscanf then rejects.
std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The /sys/block name of a disk opened from /dev/NAME under the system root;
// empty for images and anything sysfs does not list.
std::string SysfsNameOf(IStorageDev* disk) {
  auto* d = dynamic_cast<CDiskDev*>(disk);
  if (d == nullptr || d->GetPath().empty()) return {};
  const fs::path path(d->GetPath());
  const std::string dev_dir = platform::SystemPath("dev");
  // Only a path directly in the root's dev folder qualifies: with root R, R/dev/sdb gives "sdb"
  // when R/sys/block/sdb exists, while R/dev/mapper/x or an image file elsewhere gives empty.
  if (path.parent_path() != fs::path(dev_dir)) return {};
  const std::string name = path.filename().string();
  std::error_code ec;
  if (!fs::exists(platform::SystemPath("sys/block/" + name), ec)) return {};
  return name;
}

// A partition's sysfs folder, device number and mount point.
std::string MountPointOfPartition(const std::string& disk, const std::string& part) {
  // The dev file holds "MAJOR:MINOR"; an unparsable one yields no mount point.
  const std::string dev = ReadLine(platform::SystemPath("sys/block/" + disk + "/" + part + "/dev"));
  unsigned major = 0, minor = 0;
  if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) return {};
  return platform::MountPointOfBlockDevice(major, minor, platform::SystemRoot());
}

// Takes the first slot whose disk is null, keeping used slots packed before the first free one.
// When all 32 slots are used the extent is not recorded, and a null `disk` leaves the slot free
// for the next call.
void PutExtent(DeviceEntry& e, uint64_t first, uint64_t count, IStorageDev* disk) {
  for (auto& x : e.extents) {
    if (x.disk == nullptr) {
      x = {first, count, disk};
      return;
    }
  }
}

std::string Clip(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// Only a CDiskDev can report properties; for anything else `props` keeps its defaults and callers
// ignore the false result.
bool QueryProps(IStorageDev* disk, DiskProperties* props) {
  auto* d = dynamic_cast<CDiskDev*>(disk);
  return d != nullptr && d->QueryProperties(props);
}

// The description of a dynamic volume: each member disk's vendor and
// product (or just the product when the vendor is empty or begins with
// "("), with the bus name on SCSI, joined by ";".
std::string DescribeMembers(const std::vector<DynamicMember*>& members) {
  std::string text;
  for (const DynamicMember* m : members) {
    DiskProperties props;
    if (m->disk) QueryProps(m->disk, &props);
    const char* vendor = TrimIdString(props.vendor_id);
    const char* product = TrimIdString(props.product_id);
    char piece[600];
    if (vendor[0] == '\0' || vendor[0] == '(') {
      std::snprintf(piece, sizeof piece, "%s", product);
    } else {
      std::snprintf(piece, sizeof piece, "%s  %s", vendor, product);
    }
    text += piece;
    // Only SCSI members get their bus name appended after the vendor and product.
    if (props.bus_type == kBusScsi) text += std::string(" ") + props.bus_name;
    text += ";";
  }
  if (text.size() > 2) text.pop_back();
  return Clip(text, DeviceEntry::kMaxDescription);
}

// [a, a + a_count) and [b, b + b_count) share a sector; no sum can wrap.
bool RangesIntersect(uint64_t a, uint64_t a_count, uint64_t b, uint64_t b_count) {
  if (a_count == 0 || b_count == 0) return false;
  // Comparing differences instead of computing a + a_count avoids overflow. Example: a=100,
  // a_count=50, b=140: 40 < 50, so they intersect; with b=150, 50 < 50 fails, since [100,150) ends
  // before sector 150.
  return a <= b ? b - a < a_count : a - b < b_count;
}

// Only these exact byte sizes are recognised; any other size, such as a hard-disk image, gives 0.
int32_t MediaTypeOfBytes(uint64_t bytes) {
  switch (bytes) {
    case 1228800: return 1;  // 5.25" 1.2 MB
    case 1474560: return 2;  // 3.5" 1.44 MB
    case 2949120: return 3;  // 3.5" 2.88 MB
    case 737280: return 5;   // 3.5" 720 KB
    case 368640: return 6;   // 5.25" 360 KB
    case 327680: return 7;   // 5.25" 320 KB
    case 184320: return 9;   // 5.25" 180 KB
    case 163840: return 10;  // 5.25" 160 KB
    default: return 0;
  }
}

}  // namespace

int32_t FloppyMediaType(char letter) {
  const std::string path = CVolumeDevice::PathForDriveLetter(letter);
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // A regular file is an image and is judged by its size alone; anything neither a file nor a
  // block device gives 0.
  if (S_ISREG(st.st_mode)) return MediaTypeOfBytes(static_cast<uint64_t>(st.st_size));
  if (!S_ISBLK(st.st_mode)) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  floppy_struct params {};
  const int rc = ::ioctl(fd, FDGETPRM, &params);
  ::close(fd);
  if (rc != 0) return 0;
  // params.size counts sectors, so the product is bytes: with 512-byte sectors, 2880 sectors give
  // 1474560 and so type 2.
  return MediaTypeOfBytes(uint64_t{params.size} * kSectorSize);
}

// For a plain partition, only extent 0 is checked. For a dynamic entry, an extent qualifies only
// when its count equals the whole volume's sector count, so a stripe or span piece never matches,
// while a simple volume or one mirror plex can.
const DeviceExtent* WholeExtentOnDisk(const DeviceEntry& entry, IStorageDev* disk) {
  if (!entry.dynamic) {
    const DeviceExtent& x = entry.extents[0];
    return x.disk != nullptr && IsSameDisk(x.disk, disk) ? &x : nullptr;
  }
  if (!entry.device) return nullptr;
  const uint64_t size = entry.device->GetSectorCount();
  for (const auto& x : entry.extents) {
    if (x.disk == nullptr) break;
    if (x.count == size && IsSameDisk(x.disk, disk)) return &x;
  }
  return nullptr;
}

// The casts are tried in order, so a partition window is handled before a disk or volume, and a
// dynamic source is unwrapped before the generic dynamic device case. Devices of any other type
// give no extents.
SourceExtents SourceExtentsOfDevice(IStorageDev* device) {
  SourceExtents out;
  if (device == nullptr) return out;
  if (auto* partition = dynamic_cast<CPartitionDevice*>(device)) {
    out = SourceExtentsOfDevice(partition->GetParent());
    // A window on a disk or image narrows its one extent; a window on
    // anything spread over several keeps all of them (it may touch any).
    if (out.size() == 1) {
      SourceExtent& x = out.front();
      x.first += partition->GetFirstSector();
      x.count = partition->GetSectorCount();
    }
  } else if (auto* disk = dynamic_cast<CDiskDev*>(device)) {
    // Count 0 stands for "to the end" of the disk or image at that path.
    if (!disk->GetPath().empty()) out.push_back({disk->GetPath(), 0, 0});
  } else if (auto* volume = dynamic_cast<CVolumeDevice*>(device)) {
    if (!volume->GetPath().empty()) out.push_back({volume->GetPath(), 0, 0});
  } else if (auto* dynamic_source = dynamic_cast<CDynamicVolumeSource*>(device)) {
    out = SourceExtentsOfDevice(dynamic_source->Volume());
  } else if (auto* dynamic = dynamic_cast<IDynamicDevice*>(device)) {
    std::vector<DynamicMember*> members;
    dynamic->GetMembers(members);
    for (const DynamicMember* m : members) {
      if (m->disk == nullptr || m->size == 0) continue;
      const SourceExtents disk_extents = SourceExtentsOfDevice(m->disk);
      // A member's offset only makes sense against a single backing path, so a member whose disk
      // does not resolve to exactly one extent is left out. Example: a member at disk_start 2048
      // with size 1000 on a disk opened from /dev/sdb gives {"/dev/sdb", 2048, 1000}.
      if (disk_extents.size() != 1) continue;
      SourceExtent x = disk_extents.front();
      x.first += m->disk_start;
      x.count = m->size;
      out.push_back(std::move(x));
    }
  }
  return out;
}

SourceExtents SourceExtentsOfEntry(const DeviceEntry& entry) {
  SourceExtents out;
  for (const auto& x : entry.extents) {
    if (x.disk == nullptr) break;
    const SourceExtents disk_extents = SourceExtentsOfDevice(x.disk);
    // Each used extent is offset into its disk's path the same way; an extent whose disk resolves
    // to no single path is dropped.
    if (disk_extents.size() != 1) continue;
    SourceExtent part = disk_extents.front();
    part.first += x.first;
    part.count = x.count;
    out.push_back(std::move(part));
  }
  // The device itself is used only when the entry has no extents at all (a floppy). An entry whose
  // extents all failed to resolve stays empty.
  if (out.empty() && entry.extents[0].disk == nullptr) out = SourceExtentsOfDevice(entry.device.get());
  return out;
}

SourceExtents ScannedSourceExtents(IStorageDev* source, RecoveryMode mode, const DeviceEntry* entry) {
  if (mode == RecoveryMode::kLostPartition || (mode == RecoveryMode::kCard && entry == nullptr)) {
    // The device itself; a partition window counts as its whole disk.
    IStorageDev* device = source;
    if (auto* partition = dynamic_cast<CPartitionDevice*>(source)) device = partition->GetParent();
    return SourceExtentsOfDevice(device);
  }
  // With an entry chosen, its extents are used rather than the source device's.
  if (entry == nullptr) return SourceExtentsOfDevice(source);
  return SourceExtentsOfEntry(*entry);
}

dev_t SourceBlockDevice(const std::string& path, const fs::path& root) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // For a block device its device number is taken, so different nodes for one disk agree.
  if (S_ISBLK(st.st_mode)) return st.st_rdev;
  if (!S_ISREG(st.st_mode)) return 0;
  // A disk of a fake tree: a file dev/NAME whose NAME sysfs lists there.
  const fs::path file = fs::path(path).lexically_normal();
  // Both sides are normalised so that R/./dev/sdb and R/dev/sdb compare equal. Example: root
  // /tmp/t and path /tmp/t/dev/sdb read /tmp/t/sys/block/sdb/dev; a line "8:16" gives makedev(8,
  // 16).
  if (file.parent_path() != (root / "dev").lexically_normal()) return 0;
  const std::string dev = ReadLine(root / "sys/block" / file.filename() / "dev");
  unsigned ma = 0, mi = 0;
  if (std::sscanf(dev.c_str(), "%u:%u", &ma, &mi) != 2) return 0;
  return makedev(ma, mi);
}

bool IsDeviceOnSource(const SourceExtents& source, dev_t destination, const fs::path& root) {
  if (destination == 0) return false;
  for (const SourceExtent& x : source) {
    const dev_t dev = SourceBlockDevice(x.path, root);
    if (dev == 0) continue;  // an image: never the source
    // The platform resolves partitions and stacked devices through sysfs below `root` and compares
    // sectors [first, first + count), with count 0 meaning to the end.
    if (platform::DeviceRangesOverlap(destination, dev, x.first, x.count, root)) return true;
  }
  return false;
}

bool IsPathOnSource(const SourceExtents& source, const fs::path& destination, const fs::path& root) {
  try {
    if (source.empty()) return false;
    // The destination may not exist yet, so the file system of its nearest existing folder stands
    // for it.
    const fs::path folder = platform::NearestExistingFolder(destination);
    if (folder.empty()) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    // st_dev names the folder's file system; BackingBlockDevice maps it to a block device, and a 0
    // result makes IsDeviceOnSource return false.
    return IsDeviceOnSource(source, platform::BackingBlockDevice(st.st_dev, folder, root), root);
  } catch (...) {
    return false;
  }
}

bool IsPathOnSource(IStorageDev* source, const fs::path& destination, RecoveryMode mode, const DeviceEntry* entry,
                    const fs::path& root) {
  try {
    // Any exception, from building the extents or from the check, counts as not on the source.
    return IsPathOnSource(ScannedSourceExtents(source, mode, entry), destination, root);
  } catch (...) {
    return false;
  }
}

bool IsSameDisk(IStorageDev* a, IStorageDev* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  auto* da = dynamic_cast<CDiskDev*>(a);
  auto* db = dynamic_cast<CDiskDev*>(b);
  if (da == nullptr || db == nullptr || da->GetPath().empty() || db->GetPath().empty()) return false;
  struct stat sa {}, sb {};
  if (::stat(da->GetPath().c_str(), &sa) != 0 || ::stat(db->GetPath().c_str(), &sb) != 0) return false;
  // Two block devices match by device number. Otherwise the paths must name one file (same
  // file-system device and inode), so two paths to one image file match.
  if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string DescribeDisk(IStorageDev* disk) {
  auto* d = dynamic_cast<CDiskDev*>(disk);
  // A disk with a negative disk number, a path, and no sysfs entry is described by its file name,
  // cut to 49 characters.
  if (d != nullptr && d->GetDiskNumber() < 0 && !d->GetPath().empty() && SysfsNameOf(disk).empty()) {
    return Clip(fs::path(d->GetPath()).filename().string(), 49);
  }
  DiskProperties props;
  QueryProps(disk, &props);
  const char* vendor = TrimIdString(props.vendor_id);
  const char* product = TrimIdString(props.product_id);
  // A vendor beginning with "(" is treated as empty, so only the product and bus name remain.
  if (vendor[0] == '(') vendor = "";
  // Composed whole, then cut to 49 characters.
  char text[1024];
  if (vendor[0] != '\0') {
    if (props.bus_type == kBusAta) {
      std::snprintf(text, sizeof text, "%s %s", vendor, product);
    } else {
      std::snprintf(text, sizeof text, "%s %s %s", vendor, product, props.bus_name);
    }
  } else if (props.bus_type == kBusAta) {
    std::snprintf(text, sizeof text, "%s", product);
  } else {
    std::snprintf(text, sizeof text, "%s %s", product, props.bus_name);
  }
  return Clip(text, 49);
}

bool ReadDriveLayout(IStorageDev* disk, PartitionLayoutMap& layout) {
  const std::string name = SysfsNameOf(disk);
  const fs::path dir = platform::SystemPath("sys/block/" + name);
  std::error_code ec;
  if (name.empty() || !fs::is_directory(dir, ec)) {
    // The logged error is ENODEV when the disk is not listed in sysfs, otherwise the is_directory
    // error or ENOENT.
    const int err = name.empty() ? ENODEV : (ec ? ec.value() : ENOENT);
    LogLevel3("IOCTL_DISK_GET_DRIVE_LAYOUT_EX GetLastError %d", err);
    LogLevel3("IOCTL_DISK_GET_DRIVE_LAYOUT GetLastError %d", err);
    return false;
  }
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const fs::path part = e.path();
    // Only children of the disk's sysfs folder that have a "partition" file are partitions; other
    // subfolders are skipped.
    if (!fs::exists(part / "partition", ec)) continue;
    uint64_t start = 0;
    unsigned number = 0;
    // Entries whose start or number cannot be parsed are left out of the layout rather than
    // failing the whole read.
    if (std::sscanf(ReadLine(part / "start").c_str(), "%lu", &start) != 1) continue;
    if (std::sscanf(ReadLine(part / "partition").c_str(), "%u", &number) != 1) continue;
    layout.emplace_back(start, number);
  }
  // A medium without a table (a card formatted whole) is numbered 0: the
  // disk's own device.
  if (layout.empty()) layout.emplace_back(0, 0);
  // Directory order is the file system's; keep the map in partition order.
  std::sort(layout.begin(), layout.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return true;
}

bool MapDriveLetters(IStorageDev* disk, PartitionList& partitions) {
  PartitionLayoutMap layout;
  if (!ReadDriveLayout(disk, layout)) return false;
  const std::string name = SysfsNameOf(disk);
  std::error_code ec;
  // Without mountinfo the layout is still valid, so the result is true, but no mount points are
  // written.
  if (!fs::exists(platform::SystemPath("proc/self/mountinfo"), ec)) {
    LogLevel3("IOCTL_MOUNTMGR_QUERY_POINTS GetLastError %d", ENOENT);
    return true;
  }
  for (auto& p : partitions) {
    // Partitions are matched by first sector; one the system does not list keeps its current
    // drive_letter.
    auto it = std::find_if(layout.begin(), layout.end(), [&](const auto& l) { return l.first == p->first_sector; });
    if (it == layout.end()) continue;
    // Number 0 is ReadDriveLayout's whole-disk placeholder, so the disk's own device number is
    // used.
    if (it->second == 0) {
      unsigned major = 0, minor = 0;
      const std::string dev = ReadLine(platform::SystemPath("sys/block/" + name + "/dev"));
      if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) == 2) {
        p->drive_letter = platform::MountPointOfBlockDevice(major, minor, platform::SystemRoot());
      }
      continue;
    }
    // The partition's folder: the entry of the disk's folder whose number
    // this is.
    for (const auto& e : fs::directory_iterator(platform::SystemPath("sys/block/" + name), ec)) {
      if (!fs::exists(e.path() / "partition", ec)) continue;
      unsigned number = 0;
      uint64_t start = 0;
      if (std::sscanf(ReadLine(e.path() / "partition").c_str(), "%u", &number) != 1 || number != it->second) continue;
      // Both number and start must agree, so a renumbered table cannot attach a mount point to the
      // wrong partition.
      if (std::sscanf(ReadLine(e.path() / "start").c_str(), "%lu", &start) != 1 || start != it->first) continue;
      p->drive_letter = MountPointOfPartition(name, e.path().filename().string());
      break;
    }
  }
  return true;
}

void ListDiskEntries(const std::vector<IStorageDev*>& disks, DeviceEntryList& entries) {
  if (disks.empty()) return;
  for (IStorageDev* disk : disks) {
    PartitionList list;
    // A disk whose table yields nothing adds no partition entries, but it is still passed to
    // ReadDynamicVolumes below.
    CPartitionTableAnalyze::AnalyzePartitionTable(disk, list);
    if (list.empty()) continue;
    try {
      // Mount points are optional: a failure or exception leaves the partitions unmounted.
      MapDriveLetters(disk, list);
    } catch (...) {
    }
    DiskProperties props;
    QueryProps(disk, &props);
    const std::string description = DescribeDisk(disk);
    int32_t number = 0;
    for (auto& p : list) {
      // The counter advances for every listed partition, including ones without a device, so
      // numbers follow table position. Example: if the second partition has no device, the third
      // is still numbered 3.
      ++number;
      if (!p->device) continue;
      DeviceEntry e;
      e.partition_number = number;
      e.extents[0] = {p->first_sector, p->sector_count, disk};
      e.drive_letter = p->drive_letter;
      e.fs_kind = p->fs_kind;
      e.label = p->volume_label;
      e.usb = props.bus_type == kBusUsb ? 1 : 0;
      e.description = description;
      // The device is moved out of the partition list, which is discarded when this disk's loop
      // step ends.
      e.device = std::move(p->device);
      entries.push_back(std::move(e));
    }
  }
  DynamicVolumeList volumes;
  ReadDynamicVolumes(disks, volumes);
  for (auto& v : volumes) {
    if (!v->device) continue;
    const uint64_t size = v->device->GetSectorCount();
    // The byte limit is turned into sectors before comparing; larger volumes are not listed.
    if (size > kMaxListedDiskBytes / kSectorSize) continue;
    DeviceEntry e;
    e.dynamic = 1;
    e.fs_kind = v->fs_kind;
    e.drive_letter = v->mount_point;
    e.label = v->label;
    e.volume_name = v->name;
    std::vector<DynamicMember*> members;
    v->device->GetMembers(members);
    // Extents follow member order. A member without a disk leaves its slot free, so the next
    // member takes it.
    for (const DynamicMember* m : members) PutExtent(e, m->disk_start, m->size, m->disk);
    e.description = DescribeMembers(members);
    e.device = std::move(v->device);
    entries.push_back(std::move(e));
  }
}

void BuildDeviceList(const std::vector<IStorageDev*>& disks, DeviceEntryList& entries) {
  if (disks.empty()) return;
  // Only entries appended by this call are sorted; earlier entries keep their place.
  const size_t first_new = entries.size();
  ListDiskEntries(disks, entries);
  for (char letter : {'A', 'B'}) {
    const int32_t media = FloppyMediaType(letter);
    // The loop stops at the first drive that is absent or has no recognised format, so B is never
    // checked when A gives 0.
    if (media == 0 || media == RemovableMedia || media == FixedMedia) break;
    auto volume = std::make_unique<CVolumeDevice>(letter);
    DeviceEntry e;
    e.floppy = 1;
    // Its mount point when the drive is mounted.
    struct stat st {};
    if (::stat(CVolumeDevice::PathForDriveLetter(letter).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      e.drive_letter = platform::MountPointOfBlockDevice(major(st.st_rdev), minor(st.st_rdev), platform::SystemRoot());
    }
    // A blank floppy has no file system: kind "none", never FAT12.
    FileSystemProbeResult probe;
    // The probe reads the drive from sector 0; when it fails, fs_kind and label keep their
    // defaults.
    if (CPartitionTableAnalyze::ProbeFileSystem(probe, volume.get(), 0)) {
      e.fs_kind = probe.kind;
      e.label = probe.label.substr(0, DeviceEntry::kMaxLabel);
    }
    e.device = std::move(volume);
    entries.push_back(std::move(e));
  }
  // Mounted entries by mount point, then the others as found.
  std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(first_new), entries.end(),
                   [](const DeviceEntry& a, const DeviceEntry& b) {
                     // Mounted entries come before unmounted ones, then in byte order of mount
                     // point. Stability keeps unmounted entries, whose strings are all empty, in
                     // found order. Example: "/mnt/b", "", "/media/a" becomes "/media/a",
                     // "/mnt/b", "".
                     if (a.drive_letter.empty() != b.drive_letter.empty()) return b.drive_letter.empty();
                     return a.drive_letter < b.drive_letter;
                   });
}

void ListDiskEntries(const DiskList& disks, DeviceEntryList& entries) {
  std::vector<IStorageDev*> raw;
  // The entries keep raw pointers to these disks, so `disks` must keep owning them.
  for (const auto& d : disks) raw.push_back(d.get());
  ListDiskEntries(raw, entries);
}

void BuildDeviceList(const DiskList& disks, DeviceEntryList& entries) {
  std::vector<IStorageDev*> raw;
  for (const auto& d : disks) raw.push_back(d.get());
  BuildDeviceList(raw, entries);
}

DeviceEntry* FindEntryByLetter(const std::string& letter, DeviceEntryList& entries) {
  // An empty letter never matches, so unmounted entries cannot be found by "".
  if (letter.empty()) return nullptr;
  for (auto& e : entries) {
    if (e.drive_letter == letter) return &e;
  }
  return nullptr;
}

bool EntriesOverlap(const DeviceEntry& a, const DeviceEntry& b) {
  // Every used extent of `a` is checked against every used extent of `b`, so the cost is the
  // product of their counts.
  for (const auto& x : a.extents) {
    if (x.disk == nullptr) break;
    for (const auto& y : b.extents) {
      if (y.disk == nullptr) break;
      if (!IsSameDisk(x.disk, y.disk)) continue;
      if (RangesIntersect(x.first, x.count, y.first, y.count)) return true;
    }
  }
  return false;
}

bool IsEntryOnLetter(const DeviceEntry& entry, const std::string& letter, const DeviceEntryList& entries) {
  if (!entry.drive_letter.empty()) return entry.drive_letter == letter;
  for (const auto& e : entries) {
    // Only the first entry mounted at `letter` decides the result; later ones are never looked at.
    if (!letter.empty() && e.drive_letter == letter) return EntriesOverlap(entry, e);
  }
  return false;
}

bool IsDiskOnLetter(IStorageDev* device, const std::string& letter, const DeviceEntryList& entries) {
  if (device == nullptr || device->GetDeviceType() != DeviceTypeDisk) return false;
  for (const auto& e : entries) {
    if (letter.empty() || e.drive_letter != letter) continue;
    for (const auto& x : e.extents) {
      if (x.disk == nullptr) break;
      if (IsSameDisk(x.disk, device)) return true;
    }
    // Only the first entry mounted at `letter` is checked; when none of its extents is on
    // `device`, the search ends false.
    return false;
  }
  return false;
}

}  // namespace cr
