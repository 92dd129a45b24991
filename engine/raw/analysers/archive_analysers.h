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

// A gzip stream does not tell its compressed length. Sized late by inflating
// its members: the size is the end of the last member whose trailer (CRC-32
// and length) matches what was inflated; when the first member cannot be
// inflated within the maximal file size the file keeps that size.
class FileGZAnalyser : public IRawFileAnalyser {
 public:
  FileGZAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// The walks, on a reader over the file; 0 means no size. `max` is the
// maximal file size, `device_bytes` the device's size.
uint64_t WalkRar(RawFileReader& reader, uint64_t max);
uint64_t WalkTar(RawFileReader& reader, uint64_t max);
uint64_t WalkZip(RawFileReader& reader, uint64_t max);
uint64_t Size7z(RawFileReader& reader, uint64_t device_bytes);
// The end of the last complete gzip member from the file start, 0 when the
// first member does not inflate to a matching trailer within `max` bytes.
uint64_t InflateGzipMembers(RawFileReader& reader, uint64_t max);

class FileRARAnalyser : public IRawFileAnalyser {
 public:
  FileRARAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// POSIX tar archives: "ustar" at 257 of the first header.
class FileTARAnalyser : public IRawFileAnalyser {
 public:
  FileTARAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

class FileZIPAnalyser : public IRawFileAnalyser {
 public:
  FileZIPAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

class File7zAnalyser : public IRawFileAnalyser {
 public:
  File7zAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

}  // namespace cr
