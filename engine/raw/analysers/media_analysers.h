#pragma once
// Audio and video formats: ISO media (3GP, MP4), QuickTime, ASF, AU, MIDI,
// MP3, Flash movies and videos, Ogg, Matroska/WebM and Magic Lantern video.
// AU and Flash movies state their size in the header; the others are
// recognised here and sized by walking their structure (streaming for 3GP,
// MP4 and ASF, late for the rest).

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

class File3GPAnalyser : public IRawFileAnalyser {
 public:
  File3GPAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  bool NeedsStreaming() override { return true; }
};

class FileMP4Analyser : public IRawFileAnalyser {
 public:
  FileMP4Analyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  bool NeedsStreaming() override { return true; }
};

class FileMOVAnalyser : public IRawFileAnalyser {
 public:
  FileMOVAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileASFAnalyser : public IRawFileAnalyser {
 public:
  FileASFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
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
};

class FileMP3Analyser : public IRawFileAnalyser {
 public:
  FileMP3Analyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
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
};

// The type of an Ogg stream from its first page: 75 when a Theora
// identification header starts at 28, 76 when one starts at 120, else 74.
int32_t OggStreamType(const uint8_t* data);

class FileAnalyser_ogg : public IRawFileAnalyser {
 public:
  FileAnalyser_ogg();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileAnalyser_mkv : public IRawFileAnalyser {
 public:
  FileAnalyser_mkv();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

class FileAnalyser_mlv : public IRawFileAnalyser {
 public:
  FileAnalyser_mlv();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

}  // namespace cr
