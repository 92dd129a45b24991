/*
 * Answers two questions about where saving writes: which volume holds a destination folder, and
 * whether that volume shares sectors with the device being scanned. QueryDestinationVolume walks
 * up to an existing folder and takes the space from statvfs. It takes the file-system kind from
 * the statfs magic, or from the mount type that ReadMountInfo and FindMount give for that folder.
 * BackingBlockDevice, ResolveDiskRanges and DeviceRangesOverlap map device numbers to ranges on
 * whole disks through sysfs, follow stacked devices down through their slaves and compare the
 * ranges. Every /proc and /sys path is read below `root`.
 */
#include "platform/save_volume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace cr::platform {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMagicMsdos = 0x4d44;
constexpr uint64_t kMagicExfat = 0x2011BAB0;
constexpr uint64_t kMagicNtfsOld = 0x5346544e;  // the read-only "ntfs" driver
constexpr uint64_t kMagicNtfs3 = 0x7366746e;
constexpr uint64_t kMagicFuse = 0x65735546;
constexpr uint64_t kMagicTmpfs = 0x01021994;
constexpr uint64_t kMagicRamfs = 0x858458f6;
constexpr uint64_t kMagicExt = 0xEF53;
constexpr uint64_t kMagicBtrfs = 0x9123683E;
constexpr uint64_t kMagicXfs = 0x58465342;
constexpr uint64_t kMagicOverlay = 0x794c7630;
constexpr uint64_t kMagicNfs = 0x6969;
constexpr uint64_t kMagicIso9660 = 0x9660;
constexpr uint64_t kMagicUdf = 0x15013346;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the first prefix.size() characters are compared, so "ntfs3" matches "NTFS"; a name shorter
// than the prefix never matches.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three digits is decoded, as octal: "\040" gives 0*64 + 4*8 + 0
    // = 32, a blank. Any other backslash is kept as it is.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string type;
  std::string source;
};

// Each line holds id, parent, major:minor, root and mount point, then optional fields up to a lone
// "-", then type and source. A line without that separator or without a type is skipped, and a
// missing source stays empty. An unreadable file gives an empty list.
std::vector<MountEntry> ReadMountInfo(const fs::path& root) {
  std::vector<MountEntry> entries;
  std::ifstream in(root / "proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majmin, mroot, point;
    if (!(fields >> id >> parent >> majmin >> mroot >> point)) continue;
    std::string word;
    bool separator = false;
    while (fields >> word) {
      if (word == "-") {
        separator = true;
        break;
      }
    }
    if (!separator) continue;
    MountEntry e;
    if (!(fields >> e.type)) continue;
    fields >> e.source;
    if (std::sscanf(majmin.c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
    e.mount_point = Unescape(point);
    e.source = Unescape(e.source);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Compares whole path components: "/home" is a prefix of "/home" and "/home/u" but not of
// "/homework", and "/" is a prefix of every path.
bool IsPathPrefix(const std::string& prefix, const std::string& path) {
  if (prefix == "/") return true;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// The mount that holds `folder`: the deepest mount point above it, those with
// the folder's device number first.
const MountEntry* FindMount(const std::vector<MountEntry>& entries, const fs::path& folder,
                            dev_t st_dev) {
  // weakly_canonical resolves links in the existing part so that the text compares with mount
  // points; on failure the path is used as given.
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(folder, ec);
  if (ec) canonical = folder;
  const std::string text = canonical.string();
  const MountEntry* best = nullptr;
  bool best_dev = false;
  for (const auto& e : entries) {
    if (!IsPathPrefix(e.mount_point, text)) continue;
    const bool dev_match = e.major == major(st_dev) && e.minor == minor(st_dev);
    // A device match always beats a non-match. Between two entries of the same kind the longer
    // mount point wins, and with >= a later entry for the same point replaces an earlier one. For
    // /home/u with "/" and "/home" both matching st_dev, "/home" is chosen.
    if (best == nullptr || (dev_match && !best_dev) ||
        (dev_match == best_dev && e.mount_point.size() >= best->mount_point.size())) {
      best = &e;
      best_dev = dev_match;
    }
  }
  return best;
}

bool ReadNumber(const fs::path& file, uint64_t* value) {
  std::ifstream in(file);
  unsigned long long v = 0;
  if (!(in >> v)) return false;
  *value = v;
  return true;
}

bool ReadDevNumber(const fs::path& file, dev_t* dev) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return false;
  unsigned ma = 0, mi = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &ma, &mi) != 2) return false;
  *dev = makedev(ma, mi);
  return true;
}

fs::path SysDevPath(dev_t dev, const fs::path& root) {
  return root / "sys/dev/block" / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
}

// A partition adds its parent disk's name with its start and size and stops there. A whole or
// stacked device adds itself from sector 0 and then recurses into each device under slaves, down
// to depth 4, so at most five levels are visited. Missing sysfs entries add nothing, and an unread
// size stays 0.
void Resolve(dev_t dev, const fs::path& root, int depth, std::vector<DiskRange>* out) {
  std::error_code ec;
  const fs::path link = SysDevPath(dev, root);
  if (!fs::exists(link, ec)) return;
  const fs::path dir = fs::canonical(link, ec);
  if (ec) return;
  DiskRange range;
  if (fs::exists(dir / "partition", ec)) {
    range.disk = dir.parent_path().filename().string();
    ReadNumber(dir / "start", &range.first);
    ReadNumber(dir / "size", &range.count);
    out->push_back(range);
    return;
  }
  range.disk = dir.filename().string();
  ReadNumber(dir / "size", &range.count);
  out->push_back(range);
  if (depth >= 4) return;
  for (const auto& slave : fs::directory_iterator(dir / "slaves", ec)) {
    dev_t below = 0;
    if (ReadDevNumber(slave.path() / "dev", &below)) Resolve(below, root, depth + 1, out);
  }
}

bool Overlap(const DiskRange& a, const DiskRange& b) {
  if (a.disk != b.disk) return false;
  if (a.count == 0 || b.count == 0) return true;  // size unknown: assume it does
  // Ranges are half-open: first 0 count 100 against first 100 count 50 gives 0 < 150 but not 100 <
  // 100, so they do not overlap.
  return a.first < b.first + b.count && b.first < a.first + a.count;
}

}  // namespace

int32_t FileSystemCodeFromName(const std::string& name) {
  if (StartsWithNoCase(name, "NTFS")) return kDestFsNtfs;
  if (StartsWithNoCase(name, "FAT12")) return kDestFsFat12;
  if (StartsWithNoCase(name, "FAT16")) return kDestFsFat16;
  if (StartsWithNoCase(name, "FAT32")) return kDestFsFat32;
  if (StartsWithNoCase(name, "exFAT")) return kDestFsExFat;
  return kDestFsOther;
}

std::string FileSystemNameFromMagic(uint64_t magic, const std::string& mount_type,
                                    uint64_t clusters) {
  switch (magic) {
    case kMagicMsdos:
      // The FAT kind follows from the cluster count alone.
      if (clusters < 4085) return "FAT12";
      // A volume that reports 5000 clusters is not below 4085 but is below 65525, so it is named
      // FAT16.
      if (clusters < 65525) return "FAT16";
      return "FAT32";
    case kMagicExfat: return "exFAT";
    case kMagicNtfsOld:
    case kMagicNtfs3: return "NTFS";
    case kMagicFuse: {
      // ntfs-3g, exfat-fuse and friends: only the mount type can tell.
      const std::string t = Lower(mount_type);
      if (t.find("ntfs") != std::string::npos) return "NTFS";
      if (t.find("exfat") != std::string::npos) return "exFAT";
      return mount_type;
    }
    case kMagicTmpfs: return "tmpfs";
    case kMagicRamfs: return "ramfs";
    // Without a mount type this magic is reported as "ext4"; otherwise the mount type names it.
    case kMagicExt: return mount_type.empty() ? "ext4" : mount_type;
    case kMagicBtrfs: return "btrfs";
    case kMagicXfs: return "xfs";
    case kMagicOverlay: return "overlay";
    case kMagicNfs: return "nfs";
    case kMagicIso9660: return "iso9660";
    case kMagicUdf: return "udf";
    default: return mount_type;
  }
}

fs::path NearestExistingFolder(const fs::path& path) {
  std::error_code ec;
  // A relative path is first made absolute against the current folder; lexically_normal removes
  // "." and "..", so the walk up goes by the text alone.
  fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return {};
  p = p.lexically_normal();
  while (true) {
    if (fs::is_directory(p, ec)) return p;
    if (!p.has_relative_path()) return {};
    fs::path parent = p.parent_path();
    if (parent == p) return {};
    p = parent;
  }
}

DestinationVolume QueryDestinationVolume(const fs::path& path, const fs::path& root) {
  DestinationVolume v;
  const fs::path folder = NearestExistingFolder(path);
  if (folder.empty()) {
    v.error = ENOENT;
    return v;
  }
  struct statvfs sv {};
  if (::statvfs(folder.c_str(), &sv) != 0) {
    v.error = errno;
    return v;
  }
  v.ok = true;
  // f_frsize is the unit of the block counts, and a zero falls back to f_bsize. free_bytes uses
  // f_bavail, the blocks left to an unprivileged writer, which can be fewer than the raw free
  // count.
  const uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  v.free_bytes = static_cast<uint64_t>(sv.f_bavail) * unit;
  v.total_bytes = static_cast<uint64_t>(sv.f_blocks) * unit;

  struct statfs sf {};
  uint64_t magic = 0;
  // A failed statfs leaves magic 0, so the volume is named by its mount type alone; a failed stat
  // also leaves that type empty.
  if (::statfs(folder.c_str(), &sf) == 0) magic = static_cast<uint64_t>(sf.f_type);
  std::string mount_type;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    const auto entries = ReadMountInfo(root);
    if (const MountEntry* m = FindMount(entries, folder, st.st_dev)) mount_type = m->type;
  }
  v.fs_name = FileSystemNameFromMagic(magic, mount_type, static_cast<uint64_t>(sv.f_blocks));
  v.fs_code = FileSystemCodeFromName(v.fs_name);
  return v;
}

std::vector<DiskRange> ResolveDiskRanges(dev_t dev, const fs::path& root) {
  std::vector<DiskRange> out;
  Resolve(dev, root, 0, &out);
  return out;
}

dev_t BackingBlockDevice(dev_t st_dev, const fs::path& folder, const fs::path& root) {
  std::error_code ec;
  // A st_dev that sysfs lists is already a block device. Any other st_dev makes the mount's source
  // the one looked up instead.
  if (fs::exists(SysDevPath(st_dev, root), ec)) return st_dev;
  const auto entries = ReadMountInfo(root);
  const MountEntry* m = FindMount(entries, folder, st_dev);
  // A source that is not an absolute path, such as "tmpfs", has no block device and gives 0.
  if (m == nullptr || m->source.empty() || m->source[0] != '/') return 0;
  // /dev/sdb1, or a link such as /dev/mapper/vg-lv -> ../dm-0: the device's
  // name leads to its number through sysfs.
  fs::path source = root / fs::path(m->source).relative_path();
  fs::path resolved = fs::canonical(source, ec);
  // If the link cannot be resolved below root, the last component of the source as written is
  // tried as the sysfs name.
  const std::string name = ec ? fs::path(m->source).filename().string() : resolved.filename().string();
  dev_t dev = 0;
  if (ReadDevNumber(root / "sys/class/block" / name / "dev", &dev)) return dev;
  return 0;
}

bool DeviceRangesOverlap(dev_t destination, dev_t source, uint64_t first, uint64_t count,
                         const fs::path& root) {
  if (destination == 0 || source == 0) return false;
  std::vector<DiskRange> src = ResolveDiskRanges(source, root);
  std::vector<DiskRange> dst = ResolveDiskRanges(destination, root);
  // When sysfs knows only one of the two devices, or neither, only equal device numbers count as
  // an overlap.
  if (src.empty() || dst.empty()) return destination == source;
  // Narrow the source's own range to the scanned part.
  DiskRange& own = src.front();
  // Only the first range is the source itself; ranges below it stay whole. A partition at sector
  // 2048 with 1000 sectors, scanned from first 100 with count 0, becomes first 2148 and count 900.
  // A count larger than what remains is cut to own.count - first.
  if (first > 0 || count > 0) {
    if (own.count != 0 && first >= own.count) {
      own.disk.clear();  // the scanned part lies past the end: nothing of it
    } else {
      own.first += first;
      if (count > 0) {
        own.count = own.count == 0 ? count : std::min(count, own.count - first);
      } else if (own.count != 0) {
        own.count -= first;
      }
    }
  }
  for (const auto& d : dst) {
    for (const auto& s : src) {
      if (Overlap(d, s)) return true;
    }
  }
  return false;
}

std::string MountPointOfBlockDevice(unsigned major, unsigned minor, const fs::path& root) {
  std::string point;
  for (const auto& e : ReadMountInfo(root)) {
    // Matches by major:minor alone, so a bind mount of the device matches as well.
    if (e.major == major && e.minor == minor) point = e.mount_point;
  }
  return point;
}

}  // namespace cr::platform
