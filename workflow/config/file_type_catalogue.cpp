#include "workflow/config/file_type_catalogue.h"

#include "support/string_table.h"
#include "support/text.h"

namespace cr {
namespace {

struct EntrySpec {
  const char16_t* extension;
  int32_t typeId;
  int descriptionId;            // 0: the fixed text below
  const char16_t* fixedText;
};

struct GroupSpec {
  int nameId;
  std::initializer_list<EntrySpec> entries;
};

// Catalogue order: the order of SelectAllTypes and of every lookup.
const GroupSpec kGroups[kFileTypeGroupCount] = {
    {176,
     {{u"3GP", 1, 110, nullptr},
      {u"ASF", 5, 111, nullptr},
      {u"AU", 6, 112, nullptr},
      {u"AVI", 7, 113, nullptr},
      {u"MID", 35, 114, nullptr},
      {u"MOV", 39, 115, nullptr},
      {u"MP3", 40, 116, nullptr},
      {u"MP4", 41, 117, nullptr},
      {u"SWF", 57, 118, nullptr},
      {u"WAV", 62, 119, nullptr},
      {u"FLV", 73, 0, u"Macromedia Flash Video file(.flv)"},
      {u"OGG", 74, 0, u"OGG audio(.ogg)"},
      {u"OGV", 76, 0, u"Ogg video file(.ogv)"},
      {u"OGM", 75, 0, u"Ogg video file(.ogm)"},
      {u"MKV", 77, 0, u"matroska file(.mkv)"},
      {u"WEBM", 78, 0, u"webm file(.webm)"},
      {u"EBML", 79, 0, u"ebml file(.ebml)"},
      {u"MLV", 80, 0, u"Magic Lantern Video(.mlv)"}}},
    {173,
     {{u"MAX", 34, 121, nullptr},
      {u"AI", 4, 123, nullptr},
      {u"BMP", 8, 124, nullptr},
      {u"CDR", 10, 125, nullptr},
      {u"CMX", 13, 127, nullptr},
      {u"DWG", 21, 130, nullptr},
      {u"DXF", 22, 131, nullptr},
      {u"EMF", 23, 132, nullptr},
      {u"EPS", 24, 133, nullptr},
      {u"FH11", 26, 134, nullptr},
      {u"GIF", 27, 135, nullptr},
      {u"ICO", 31, 136, nullptr},
      {u"JPG", 32, 137, nullptr},
      {u"PNG", 46, 138, nullptr},
      {u"PSD", 49, 139, nullptr},
      {u"CRW", 15, 128, nullptr},
      {u"CR2", 69, 0, u"Canon raw image(.cr2)"},
      {u"ARW", 71, 0, u"Sony raw image(.arw)"},
      {u"SR2", 72, 0, u"Sony raw image(.sr2)"},
      {u"DNG", 70, 0, u"Digital Negative raw image(.dng)"},
      {u"TIF", 59, 143, nullptr}}},
    {174,
     {{u"DOC", 20, 144, nullptr},
      {u"CHM", 11, 161, nullptr},
      {u"HTM", 30, 146, nullptr},
      {u"MPP", 42, 148, nullptr},
      {u"ONE", 44, 149, nullptr},
      {u"PDF", 45, 150, nullptr},
      {u"PPT", 47, 151, nullptr},
      {u"PUB", 48, 152, nullptr},
      {u"RTF", 55, 153, nullptr},
      {u"VSD", 61, 155, nullptr},
      {u"XLS", 66, 158, nullptr}}},
    {175,
     {{u"CAB", 9, 160, nullptr},
      {u"GZ", 28, 163, nullptr},
      {u"RAR", 53, 165, nullptr},
      {u"TAR", 58, 166, nullptr},
      {u"ZIP", 67, 167, nullptr},
      {u"7Z", 68, 0, u"7zip archive file(.7z)"}}},
    {177, {{u"DBX", 18, 168, nullptr}, {u"PST", 51, 169, nullptr}}},
    {178, {{u"ADP", 2, 170, nullptr}, {u"MDB", 36, 171, nullptr}}},
};

// Other spellings of the types' extensions, as files carry them.
struct OtherSpelling {
  int32_t typeId;
  const char16_t* extension;
};
const OtherSpelling kOtherSpellings[] = {
    {32, u"JPEG"}, {32, u"JPE"}, {59, u"TIFF"}, {30, u"HTML"}, {35, u"MIDI"},
};

}  // namespace

FileTypeCatalogue::FileTypeCatalogue() {
  for (int g = 0; g < kFileTypeGroupCount; ++g) {
    const GroupSpec& spec = kGroups[g];
    FileTypeGroup& group = groups_[static_cast<size_t>(g)];
    group.nameStringId = spec.nameId;
    group.name = GetStringText(spec.nameId);
    group.entries.reserve(spec.entries.size());
    for (const EntrySpec& e : spec.entries) {
      FileTypeEntry entry;
      entry.typeId = e.typeId;
      entry.extension = e.extension;
      entry.descriptionStringId = e.descriptionId;
      entry.description = e.descriptionId != 0 ? GetStringText(e.descriptionId) : std::u16string(e.fixedText);
      for (const OtherSpelling& o : kOtherSpellings) {
        if (o.typeId == e.typeId) entry.other_extensions.emplace_back(o.extension);
      }
      group.entries.push_back(std::move(entry));
    }
  }
}

const FileTypeCatalogue& FileTypeCatalogue::Instance() {
  static const FileTypeCatalogue* instance = new FileTypeCatalogue();
  return *instance;
}

const FileTypeEntry* FileTypeCatalogue::FindById(int32_t id) const {
  for (const FileTypeGroup& group : groups_) {
    for (const FileTypeEntry& entry : group.entries) {
      if (entry.typeId == id) return &entry;
    }
  }
  return nullptr;
}

const FileTypeEntry* FileTypeCatalogue::FindByExtension(std::u16string_view extension) const {
  if (extension.empty()) return nullptr;
  for (const FileTypeGroup& group : groups_) {
    for (const FileTypeEntry& entry : group.entries) {
      if (EqualsIgnoreAsciiCase(entry.extension, extension)) return &entry;
      for (const std::u16string& other : entry.other_extensions) {
        if (EqualsIgnoreAsciiCase(other, extension)) return &entry;
      }
    }
  }
  return nullptr;
}

std::u16string FileTypeCatalogue::GetDescription(int32_t id) const {
  const FileTypeEntry* entry = FindById(id);
  return entry ? entry->description : std::u16string();
}

std::u16string FileTypeCatalogue::GetExtension(int32_t id) const {
  const FileTypeEntry* entry = FindById(id);
  return entry ? entry->extension : std::u16string();
}

std::vector<int32_t> FileTypeCatalogue::AllIds() const {
  std::vector<int32_t> ids;
  for (const FileTypeGroup& group : groups_) {
    for (const FileTypeEntry& entry : group.entries) ids.push_back(entry.typeId);
  }
  return ids;
}

}  // namespace cr
