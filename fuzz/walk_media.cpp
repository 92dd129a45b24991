// Fuzzes the structure walks of the late media walks (QuickTime, Ogg, Flash video, Matroska, Magic Lantern, MIDI, MP3) on a medium larger than the input,
// within a read budget (fuzz/walk_fuzz.h).

#include "fuzz/walk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<int32_t> types = {cr::kTypeMov, cr::kTypeOgg, cr::kTypeFlv, cr::kTypeMkv,
                                             cr::kTypeMlv, cr::kTypeMid, cr::kTypeMp3};
  return cr::fuzz::SizeWithTypes(types, data, size);
}
