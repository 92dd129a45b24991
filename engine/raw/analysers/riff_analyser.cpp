#include "engine/raw/analysers/riff_analyser.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

namespace cr {

int32_t RiffFormType(const uint8_t* d) {
  const uint8_t* form = d + 8;
  const uint8_t* chunk = d + 12;
  auto is = [](const uint8_t* p, std::string_view t) { return EqualsIgnoreCase(p, t); };
  if (is(form, "WAVE") && is(chunk, "fmt ")) return kTypeWav;
  if (is(form, "AVI ") && is(chunk, "LIST")) return kTypeAvi;
  if (is(form, "ACON") && (is(chunk, "LIST") || is(chunk, "anih"))) return kTypeAni;
  if (is(form, "CMX1") && RawBytesAre(d + 20, "{Corel Binary Meta File}")) return kTypeCmx;
  if (is(form, "CARC") && is(chunk, "vrsn")) return kTypeRiffCarc;
  if (is(form, "CSL2") && is(chunk, "vrsn")) return kTypeRiffCsl2;
  if (is(chunk, "vrsn")) {
    for (std::string_view cdr : {"CDR7", "CDR8", "cdr8", "CDR9", "CDRA", "CDRB", "CDRC"}) {
      // The listed spellings, compared without regard to case like the rest.
      if (is(form, cdr)) return kTypeCdr;
    }
  }
  return kTypeRiff;
}

FileRIFFAnalyser::FileRIFFAnalyser() : IRawFileAnalyser(kTypeRiff) { AddSignature(0, "RIFF"); }

bool FileRIFFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "RIFF")) return false;
  info->type_id = RiffFormType(d);
  info->size = static_cast<uint64_t>(ReadLe32(d + 4)) + 8;
  return true;
}

// One RIFF analyser per selected form: its code covers only the id of any other form, so
// selecting AVI and WAV adds two (the first one takes every RIFF file).
std::span<const AnalyserRow> RiffAnalyserRows() {
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeAni, kTypeAvi, kTypeCdr, kTypeRiffCarc, kTypeCmx, kTypeRiffCsl2, kTypeRiff,
                    kTypeWav},
       .code = kTypeRiff,
       .make = MakeAnalyser<FileRIFFAnalyser>},
  };
  return rows;
}

}  // namespace cr
