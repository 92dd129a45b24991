/*
 * Serves the built-in English interface texts by id from a constant array of id/text pairs. The
 * first call to Table copies the array into a hash map that is built once. GetStringText then
 * hands back references into that map, or into a static empty text for ids it lacks, so no setup
 * call is needed and later lookups allocate nothing.
 */
#include "support/string_table.h"

#include <unordered_map>

namespace cr {
namespace {

// One compiled-in text: the numeric id that the header constants and callers look up, and a
// null-terminated UTF-16 literal that lives for the whole program.
struct StringEntry {
  int id;
  const char16_t* text;
};

// The built-in English texts.
constexpr StringEntry kStrings[] = {
    // Scan results.
    {106, u"No files found"},
    // File-type descriptions of the catalogue.
    {110, u"3GP Multimedia file(.3gp)"},
    {111, u"Audio Streaming Format file(.asf)"},
    {112, u"AU file(.au)"},
    {113, u"Audio Video Interleave file(.avi)"},
    {114, u"Musical Instrument Digital Interface file(.mid)"},
    {115, u"MOV Multimedia file(.mov)"},
    {116, u"MP3 Music file(.mp3)"},
    {117, u"MP4 Multimedia file(.mp4)"},
    {118, u"ShockWave Flash file(.swf)"},
    {119, u"WAVE Multimedia file(.wav)"},
    {121, u"3d Studio Max file(.max)"},
    {123, u"Adobe Illustrator file(.ai)"},
    {124, u"Bitmap file(.bmp)"},
    {125, u"COREL Draw file(.cdr)"},
    {127, u"Corel Draw Vector Image file(.cmx)"},
    {128, u"Canon Raw graphics file(.crw)"},
    {130, u"AutoCAD Drawing file(.dwg)"},
    {131, u"AutoCad DX File(.dxf)"},
    {132, u"Enhanced Metafile(.emf)"},
    {133, u"Encapsulated Postscript file(.eps)"},
    {134, u"Freehand 10 file(.fh11)"},
    {135, u"GIF graphics file(.gif)"},
    {136, u"Icon file(.ico)"},
    {137, u"JPEG Graphics file(.jpg.jpeg)"},
    {138, u"Portable Network Graphic file(.png)"},
    {139, u"Adobe Photoshop file(.psd)"},
    {143, u"Tagged Image File(.tif)"},
    {144, u"Microsoft Word Document(.doc)"},
    {146, u"HTML Documents file(.htm/.html)"},
    {148, u"Microsoft Project file(.mpp)"},
    {149, u"Microsoft OneNote file(.one)"},
    {150, u"Adobe Portable Document(.pdf)"},
    {151, u"Microsoft PowerPoint Presentation file(.ppt)"},
    {152, u"Microsoft Publisher Document(.pub)"},
    {153, u"Rich Text Document(.rtf)"},
    {155, u"Microsoft Visio Drawing(.vsd)"},
    {158, u"Microsoft Excel XML Documents(.xls)"},
    {160, u"Cabinet file(.cab)"},
    {161, u"CHM file(.chm)"},
    {163, u"GZIP compression file(.gz)"},
    {165, u"RAR compression file(.rar)"},
    {166, u"TAR archive file(.tar)"},
    {167, u"Zip compression file(.zip)"},
    {168, u"Outlook Express Email file(.dbx)"},
    {169, u"Outlook Email file(.pst)"},
    {170, u"Access Project file(.adp)"},
    {171, u"Access Database file(.mdb)"},
    // File-type group names.
    {173, u"Graphics"},
    {174, u"Documents"},
    {175, u"Archives"},
    {176, u"Multimedia"},
    {177, u"Email"},
    {178, u"Databases and Financials"},
    // Result tree and settings.
    {182, u"Deleted Files"},
    {183, u"RAW"},
    // Recovery modes.
    {210, u"Lost Partition Recovery"},
    {211, u"Deleted Recovery"},
    {212, u"Complete Recovery"},
    {213, u"Digital Media Recovery"},
    {378, u"Android Recovery"},
    // Device and lost-partition pages.
    {262, u"The following lost partitions are found during the quick scan."},
    {263, u"Full scan"},
    {264,
     u"To find other missing partitions and possibly more files, please search the entire disk."},
    {265, u"Select a partition in the list and click this to view the list of found files."},
    {266, u"Lost Partition"},
    {267, u"Capacity"},
    {268, u"Please select a partition to recover."},
    {286, u"Please select the drive you want to recover."},
    {331, u"Cannot find any files on this device."},
    {375, u"Tip: You can run a 'Full Scan' to find more possible lost partitions."},
    // RAW folders.
    {1501, u"Dispose RAW files..."},
    {1502, u"Raw Files"},
    // FAT tree building.
    {1601, u"Reading partition information..."},
    {1602, u"Building FAT directory tree..."},
    {1604, u"Building files to directory..."},
    {1607, u"Reading FAT partition parameters..."},
    {1608, u"LOST DIR"},
    // NTFS tree building.
    {1610, u"Get NTFS file properties..."},
    {1702, u"Building NTFS directory tree..."},
    {1703, u"Reading NTFS meta information..."},
    {1705, u"LostFiles"},
};

// Builds the id-to-text map on the first call and returns that same map on every call. The order
// of the array does not matter: 378 sits between 213 and 262, and lookup goes by hash, not by
// position.
const std::unordered_map<int, std::u16string>& Table() {
  // A function-local static is initialized once, even when several threads make the first call
  // together. The map is allocated with new and never deleted, so no destructor runs at exit and
  // handed-out references stay valid while other statics are torn down.
  static const auto* table = [] {
    auto* map = new std::unordered_map<int, std::u16string>();
    // Each literal is copied into a std::u16string. emplace keeps the first entry for an id, so a
    // repeated id in the array would leave its later text unreachable.
    for (const StringEntry& e : kStrings) map->emplace(e.id, e.text);
    return map;
  }();
  return *table;
}

}  // namespace

// One hash find per call; an id missing from the array, such as 0 or any negative id, gets the
// empty text rather than an error.
const std::u16string& GetStringText(int id) {
  // Static so the returned reference outlives the call; a caller cannot tell a missing id from an
  // empty text by the result alone.
  static const std::u16string kEmpty;
  const auto& table = Table();
  auto it = table.find(id);
  return it == table.end() ? kEmpty : it->second;
}

}  // namespace cr
