// Stand-ins for the analyser families whose formats are not carved yet. Each
// keeps its place in the registry with the analyser code and the way it sizes
// its files, but recognises nothing, so the controller never offers it a
// sector. A family replaces its stand-in by defining its class and factory
// function in a source of its own and removing the factory function here.

#include "engine/raw/analysers/analyser_factory.h"

namespace cr {

namespace {

class CPlaceholderAnalyser : public IRawFileAnalyser {
 public:
  CPlaceholderAnalyser(int32_t code, bool streaming)
      : IRawFileAnalyser(code), streaming_(streaming) {
    SetNeverRecognises();
  }
  bool Recognise(const uint8_t*, CRawFileInfo*, CRAWSearchController*) override { return false; }
  bool NeedsStreaming() override { return streaming_; }

 private:
  bool streaming_;
};

AnalyserPtr Placeholder(int32_t code, bool streaming = false) {
  return std::make_unique<CPlaceholderAnalyser>(code, streaming);
}

}  // namespace

AnalyserPtr CreateFileOLEAnalyser() { return Placeholder(43); }
AnalyserPtr CreateFilePDFAnalyser() { return Placeholder(45); }
AnalyserPtr CreateFileCABAnalyser() { return Placeholder(9); }
AnalyserPtr CreateFileCHMAnalyser() { return Placeholder(11); }
AnalyserPtr CreateFileDBXAnalyser() { return Placeholder(18); }
AnalyserPtr CreateFileDWGAnalyser() { return Placeholder(21, true); }
AnalyserPtr CreateFileDXFAnalyser() { return Placeholder(22, true); }
AnalyserPtr CreateFileFH11Analyser() { return Placeholder(26, true); }
AnalyserPtr CreateFileGZAnalyser() { return Placeholder(28); }
AnalyserPtr CreateFileHTMAnalyser() { return Placeholder(30, true); }
AnalyserPtr CreateFileUnicodeHTMAnalyser() { return Placeholder(30); }
AnalyserPtr CreateFileMDBAnalyser() { return Placeholder(36); }
AnalyserPtr CreateFileONEAnalyser() { return Placeholder(44); }
AnalyserPtr CreateFilePSTAnalyser() { return Placeholder(51); }
AnalyserPtr CreateFileRARAnalyser() { return Placeholder(53); }
AnalyserPtr CreateFileRTFAnalyser() { return Placeholder(55); }
AnalyserPtr CreateFileTARAnalyser() { return Placeholder(58); }
AnalyserPtr CreateFileZIPAnalyser() { return Placeholder(67); }
AnalyserPtr CreateFile7zAnalyser() { return Placeholder(68); }

}  // namespace cr
