#pragma once
// Archives: cabinets state their size in the header and gzip streams are
// inflated to their trailers; RAR, TAR, ZIP and 7z are recognised here and
// sized late by walking their records.

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

class FileCABAnalyser : public IRawFileAnalyser {
 public:
  FileCABAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// A gzip stream does not tell its compressed length. Sized late by inflating
// its members: the size is the end of the last member whose trailer (CRC-32
// and length) matches what was inflated, and nothing that starts inside it is
// another gzip file. A first member that breaks (bad data, a trailer that does
// not match) gives no size; one still whole where the readable data or the
// maximal size ends is sized that far and ends where the next carved file
// starts.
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
// What inflating the gzip members from the file start found, within `max`
// bytes.
struct GzipInflation {
  uint64_t complete = 0;  // end of the last member with a matching trailer; 0: none
  // When no member completed: the first one broke (damaged), or it inflated
  // without error up to `valid` bytes, where the data or `max` ended.
  bool damaged = false;
  uint64_t valid = 0;
};
GzipInflation InflateGzipMembers(RawFileReader& reader, uint64_t max);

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
