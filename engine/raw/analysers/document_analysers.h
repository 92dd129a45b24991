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
  // Most sectors of the extra allocation-table list that are followed.
  static constexpr uint32_t kMaxExtraSectors = 4096;
  // A document whose directory cannot be read is kept (as type 38) only
  // below this size.
  static constexpr uint64_t kUnreadDirectoryLimit = 10'485'760;
  FileOLEAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// The size and type of a compound document; size 0 when it has none.
struct OleSizing {
  uint64_t size = 0;
  int32_t type = 0;
};
OleSizing SizeCompoundDocument(RawFileReader& reader);
// The type a compound document's first directory sector (four entries)
// gives, 38 when no rule matches; *extra is set to the bytes a Visio
// drawing adds.
int32_t CompoundDocumentType(const uint8_t* directory, uint64_t* extra);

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

 protected:
  bool TakesLineEnd() const override { return true; }
};

class FileUnicodeHTMAnalyser : public IRawFileAnalyser {
 public:
  FileUnicodeHTMAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// PDF documents (45); an Adobe Illustrator file (4) is told apart while the
// document is sized.
class FilePDFAnalyser : public IRawFileAnalyser {
 public:
  FilePDFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// The text walks, on a reader over the file; 0 means no size. WalkPdf sets
// *type to 4 when it meets a PostScript comment.
uint64_t WalkPdf(RawFileReader& reader, uint64_t max, int32_t* type);
uint64_t WalkRtf(RawFileReader& reader, uint64_t max);
uint64_t WalkUnicodeHtml(RawFileReader& reader);

class FileRTFAnalyser : public IRawFileAnalyser {
 public:
  FileRTFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

}  // namespace cr
