#pragma once
// E-mail stores and databases: Outlook Express folders (DBX) and Outlook
// personal folders (PST) state their size in the header; Access databases
// are recognised here and sized late by walking their pages.

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

class FileDBXAnalyser : public IRawFileAnalyser {
 public:
  FileDBXAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// Size: the end-of-file field of the ANSI (version 14) or Unicode (version
// 23) header, else a fixed 1 MiB.
class FilePSTAnalyser : public IRawFileAnalyser {
 public:
  static constexpr uint64_t kFixedSize = 1'048'576;
  FilePSTAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// Access databases: 2048-byte pages walked while the page type (the first
// byte, taken as signed) is at most 5.
class FileMDBAnalyser : public IRawFileAnalyser {
 public:
  static constexpr uint64_t kPageBytes = 2048;
  static constexpr uint64_t kMaxBytes = 104'857'600;
  FileMDBAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

uint64_t WalkMdb(RawFileReader& reader, uint64_t max);

}  // namespace cr
