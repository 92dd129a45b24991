#pragma once
// Documents: compound (OLE) documents, OneNote sections, compiled help,
// HTML (ended at its closing tag by an end-marker search), UTF-16 HTML, PDF
// and rich text. Compiled help states its size in the header and OneNote
// sections are carved with a fixed size; compound documents, UTF-16 HTML,
// PDF and rich text are recognised here and sized late.

#include "engine/raw/analysers/analyser_util.h"

namespace cr {

// Every compound document, whatever program wrote it; its type comes from
// its directory while it is sized, so recognition leaves type 0.
class FileOLEAnalyser : public IRawFileAnalyser {
 public:
  FileOLEAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileONEAnalyser : public IRawFileAnalyser {
 public:
  static constexpr uint64_t kFixedSize = 1'048'576;
  FileONEAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileCHMAnalyser : public IRawFileAnalyser {
 public:
  FileCHMAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// HTML in a single-byte encoding: from "<!DOCTYPE HTML" or "<HTML>" (or a
// "<!" line followed by "<HTML>" in the first sector) to "</HTML>" or
// "</html>", at most 1 MiB.
class FileHTMAnalyser : public CEndMarkerAnalyser {
 public:
  static constexpr uint64_t kMaxBytes = 1'048'576;
  FileHTMAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  uint32_t ByteLimit() const override;
};

class FileUnicodeHTMAnalyser : public IRawFileAnalyser {
 public:
  FileUnicodeHTMAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// PDF documents (45); an Adobe Illustrator file (4) is told apart while the
// document is sized.
class FilePDFAnalyser : public IRawFileAnalyser {
 public:
  FilePDFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileRTFAnalyser : public IRawFileAnalyser {
 public:
  FileRTFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

}  // namespace cr
