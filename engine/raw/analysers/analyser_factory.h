#pragma once
// One factory function per analyser class of the registry's table. Each family
// defines its class and its factory function in its own source; the registry
// knows only these functions.

#include <cstdint>
#include <memory>

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

using AnalyserPtr = std::unique_ptr<IRawFileAnalyser>;

AnalyserPtr CreateFile3GPAnalyser();          // 1
AnalyserPtr CreateFileOLEAnalyser();          // code 43
AnalyserPtr CreateFileRIFFAnalyser();         // code 54
AnalyserPtr CreateFilePDFAnalyser();          // code 45
AnalyserPtr CreateFileASFAnalyser();          // 5
AnalyserPtr CreateFileAUAnalyser();           // 6
AnalyserPtr CreateFileBMPAnalyser();          // 8
AnalyserPtr CreateFileCABAnalyser();          // 9
AnalyserPtr CreateFileCHMAnalyser();          // 11
AnalyserPtr CreateFileCRWAnalyser();          // 15
AnalyserPtr CreateFileDBXAnalyser();          // 18
AnalyserPtr CreateFileDWGAnalyser();          // 21
AnalyserPtr CreateFileDXFAnalyser();          // 22
AnalyserPtr CreateFileEMFAnalyser();          // 23
AnalyserPtr CreateFileEPSAnalyser();          // 24
AnalyserPtr CreateFileFH11Analyser();         // 26
AnalyserPtr CreateFileGIFAnalyser();          // 27
AnalyserPtr CreateFileGZAnalyser();           // 28
AnalyserPtr CreateFileHTMAnalyser();          // 30
AnalyserPtr CreateFileUnicodeHTMAnalyser();   // 30
AnalyserPtr CreateFileICOAnalyser();          // 31
AnalyserPtr CreateFileJPGAnalyser();          // 32
AnalyserPtr CreateFileMIDAnalyser();          // 35
AnalyserPtr CreateFileMDBAnalyser();          // 36
AnalyserPtr CreateFileMOVAnalyser();          // 39
AnalyserPtr CreateFileMP3Analyser();          // 40
AnalyserPtr CreateFileMP4Analyser();          // 41
AnalyserPtr CreateFileONEAnalyser();          // 44
AnalyserPtr CreateFilePNGAnalyser();          // 46
AnalyserPtr CreateFilePSDAnalyser();          // 49
AnalyserPtr CreateFilePSTAnalyser();          // 51
AnalyserPtr CreateFileRARAnalyser();          // 53
AnalyserPtr CreateFileRTFAnalyser();          // 55
AnalyserPtr CreateFileSWFAnalyser();          // 57
AnalyserPtr CreateFileTARAnalyser();          // 58
AnalyserPtr CreateFileTIFAnalyser();          // 59
AnalyserPtr CreateFileZIPAnalyser();          // 67
AnalyserPtr CreateFile7zAnalyser();           // 68
AnalyserPtr CreateTiffFiles(int32_t code);    // 69, 70, 71, 72
AnalyserPtr CreateFileAnalyser_flv();         // 73
AnalyserPtr CreateFileAnalyser_ogg();         // code 74
AnalyserPtr CreateFileAnalyser_mkv();         // code 77
AnalyserPtr CreateFileAnalyser_mlv();         // 80

}  // namespace cr
