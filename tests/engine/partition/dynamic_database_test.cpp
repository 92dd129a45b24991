/*
 * Checks the dynamic-disk database reader against fixture images held in memory.
 * ReadDynamicVolumes takes a list of disk pointers and fills a DynamicVolumeList, optionally
 * naming volumes it could not build. Each test loads the member images through LoadDisks and
 * chooses the disks it passes with Pointers. Results are compared with the tab-separated VOLUMES
 * manifest, including a SHA-256 of every sector each volume device reads. Some tests also patch
 * bytes in d0 through AreaOf, RecordSlot and PutBe before the database is read.
 */
#include "engine/partition/dynamic_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::FixturePath;
using test::MemoryDevice;

// One line of the fixture set's VOLUMES list.
struct ExpectedVolume {
  std::string set, name, layout;
  uint64_t sectors = 0;
  std::string kind, label, sha256, members;
};

// Reads all eight tab-separated fields of each manifest line and keeps only the lines whose first
// field equals `set`, keyed by volume name; a later line with the same name replaces an earlier
// one, and std::stoull throws if the sectors field is not a number.
std::map<std::string, ExpectedVolume> ExpectedVolumes(const std::string& set) {
  std::map<std::string, ExpectedVolume> out;
  for (const auto& line : test::ReadManifestLines(FixturePath("dynamic_disks/VOLUMES"))) {
    std::istringstream in(line);
    ExpectedVolume v;
    std::string sectors;
    std::getline(in, v.set, '\t');
    std::getline(in, v.name, '\t');
    std::getline(in, v.layout, '\t');
    std::getline(in, sectors, '\t');
    std::getline(in, v.kind, '\t');
    std::getline(in, v.label, '\t');
    std::getline(in, v.sha256, '\t');
    std::getline(in, v.members, '\t');
    v.sectors = std::stoull(sectors);
    if (v.set == set) out[v.name] = v;
  }
  return out;
}

// The member images of a set, in memory so that tests can patch them.
std::vector<std::unique_ptr<MemoryDevice>> LoadDisks(const std::vector<std::string>& files) {
  std::vector<std::unique_ptr<MemoryDevice>> disks;
  for (const auto& f : files) {
    // Each image is read whole into its own MemoryDevice, so patching one disk leaves the file and
    // the other disks untouched.
    disks.push_back(std::make_unique<MemoryDevice>(test::ReadWholeFile(FixturePath("dynamic_disks/" + f))));
  }
  return disks;
}

// Returns non-owning pointers in the order `which` gives; each index must be below disks.size()
// and the disks must outlive the result.
std::vector<IStorageDev*> Pointers(const std::vector<std::unique_ptr<MemoryDevice>>& disks,
                                   const std::vector<size_t>& which) {
  std::vector<IStorageDev*> out;
  for (size_t i : which) out.push_back(disks[i].get());
  return out;
}

std::string VolumeSha(IStorageDev* device) {
  const uint64_t n = device->GetSectorCount();
  // Buffers the whole device, GetSectorCount() * kSectorSize bytes, so the hash covers every
  // sector; a failed read is reported but the buffer is still hashed.
  std::vector<uint8_t> bytes(n * kSectorSize);
  EXPECT_TRUE(device->ReadSectors(bytes.data(), 0, n));
  return test::Sha256Hex(bytes.data(), bytes.size());
}

// Linear search returning the first record with an exact name match, or nullptr when none has it.
const DynamicVolumeRecord* Find(const DynamicVolumeList& list, const std::string& name) {
  for (const auto& r : list) {
    if (r->name == name) return r.get();
  }
  return nullptr;
}

const std::vector<std::string> kMbr = {"mbr/d0.img", "mbr/d1.img", "mbr/d2.img"};
const std::vector<std::string> kGpt = {"gpt/g0.img", "gpt/g1.img"};

TEST(DynamicDatabaseTest, EveryVolumeOfEachSetIsListedOnceAndReadsAsItsFileSystem) {
  struct SetCase {
    const char* set;
    std::vector<std::string> files;
  };
  for (const auto& c : {SetCase{"mbr", kMbr}, SetCase{"gpt", kGpt}}) {
    SCOPED_TRACE(c.set);
    auto disks = LoadDisks(c.files);
    std::vector<size_t> all;
    for (size_t i = 0; i < disks.size(); ++i) all.push_back(i);
    DynamicVolumeList list;
    std::vector<UnbuiltDynamicVolume> unbuilt;
    const auto expected = ExpectedVolumes(c.set);
    ASSERT_FALSE(expected.empty());
    // Every disk carries the database, yet each volume comes once.
    EXPECT_EQ(ReadDynamicVolumes(Pointers(disks, all), list, &unbuilt), static_cast<int32_t>(expected.size()));
    EXPECT_TRUE(unbuilt.empty());
    for (const auto& [name, e] : expected) {
      SCOPED_TRACE(name);
      const DynamicVolumeRecord* r = Find(list, name);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(Utf16ToUtf8(r->layout_name), e.layout);
      EXPECT_EQ(r->size, e.sectors);
      // Maps the manifest's kind text to fs_kind: NTFS gives 3, FAT12 gives 0 and any other text
      // gives 1.
      EXPECT_EQ(r->fs_kind, e.kind == "NTFS" ? 3 : e.kind == "FAT12" ? 0 : 1);
      EXPECT_EQ(Utf16ToUtf8(r->label), e.label);
      EXPECT_EQ(r->device->GetDeviceType(), DeviceTypeDynamic);
      EXPECT_EQ(VolumeSha(r->device.get()), e.sha256);
      // A GUID is expected in its 36-character text form.
      EXPECT_EQ(r->guid.size(), 36u);
    }
  }
}

TEST(DynamicDatabaseTest, RedundantVolumesReadWholeWithOneDiskOut) {
  auto disks = LoadDisks(kMbr);
  const auto expected = ExpectedVolumes("mbr");
  struct OutCase {
    std::vector<size_t> present;
    std::vector<std::string> whole;     // volumes that must read as made
    std::vector<std::string> unbuilt;   // volumes that cannot be built
  };
  // Indices refer to kMbr: leaving out d0 loses Simple1, and with only d2 left Raid5_1 also cannot
  // be built while Mirror1 still reads whole.
  const OutCase cases[] = {
      {{1, 2}, {"Raid5_1", "Mirror1"}, {"Simple1"}},
      {{0, 2}, {"Raid5_1", "Mirror1", "Simple1"}, {}},
      {{0, 1}, {"Raid5_1", "Mirror1", "Simple1"}, {}},
      {{2}, {"Mirror1"}, {"Simple1", "Raid5_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    DynamicVolumeList list;
    std::vector<UnbuiltDynamicVolume> unbuilt;
    ReadDynamicVolumes(Pointers(disks, c.present), list, &unbuilt);
    for (const auto& name : c.whole) {
      const DynamicVolumeRecord* r = Find(list, name);
      ASSERT_NE(r, nullptr) << name;
      EXPECT_EQ(VolumeSha(r->device.get()), expected.at(name).sha256) << name;
    }
    for (const auto& name : c.unbuilt) {
      EXPECT_EQ(Find(list, name), nullptr) << name;
      bool named = false;
      for (const auto& u : unbuilt) {
        if (u.name == name) {
          named = true;
          // An unbuilt volume must say which disks it is missing, not only its name.
          EXPECT_FALSE(u.missing_disks.empty());
        }
      }
      EXPECT_TRUE(named) << name;
    }
  }
}

TEST(DynamicDatabaseTest, StoredVariantsReadTheSameVolume) {
  const std::string var_sha = test::Sha256File(FixturePath("dynamic_disks/volumes/var-VarStripe.img"));
  struct VariantCase {
    const char* variant;
    bool listed;
    int32_t first_index;  // partition index of the first column
  };
  const VariantCase cases[] = {
      {"frag3", true, 0},
      {"frag2first", false, 0},  // fragment 2 before 1: the record is dropped
      {"zeronumber", true, -1},  // a zero-length number reads as all ones
      {"zerotext", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::string dir = std::string("variants/") + c.variant + "/";
    auto disks = LoadDisks({dir + "v0.img", dir + "v1.img"});
    DynamicVolumeList list;
    ReadDynamicVolumes(Pointers(disks, {0, 1}), list);
    if (!c.listed) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the name begins with
    // VarStripe.
    EXPECT_EQ(list[0]->name.rfind("VarStripe", 0), 0u);
    EXPECT_EQ(list[0]->group, "CrVar0");
    EXPECT_EQ(VolumeSha(list[0]->device.get()), var_sha);
    std::vector<DynamicMember*> members;
    list[0]->device->GetMembers(members);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]->partition_index, c.first_index);
  }
  // The long name of the three-fragment record is cut for the device.
  auto disks = LoadDisks({"variants/frag3/v0.img", "variants/frag3/v1.img"});
  DynamicVolumeList list;
  ReadDynamicVolumes(Pointers(disks, {0, 1}), list);
  ASSERT_EQ(list.size(), 1u);
  // The 128-character record name stays whole in the record, while the device description holds at
  // most kMaxVolumeName characters.
  EXPECT_EQ(list[0]->name.size(), 128u);
  EXPECT_EQ(list[0]->device->Description().volume_name.size(), VolumeDescription::kMaxVolumeName);
}

// Where things are in the MBR set's d0.
struct Area {
  uint64_t config_start;
  size_t first_slot_byte;  // byte offset of the first record slot
};

Area AreaOf(MemoryDevice& disk) {
  uint8_t h[kSectorSize];
  EXPECT_TRUE(FindPrivateHeader(&disk, h));
  uint64_t config = 0;
  // Takes the eight bytes from offset 299 of the private header as one big-endian number, the
  // first byte being the most significant.
  for (int i = 0; i < 8; ++i) config = config << 8 | h[299 + i];
  // The first record slot lies 18 sectors past the configuration start; a start of 100 puts it at
  // byte 118 * kSectorSize.
  return {config, static_cast<size_t>((config + 18) * kSectorSize)};
}

// The slot of the first record of `type` whose data holds `name`.
uint8_t* RecordSlot(MemoryDevice& disk, uint8_t type, const std::string& name) {
  const Area a = AreaOf(disk);
  auto& bytes = disk.Bytes();
  // Walks 128-byte slots and stops at the first slot without the VBLK tag or when a whole slot no
  // longer fits in the image.
  for (size_t at = a.first_slot_byte; at + 128 <= bytes.size(); at += 128) {
    uint8_t* s = &bytes[at];
    if (std::memcmp(s, "VBLK", 4) != 0) break;
    // Only slots whose byte 19 equals `type` and whose bytes 12 and 13 are both zero are matched.
    if (s[19] != type || s[12] != 0 || s[13] != 0) continue;
    const uint8_t* data = s + 24;
    const size_t id_len = data[0];
    // The data at slot offset 24 starts with a length-prefixed id, and the length-prefixed name
    // follows it.
    const uint8_t* text = data + 1 + id_len;
    if (text[0] == name.size() && std::memcmp(text + 1, name.data(), name.size()) == 0) return s;
  }
  ADD_FAILURE() << "no record " << name;
  // When nothing matches, the failure is recorded and a static scratch slot is returned, so a
  // caller's patch writes harmlessly.
  static uint8_t dummy[128];
  return dummy;
}

void PutBe(uint8_t* p, uint64_t v, int bytes) {
  // Writes the low `bytes` bytes of v most significant first: PutBe(p, 0x1234, 2) sets p[0] = 0x12
  // and p[1] = 0x34.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

TEST(DynamicDatabaseTest, DamagedDatabasesDropWhatIsBadAndListTheRest) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct DamageCase {
    const char* what;
    void (*patch)(MemoryDevice&);
    std::vector<std::string> listed;  // with only d0 present
    std::vector<std::string> absent;
  };
  const DamageCase cases[] = {
      {"intact", [](MemoryDevice&) {}, {"Simple1", "Spanned1", "Striped1", "NtfsStripe"}, {}},
      {"huge data length",
       [](MemoryDevice& d) { PutBe(RecordSlot(d, 0x51, "Simple1") + 20, 0xFFFFFFFF, 4); },
       {"Spanned1", "Striped1"}, {"Simple1"}},
      {"many fragments claimed",
       [](MemoryDevice& d) { PutBe(RecordSlot(d, 0x51, "Simple1") + 14, 0xFFFF, 2); },
       {"Spanned1", "Striped1"}, {"Simple1"}},
      {"short record",
       [](MemoryDevice& d) { PutBe(RecordSlot(d, 0x51, "Simple1") + 20, 30, 4); },
       {"Spanned1", "Striped1"}, {"Simple1"}},
      {"unknown record type", [](MemoryDevice& d) { RecordSlot(d, 0x51, "Simple1")[19] = 0x59; },
       {"Spanned1"}, {"Simple1"}},
      {"unknown component type",
       [](MemoryDevice& d) {
         // Each field is a length byte followed by its text, so every step skips one length byte
         // plus that length.
         uint8_t* s = RecordSlot(d, 0x32, "Simple1-01");
         // id, name, state text, then the type byte.
         size_t at = 24 + 1 + s[24];
         at += 1 + s[at];
         at += 1 + s[at];
         s[at] = 9;
       },
       {"Spanned1"}, {"Simple1"}},
      {"number longer than 64 bytes",
       [](MemoryDevice& d) { RecordSlot(d, 0x33, "Disk1-Simple1-0")[24] = 65; },
       {"Spanned1", "Striped1"}, {}},
      {"partition start wrapping",
       [](MemoryDevice& d) {
         // Skips the id and the name, then 12 more bytes, to reach the eight-byte field that the
         // case sets to kMax - 10.
         uint8_t* s = RecordSlot(d, 0x33, "Disk1-Simple1-0");
         size_t at = 24 + 1 + s[24];
         at += 1 + s[at] + 12;
         PutBe(s + at, kMax - 10, 8);
       },
       {"Spanned1", "Striped1"}, {"Simple1"}},
      {"repeated object ids",
       [](MemoryDevice& d) {
         // Spanned1's component takes the object id of Simple1's: each
         // partition still joins one component, the first.
         uint8_t* simple = RecordSlot(d, 0x32, "Simple1-01");
         uint8_t* spanned = RecordSlot(d, 0x32, "Spanned1-01");
         // Both ids must have the same length for the copy to keep the rest of the record layout
         // unchanged.
         ASSERT_EQ(simple[24], spanned[24]);
         std::memcpy(spanned + 25, simple + 25, simple[24]);
       },
       {"Simple1", "Striped1"}, {}},
      {"configuration start past the end",
       [](MemoryDevice& d) {
         // The header in sector 6 is patched, then copied into the last sector, so both places
         // hold the same header.
         uint8_t* h = d.Sector(6);
         PutBe(h + 299, d.GetSectorCount() + 100, 8);
         std::memcpy(d.Sector(d.GetSectorCount() - 1), h, kSectorSize);
       },
       {}, {"Simple1", "Spanned1"}},
      {"configuration start at the top",
       [](MemoryDevice& d) {
         uint8_t* h = d.Sector(6);
         PutBe(h + 299, kMax, 8);
         std::memcpy(d.Sector(d.GetSectorCount() - 1), h, kSectorSize);
       },
       {}, {"Simple1"}},
  };
  const std::vector<uint8_t> d0 = test::ReadWholeFile(FixturePath("dynamic_disks/" + kMbr[0]));
  // Each case patches a fresh copy of d0 and reads it alone, so no case sees another case's
  // damage.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<MemoryDevice>> disks;
    disks.push_back(std::make_unique<MemoryDevice>(d0));
    c.patch(*disks[0]);
    DynamicVolumeList list;
    ReadDynamicVolumes(Pointers(disks, {0}), list);
    for (const auto& name : c.listed) EXPECT_NE(Find(list, name), nullptr) << name;
    for (const auto& name : c.absent) EXPECT_EQ(Find(list, name), nullptr) << name;
  }
}

TEST(DynamicDatabaseTest, PrivateHeaderAndDynamicDiskGate) {
  auto mbr = LoadDisks({kMbr[0], kGpt[0]});
  uint8_t h[kSectorSize];
  for (auto& d : mbr) {
    // The MBR disk and the GPT disk both carry a private header and both pass IsLdmDisk.
    EXPECT_TRUE(FindPrivateHeader(d.get(), h));
    EXPECT_TRUE(IsLdmDisk(d.get()));
  }
  // The MBR disk's header is found in sector 6 once the last sector is gone.
  std::memset(mbr[0]->Sector(mbr[0]->GetSectorCount() - 1), 0, kSectorSize);
  EXPECT_TRUE(FindPrivateHeader(mbr[0].get(), h));
  std::memset(mbr[0]->Sector(6), 0, kSectorSize);
  EXPECT_FALSE(FindPrivateHeader(mbr[0].get(), h));
  // A disk without type 42h or the metadata partition's name is not dynamic.
  mbr[0]->Sector(0)[446 + 4] = 0x07;
  EXPECT_FALSE(IsLdmDisk(mbr[0].get()));
  // Byte 56 of the first GPT entry in sector 2 begins its name, so one changed letter breaks the
  // match.
  mbr[1]->Sector(2)[56] = 'X';
  EXPECT_FALSE(IsLdmDisk(mbr[1].get()));
  MemoryDevice blank(4096);
  EXPECT_FALSE(FindPrivateHeader(&blank, h));
  EXPECT_FALSE(IsLdmDisk(&blank));
  DynamicVolumeList list;
  // A disk without a header gives no volumes, and the count is 0.
  EXPECT_EQ(ReadDynamicVolumes(std::vector<IStorageDev*>{&blank}, list), 0);
}

TEST(DynamicDatabaseTest, PartitionTypesGiveKinds) {
  // Each pair holds an MBR partition type and its expected kind; types outside the table, such as
  // 0x83 and 0x00, give 7.
  const std::pair<uint8_t, int32_t> cases[] = {{0x01, 0}, {0x11, 0}, {0x04, 1}, {0x06, 1}, {0x0E, 1},
                                               {0x14, 1}, {0x16, 1}, {0x1E, 1}, {0x0B, 2}, {0x0C, 2},
                                               {0x1B, 2}, {0x07, 3}, {0x17, 3}, {0x83, 7}, {0x00, 7}};
  for (const auto& [type, kind] : cases) EXPECT_EQ(FileSystemKindOfPartitionType(type), kind) << int(type);
}

}  // namespace
}  // namespace cr
