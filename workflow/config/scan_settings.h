#pragma once
// The process-wide scan settings and the user's selection of carvable file
// types. Nothing here is stored between runs: every start begins with the
// defaults. The scans read the record without locking; it is changed only
// while no scan runs.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cr {

struct ScanSettings {
  int32_t UseFatBootRecords = 1;     // FAT/NTFS scan: use boot sectors found by the scan
  int32_t CheckEntryDates = 1;       // FAT directory entries: validate dates
  int32_t CheckEntryTimes = 1;       // FAT directory entries: validate times
  int32_t UseFirstFatCopy = 1;       // FAT rebuild may use the first FAT copy
  int32_t UseSecondFatCopy = 1;      // FAT rebuild may use the second FAT copy
  int32_t UseBitmapForSize = 1;      // NTFS: $Bitmap gives the cluster count
  int32_t LinkRecordsToMft = 1;      // NTFS rebuild: link records to a located MFT
  int32_t OnlyRecordsInsideMft = 0;  // NTFS rebuild: drop records outside every MFT
  int32_t RecoverRawFiles = 1;       // create the RAW controller, build "Raw Files"
  int32_t RawFilesOnly = 0;          // no FAT or NTFS controller
  uint64_t MaxRawFileSize = 50'000'000;  // bytes; walking and sizing limit of the analysers
  std::vector<int32_t> SelectedFileTypes;  // ordered type ids; the order ranks the analysers
};

inline constexpr uint64_t kDefaultMaxRawFileSize = 50'000'000;

// The one instance of the process, created with its defaults on first use.
ScanSettings& GetScanSettings();

// True when `id` is in SelectedFileTypes.
bool IsTypeSelected(int32_t id);
bool IsTypeSelected(const ScanSettings& settings, int32_t id);

// Clears SelectedFileTypes and appends every catalogue id, group by group in
// catalogue order (multimedia first).
void SelectAllTypes();
void SelectAllTypes(ScanSettings& settings);

// Clears SelectedFileTypes and appends the ids of the Graphics group, then of
// the Multimedia group.
void SelectMediaTypes();
void SelectMediaTypes(ScanSettings& settings);

// ---------------------------------------------------------------------------
// The model behind the advanced settings dialog's tree of file types, kept
// free of any user-interface toolkit so that it can be tested headless.
//
// Top items are the catalogue groups in tree order (Graphics, Documents,
// Archives, Multimedia, Email, Databases and Financials, i.e. catalogue groups
// 1, 2, 3, 0, 4, 5); under each, its entries in catalogue order.

enum class CheckState { kUnchecked = 0, kPartial = 1, kChecked = 2 };

// Catalogue group indices in the order the tree shows them.
inline constexpr int kTreeGroupOrder[6] = {1, 2, 3, 0, 4, 5};

// Rebuilds a selection from the checked type items, in tree order (within a
// group in catalogue order): what the dialog's OK writes to SelectedFileTypes.
std::vector<int32_t> RebuildSelectedFileTypes(const std::function<bool(int32_t)>& isChecked);

class FileTypeSelectionModel {
 public:
  // Every type unchecked.
  FileTypeSelectionModel();

  // Checks exactly the ids of `selected` that the catalogue holds.
  void Load(const std::vector<int32_t>& selected);
  // "Default": every type and group checked.
  void CheckAll();

  int GroupCount() const;                       // 6
  int TypeCount(int treeGroup) const;           // entries of that group
  int32_t TypeId(int treeGroup, int index) const;
  int CatalogueGroup(int treeGroup) const;      // kTreeGroupOrder[treeGroup]

  CheckState GroupState(int treeGroup) const;   // computed from its types
  bool IsTypeChecked(int32_t typeId) const;

  // A click on a group's check box: unchecked or partly checked -> all its
  // types checked; checked -> all unchecked.
  void ClickGroup(int treeGroup);
  // A click on a type's check box toggles it (the group state follows).
  void ClickType(int treeGroup, int index);

  // The selection in tree order.
  std::vector<int32_t> Selection() const;

 private:
  std::vector<std::vector<int32_t>> ids_;       // by tree group
  std::vector<std::vector<bool>> checked_;      // by tree group
};

// The advanced settings dialog without its widgets: it works on a copy of
// the settings; OK writes the copy back, Cancel simply drops the model.
class AdvancedSettingsModel {
 public:
  // On opening: a copy of every field; the tree shows SelectedFileTypes.
  explicit AdvancedSettingsModel(const ScanSettings& current);

  // "Recover RAW files:". Clearing it clears "Recover RAW files only" and
  // disables the size box, that check box and the tree.
  bool RecoverRawFiles() const { return recoverRaw_; }
  void SetRecoverRawFiles(bool on);
  // "Recover RAW files only"; ignored while the controls are disabled.
  bool RawFilesOnly() const { return rawOnly_; }
  void SetRawFilesOnly(bool on);
  bool RawControlsEnabled() const { return recoverRaw_; }

  // The size box: every edit is read as a number and the text replaced by it
  // (0 .. 2,147,483,647).
  std::u16string SizeText() const;
  void EditSizeText(std::u16string_view text);
  uint64_t MaxRawFileSize() const { return maxSize_; }

  FileTypeSelectionModel& Types() { return types_; }
  const FileTypeSelectionModel& Types() const { return types_; }

  // Whether the RAW page was shown; only then does OK take its values.
  void SetRawPageShown(bool shown) { rawPageShown_ = shown; }

  // "Default": size 50000000, RAW recovery on, RAW only off, every type.
  void RestoreDefaults();

  // OK: the RAW page's values and the selection rebuilt in tree order go
  // into the copy, and the whole copy into `target`.
  void ApplyTo(ScanSettings& target) const;

 private:
  ScanSettings copy_;
  bool recoverRaw_;
  bool rawOnly_;
  uint64_t maxSize_;
  FileTypeSelectionModel types_;
  bool rawPageShown_ = true;
};

// The size box of the RAW page: the text read as a decimal number (leading
// blanks, optional sign, leading digits; 32-bit signed), a negative value or
// no number gives 0, a value past 2,147,483,647 stops there.
int32_t ParseMaxSizeText(std::u16string_view text);

}  // namespace cr
