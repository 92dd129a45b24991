#include "engine/raw/analysers/analyser_registry.h"

#include "engine/raw/analysers/analyser_factory.h"

namespace cr {

AnalyserList& GetAnalyserList() {
  static AnalyserList list;
  return list;
}

bool AnalyserCovers(int32_t code, int32_t id) {
  switch (code) {
    case 43:
      switch (id) {
        case 2: case 20: case 34: case 38: case 42: case 43: case 47:
        case 48: case 52: case 56: case 61: case 63: case 64: case 66:
          return true;
        default:
          return false;
      }
    case 45:
      return id == 4 || id == 45;
    case 74:
      return id >= 74 && id <= 76;
    case 77:
      return id >= 77 && id <= 79;
    default:
      return id == code;
  }
}

std::vector<std::unique_ptr<IRawFileAnalyser>> CreateAnalysersForType(int32_t id) {
  std::vector<std::unique_ptr<IRawFileAnalyser>> out;
  auto add = [&out](AnalyserPtr a) {
    if (a) out.push_back(std::move(a));
  };
  switch (id) {
    case 1: add(CreateFile3GPAnalyser()); break;
    case 2: case 20: case 34: case 38: case 42: case 43: case 47:
    case 48: case 52: case 56: case 61: case 63: case 64: case 66:
      add(CreateFileOLEAnalyser());
      break;
    case 3: case 7: case 10: case 12: case 13: case 16: case 54: case 62:
      add(CreateFileRIFFAnalyser());
      break;
    case 4: case 45: add(CreateFilePDFAnalyser()); break;
    case 5: add(CreateFileASFAnalyser()); break;
    case 6: add(CreateFileAUAnalyser()); break;
    case 8: add(CreateFileBMPAnalyser()); break;
    case 9: add(CreateFileCABAnalyser()); break;
    case 11: add(CreateFileCHMAnalyser()); break;
    case 15: add(CreateFileCRWAnalyser()); break;
    case 18: add(CreateFileDBXAnalyser()); break;
    case 21: add(CreateFileDWGAnalyser()); break;
    case 22: add(CreateFileDXFAnalyser()); break;
    case 23: add(CreateFileEMFAnalyser()); break;
    case 24: add(CreateFileEPSAnalyser()); break;
    case 26: add(CreateFileFH11Analyser()); break;
    case 27: add(CreateFileGIFAnalyser()); break;
    case 28: add(CreateFileGZAnalyser()); break;
    case 30:
      add(CreateFileHTMAnalyser());
      add(CreateFileUnicodeHTMAnalyser());
      break;
    case 31: add(CreateFileICOAnalyser()); break;
    case 32: add(CreateFileJPGAnalyser()); break;
    case 35: add(CreateFileMIDAnalyser()); break;
    case 36: add(CreateFileMDBAnalyser()); break;
    case 39: add(CreateFileMOVAnalyser()); break;
    case 40: add(CreateFileMP3Analyser()); break;
    case 41: add(CreateFileMP4Analyser()); break;
    case 44: add(CreateFileONEAnalyser()); break;
    case 46: add(CreateFilePNGAnalyser()); break;
    case 49: add(CreateFilePSDAnalyser()); break;
    case 51: add(CreateFilePSTAnalyser()); break;
    case 53: add(CreateFileRARAnalyser()); break;
    case 55: add(CreateFileRTFAnalyser()); break;
    case 57: add(CreateFileSWFAnalyser()); break;
    case 58: add(CreateFileTARAnalyser()); break;
    case 59: add(CreateFileTIFAnalyser()); break;
    case 67: add(CreateFileZIPAnalyser()); break;
    case 68: add(CreateFile7zAnalyser()); break;
    case 69: case 70: case 71: case 72: add(CreateTiffFiles(id)); break;
    case 73: add(CreateFileAnalyser_flv()); break;
    case 74: case 75: case 76: add(CreateFileAnalyser_ogg()); break;
    case 77: case 78: case 79: add(CreateFileAnalyser_mkv()); break;
    case 80: add(CreateFileAnalyser_mlv()); break;
    default: break;  // 14, 17, 19, 25, 29, 33, 37, 50, 60, 65 and unknown ids
  }
  return out;
}

void RebuildAnalyserList(const std::vector<int32_t>& selected_ids) {
  AnalyserList& list = GetAnalyserList();
  list.clear();
  for (int32_t id : selected_ids) {
    bool covered = false;
    for (const auto& a : list) {
      if (AnalyserCovers(a->GetCode(), id)) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    for (auto& a : CreateAnalysersForType(id)) list.push_back(std::move(a));
  }
}

}  // namespace cr
