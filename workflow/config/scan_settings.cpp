/*
 * Holds the process-wide scan settings and the helpers that fill their SelectedFileTypes list from
 * the file-type catalogue. It also holds the two headless models behind the advanced settings
 * dialog. FileTypeSelectionModel keeps parallel vectors of ids and check flags per tree group,
 * laid out once in tree order. AdvancedSettingsModel keeps a copy of the settings together with
 * its own RAW fields and a selection model. The expected order is: construct it from the current
 * settings, apply edits, then call ApplyTo on OK, or drop the model on Cancel.
 */
#include "workflow/config/scan_settings.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "workflow/config/file_type_catalogue.h"

namespace cr {

ScanSettings& GetScanSettings() {
  // Allocated once and never deleted, so the settings outlive static destructors at exit.
  static ScanSettings* settings = new ScanSettings();
  return *settings;
}

bool IsTypeSelected(const ScanSettings& settings, int32_t id) {
  const auto& ids = settings.SelectedFileTypes;
  // This is a linear search through the selected list.
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool IsTypeSelected(int32_t id) { return IsTypeSelected(GetScanSettings(), id); }

void SelectAllTypes(ScanSettings& settings) {
  // Replaces the whole list, so ids that the catalogue lacks are dropped.
  settings.SelectedFileTypes = FileTypeCatalogue::Instance().AllIds();
}

void SelectAllTypes() { SelectAllTypes(GetScanSettings()); }

void SelectMediaTypes(ScanSettings& settings) {
  const FileTypeCatalogue& catalogue = FileTypeCatalogue::Instance();
  settings.SelectedFileTypes.clear();
  // Graphics comes before multimedia, so graphics analysers rank ahead of multimedia analysers.
  for (int group : {kGroupGraphics, kGroupMultimedia}) {
    for (const FileTypeEntry& entry : catalogue.Group(group).entries) {
      settings.SelectedFileTypes.push_back(entry.typeId);
    }
  }
}

void SelectMediaTypes() { SelectMediaTypes(GetScanSettings()); }

// Only catalogue ids can come back, because isChecked is asked only about catalogue entries.
std::vector<int32_t> RebuildSelectedFileTypes(const std::function<bool(int32_t)>& isChecked) {
  const FileTypeCatalogue& catalogue = FileTypeCatalogue::Instance();
  std::vector<int32_t> ids;
  for (int group : kTreeGroupOrder) {
    for (const FileTypeEntry& entry : catalogue.Group(group).entries) {
      if (isChecked(entry.typeId)) ids.push_back(entry.typeId);
    }
  }
  return ids;
}

// ---------------------------------------------------------------------------

FileTypeSelectionModel::FileTypeSelectionModel() {
  const FileTypeCatalogue& catalogue = FileTypeCatalogue::Instance();
  for (int group : kTreeGroupOrder) {
    std::vector<int32_t> ids;
    for (const FileTypeEntry& entry : catalogue.Group(group).entries) ids.push_back(entry.typeId);
    // The flags are appended in step with the ids, so index [g][i] means the same type in both
    // vectors.
    checked_.emplace_back(ids.size(), false);
    ids_.push_back(std::move(ids));
  }
}

void FileTypeSelectionModel::Load(const std::vector<int32_t>& selected) {
  for (size_t g = 0; g < ids_.size(); ++g) {
    for (size_t i = 0; i < ids_[g].size(); ++i) {
      // The order of `selected` is lost, and the tree order is kept. Duplicate ids just set the
      // same flag, and ids outside the catalogue are ignored.
      checked_[g][i] = std::find(selected.begin(), selected.end(), ids_[g][i]) != selected.end();
    }
  }
}

void FileTypeSelectionModel::CheckAll() {
  for (auto& group : checked_) std::fill(group.begin(), group.end(), true);
}

int FileTypeSelectionModel::GroupCount() const { return static_cast<int>(ids_.size()); }

int FileTypeSelectionModel::TypeCount(int treeGroup) const {
  return static_cast<int>(ids_.at(static_cast<size_t>(treeGroup)).size());
}

int32_t FileTypeSelectionModel::TypeId(int treeGroup, int index) const {
  return ids_.at(static_cast<size_t>(treeGroup)).at(static_cast<size_t>(index));
}

int FileTypeSelectionModel::CatalogueGroup(int treeGroup) const {
  // Tree group 3 maps to catalogue group 0, which is multimedia.
  return kTreeGroupOrder[static_cast<size_t>(treeGroup)];
}

CheckState FileTypeSelectionModel::GroupState(int treeGroup) const {
  const auto& flags = checked_.at(static_cast<size_t>(treeGroup));
  // The flags are std::vector<bool>, so they are counted with std::count rather than summed.
  const auto count = std::count(flags.begin(), flags.end(), true);
  if (count == 0) return CheckState::kUnchecked;
  // A group with no entries counts as unchecked, because the zero test comes first.
  if (static_cast<size_t>(count) == flags.size()) return CheckState::kChecked;
  return CheckState::kPartial;
}

bool FileTypeSelectionModel::IsTypeChecked(int32_t typeId) const {
  for (size_t g = 0; g < ids_.size(); ++g) {
    for (size_t i = 0; i < ids_[g].size(); ++i) {
      // Returns the flag of the first place the id occurs; an id outside the catalogue reads as
      // unchecked.
      if (ids_[g][i] == typeId) return checked_[g][i];
    }
  }
  return false;
}

void FileTypeSelectionModel::ClickGroup(int treeGroup) {
  // A partly checked group, for example 2 of 5 types, becomes fully checked. Only a fully checked
  // group is cleared.
  const bool check = GroupState(treeGroup) != CheckState::kChecked;
  auto& flags = checked_.at(static_cast<size_t>(treeGroup));
  std::fill(flags.begin(), flags.end(), check);
}

void FileTypeSelectionModel::ClickType(int treeGroup, int index) {
  // vector<bool>::at returns a proxy object rather than a bool&, and auto&& binds that proxy so
  // the assignment writes through to the vector.
  auto&& flag = checked_.at(static_cast<size_t>(treeGroup)).at(static_cast<size_t>(index));
  flag = !flag;
}

std::vector<int32_t> FileTypeSelectionModel::Selection() const {
  std::vector<int32_t> ids;
  for (size_t g = 0; g < ids_.size(); ++g) {
    for (size_t i = 0; i < ids_[g].size(); ++i) {
      if (checked_[g][i]) ids.push_back(ids_[g][i]);
    }
  }
  return ids;
}

// Nonzero integer flags become true.
AdvancedSettingsModel::AdvancedSettingsModel(const ScanSettings& current)
    : copy_(current),
      recoverRaw_(current.RecoverRawFiles != 0),
      rawOnly_(current.RawFilesOnly != 0),
      maxSize_(current.MaxRawFileSize) {
  types_.Load(current.SelectedFileTypes);
}

void AdvancedSettingsModel::SetRecoverRawFiles(bool on) {
  recoverRaw_ = on;
  // Clearing this also clears "RAW only". Turning it back on does not restore the earlier "RAW
  // only" value.
  if (!on) rawOnly_ = false;
}

void AdvancedSettingsModel::SetRawFilesOnly(bool on) {
  // Ignored while RAW recovery is off, so "RAW only" can never be on without it.
  if (recoverRaw_) rawOnly_ = on;
}

std::u16string AdvancedSettingsModel::SizeText() const {
  const std::string digits = std::to_string(maxSize_);
  // The digits are ASCII, so widening each char gives the same text in UTF-16.
  return std::u16string(digits.begin(), digits.end());
}

void AdvancedSettingsModel::EditSizeText(std::u16string_view text) {
  // The parser never returns a negative value, so this cast cannot wrap. Empty or negative text
  // gives 0.
  maxSize_ = static_cast<uint64_t>(ParseMaxSizeText(text));
}

void AdvancedSettingsModel::RestoreDefaults() {
  maxSize_ = kDefaultMaxRawFileSize;
  recoverRaw_ = true;
  rawOnly_ = false;
  types_.CheckAll();
}

void AdvancedSettingsModel::ApplyTo(ScanSettings& target) const {
  ScanSettings result = copy_;
  // When the page was not shown, the settings copied at opening are written back unchanged, which
  // discards edits including RestoreDefaults.
  if (rawPageShown_) {
    result.RecoverRawFiles = recoverRaw_ ? 1 : 0;
    result.RawFilesOnly = rawOnly_ ? 1 : 0;
    result.MaxRawFileSize = maxSize_;
    // Taken from the tree even while it is disabled.
    result.SelectedFileTypes = types_.Selection();
  }
  // The whole copy is assigned, so every field returns to the value it had when the model was
  // built, including fields this model never touches.
  target = std::move(result);
}

int32_t ParseMaxSizeText(std::u16string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == u' ' || text[pos] == u'\t')) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  int64_t value = 0;
  bool any = false;
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9') {
    any = true;
    // Once the value passes INT32_MAX it stops growing, but the remaining digits are still
    // consumed. The largest value held is below 10 × INT32_MAX + 9, which fits in int64_t.
    if (value <= INT32_MAX) value = value * 10 + (text[pos] - u'0');
    ++pos;
  }
  // For example, "-5" and "-" give 0, "12abc" gives 12, and " 99999999999" gives 2147483647.
  if (!any || negative) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

}  // namespace cr
