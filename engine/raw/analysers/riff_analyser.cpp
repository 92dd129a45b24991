#include "engine/raw/analysers/riff_analyser.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

namespace cr {

int32_t RiffFormType(const uint8_t* d) {
  const uint8_t* form = d + 8;
  const uint8_t* chunk = d + 12;
  auto is = [](const uint8_t* p, std::string_view t) { return EqualsIgnoreCase(p, t); };
  if (is(form, "WAVE") && is(chunk, "fmt ")) return 62;
  if (is(form, "AVI ") && is(chunk, "LIST")) return 7;
  if (is(form, "ACON") && (is(chunk, "LIST") || is(chunk, "anih"))) return 3;
  if (is(form, "CMX1") && RawBytesAre(d + 20, "{Corel Binary Meta File}")) return 13;
  if (is(form, "CARC") && is(chunk, "vrsn")) return 12;
  if (is(form, "CSL2") && is(chunk, "vrsn")) return 16;
  if (is(chunk, "vrsn")) {
    for (std::string_view cdr : {"CDR7", "CDR8", "cdr8", "CDR9", "CDRA", "CDRB", "CDRC"}) {
      // The listed spellings, compared without regard to case like the rest.
      if (is(form, cdr)) return 10;
    }
  }
  return 54;
}

FileRIFFAnalyser::FileRIFFAnalyser() : IRawFileAnalyser(54) { AddSignature(0, "RIFF"); }

bool FileRIFFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "RIFF")) return false;
  info->type_id = RiffFormType(d);
  info->size = static_cast<uint64_t>(ReadLe32(d + 4)) + 8;
  return true;
}

AnalyserPtr CreateFileRIFFAnalyser() { return std::make_unique<FileRIFFAnalyser>(); }

}  // namespace cr
