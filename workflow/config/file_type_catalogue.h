#pragma once
// The catalogue of carvable file types: six groups of {type id, description,
// extension}. Type ids are stable keys shared with the analysers, the settings
// and the RAW folders; an id the catalogue does not hold can be produced by an
// analyser but never selected. The ids have names in file_type_ids.h.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/config/file_type_ids.h"

namespace cr {

struct FileTypeEntry {
  int32_t typeId = 0;
  std::u16string description;   // from the string table, or a fixed text
  std::u16string extension;     // upper case, without dot
  int descriptionStringId = 0;  // 0 when the description is a fixed text
  // Other spellings files of the type carry (upper case, without dot):
  // "JPEG" for JPG, "TIFF" for TIF.
  std::vector<std::u16string> other_extensions;
};

struct FileTypeGroup {
  int nameStringId = 0;
  std::u16string name;
  std::vector<FileTypeEntry> entries;
};

// Catalogue group indices.
enum FileTypeGroupIndex : int {
  kGroupMultimedia = 0,
  kGroupGraphics = 1,
  kGroupDocuments = 2,
  kGroupArchives = 3,
  kGroupEmail = 4,
  kGroupDatabases = 5,
};
inline constexpr int kFileTypeGroupCount = 6;

class FileTypeCatalogue {
 public:
  // The one instance of the process, built on first use.
  static const FileTypeCatalogue& Instance();

  // Entry of that id, groups searched in catalogue order; null when absent.
  const FileTypeEntry* FindById(int32_t id) const;
  // Entry of that extension (without dot; the main one or another spelling),
  // compared without regard to ASCII case, groups in catalogue order; null
  // when absent or empty.
  const FileTypeEntry* FindByExtension(std::u16string_view extension) const;
  // Description / extension of an id; empty when the catalogue lacks the id.
  std::u16string GetDescription(int32_t id) const;
  std::u16string GetExtension(int32_t id) const;

  const std::array<FileTypeGroup, kFileTypeGroupCount>& Groups() const { return groups_; }
  const FileTypeGroup& Group(int index) const { return groups_.at(static_cast<size_t>(index)); }

  // Every id, group by group in catalogue order.
  std::vector<int32_t> AllIds() const;

  FileTypeCatalogue();

 private:
  std::array<FileTypeGroup, kFileTypeGroupCount> groups_;
};

}  // namespace cr
