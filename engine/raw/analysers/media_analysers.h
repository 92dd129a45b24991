#pragma once
// Audio and video formats: ISO media (3GP, MP4), QuickTime, ASF, AU, MIDI,
// MP3, Flash movies and videos, Ogg, Matroska/WebM and Magic Lantern video.
// AU and Flash movies state their size in the header; the others are
// recognised here and sized by walking their structure (streaming for 3GP,
// MP4 and ASF, late for the rest).

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

// ISO media files walked box by box while the scan streams past: each step
// is one sector request for the sector that holds the next box's header.
class CIsoBoxStreamer : public IRawFileAnalyser {
 public:
  // Most boxes walked: the file ends after the 500th.
  static constexpr int32_t kMaxBoxes = 499;
  using IRawFileAnalyser::IRawFileAnalyser;
  int32_t BeginStreaming(CRawFileInfo* info, const uint8_t* data,
                         CRAWSearchController* controller) override;
  void SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector, int32_t count,
                     int32_t argument, CRAWSearchController* controller) override;
  bool NeedsStreaming() override { return true; }
};

class File3GPAnalyser : public CIsoBoxStreamer {
 public:
  File3GPAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileMP4Analyser : public CIsoBoxStreamer {
 public:
  FileMP4Analyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileMOVAnalyser : public IRawFileAnalyser {
 public:
  FileMOVAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// ASF: the header object, the data object and the object after it, each
// step one sector request.
class FileASFAnalyser : public IRawFileAnalyser {
 public:
  static constexpr uint64_t kMaxObject = 1'073'741'824;
  FileASFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t BeginStreaming(CRawFileInfo* info, const uint8_t* data,
                         CRAWSearchController* controller) override;
  void SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector, int32_t count,
                     int32_t argument, CRAWSearchController* controller) override;
  bool NeedsStreaming() override { return true; }
};

// Sun/NeXT audio: size = data offset + data size.
class FileAUAnalyser : public IRawFileAnalyser {
 public:
  FileAUAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileMIDAnalyser : public IRawFileAnalyser {
 public:
  FileMIDAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

class FileMP3Analyser : public IRawFileAnalyser {
 public:
  FileMP3Analyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// Flash movies, plain ("FWS") or compressed ("CWS"): size = the length field
// at 4, which for a compressed movie is the length of the uncompressed one.
class FileSWFAnalyser : public IRawFileAnalyser {
 public:
  FileSWFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileAnalyser_flv : public IRawFileAnalyser {
 public:
  FileAnalyser_flv();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// The type of an Ogg stream from its first page: 75 when a Theora
// identification header starts at 28, 76 when one starts at 120, else 74.
int32_t OggStreamType(const uint8_t* data);

class FileAnalyser_ogg : public IRawFileAnalyser {
 public:
  FileAnalyser_ogg();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

class FileAnalyser_mkv : public IRawFileAnalyser {
 public:
  FileAnalyser_mkv();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

class FileAnalyser_mlv : public IRawFileAnalyser {
 public:
  FileAnalyser_mlv();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

// The late walks, on a reader over the file; 0 means no size.
uint64_t WalkMov(RawFileReader& reader);
uint64_t WalkOgg(RawFileReader& reader);
uint64_t WalkFlv(RawFileReader& reader);
// Also gives the type the document type names (77, 78 or 79).
uint64_t SizeMatroska(RawFileReader& reader, int32_t* type);
uint64_t WalkMlv(RawFileReader& reader);
uint64_t WalkMidi(RawFileReader& reader, uint64_t max);
uint64_t WalkMp3(RawFileReader& reader, uint64_t max);
// An MPEG audio frame header as the MP3 walk accepts it, and its length.
bool IsMp3FrameHeader(uint32_t h);
uint64_t Mp3FrameLength(uint32_t h);

}  // namespace cr
