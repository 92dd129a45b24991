#pragma once
// Where the system has mounted a dynamic-disk volume. Linux assembles such a
// volume with the device mapper (ldmtool names it "ldm_vol_<group>_<volume>");
// its mount point is the answer.

#include <string>

namespace cr {

// The device-mapper name of a volume.
std::string DynamicVolumeDmName(const std::string& group, const std::string& volume);

// The mount point of the device-mapper device of that name, looked up in
// sysfs and mountinfo under the system root; empty when there is none.
std::string FindDynamicVolumeMount(const std::string& group, const std::string& volume);

}  // namespace cr
