#pragma once
// The file-type ids: the keys shared by the catalogue, the selection in the
// scan settings, the analysers (the type they give a carved file, and most
// analysers' codes) and the RAW folders. The numbers are kept in selections
// and carved-file records and compared everywhere; never renumber one.
//
// The catalogue offers 60 of them. The others below are types an analyser
// can give a file although it can never be selected, so such files are never
// shown. Ids 14, 19, 25, 29, 33, 37, 50, 60 and 65 have no catalogue row and
// no analyser, and are left unnamed.

#include <cstdint>

namespace cr {

inline constexpr int32_t kType3gp = 1;
inline constexpr int32_t kTypeAdp = 2;
inline constexpr int32_t kTypeAni = 3;  // RIFF form "ACON": animated cursor
inline constexpr int32_t kTypeAi = 4;   // PDF that holds a "%!PS-Adobe" comment
inline constexpr int32_t kTypeAsf = 5;
inline constexpr int32_t kTypeAu = 6;
inline constexpr int32_t kTypeAvi = 7;
inline constexpr int32_t kTypeBmp = 8;
inline constexpr int32_t kTypeCab = 9;
inline constexpr int32_t kTypeCdr = 10;
inline constexpr int32_t kTypeChm = 11;
inline constexpr int32_t kTypeRiffCarc = 12;  // RIFF form "CARC" with a "vrsn" chunk
inline constexpr int32_t kTypeCmx = 13;
inline constexpr int32_t kTypeCrw = 15;
inline constexpr int32_t kTypeRiffCsl2 = 16;  // RIFF form "CSL2" with a "vrsn" chunk
inline constexpr int32_t kTypeCur = 17;       // cursor (icon directory of image type 2)
inline constexpr int32_t kTypeDbx = 18;
inline constexpr int32_t kTypeDoc = 20;
inline constexpr int32_t kTypeDwg = 21;
inline constexpr int32_t kTypeDxf = 22;
inline constexpr int32_t kTypeEmf = 23;
inline constexpr int32_t kTypeEps = 24;
inline constexpr int32_t kTypeFh11 = 26;
inline constexpr int32_t kTypeGif = 27;
inline constexpr int32_t kTypeGz = 28;
inline constexpr int32_t kTypeHtm = 30;
inline constexpr int32_t kTypeIco = 31;
inline constexpr int32_t kTypeJpg = 32;
inline constexpr int32_t kTypeMax = 34;
inline constexpr int32_t kTypeMid = 35;
inline constexpr int32_t kTypeMdb = 36;
// A compound document whose first directory entries match no known program
// (also one whose directory cannot be read).
inline constexpr int32_t kTypeOleOther = 38;
inline constexpr int32_t kTypeMov = 39;
inline constexpr int32_t kTypeMp3 = 40;
inline constexpr int32_t kTypeMp4 = 41;
inline constexpr int32_t kTypeMpp = 42;
// The compound-document analyser's own id (its code); no document is given it.
inline constexpr int32_t kTypeOle = 43;
inline constexpr int32_t kTypeOne = 44;
inline constexpr int32_t kTypePdf = 45;
inline constexpr int32_t kTypePng = 46;
inline constexpr int32_t kTypePpt = 47;
inline constexpr int32_t kTypePub = 48;
inline constexpr int32_t kTypePsd = 49;
inline constexpr int32_t kTypePst = 51;
// Compound documents told by their directory entries' stream names:
// "NativeContent_MAIN" (52); "PerfectOffice_MAIN" and "PerfectOffice_OBJECTS"
// followed by a "\5SummaryInformation" stream (56), with a root class id of
// zeros (64), or otherwise (63).
inline constexpr int32_t kTypeOleNativeContent = 52;
inline constexpr int32_t kTypeRar = 53;
// Any other RIFF form; also the RIFF analyser's code.
inline constexpr int32_t kTypeRiff = 54;
inline constexpr int32_t kTypeRtf = 55;
inline constexpr int32_t kTypeOlePerfectOfficeSummary = 56;
inline constexpr int32_t kTypeSwf = 57;
inline constexpr int32_t kTypeTar = 58;
inline constexpr int32_t kTypeTif = 59;
inline constexpr int32_t kTypeVsd = 61;
inline constexpr int32_t kTypeWav = 62;
inline constexpr int32_t kTypeOlePerfectOffice = 63;
inline constexpr int32_t kTypeOlePerfectOfficeNoClass = 64;
inline constexpr int32_t kTypeXls = 66;
inline constexpr int32_t kTypeZip = 67;
inline constexpr int32_t kType7z = 68;
inline constexpr int32_t kTypeCr2 = 69;
inline constexpr int32_t kTypeDng = 70;
inline constexpr int32_t kTypeArw = 71;
inline constexpr int32_t kTypeSr2 = 72;
inline constexpr int32_t kTypeFlv = 73;
inline constexpr int32_t kTypeOgg = 74;
inline constexpr int32_t kTypeOgm = 75;
inline constexpr int32_t kTypeOgv = 76;
inline constexpr int32_t kTypeMkv = 77;
inline constexpr int32_t kTypeWebm = 78;
inline constexpr int32_t kTypeEbml = 79;
inline constexpr int32_t kTypeMlv = 80;

// The largest id; ids run from 1, and 0 means "no type yet".
inline constexpr int32_t kLastTypeId = kTypeMlv;

}  // namespace cr
