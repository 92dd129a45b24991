// Which place the deleted-files mode reads: a chosen place, a volume, the
// only place of a disk; several places want a choice, a disk that lists none
// is read whole, and a file system the mode cannot read is not recognized.

#include "workflow/app/deleted_place.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/model/fs_type.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr::app {
namespace {

using test::FixturePath;

constexpr int kNone = -1;

TEST(DeletedPlace, ChoosesAmongADisksPlaces) {
  struct Case {
    const char* name;
    std::string image;       // a fixture; empty: an all-zero disk
    int chosen;              // index of the chosen place, or kNone
    std::vector<int> named;  // the places named to choose among; empty: all the disk lists
    DeletedPlaceStatus status;
    int32_t kind;   // of the place read
    int64_t first;  // its first sector on the disk; kNone: the disk itself
  };
  const Case cases[] = {
      {"one partition in a table",
       "fat/fat32-mbr.img",
       kNone,
       {},
       DeletedPlaceStatus::kOk,
       kFsFat32,
       2048},
      {"a whole-disk file system",
       "partitions/card.img",
       kNone,
       {},
       DeletedPlaceStatus::kOk,
       kFsFat32,
       0},
      {"several partitions",
       "partitions/mbr-logical.img",
       kNone,
       {},
       DeletedPlaceStatus::kSelectPartition,
       0,
       0},
      {"several, one chosen",
       "partitions/mbr-logical.img",
       1,
       {},
       DeletedPlaceStatus::kOk,
       kFsFat12,
       12288},
      {"several named",
       "partitions/mbr-logical.img",
       kNone,
       {0, 2},
       DeletedPlaceStatus::kSelectPartition,
       0,
       0},
      {"one named",
       "partitions/mbr-logical.img",
       kNone,
       {2},
       DeletedPlaceStatus::kOk,
       kFsFat16,
       20480},
      {"none listed", "", kNone, {}, DeletedPlaceStatus::kNotRecognized, kFsNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<IStorageDev> disk;
    if (c.image.empty()) {
      disk = std::make_unique<test::MemoryDevice>(8192);
    } else {
      auto image = std::make_unique<CImageDev>(FixturePath(c.image).string());
      ASSERT_TRUE(image->IsOpen());
      disk = std::move(image);
    }
    DeviceEntryList entries;
    ListDiskEntries({disk.get()}, entries);
    const std::vector<const DeviceEntry*> listed = EntriesOnDisk(entries, disk.get());
    ASSERT_EQ(listed.size(), entries.size());
    std::vector<const DeviceEntry*> places = listed;
    if (!c.named.empty()) {
      places.clear();
      for (int n : c.named) places.push_back(listed.at(static_cast<size_t>(n)));
    }
    const DeviceEntry* chosen =
        c.chosen == kNone ? nullptr : listed.at(static_cast<size_t>(c.chosen));

    const DeletedPlace place = ChooseDeletedPlace(disk.get(), chosen, places);
    ASSERT_EQ(place.status, c.status);
    if (c.status == DeletedPlaceStatus::kSelectPartition) continue;
    EXPECT_EQ(place.partition.fs_kind, c.kind);
    // The place is read from its own sector 0 to its end.
    EXPECT_EQ(place.partition.first_sector, 0u);
    ASSERT_NE(place.device, nullptr);
    EXPECT_EQ(place.partition.sector_count, place.device->GetSectorCount());
    if (c.first == kNone) {
      EXPECT_EQ(place.entry, nullptr);
      EXPECT_EQ(place.device, disk.get());
    } else {
      ASSERT_NE(place.entry, nullptr);
      EXPECT_EQ(place.device, place.entry->device.get());
      EXPECT_EQ(place.entry->extents[0].first, static_cast<uint64_t>(c.first));
    }
  }
}

TEST(DeletedPlace, AVolumeIsReadAsItIs) {
  // A partition opened as such: its own file system at its sector 0, whatever
  // places are offered beside it.
  test::MemoryDevice volume(test::ReadWholeFile(FixturePath("fat/fat16.img")), DeviceTypeVolume);
  DeletedPlace place = ChooseDeletedPlace(&volume, nullptr, {});
  EXPECT_EQ(place.status, DeletedPlaceStatus::kOk);
  EXPECT_EQ(place.partition.fs_kind, kFsFat16);
  EXPECT_EQ(place.device, &volume);
  EXPECT_EQ(place.entry, nullptr);

  test::MemoryDevice blank(4096, DeviceTypeVolume);
  place = ChooseDeletedPlace(&blank, nullptr, {});
  EXPECT_EQ(place.status, DeletedPlaceStatus::kNotRecognized);
}

TEST(DeletedPlace, AChosenPlaceMustBeReadable) {
  test::MemoryDevice disk(8192);
  DeviceEntry unknown;
  unknown.device = std::make_unique<test::MemoryDevice>(1000, DeviceTypePartition);
  unknown.fs_kind = kFsNone;
  unknown.extents[0] = {100, 1000, &disk};
  DeviceEntry fat;
  fat.device = std::make_unique<test::MemoryDevice>(1000, DeviceTypePartition);
  fat.fs_kind = kFsFat16;
  fat.extents[0] = {2000, 1000, &disk};
  DeviceEntry gone;  // listed, but nothing to read it through
  gone.fs_kind = kFsFat16;
  gone.extents[0] = {4000, 1000, &disk};

  // An unknown kind: not recognized, chosen or the disk's only place.
  EXPECT_EQ(ChooseDeletedPlace(&disk, &unknown, {}).status, DeletedPlaceStatus::kNotRecognized);
  EXPECT_EQ(ChooseDeletedPlace(&disk, nullptr, {&unknown}).status,
            DeletedPlaceStatus::kNotRecognized);
  // The chosen place wins over the places offered.
  const DeletedPlace place = ChooseDeletedPlace(&disk, &fat, {&unknown, &fat});
  EXPECT_EQ(place.status, DeletedPlaceStatus::kOk);
  EXPECT_EQ(place.entry, &fat);
  EXPECT_EQ(place.partition.fs_kind, kFsFat16);
  EXPECT_EQ(place.partition.sector_count, 1000u);
  // A place without a device cannot be read: another must be chosen.
  EXPECT_EQ(ChooseDeletedPlace(&disk, &gone, {}).status, DeletedPlaceStatus::kSelectPartition);
  EXPECT_EQ(ChooseDeletedPlace(nullptr, nullptr, {}).status, DeletedPlaceStatus::kSelectPartition);
}

TEST(DeletedPlace, ADisksPlacesAreThoseOnIt) {
  CImageDev card(FixturePath("partitions/card.img").string());
  CImageDev logical(FixturePath("partitions/mbr-logical.img").string());
  ASSERT_TRUE(card.IsOpen() && logical.IsOpen());
  DeviceEntryList entries;
  BuildDeviceList(std::vector<IStorageDev*>{&card, &logical}, entries);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(EntriesOnDisk(entries, &card).size(), 1u);
  EXPECT_EQ(EntriesOnDisk(entries, &logical).size(), 3u);
  // Choosing the card's disk among all the listed places: its one place.
  const DeletedPlace place = ChooseDeletedPlace(&card, nullptr, EntriesOnDisk(entries, &card));
  EXPECT_EQ(place.status, DeletedPlaceStatus::kOk);
  EXPECT_EQ(place.partition.fs_kind, kFsFat32);
}

}  // namespace
}  // namespace cr::app
