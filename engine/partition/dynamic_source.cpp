/*
 * Resolves an "ldm:" source text to one dynamic volume. It strips the prefix and any braces, reads
 * every dynamic volume of the given disks, and matches what is left against names and GUIDs
 * without regard to case. Exactly one built match becomes a CDynamicVolumeSource, which takes the
 * disks and that volume's device. No match, several matches, or a match found only among unbuilt
 * volumes each return null with a one-line error.
 */
#include "engine/partition/dynamic_source.h"

#include <cctype>
#include <utility>
#include <vector>

#include "engine/partition/dynamic_database.h"

namespace cr {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

bool IsDynamicVolumeSource(const std::string& source) { return source.rfind(kDynamicSourcePrefix, 0) == 0; }

std::unique_ptr<CDynamicVolumeSource> OpenDynamicVolumeSource(const std::string& source, DiskList disks,
                                                              std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return nullptr;
  };
  // sizeof counts the array's terminating zero, so the prefix length is sizeof minus one; a text
  // without the prefix is used whole.
  std::string wanted = source.substr(IsDynamicVolumeSource(source) ? sizeof kDynamicSourcePrefix - 1 : 0);
  // Braces come off only around at least one character, so "ldm:{x}" gives "x" while "{}" stays as
  // it is.
  if (wanted.size() > 2 && wanted.front() == '{' && wanted.back() == '}') wanted = wanted.substr(1, wanted.size() - 2);
  if (wanted.empty()) return fail("invalid source '" + source + "': expected ldm:NAME or ldm:GUID");
  const std::string key = Lower(wanted);

  DynamicVolumeList volumes;
  std::vector<UnbuiltDynamicVolume> unbuilt;
  ReadDynamicVolumes(disks, volumes, &unbuilt);
  // Both sides go through Lower, so "VOLUME1" matches "Volume1"; the key is tried against the name
  // and the GUID alike.
  auto matches = [&](const std::string& name, const std::string& guid) {
    return Lower(name) == key || Lower(guid) == key;
  };
  std::vector<size_t> found;
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (matches(volumes[i]->name, volumes[i]->guid)) found.push_back(i);
  }
  if (found.size() > 1) {
    std::vector<std::string> guids;
    for (size_t i : found) guids.push_back(volumes[i]->guid);
    return fail("'" + wanted + "' names several dynamic volumes: " + Joined(guids) + "; give ldm:GUID");
  }
  // Unbuilt volumes are searched only when no built one matches; an unbuilt match with no missing
  // disks had all its members but they did not fit.
  if (found.empty()) {
    for (const auto& u : unbuilt) {
      if (matches(u.name, u.guid)) {
        if (u.missing_disks.empty()) {
          return fail("dynamic volume " + u.name + " (" + u.layout_name + ") cannot be read: its members do not fit "
                      "their disks");
        }
        return fail("dynamic volume " + u.name + " (" + u.layout_name + ") cannot be read: missing disk" +
                    (u.missing_disks.size() == 1 ? " " : "s ") + Joined(u.missing_disks));
      }
    }
    std::vector<std::string> names;
    for (const auto& v : volumes) names.push_back(v->name + " (" + v->guid + ")");
    for (const auto& u : unbuilt) names.push_back(u.name + " (" + u.guid + ", disks missing)");
    if (names.empty()) return fail("no dynamic volume '" + wanted + "': no dynamic disk found");
    return fail("no dynamic volume '" + wanted + "'; the volumes are: " + Joined(names));
  }
  // The device is moved out before the list is cleared, so clearing destroys only the records; the
  // disks move into the source, which declares them ahead of the volume.
  std::unique_ptr<IDynamicDevice> volume = std::move(volumes[found[0]]->device);
  volumes.clear();
  return std::make_unique<CDynamicVolumeSource>(std::move(disks), std::move(volume));
}

}  // namespace cr
