/*
 * Builds the process-wide file-type catalogue from a static table of six groups and answers
 * lookups by type id and by extension. Each table row becomes an entry whose description comes
 * either from the string table or from a fixed text. The entry also collects any other spellings
 * listed for its id. Instance creates the catalogue once, on first call. Every lookup walks the
 * groups and their entries in table order, so the earliest match wins. After construction nothing
 * changes the catalogue, so entry pointers handed out stay valid for the life of the process.
 */
#include "workflow/config/file_type_catalogue.h"

#include <initializer_list>

#include "support/string_table.h"
#include "support/text.h"
#include "workflow/config/file_type_ids.h"

namespace cr {
namespace {

// One table row. A descriptionId of 0 selects fixedText; any other value reads the text from the
// string table and ignores fixedText.
struct EntrySpec {
  const char16_t* extension;
  int32_t typeId;
  int descriptionId;            // 0: the fixed text below
  const char16_t* fixedText;
};

// One group: the string id of its name and its rows in catalogue order, so that groups of
// different lengths fit one array.
struct GroupSpec {
  int nameId;
  std::initializer_list<EntrySpec> entries;
};

// Catalogue order: the order of SelectAllTypes and of every lookup.
const GroupSpec kGroups[kFileTypeGroupCount] = {
    {176,
     {{u"3GP", kType3gp, 110, nullptr},
      {u"ASF", kTypeAsf, 111, nullptr},
      {u"AU", kTypeAu, 112, nullptr},
      {u"AVI", kTypeAvi, 113, nullptr},
      {u"MID", kTypeMid, 114, nullptr},
      {u"MOV", kTypeMov, 115, nullptr},
      {u"MP3", kTypeMp3, 116, nullptr},
      {u"MP4", kTypeMp4, 117, nullptr},
      {u"SWF", kTypeSwf, 118, nullptr},
      {u"WAV", kTypeWav, 119, nullptr},
      {u"FLV", kTypeFlv, 0, u"Macromedia Flash Video file(.flv)"},
      {u"OGG", kTypeOgg, 0, u"OGG audio(.ogg)"},
      {u"OGV", kTypeOgv, 0, u"Ogg video file(.ogv)"},
      {u"OGM", kTypeOgm, 0, u"Ogg video file(.ogm)"},
      {u"MKV", kTypeMkv, 0, u"matroska file(.mkv)"},
      {u"WEBM", kTypeWebm, 0, u"webm file(.webm)"},
      {u"EBML", kTypeEbml, 0, u"ebml file(.ebml)"},
      {u"MLV", kTypeMlv, 0, u"Magic Lantern Video(.mlv)"}}},
    {173,
     {{u"MAX", kTypeMax, 121, nullptr},
      {u"AI", kTypeAi, 123, nullptr},
      {u"BMP", kTypeBmp, 124, nullptr},
      {u"CDR", kTypeCdr, 125, nullptr},
      {u"CMX", kTypeCmx, 127, nullptr},
      {u"DWG", kTypeDwg, 130, nullptr},
      {u"DXF", kTypeDxf, 131, nullptr},
      {u"EMF", kTypeEmf, 132, nullptr},
      {u"EPS", kTypeEps, 133, nullptr},
      {u"FH11", kTypeFh11, 134, nullptr},
      {u"GIF", kTypeGif, 135, nullptr},
      {u"ICO", kTypeIco, 136, nullptr},
      {u"JPG", kTypeJpg, 137, nullptr},
      {u"PNG", kTypePng, 138, nullptr},
      {u"PSD", kTypePsd, 139, nullptr},
      {u"CRW", kTypeCrw, 128, nullptr},
      {u"CR2", kTypeCr2, 0, u"Canon raw image(.cr2)"},
      {u"ARW", kTypeArw, 0, u"Sony raw image(.arw)"},
      {u"SR2", kTypeSr2, 0, u"Sony raw image(.sr2)"},
      {u"DNG", kTypeDng, 0, u"Digital Negative raw image(.dng)"},
      {u"TIF", kTypeTif, 143, nullptr}}},
    {174,
     {{u"DOC", kTypeDoc, 144, nullptr},
      {u"CHM", kTypeChm, 161, nullptr},
      {u"HTM", kTypeHtm, 146, nullptr},
      {u"MPP", kTypeMpp, 148, nullptr},
      {u"ONE", kTypeOne, 149, nullptr},
      {u"PDF", kTypePdf, 150, nullptr},
      {u"PPT", kTypePpt, 151, nullptr},
      {u"PUB", kTypePub, 152, nullptr},
      {u"RTF", kTypeRtf, 153, nullptr},
      {u"VSD", kTypeVsd, 155, nullptr},
      {u"XLS", kTypeXls, 158, nullptr}}},
    {175,
     {{u"CAB", kTypeCab, 160, nullptr},
      {u"GZ", kTypeGz, 163, nullptr},
      {u"RAR", kTypeRar, 165, nullptr},
      {u"TAR", kTypeTar, 166, nullptr},
      {u"ZIP", kTypeZip, 167, nullptr},
      {u"7Z", kType7z, 0, u"7zip archive file(.7z)"}}},
    {177, {{u"DBX", kTypeDbx, 168, nullptr}, {u"PST", kTypePst, 169, nullptr}}},
    {178, {{u"ADP", kTypeAdp, 170, nullptr}, {u"MDB", kTypeMdb, 171, nullptr}}},
};

// Other spellings of the types' extensions, as files carry them.
struct OtherSpelling {
  int32_t typeId;
  const char16_t* extension;
};
// When the catalogue is built, each spelling is attached to every entry that has its id; a
// spelling whose id has no row is never used.
const OtherSpelling kOtherSpellings[] = {
    {kTypeJpg, u"JPEG"}, {kTypeJpg, u"JPE"},  {kTypeTif, u"TIFF"},
    {kTypeHtm, u"HTML"}, {kTypeMid, u"MIDI"},
};

}  // namespace

FileTypeCatalogue::FileTypeCatalogue() {
  for (int g = 0; g < kFileTypeGroupCount; ++g) {
    const GroupSpec& spec = kGroups[g];
    // The index into groups_ equals the index into kGroups, so group g here is FileTypeGroupIndex
    // g (0 is multimedia).
    FileTypeGroup& group = groups_[static_cast<size_t>(g)];
    group.nameStringId = spec.nameId;
    // Names and descriptions are read from the string table once, at construction, and keep that
    // text afterwards.
    group.name = GetStringText(spec.nameId);
    group.entries.reserve(spec.entries.size());
    for (const EntrySpec& e : spec.entries) {
      FileTypeEntry entry;
      entry.typeId = e.typeId;
      entry.extension = e.extension;
      entry.descriptionStringId = e.descriptionId;
      // With a descriptionId of 0, fixedText has to be non-null, because a std::u16string cannot
      // be built from a null pointer.
      entry.description = e.descriptionId != 0 ? GetStringText(e.descriptionId) : std::u16string(e.fixedText);
      // The whole spelling list is scanned for every entry, in list order, so JPG gets "JPEG" and
      // then "JPE".
      for (const OtherSpelling& o : kOtherSpellings) {
        if (o.typeId == e.typeId) entry.other_extensions.emplace_back(o.extension);
      }
      group.entries.push_back(std::move(entry));
    }
  }
}

const FileTypeCatalogue& FileTypeCatalogue::Instance() {
  // Allocated once and never deleted, so the catalogue outlives static destructors at exit. The
  // language makes this first-call initialisation happen once, even when several threads call at
  // the same time.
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
  // An empty query matches nothing, even an entry whose extension or spelling is empty.
  if (extension.empty()) return nullptr;
  for (const FileTypeGroup& group : groups_) {
    for (const FileTypeEntry& entry : group.entries) {
      // The main extension is tried before the entry's other spellings. For example, "jpe" fails
      // against "JPG", then against "JPEG", and then matches "JPE".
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
  // An unknown id and an entry with an empty text give the same empty result.
  return entry ? entry->description : std::u16string();
}

std::u16string FileTypeCatalogue::GetExtension(int32_t id) const {
  const FileTypeEntry* entry = FindById(id);
  return entry ? entry->extension : std::u16string();
}

// This order is what SelectAllTypes stores, and the selection order ranks the analysers.
// Multimedia types therefore rank first and databases last.
std::vector<int32_t> FileTypeCatalogue::AllIds() const {
  std::vector<int32_t> ids;
  for (const FileTypeGroup& group : groups_) {
    for (const FileTypeEntry& entry : group.entries) ids.push_back(entry.typeId);
  }
  return ids;
}

}  // namespace cr
