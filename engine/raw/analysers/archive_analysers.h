#pragma once
// Archives: cabinets state their size in the header and gzip streams are
// carved with the maximal file size; RAR, TAR, ZIP and 7z are recognised here
// and sized late by walking their records.

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

class FileCABAnalyser : public IRawFileAnalyser {
 public:
  FileCABAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// A gzip stream does not tell its compressed length: it is always carved with
// the maximal file size.
class FileGZAnalyser : public IRawFileAnalyser {
 public:
  FileGZAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileRARAnalyser : public IRawFileAnalyser {
 public:
  FileRARAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// POSIX tar archives: "ustar" at 257 of the first header.
class FileTARAnalyser : public IRawFileAnalyser {
 public:
  FileTARAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileZIPAnalyser : public IRawFileAnalyser {
 public:
  FileZIPAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class File7zAnalyser : public IRawFileAnalyser {
 public:
  File7zAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

}  // namespace cr
