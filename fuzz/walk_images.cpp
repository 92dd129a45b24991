// Fuzzes the structure walks of PNG, GIF, PSD and TIFF on a medium larger than the input,
// within a read budget (fuzz/walk_fuzz.h).

#include "fuzz/walk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<int32_t> types = {cr::kTypePng, cr::kTypeGif, cr::kTypePsd,
                                             cr::kTypeTif};
  return cr::fuzz::SizeWithTypes(types, data, size);
}
