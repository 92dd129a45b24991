// The dynamic-disk sets read by ldmtool and by us must describe the same
// disks, volumes and partitions. Skipped when ldmtool is not installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/device/image_dev.h"
#include "engine/partition/dynamic_database.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr {
namespace {

using json = nlohmann::json;

// Uses the shell's `command -v`, which exits with 0 only when ldmtool is on the PATH.
bool HaveLdmtool() { return test::RunCommand("command -v ldmtool >/dev/null 2>&1").exit_code == 0; }

json Ldmtool(const std::string& devices, const std::string& args) {
  auto r = test::RunCommand("ldmtool " + devices + " " + args + " 2>/dev/null");
  EXPECT_EQ(r.exit_code, 0) << args;
  // Standard error is dropped, and with exceptions off, output that is not valid JSON yields a
  // discarded value instead of throwing.
  return json::parse(r.out, nullptr, false);
}

// ldmtool's type names ("simple", "striped", "mirrored", "RAID5") in our
// layout names.
std::string LdmtoolLayout(std::string type) {
  // Upper-cases the name, then maps STRIPED to STRIPPED and MIRRORED to MIRROR; any other name,
  // such as raid5 as RAID5, passes through.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "STRIPED") return "STRIPPED";
  if (type == "MIRRORED") return "MIRROR";
  return type;
}

TEST(LdmtoolCrossCheckTest, DisksVolumesAndPartitionsAgree) {
  if (!HaveLdmtool()) GTEST_SKIP() << "ldmtool is not installed (scripts/setup installs it)";
  const std::vector<std::vector<std::string>> sets = {{"mbr/d0.img", "mbr/d1.img", "mbr/d2.img"},
                                                      {"gpt/g0.img", "gpt/g1.img"}};
  for (const auto& files : sets) {
    SCOPED_TRACE(files[0]);
    std::string devices;
    std::vector<std::unique_ptr<CImageDev>> disks;
    std::vector<IStorageDev*> pointers;
    for (const auto& f : files) {
      const std::string path = test::FixturePath("dynamic_disks/" + f).string();
      // Each image goes to ldmtool as a quoted -d argument and to our reader as a CImageDev opened
      // on the same path.
      devices += " -d '" + path + "'";
      disks.push_back(std::make_unique<CImageDev>(path));
      pointers.push_back(disks.back().get());
    }
    DynamicVolumeList ours;
    ReadDynamicVolumes(pointers, ours);

    const json groups = Ldmtool(devices, "scan");
    ASSERT_TRUE(groups.is_array());
    // Each fixture set must form exactly one disk group, whose name is used for every later query.
    ASSERT_EQ(groups.size(), 1u);
    const std::string group = groups[0];
    const json dg = Ldmtool(devices, "show diskgroup " + group);
    ASSERT_EQ(dg["volumes"].size(), ours.size());

    // Where each disk's data starts, by ldmtool's disk name.
    std::map<std::string, std::pair<std::string, uint64_t>> disk_place;
    for (const auto& name : dg["disks"]) {
      const json d = Ldmtool(devices, "show disk " + group + " " + name.get<std::string>());
      ASSERT_TRUE(d["present"].get<bool>());
      // Each disk's device path and data start are kept so that partition starts, which ldmtool
      // gives relative to the data start, can be made absolute.
      disk_place[name] = {d["device"].get<std::string>(), d["data-start"].get<uint64_t>()};
    }
    for (const auto& vname : dg["volumes"]) {
      SCOPED_TRACE(vname.get<std::string>());
      const json v = Ldmtool(devices, "show volume " + group + " " + vname.get<std::string>());
      auto it = std::find_if(ours.begin(), ours.end(), [&](const auto& r) { return r->name == vname; });
      ASSERT_NE(it, ours.end());
      const DynamicVolumeRecord& r = **it;
      EXPECT_EQ(Utf16ToUtf8(r.layout_name), LdmtoolLayout(v["type"]));
      EXPECT_EQ(r.size, v["size"].get<uint64_t>());
      EXPECT_EQ(r.guid, v["guid"].get<std::string>());

      using Place = std::tuple<std::string, uint64_t, uint64_t>;  // device, first sector, sectors
      std::set<Place> theirs, mine;
      for (const auto& pname : v["partitions"]) {
        const json p = Ldmtool(devices, "show partition " + group + " " + pname.get<std::string>());
        const auto& [device, data_start] = disk_place.at(p["disk"]);
        // Each partition becomes a (device, absolute first sector, sectors) tuple: data start plus
        // the partition's start.
        theirs.insert({device, data_start + p["start"].get<uint64_t>(), p["size"].get<uint64_t>()});
      }
      std::vector<DynamicMember*> members;
      r.device->GetMembers(members);
      for (const DynamicMember* m : members) {
        // A member's disk pointer is found among `pointers`, and its index picks the fixture path,
        // so both sides name devices by the same path.
        const auto d = std::find(pointers.begin(), pointers.end(), m->disk);
        ASSERT_NE(d, pointers.end());
        mine.insert({test::FixturePath("dynamic_disks/" + files[d - pointers.begin()]).string(), m->disk_start,
                     m->size});
      }
      // Compared as sets, so the order of partitions and members does not matter.
      EXPECT_EQ(mine, theirs);
    }
  }
}

}  // namespace
}  // namespace cr
