/*
 * Builds a throwaway sysfs, dev and proc tree under the temp folder and points the platform layer
 * at it. The constructor makes the empty skeleton and installs it as the system root, remembering
 * the previous root. The destructor restores that root and deletes the tree, so nested instances
 * must end in reverse order. AddDisk lays out a disk folder with its attributes and partitions,
 * plus the links that reach it from sys/block, sys/class/block and sys/dev/block. AddDmDevice
 * resolves its slaves through those links, so the disks it names must be added first.
 */
#include "tests/common/fake_system.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <stdexcept>

#include "platform/sysfs.h"

namespace cr::test {

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders, so callers can name nested attributes such as
// "loop/backing_file". It writes a trailing newline, as sysfs attribute files have.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text << "\n";
}

}  // namespace

FakeSystem::FakeSystem() {
  // The pid plus a per-process serial gives each instance its own folder, across test processes
  // and within one.
  static int serial = 0;
  root_ = fs::temp_directory_path() /
          ("cr_fake_root_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  // Clears anything left under the same name by an earlier process that had the same pid.
  fs::remove_all(root_);
  fs::create_directories(root_ / "sys" / "block");
  fs::create_directories(root_ / "sys" / "dev" / "block");
  fs::create_directories(root_ / "sys" / "class" / "block");
  fs::create_directories(root_ / "dev");
  // Saved before switching, so the destructor can put it back.
  previous_root_ = platform::SystemRoot();
  platform::SetSystemRoot(root_.string());
}

FakeSystem::~FakeSystem() {
  platform::SetSystemRoot(previous_root_);
  // The error_code overload keeps the destructor from throwing when deletion fails.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void FakeSystem::AddDisk(const FakeDisk& d) {
  // As in sysfs, the disk folder lies under its parent device's block folder, and the device's own
  // attributes (vendor, model) sit two levels above it.
  fs::path device = root_ / "sys" / "devices" / d.device_path;
  fs::path disk = device / "block" / d.name;
  fs::create_directories(disk / "queue");
  WriteText(disk / "size", std::to_string(d.sectors));
  WriteText(disk / "removable", d.removable ? "1" : "0");
  WriteText(disk / "queue" / "logical_block_size", "512");
  WriteText(disk / "dev", std::to_string(d.major) + ":" + std::to_string(d.minor));
  for (const auto& [file, text] : d.device_attrs) WriteText(device / file, text);
  for (const auto& [file, text] : d.disk_attrs) WriteText(disk / file, text);
  // Relative targets keep the links valid wherever the temporary root lies. "device" points from
  // the disk back up to its parent.
  fs::create_directory_symlink(fs::relative(device, disk), disk / "device");
  fs::create_directory_symlink(fs::relative(disk, root_ / "sys" / "block"), root_ / "sys" / "block" / d.name);
  fs::create_directory_symlink(fs::relative(disk, root_ / "sys" / "class" / "block"),
                               root_ / "sys" / "class" / "block" / d.name);
  fs::create_directory_symlink(fs::relative(disk, root_ / "sys" / "dev" / "block"),
                               root_ / "sys" / "dev" / "block" /
                                   (std::to_string(d.major) + ":" + std::to_string(d.minor)));
  // Partitions take the minors after the disk's in the map's name order. With disk 8:0, sda1 gets
  // 8:1 and sda2 gets 8:2, but "sda10" would sort before "sda2".
  uint32_t minor = d.minor;
  for (const auto& [part, start] : d.partitions) {
    fs::path p = disk / part;
    fs::create_directories(p);
    // The partition number is the name's trailing digits ("sda2", "mmcblk0p2").
    size_t digits = part.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(part[digits - 1]))) --digits;
    // A name with no trailing digits is written as partition 1.
    WriteText(p / "partition", digits < part.size() ? part.substr(digits) : "1");
    WriteText(p / "start", std::to_string(start));
    // Without an entry in partition_sizes no size file is written, so readers see the attribute as
    // missing.
    if (auto size = d.partition_sizes.find(part); size != d.partition_sizes.end()) {
      WriteText(p / "size", std::to_string(size->second));
    }
    ++minor;
    WriteText(p / "dev", std::to_string(d.major) + ":" + std::to_string(minor));
    // Partitions get links in sys/class/block and sys/dev/block but not in sys/block, which lists
    // only whole disks here.
    fs::create_directory_symlink(fs::relative(p, root_ / "sys" / "class" / "block"),
                                 root_ / "sys" / "class" / "block" / part);
    fs::create_directory_symlink(fs::relative(p, root_ / "sys" / "dev" / "block"),
                                 root_ / "sys" / "dev" / "block" /
                                     (std::to_string(d.major) + ":" + std::to_string(minor)));
  }
  // The file is sized to sectors * 512 but never written.
  if (d.make_dev_file) {
    fs::path dev = root_ / "dev" / d.name;
    { std::ofstream touch(dev, std::ios::binary | std::ios::trunc); }
    fs::resize_file(dev, d.sectors * 512);
  }
}

void FakeSystem::WriteDev(const std::string& name, uint64_t offset, const std::string& bytes) {
  // Opened for both input and output, so bytes outside the write are kept. The file must already
  // exist, for example from AddDisk with make_dev_file; otherwise this throws.
  std::fstream f(root_ / "dev" / name, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) throw std::runtime_error("no dev file " + name);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void FakeSystem::AddMountInfo(const std::string& line) {
  fs::create_directories(root_ / "proc" / "self");
  // Opened in append mode, so repeated calls build mountinfo line by line.
  std::ofstream out(root_ / "proc" / "self" / "mountinfo", std::ios::binary | std::ios::app);
  out << line << "\n";
}

void FakeSystem::AddDmDevice(int n, const std::string& dm_name, uint32_t major, uint32_t minor,
                             const std::vector<std::string>& slaves, uint64_t sectors) {
  const std::string name = "dm-" + std::to_string(n);
  const fs::path dm = root_ / "sys" / "devices" / "virtual" / "block" / name;
  WriteText(dm / "dm" / "name", dm_name);
  WriteText(dm / "dev", std::to_string(major) + ":" + std::to_string(minor));
  if (sectors != 0) WriteText(dm / "size", std::to_string(sectors));
  fs::create_directories(dm / "slaves");
  for (const std::string& slave : slaves) {
    // canonical follows the slave's sys/class/block link to its real folder, and throws if that
    // slave was never added.
    const fs::path target = fs::canonical(root_ / "sys" / "class" / "block" / slave);
    fs::create_directory_symlink(fs::relative(target, dm / "slaves"), dm / "slaves" / slave);
  }
  // The dm device lives under sys/devices/virtual/block and is reached through the same three link
  // folders as a disk.
  fs::create_directory_symlink(fs::relative(dm, root_ / "sys" / "block"), root_ / "sys" / "block" / name);
  fs::create_directory_symlink(fs::relative(dm, root_ / "sys" / "class" / "block"),
                               root_ / "sys" / "class" / "block" / name);
  fs::create_directory_symlink(fs::relative(dm, root_ / "sys" / "dev" / "block"),
                               root_ / "sys" / "dev" / "block" /
                                   (std::to_string(major) + ":" + std::to_string(minor)));
}

// A floppy gets only a dev file of the given size, with no sysfs entry.
void FakeSystem::AddFloppy(int n, uint64_t bytes) {
  const fs::path dev = root_ / "dev" / ("fd" + std::to_string(n));
  { std::ofstream touch(dev, std::ios::binary | std::ios::trunc); }
  fs::resize_file(dev, bytes);
}

}  // namespace cr::test
