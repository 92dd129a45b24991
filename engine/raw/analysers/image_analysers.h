#pragma once
// Picture formats: BMP, icons and cursors, enhanced metafiles and EPS files
// with a binary header state their size in the header; GIF, PNG, PSD, TIFF
// and Canon CRW are recognised here and sized late by walking their
// structure.

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

// Windows bitmaps with a 40- or 124-byte DIB header: size = u32 at 2.
class FileBMPAnalyser : public IRawFileAnalyser {
 public:
  FileBMPAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileCRWAnalyser : public IRawFileAnalyser {
 public:
  FileCRWAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// Enhanced metafiles: " EMF" at 40; size = the header record's file size.
class FileEMFAnalyser : public IRawFileAnalyser {
 public:
  FileEMFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

// Encapsulated PostScript with the binary (DOS) header and its section table.
class FileEPSAnalyser : public IRawFileAnalyser {
 public:
  FileEPSAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileGIFAnalyser : public IRawFileAnalyser {
 public:
  FileGIFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// Icons (type 31) and cursors (type 17): size from the image directory.
class FileICOAnalyser : public IRawFileAnalyser {
 public:
  FileICOAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FilePNGAnalyser : public IRawFileAnalyser {
 public:
  FilePNGAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

class FilePSDAnalyser : public IRawFileAnalyser {
 public:
  FilePSDAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

class FileTIFAnalyser : public IRawFileAnalyser {
 public:
  FileTIFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// The late walks, on a reader over the file; 0 means no size.
uint64_t WalkPng(RawFileReader& reader);
uint64_t WalkGif(RawFileReader& reader);
uint64_t SizePsd(RawFileReader& reader, uint64_t max);
uint64_t SizeTiff(RawFileReader& reader, uint64_t max);
uint64_t FindCrwTrailer(RawFileReader& reader);

}  // namespace cr
