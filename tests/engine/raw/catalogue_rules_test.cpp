// The recognition and header-size rules of the analyser catalogue on
// hand-made first sectors: the further checks that turn a signature match
// into a no, the type ids chosen from the header, and the sizes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/analysers/archive_analysers.h"
#include "engine/raw/analysers/document_analysers.h"
#include "engine/raw/analysers/drawing_analysers.h"
#include "engine/raw/analysers/image_analysers.h"
#include "engine/raw/analysers/mail_db_analysers.h"
#include "engine/raw/analysers/media_analysers.h"
#include "engine/raw/analysers/riff_analyser.h"
#include "engine/raw/analysers/tiff_files.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/raw_file_info.h"

namespace cr::test {
namespace {

using namespace std::string_view_literals;

// A first sector of exactly 512 bytes (a read past it is caught by the
// address sanitizer).
struct Sector {
  // Zero-filled, so every field a case does not write reads as zero: "MIDI no tracks" leaves the
  // format word at 0 and "MLV single file" leaves both file number and count at 0. The heap buffer
  // is exactly 512 bytes, so the sanitizer sees any read past it.
  std::vector<uint8_t> d = std::vector<uint8_t>(512, 0);
  // Not inlined: GCC's array-bounds check misreads the copied vectors of
  // chained Puts on a copied Sector once the tables' makers are inlined.
  [[gnu::noinline]] Sector& Put(size_t at, std::string_view bytes) {
    // No bounds check: callers keep at + size within 512. A plain string literal becomes a
    // string_view that stops at its first NUL, so bytes with embedded zeros are passed with an
    // explicit length or the sv suffix.
    std::memcpy(d.data() + at, bytes.data(), bytes.size());
    return *this;
  }
  // Little-endian 16-bit store, low byte first: Le16(24, 0x0103) writes 03 01 at 24 and 25.
  Sector& Le16(size_t at, uint16_t v) {
    d[at] = v & 0xFF;
    d[at + 1] = v >> 8;
    return *this;
  }
  Sector& Le32(size_t at, uint32_t v) {
    // Byte i takes bits 8i to 8i+7, so 1000 (0x3E8) is stored as E8 03 00 00.
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }
  Sector& Le64(size_t at, uint64_t v) {
    // Low word first, then high word: 0x123456789 becomes 0x23456789 at `at` and 0x1 at at + 4.
    Le32(at, static_cast<uint32_t>(v));
    return Le32(at + 4, static_cast<uint32_t>(v >> 32));
  }
  Sector& Be16(size_t at, uint16_t v) {
    // Big-endian: the high byte goes first.
    d[at] = v >> 8;
    d[at + 1] = v & 0xFF;
    return *this;
  }
  Sector& Be32(size_t at, uint32_t v) {
    // The shift 24 - 8i puts the most significant byte first, so Be32(4, 24) writes 00 00 00 18.
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return *this;
  }
};

// Type and size stay zero unless the analyser says yes, so a refusal compares equal to kNo
// whatever the analyser wrote into its info.
struct Answer {
  bool yes = false;
  int32_t type = 0;
  uint64_t size = 0;
};

// A fresh CRawFileInfo for each question keeps one call's results out of the next; the third
// argument is always nullptr here.
Answer Ask(IRawFileAnalyser& a, const Sector& s) {
  CRawFileInfo info;
  Answer out;
  out.yes = a.Recognise(s.d.data(), &info, nullptr);
  // Type and size are copied only on a yes, which is why kNo can demand all three fields zero.
  if (out.yes) {
    out.type = info.type_id;
    out.size = info.size;
  }
  return out;
}

// Turns an analyser class into a factory that fits Case::make.
template <class Analyser>
AnalyserPtr Make() {
  return std::make_unique<Analyser>();
}

struct Case {
  const char* name;
  std::function<AnalyserPtr()> make;
  Sector sector;
  Answer want;
};

// Each case builds its own analyser, so no state is carried from one case to the next; the three
// fields are checked separately and each message carries the case name.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto a = c.make();
    const Answer got = Ask(*a, c.sector);
    EXPECT_EQ(got.yes, c.want.yes) << c.name;
    EXPECT_EQ(got.type, c.want.type) << c.name;
    EXPECT_EQ(got.size, c.want.size) << c.name;
  }
}

// The expected answer of every refusal: no, type 0, size 0.
const Answer kNo{};

// A RIFF header: "RIFF", little-endian length at 4, form type at 8, first chunk id at 12. The
// expected size is length + 8 (1000 gives 1008), and 0xFFFFFFFF gives 0x100000007, so the sum is
// done in 64 bits.
Sector Riff(std::string_view form, std::string_view chunk, uint32_t length = 1000) {
  return Sector().Put(0, "RIFF").Le32(4, length).Put(8, form).Put(12, chunk);
}

TEST(CatalogueRules, RiffFormsInOrder) {
  // The CMX form is told apart by the text at 20; cmx_case differs only in letter case and falls
  // back to plain RIFF.
  Sector cmx = Riff("CMX1", "cont").Put(20, "{Corel Binary Meta File}");
  Sector cmx_case = Riff("CMX1", "cont").Put(20, "{corel binary meta file}");
  // Form types match in any case ("wave"/"FMT "), and a form whose expected chunk is absent still
  // answers yes, with the generic kTypeRiff.
  Check({
      {"WAV", Make<FileRIFFAnalyser>, Riff("WAVE", "fmt "), {true, kTypeWav, 1008}},
      {"WAV, other case", Make<FileRIFFAnalyser>, Riff("wave", "FMT "), {true, kTypeWav, 1008}},
      {"AVI", Make<FileRIFFAnalyser>, Riff("AVI ", "LIST"), {true, kTypeAvi, 1008}},
      {"AVI without LIST falls through",
       Make<FileRIFFAnalyser>,
       Riff("AVI ", "JUNK"),
       {true, kTypeRiff, 1008}},
      {"animated cursor, LIST",
       Make<FileRIFFAnalyser>,
       Riff("ACON", "LIST"),
       {true, kTypeAni, 1008}},
      {"animated cursor, anih",
       Make<FileRIFFAnalyser>,
       Riff("ACON", "anih"),
       {true, kTypeAni, 1008}},
      {"CMX", Make<FileRIFFAnalyser>, cmx, {true, kTypeCmx, 1008}},
      {"CMX identification is case-exact",
       Make<FileRIFFAnalyser>,
       cmx_case,
       {true, kTypeRiff, 1008}},
      {"CARC", Make<FileRIFFAnalyser>, Riff("CARC", "vrsn"), {true, kTypeRiffCarc, 1008}},
      {"CSL2", Make<FileRIFFAnalyser>, Riff("CSL2", "vrsn"), {true, kTypeRiffCsl2, 1008}},
      {"CDR7", Make<FileRIFFAnalyser>, Riff("CDR7", "vrsn"), {true, kTypeCdr, 1008}},
      {"cdr8", Make<FileRIFFAnalyser>, Riff("cdr8", "vrsn"), {true, kTypeCdr, 1008}},
      {"CDRC", Make<FileRIFFAnalyser>, Riff("CDRC", "vrsn"), {true, kTypeCdr, 1008}},
      {"CDR without vrsn", Make<FileRIFFAnalyser>, Riff("CDR9", "LIST"), {true, kTypeRiff, 1008}},
      {"largest length",
       Make<FileRIFFAnalyser>,
       Riff("WAVE", "fmt ", 0xFFFFFFFF),
       {true, kTypeWav, 0x100000007ull}},
      {"not RIFF", Make<FileRIFFAnalyser>, Riff("WAVE", "fmt ").Put(0, "RIFX"), kNo},
  });
}

TEST(CatalogueRules, HeaderSizedMedia) {
  // AU: data offset (big-endian) at 4 and data length at 8, size = 24 + 1000 = 1024; an offset
  // below 24 or a length of 0xFFFFFFFF is refused. SWF takes the length at 4 even for CWS. MIDI
  // needs header length 6, a format below 3 and a nonzero track count. FLV needs flags 0x05 rather
  // than 0x08 and header size 9. MLV needs a header of at least 52 bytes and a file number below
  // the count, except when both are 0.
  Check({
      {"AU",
       Make<FileAUAnalyser>,
       Sector().Put(0, ".snd").Be32(4, 24).Be32(8, 1000),
       {true, kTypeAu, 1024}},
      {"AU offset 23", Make<FileAUAnalyser>, Sector().Put(0, ".snd").Be32(4, 23).Be32(8, 1000),
       kNo},
      {"AU unknown size", Make<FileAUAnalyser>,
       Sector().Put(0, ".snd").Be32(4, 32).Be32(8, 0xFFFFFFFF), kNo},
      {"SWF",
       Make<FileSWFAnalyser>,
       Sector().Put(0, "FWS\x0A").Le32(4, 5000),
       {true, kTypeSwf, 5000}},
      // A compressed movie is given the length of the uncompressed one.
      {"CWS",
       Make<FileSWFAnalyser>,
       Sector().Put(0, "CWS\x0A").Le32(4, 987654),
       {true, kTypeSwf, 987654}},
      {"MIDI",
       Make<FileMIDAnalyser>,
       Sector().Put(0, std::string_view("MThd\0\0\0\x06", 8)).Be16(8, 2).Be16(10, 3),
       {true, kTypeMid, 0}},
      {"MIDI format 3", Make<FileMIDAnalyser>,
       Sector().Put(0, std::string_view("MThd\0\0\0\x06", 8)).Be16(8, 3).Be16(10, 1), kNo},
      {"MIDI no tracks", Make<FileMIDAnalyser>,
       Sector().Put(0, std::string_view("MThd\0\0\0\x06", 8)).Be16(10, 0), kNo},
      {"FLV",
       Make<FileAnalyser_flv>,
       Sector().Put(0, "FLV\x01\x05").Be32(5, 9),
       {true, kTypeFlv, 0}},
      {"FLV flags", Make<FileAnalyser_flv>, Sector().Put(0, "FLV\x01\x08").Be32(5, 9), kNo},
      {"FLV header size 8", Make<FileAnalyser_flv>, Sector().Put(0, "FLV\x01\x01").Be32(5, 8), kNo},
      {"MLV",
       Make<FileAnalyser_mlv>,
       Sector().Put(0, "MLVI").Le32(4, 52).Le16(24, 1).Le16(26, 2),
       {true, kTypeMlv, 0}},
      {"MLV single file",
       Make<FileAnalyser_mlv>,
       Sector().Put(0, "MLVI").Le32(4, 52),
       {true, kTypeMlv, 0}},
      {"MLV short header", Make<FileAnalyser_mlv>, Sector().Put(0, "MLVI").Le32(4, 51), kNo},
      {"MLV file number past count", Make<FileAnalyser_mlv>,
       Sector().Put(0, "MLVI").Le32(4, 52).Le16(24, 2).Le16(26, 2), kNo},
      {"MOV at 4", Make<FileMOVAnalyser>, Sector().Be32(0, 8).Put(4, "mdat"), {true, kTypeMov, 0}},
      {"MP4 M4V brand",
       Make<FileMP4Analyser>,
       Sector().Be32(0, 32).Put(4, "ftypM4V "),
       {true, kTypeMp4, 0}},
      {"3GP 3g2a",
       Make<File3GPAnalyser>,
       Sector().Be32(0, 32).Put(4, "ftyp3g2a"),
       {true, kType3gp, 0}},
      {"3GP 3gp6 (H.264) is not taken", Make<File3GPAnalyser>,
       Sector().Be32(0, 32).Put(4, "ftyp3gp6"), kNo},
  });
}

TEST(CatalogueRules, OggTypes) {
  // Built with an explicit length of seven bytes.
  const std::string_view theora("\x80theora", 7);
  // An Ogg page whose header-type byte at 5 is 0x02; the 0x04 case is refused.
  Sector bos = Sector().Put(0, std::string_view("OggS\0\x02", 6));
  // Theora at 28 gives kTypeOgm and at 120 gives kTypeOgv; when both are present 28 is checked
  // first, and any other content gives plain kTypeOgg.
  Check({
      {"Theora at 28", Make<FileAnalyser_ogg>, Sector(bos).Put(28, theora), {true, kTypeOgm, 0}},
      {"Theora at 120", Make<FileAnalyser_ogg>, Sector(bos).Put(120, theora), {true, kTypeOgv, 0}},
      {"both: 28 wins",
       Make<FileAnalyser_ogg>,
       Sector(bos).Put(28, theora).Put(120, theora),
       {true, kTypeOgm, 0}},
      {"anything else",
       Make<FileAnalyser_ogg>,
       Sector(bos).Put(28, "\x01vorbis"),
       {true, kTypeOgg, 0}},
      {"not the beginning of a stream", Make<FileAnalyser_ogg>,
       Sector().Put(0, std::string_view("OggS\0\x04", 6)), kNo},
  });
}

TEST(CatalogueRules, Pictures) {
  // File size 70000 at 2, pixel offset 54 at 10, DIB header size at 14. Only 40 and 124 are
  // accepted of the sizes tried, and a nonzero word at 6 is refused.
  auto bmp = [](uint32_t dib) { return Sector().Put(0, "BM").Le32(2, 70000).Le32(10, 54).Le32(14, dib); };
  // Image type at 2 (1 icon, 2 cursor) and image count at 4, then 16-byte entries from byte 6:
  // width and height 32, bit count 32, byte count 1000, and the offset of image i after the
  // directory.
  auto icon = [](uint16_t kind, uint16_t count) {
    Sector s = Sector().Le16(2, kind).Le16(4, count);
    // Only the first 16 entries are written, so icon(1, 17) claims one entry more than it holds.
    for (uint16_t i = 0; i < count && i < 16; ++i) {
      const size_t e = 6 + 16 * i;
      s.d[e] = 32;
      s.d[e + 1] = 32;
      s.Le16(e + 6, 32).Le32(e + 8, 1000).Le32(e + 12, 6 + 16 * count + 1000 * i);
    }
    return s;
  };
  // Entry 0's byte count sits at 6 + 8 and entry 1's at 22 + 8. The size is 6 + 16 per entry + the
  // sum of the byte counts, here 1,048,577, one more than the 1 MiB that just_fits reaches. For
  // icon(1, 3) this gives 6 + 48 + 3000 = 3054.
  Sector too_big = icon(1, 2).Le32(6 + 8, 1'000'000).Le32(22 + 8, 48'539);  // 6 + 32 + 1,048,539 = 1,048,577
  Sector just_fits = icon(1, 2).Le32(6 + 8, 1'000'000).Le32(22 + 8, 48'538);
  // Record type 1 at 0, " EMF" at 40, file size at 48; a nonzero word at 58 or a size of 0 is
  // refused.
  Sector emf = Sector().Le32(0, 1).Put(40, " EMF").Le32(48, 4321);
  // PostScript at 30 for 1000 bytes, no metafile, preview at 1030 for 500 bytes, then `tail` at
  // 28: a checksum word followed by two bytes at 30. With "%!" or zeros at 30 the size is 1530
  // (1030 + 500); with "II" it is 1030 (30 + 1000). Any checksum other than 0xFFFF is refused.
  auto eps = [](std::string_view tail) {
    return Sector().Put(0, "\xC5\xD0\xD3\xC6").Le32(4, 30).Le32(8, 1000).Le32(12, 0).Le32(16, 0)
        .Le32(20, 1030).Le32(24, 500).Put(28, tail);
  };
  // CRW needs "II", header length 26 at 2 and "HEAPCCDR" at 6; an "MM" header is refused.
  Check({
      {"BMP 40", Make<FileBMPAnalyser>, bmp(40), {true, kTypeBmp, 70000}},
      {"BMP 124", Make<FileBMPAnalyser>, bmp(124), {true, kTypeBmp, 70000}},
      {"BMP V4 (108) refused", Make<FileBMPAnalyser>, bmp(108), kNo},
      {"BMP core header (12) refused", Make<FileBMPAnalyser>, bmp(12), kNo},
      {"BMP reserved field", Make<FileBMPAnalyser>, bmp(40).Le16(6, 1), kNo},
      {"icon", Make<FileICOAnalyser>, icon(1, 3), {true, kTypeIco, 6 + 3 * 1016}},
      {"cursor", Make<FileICOAnalyser>, icon(2, 1), {true, kTypeCur, 6 + 1016}},
      {"16 images", Make<FileICOAnalyser>, icon(1, 16), {true, kTypeIco, 6 + 16 * 1016}},
      {"17 images", Make<FileICOAnalyser>, icon(1, 17), kNo},
      {"no images", Make<FileICOAnalyser>, icon(1, 0), kNo},
      {"image type 3", Make<FileICOAnalyser>, icon(3, 1), kNo},
      {"zero width", Make<FileICOAnalyser>, icon(1, 2).Put(22, std::string_view("\0", 1)), kNo},
      {"reserved byte", Make<FileICOAnalyser>, icon(1, 1).Put(9, "\x01"), kNo},
      {"bit count 257", Make<FileICOAnalyser>, icon(1, 1).Le16(12, 257), kNo},
      {"byte count too big", Make<FileICOAnalyser>, icon(1, 1).Le32(14, 10'485'761), kNo},
      {"offset too big", Make<FileICOAnalyser>, icon(1, 1).Le32(18, 10'485'761), kNo},
      {"total 1,048,577", Make<FileICOAnalyser>, too_big, kNo},
      {"total 1,048,576", Make<FileICOAnalyser>, just_fits, {true, kTypeIco, 1'048'576}},
      {"EMF", Make<FileEMFAnalyser>, emf, {true, kTypeEmf, 4321}},
      {"EMF reserved word", Make<FileEMFAnalyser>, Sector(emf).Le16(58, 1), kNo},
      {"EMF without size", Make<FileEMFAnalyser>, Sector(emf).Le32(48, 0), kNo},
      {"EPS, PostScript first", Make<FileEPSAnalyser>, eps("\xFF\xFF%!"), {true, kTypeEps, 1530}},
      {"EPS, zero after checksum",
       Make<FileEPSAnalyser>,
       eps(std::string_view("\xFF\xFF\0\0", 4)),
       {true, kTypeEps, 1530}},
      {"EPS, preview first", Make<FileEPSAnalyser>, eps("\xFF\xFFII"), {true, kTypeEps, 1030}},
      {"EPS, checksum set", Make<FileEPSAnalyser>, eps("\x12\x34%!"), kNo},
      {"CRW",
       Make<FileCRWAnalyser>,
       Sector().Put(0, "II").Le32(2, 26).Put(6, "HEAPCCDR"),
       {true, kTypeCrw, 0}},
      {"CRW big-endian", Make<FileCRWAnalyser>, Sector().Put(0, "MM").Put(6, "HEAPCCDR"), kNo},
  });
}

Sector Chm() {
  // Version 3 at 4, header length 96 at 8, two 16-byte identifiers at 24 and 40, 510 at 96 and a
  // 64-bit size at 104. The size is above 32 bits, so a 32-bit read would fail the CHM case;
  // changing any one of these, or writing a nonzero value at 112, is refused.
  return Sector().Put(0, "ITSF").Le32(4, 3).Le32(8, 96)
      .Put(24, "\x10\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC"sv)
      .Put(40, "\x11\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC"sv)
      .Le32(96, 510).Le64(104, 0x123456789ull);
}

// Cabinet size at 8, zero reserved word at 12, version 0x0103 at 24 (stored 03 01); version 0x0102
// or size 0 is refused.
Sector Cab() { return Sector().Put(0, "MSCF").Le32(8, 77777).Le16(24, 0x0103); }

TEST(CatalogueRules, DocumentsArchivesMail) {
  // Works on the global settings, so a copy is restored at the end. None of the sizes expected
  // below is cut to 12345: CHM still gets 0x123456789 and ONE 1,048,576.
  ScanSettings saved = GetScanSettings();
  GetScanSettings().MaxRawFileSize = 12345;
  // gzip needs method byte 8. PST reads its size at 168 for version byte 0x0E, at 184 for 0x17,
  // and falls back to 1,048,576 otherwise. DBX reads its size at 124. OLE answers yes and leaves
  // type 0. TAR matches "ustar" at 257, and MDB takes the Jet text but not ACE.
  Check({
      {"CHM", Make<FileCHMAnalyser>, Chm(), {true, kTypeChm, 0x123456789ull}},
      {"CHM header length", Make<FileCHMAnalyser>, Chm().Le32(8, 88), kNo},
      {"CHM second GUID", Make<FileCHMAnalyser>, Chm().Put(40, "\x12"), kNo},
      {"CHM section marker", Make<FileCHMAnalyser>, Chm().Le32(96, 511), kNo},
      {"CHM field at 112", Make<FileCHMAnalyser>, Chm().Le32(112, 1), kNo},
      {"CAB", Make<FileCABAnalyser>, Cab(), {true, kTypeCab, 77777}},
      {"CAB version", Make<FileCABAnalyser>, Cab().Le16(24, 0x0102), kNo},
      {"CAB reserved", Make<FileCABAnalyser>, Cab().Le32(12, 1), kNo},
      {"CAB without size", Make<FileCABAnalyser>, Cab().Le32(8, 0), kNo},
      // A gzip stream is sized late, by inflating it.
      {"gzip", Make<FileGZAnalyser>, Sector().Put(0, "\x1F\x8B\x08"), {true, kTypeGz, 0}},
      {"gzip other method", Make<FileGZAnalyser>, Sector().Put(0, "\x1F\x8B\x07"), kNo},
      {"ONE",
       Make<FileONEAnalyser>,
       Sector().Put(0, "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3"),
       {true, kTypeOne, 1'048'576}},
      {"PST ANSI",
       Make<FilePSTAnalyser>,
       Sector().Put(0, "!BDN").Put(10, "\x0E").Le32(168, 5555),
       {true, kTypePst, 5555}},
      {"PST Unicode",
       Make<FilePSTAnalyser>,
       Sector().Put(0, "!BDN").Put(10, "\x17").Le32(184, 6666),
       {true, kTypePst, 6666}},
      {"PST other version",
       Make<FilePSTAnalyser>,
       Sector().Put(0, "!BDN").Put(10, "\x15"),
       {true, kTypePst, 1'048'576}},
      {"DBX folder",
       Make<FileDBXAnalyser>,
       Sector()
           .Put(0, "\xCF\xAD\x12\xFE\xC7\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0"sv)
           .Le32(124, 9000),
       {true, kTypeDbx, 9000}},
      {"DBX folder list",
       Make<FileDBXAnalyser>,
       Sector()
           .Put(0, "\xCF\xAD\x12\xFE\x30\x9D\xFE\x26\x8F\x1A\xD2\x11\xAA\xBF\x00\x60"sv)
           .Le32(124, 8000),
       {true, kTypeDbx, 8000}},
      {"DBX JMF6",
       Make<FileDBXAnalyser>,
       Sector().Put(0, std::string_view("JMF6\x03\0\x10\0", 8)).Le32(124, 7000),
       {true, kTypeDbx, 7000}},
      {"DBX fifth byte C8", Make<FileDBXAnalyser>,
       Sector().Put(0, "\xCF\xAD\x12\xFE\xC8\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0"sv), kNo},
      {"OLE leaves type 0",
       Make<FileOLEAnalyser>,
       Sector().Put(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"),
       {true, 0, 0}},
      {"TAR at 257",
       Make<FileTARAnalyser>,
       Sector().Put(0, "a.txt").Put(257, "ustar"),
       {true, kTypeTar, 0}},
      {"MDB",
       Make<FileMDBAnalyser>,
       Sector().Put(0, std::string_view("\0\x01\0\0Standard Jet DB\0", 20)),
       {true, kTypeMdb, 0}},
      {"MDB (ACE)", Make<FileMDBAnalyser>,
       Sector().Put(0, std::string_view("\0\x01\0\0Standard ACE DB\0", 20)), kNo},
  });
  // Puts back the settings saved at the start so later tests see the original limit.
  GetScanSettings() = saved;
}

TEST(CatalogueRules, HtmlStarts) {
  // "<!" at 0 and a mixed-case "<hTmL>" at k: a tag starting at 504 is found and one at 505 is
  // not, though it would still end inside the sector.
  auto at = [](size_t k) { return Sector().Put(0, "<!-- x -->").Put(k, "<hTmL>"); };
  // The doctype matches in any case, "<HTML>" and "<html>" followed by a newline match, but "<html
  // lang=en>" alone is refused.
  Check({
      {"doctype, any case",
       Make<FileHTMAnalyser>,
       Sector().Put(0, "<!doctype Html>"),
       {true, kTypeHtm, 0}},
      {"<HTML>", Make<FileHTMAnalyser>, Sector().Put(0, "<HTML>\n"), {true, kTypeHtm, 0}},
      {"<html>", Make<FileHTMAnalyser>, Sector().Put(0, "<html>\n"), {true, kTypeHtm, 0}},
      {"<html lang> alone", Make<FileHTMAnalyser>, Sector().Put(0, "<html lang=en>"), kNo},
      {"<! then <html> at 504", Make<FileHTMAnalyser>, at(504), {true, kTypeHtm, 0}},
      {"<! then <html> at 505", Make<FileHTMAnalyser>, at(505), kNo},
      {"<! without <html>", Make<FileHTMAnalyser>, Sector().Put(0, "<!-- <body> -->"), kNo},
      {"UTF-16",
       Make<FileUnicodeHTMAnalyser>,
       Sector().Put(0, std::string_view("\xFF\xFE<\0h\0", 6)),
       {true, kTypeHtm, 0}},
  });
}

TEST(CatalogueRules, DwgVersions) {
  // Each of these six version strings is accepted when followed by zero bytes.
  for (std::string_view v : {"AC1018", "AC1015", "AC1014", "AC1013", "AC1009", "AC1012"}) {
    Check({{"version", Make<FileDWGAnalyser>, Sector().Put(0, v), {true, kTypeDwg, 0}}});
  }
  // AC1021 is refused, and so is a version followed by a space. DXF needs CR LF line ends.
  // FreeHand needs the 16-byte signature plus "11" at 34.
  Check({
      {"AC1021 is not taken", Make<FileDWGAnalyser>, Sector().Put(0, "AC1021"), kNo},
      {"version without zero bytes", Make<FileDWGAnalyser>, Sector().Put(0, "AC1015 "), kNo},
      {"DXF",
       Make<FileDXFAnalyser>,
       Sector().Put(0, "  0\r\nSECTION\r\n  2\r\nHEADER\r\n"),
       {true, kTypeDxf, 0}},
      {"DXF, LF only", Make<FileDXFAnalyser>, Sector().Put(0, "  0\nSECTION\n  2\nHEADER\n"), kNo},
      {"FH11",
       Make<FileFH11Analyser>,
       Sector()
           .Put(0, "\x1C\x01\x00\x00\x02\x00\x04\x1C\x01\x14\x00\x02\x00\x14\x1C\x01"sv)
           .Put(34, "11"),
       {true, kTypeFh11, 0}},
      {"FH10", Make<FileFH11Analyser>,
       Sector()
           .Put(0, "\x1C\x01\x00\x00\x02\x00\x04\x1C\x01\x14\x00\x02\x00\x14\x1C\x01"sv)
           .Put(34, "10"),
       kNo},
  });
}

// Section locators of an AC1012-AC1015 drawing: the record with the largest
// position gives the size.
TEST(CatalogueRules, DwgSectionLocators) {
  // The 16 bytes expected at the image seeker's offset; with them missing, or the seeker out of
  // range, the size is 0.
  const std::string_view sentinel("\x1F\x25\x6D\x07\xD4\x36\x28\x28\x9D\x57\xCA\x3F\x9D\x44\x10\x2B", 16);
  struct Rec {
    uint32_t position, length;
  };
  // Builds two sectors so the sentinel can cross byte 512: "AC1015", image seeker at 13, record
  // count at 21, then 9-byte records from 25 (number, position, length). SizeFromLocators gets the
  // buffer directly.
  auto dwg = [&](uint32_t image, std::vector<Rec> recs, uint32_t n, bool with_sentinel = true) {
    std::vector<uint8_t> d(1024, 0);
    std::memcpy(d.data(), "AC1015", 6);
    auto le32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    le32(13, image);
    le32(21, n);
    for (size_t i = 0; i < recs.size(); ++i) {
      d[25 + 9 * i] = static_cast<uint8_t>(i);
      le32(25 + 9 * i + 1, recs[i].position);
      le32(25 + 9 * i + 5, recs[i].length);
    }
    // Skips the sentinel when it would not fit in the 1024 bytes.
    if (with_sentinel && image + sentinel.size() <= d.size()) {
      std::memcpy(d.data() + image, sentinel.data(), sentinel.size());
    }
    return FileDWGAnalyser::SizeFromLocators(d.data());
  };
  // Ends are 0x10A, 0x940 and 0x1500, yet the answer is 0x940: the record with the largest
  // position (0x900) wins, not the largest end.
  EXPECT_EQ(dwg(200, {{0x100, 10}, {0x900, 0x40}, {0x500, 0x1000}}, 3), 0x940u);
  EXPECT_EQ(dwg(200, {{0x900, 0x40}, {0x900, 0x80}}, 2), 0x940u) << "first one on ties";
  // The winning record has length 0, and the answer is 0 rather than the other record's end.
  EXPECT_EQ(dwg(200, {{0x900, 0}, {0x100, 0x80}}, 2), 0u) << "winner without length";
  // A seeker at 511 passes although its sentinel runs to byte 526; 512 and 0 give 0.
  EXPECT_EQ(dwg(511, {{0x900, 0x40}}, 1), 0x940u) << "sentinel may run into the next sector";
  EXPECT_EQ(dwg(512, {{0x900, 0x40}}, 1), 0u);
  EXPECT_EQ(dwg(0, {{0x900, 0x40}}, 1), 0u);
  // A count of 0 or of 101 gives 0 even though a valid record is present.
  EXPECT_EQ(dwg(300, {{0x900, 0x40}}, 0), 0u);
  EXPECT_EQ(dwg(300, {{0x900, 0x40}}, 101), 0u);
  EXPECT_EQ(dwg(300, {{0x900, 0x40}}, 1, false), 0u) << "no sentinel";
}

// --- camera raw files on TIFF --------------------------------------------------

struct Tiff {
  Sector s;
  // Little-endian TIFF header "II*\0" with the first directory offset at 4.
  explicit Tiff(uint32_t first) { s.Put(0, std::string_view("II\x2A\0", 4)).Le32(4, first); }
  // A directory at `at` with `tags`; `next` after its entries.
  Tiff& Dir(size_t at, std::vector<std::pair<uint16_t, uint32_t>> tags, uint32_t next = 0) {
    // The count written is the full tag count, even when entries past 512 are left out.
    s.Le16(at, static_cast<uint16_t>(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
      // Each 12-byte entry: tag, type 4, count 1, value.
      const size_t e = at + 2 + 12 * i;
      if (e + 12 > 512) break;
      s.Le16(e, tags[i].first).Le16(e + 2, 4).Le32(e + 4, 1).Le32(e + 8, tags[i].second);
    }
    // The next-directory offset is written only when it fits in the sector.
    if (at + 2 + 12 * tags.size() + 4 <= 512) s.Le32(at + 2 + 12 * tags.size(), next);
    return *this;
  }
};

TEST(CatalogueRules, TiffTagSearch) {
  // FindTiffTag returns the byte offset of the matching entry's value field, or -1.
  const auto find = [](const Tiff& t) { return FindTiffTag(t.s.d.data(), 512, kTiffTagMake); };
  // The Make entry is the second one, at 8 + 2 + 12 = 22, so its value field is at 30.
  EXPECT_EQ(find(Tiff(8).Dir(8, {{256, 1}, {271, 300}})), 8 + 2 + 12 + 8);
  // Tag 34665 is the Exif directory pointer; the search follows it to 100 and finds Make's value
  // at 110.
  EXPECT_EQ(find(Tiff(8).Dir(8, {{256, 1}, {34665, 100}}).Dir(100, {{271, 1}})), 100 + 2 + 8)
      << "in the Exif directory";
  EXPECT_EQ(find(Tiff(8).Dir(8, {{256, 1}}, 200).Dir(200, {{257, 1}, {271, 1}})), 200 + 2 + 12 + 8)
      << "in the next directory";
  EXPECT_EQ(find(Tiff(8).Dir(8, {{256, 1}}, 0)), -1);
  // Entries past the buffer are not looked at: the directory's second entry
  // would end at 514.
  EXPECT_EQ(find(Tiff(488).Dir(488, {{256, 1}, {271, 1}})), -1);
  // A next-directory offset far beyond the 512 bytes ends the search with -1.
  EXPECT_EQ(find(Tiff(8).Dir(8, {{256, 1}}, 0xFFFFFFF0u)), -1) << "next directory far away";
  EXPECT_EQ(find(Tiff(0xFFFFFFFFu)), -1);
  // A huge entry count is bounded by the buffer.
  Tiff huge(8);
  // 65535 entries would reach far past byte 512; the search stays within the buffer and finds
  // nothing.
  huge.s.Le16(8, 0xFFFF);
  EXPECT_EQ(find(huge), -1);
}

TEST(CatalogueRules, CameraRawRecognition) {
  // A factory that builds TiffFiles for one type code, so one class serves CR2, ARW, DNG and SR2.
  auto tiff = [](int32_t code) { return [code] { return std::make_unique<TiffFiles>(code); }; };
  // The CR2 case: first directory at 16 and "CR\x02" at 8.
  Sector cr2 = Tiff(16).s.Put(8, "CR\x02");
  Sector with_make = Tiff(8).Dir(8, {{256, 1}, {271, 200}}).s;
  Sector without_make = Tiff(8).Dir(8, {{256, 1}}).s;
  // Without the CR2 marker, or without Make, the analyser still says yes but leaves type 0.
  // TiffFiles refuses an odd offset and big-endian data, which FileTIFAnalyser accepts.
  Check({
      {"CR2", tiff(kTypeCr2), cr2, {true, kTypeCr2, 0}},
      {"TIFF with its directory at 16, no CR2 marker", tiff(kTypeCr2), Tiff(16).s, {true, 0, 0}},
      {"CR2 analyser, directory at 8", tiff(kTypeCr2), with_make, kNo},
      {"ARW with Make", tiff(kTypeArw), with_make, {true, kTypeArw, 0}},
      {"DNG with Make", tiff(kTypeDng), with_make, {true, kTypeDng, 0}},
      {"SR2 with Make", tiff(kTypeSr2), with_make, {true, kTypeSr2, 0}},
      {"ARW without Make", tiff(kTypeArw), without_make, {true, 0, 0}},
      {"directory offset 7", tiff(kTypeArw), Tiff(7).s, kNo},
      {"big-endian", tiff(kTypeArw), Sector().Put(0, std::string_view("MM\0\x2A\0\0\0\x08", 8)),
       kNo},
      {"TIF takes both byte orders",
       Make<FileTIFAnalyser>,
       Sector().Put(0, std::string_view("MM\0\x2A", 4)),
       {true, kTypeTif, 0}},
  });
}

// Every analyser of the full selection on sectors that carry its signatures
// and random bytes elsewhere: answers come from the 512 bytes alone (run
// under the address sanitizer, a read past them fails the test).
TEST(CatalogueRules, RecogniseStaysInsideTheSector) {
  // A local settings object only picks the types; the analyser list it builds is global.
  ScanSettings settings;
  SelectAllTypes(settings);
  RebuildAnalyserList(settings.SelectedFileTypes);
  // A fixed seed makes every run draw the same bytes.
  std::mt19937 rng(7);
  uint64_t yes = 0;
  for (auto& owner : GetAnalyserList()) {
    for (const RawSignature& sig : owner->GetSignatures()) {
      for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> d(512);
        // Every third round fills the sector with 0xFF; the others use random bytes.
        for (auto& b : d) b = static_cast<uint8_t>(round % 3 == 0 ? 0xFF : rng());
        // The signature is copied to its own offset; this assumes offset + length is within 512.
        std::memcpy(d.data() + sig.offset, sig.bytes.data(), sig.bytes.size());
        // Every analyser sees every sector, not just the one that owns the signature.
        for (auto& a : GetAnalyserList()) {
          CRawFileInfo info;
          if (a->Recognise(d.data(), &info, nullptr)) ++yes;
        }
      }
    }
  }
  // At least one yes shows the loops ran over a non-empty list and the signatures were placed
  // where they are matched.
  EXPECT_GT(yes, 0u);
  // Empties the global list so later tests do not inherit this selection.
  RebuildAnalyserList({});
}

}  // namespace
}  // namespace cr::test
