/*
 * Finds where a dynamic-disk volume is mounted. It scans sysfs for a device-mapper entry whose
 * name matches the one DynamicVolumeDmName builds, then asks the platform for the mount point of
 * that device's major:minor number.
 */
#include "engine/device/dynamic_mount.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/save_volume.h"
#include "platform/sysfs.h"

namespace cr {

std::string DynamicVolumeDmName(const std::string& group, const std::string& volume) {
  return "ldm_vol_" + group + "_" + volume;
}

std::string FindDynamicVolumeMount(const std::string& group, const std::string& volume) {
  const std::string wanted = DynamicVolumeDmName(group, volume);
  std::error_code ec;
  const std::filesystem::path block = platform::SystemPath("sys/block");
  for (const auto& entry : std::filesystem::directory_iterator(block, ec)) {
    const std::string name = entry.path().filename().string();
    // Only dm-N entries are device-mapper devices; every other entry is skipped.
    if (name.rfind("dm-", 0) != 0) continue;
    std::ifstream name_file(entry.path() / "dm/name");
    std::string dm_name;
    if (!std::getline(name_file, dm_name) || dm_name != wanted) continue;
    std::ifstream dev_file(entry.path() / "dev");
    std::string dev;
    unsigned major = 0, minor = 0;
    // An entry whose dev file does not parse as two numbers is skipped; the first matching entry
    // decides the answer.
    if (!std::getline(dev_file, dev) || std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2) continue;
    return platform::MountPointOfBlockDevice(major, minor, platform::SystemRoot());
  }
  return {};
}

}  // namespace cr
