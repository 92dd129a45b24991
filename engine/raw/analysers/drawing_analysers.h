#pragma once
// Drawings: AutoCAD DWG (sized from its section locators or by a search for
// the copy of its header at the end), DXF and FreeHand 11 (both ended at
// their trailer by an end-marker search).

#include "engine/raw/analysers/analyser_util.h"

namespace cr {

class FileDWGAnalyser : public IRawFileAnalyser {
 public:
  FileDWGAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  // Decides by the version string of the first sector (`data`, with the
  // sector behind it readable).
  int32_t BeginStreaming(CRawFileInfo* info, const uint8_t* data,
                         CRAWSearchController* controller) override;
  // Version AC1018: looks at the first sector; starts the search for the end
  // of the file.
  void SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector, int32_t count,
                     int32_t argument, CRAWSearchController* controller) override;
  void EndFound(CRawFileInfo* info, uint64_t position, int32_t kind) override;
  bool NeedsStreaming() override { return true; }

  // The size of an AC1012-AC1015 drawing from the section locators of its
  // first sector (`data`: 1024 readable bytes), or 0.
  static uint64_t SizeFromLocators(const uint8_t* data);
};

class FileDXFAnalyser : public CEndMarkerAnalyser {
 public:
  FileDXFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileFH11Analyser : public CEndMarkerAnalyser {
 public:
  FileFH11Analyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

}  // namespace cr
