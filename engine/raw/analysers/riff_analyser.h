#pragma once
// RIFF containers (WAV, AVI, animated cursors, Corel drawings and exchange
// files): recognised by "RIFF", typed by their form and first chunk, sized by
// the RIFF length field.

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

// The type id of a RIFF file from its first sector (form type at 8, first
// chunk id at 12); 54 for forms that are not carved as a type of their own.
int32_t RiffFormType(const uint8_t* data);

class FileRIFFAnalyser : public IRawFileAnalyser {
 public:
  FileRIFFAnalyser();
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

}  // namespace cr
