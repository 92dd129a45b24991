/*
 * Picks the place the deleted-files mode reads, marking it kOk or kNotRecognized by whether its
 * file system kind can be built from a boot sector. ChooseDeletedPlace tries these in order: an
 * explicit pick, a device that is not a whole disk, a disk's single listed place, and a disk with
 * no places read as one volume. Anything else gets a default place whose status is
 * kSelectPartition. EntriesOnDisk gathers the list that a disk's choice is made among.
 */
#include "workflow/app/deleted_place.h"

#include "engine/filesystems/file_systems.h"
#include "workflow/app/recovery_modes.h"

namespace cr::app {

namespace {

DeletedPlace Checked(DeletedPlace place) {
  place.status = CanBuildFromBootSector(place.partition.fs_kind)
                     ? DeletedPlaceStatus::kOk
                     : DeletedPlaceStatus::kNotRecognized;
  return place;
}

DeletedPlace OfEntry(const DeviceEntry& entry) {
  DeletedPlace place;
  if (!entry.device) return place;  // nothing to read it through: choose another
  place.device = entry.device.get();
  place.partition = PartitionOfEntry(entry);
  // The pointer aims into the caller's entry list, so the place is usable only while that list
  // lives unchanged.
  place.entry = &entry;
  return Checked(std::move(place));
}

DeletedPlace OfVolume(IStorageDev* device) {
  DeletedPlace place;
  place.device = device;
  place.partition = ProbedVolumeEntry(device);
  return Checked(std::move(place));
}

}  // namespace

DeletedPlace ChooseDeletedPlace(IStorageDev* device, const DeviceEntry* chosen,
                                const std::vector<const DeviceEntry*>& places) {
  if (chosen != nullptr) return OfEntry(*chosen);
  if (device == nullptr) return {};
  // A device that is not a whole disk is read as a volume from sector 0, whatever `places` holds.
  if (device->GetDeviceType() != DeviceTypeDisk) return OfVolume(device);
  if (places.size() == 1) return OfEntry(*places.front());
  if (places.empty()) return OfVolume(device);
  // Two or more places with none chosen keep the default status kSelectPartition, so the user must
  // pick one.
  return {};
}

std::vector<const DeviceEntry*> EntriesOnDisk(const DeviceEntryList& entries,
                                              const IStorageDev* disk) {
  std::vector<const DeviceEntry*> out;
  for (const DeviceEntry& e : entries) {
    for (const DeviceExtent& x : e.extents) {
      // The null check stops extents with no disk from matching a null `disk`. The break adds an
      // entry once even when several of its extents lie on the disk.
      if (x.disk != nullptr && x.disk == disk) {
        out.push_back(&e);
        break;
      }
    }
  }
  return out;
}

}  // namespace cr::app
