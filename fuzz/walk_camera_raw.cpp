// Fuzzes the structure walks of camera raw files (CR2, ARW, SR2, DNG) and Canon CRW on a medium larger than the input,
// within a read budget (fuzz/walk_fuzz.h).

#include "fuzz/walk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<int32_t> types = {cr::kTypeCr2, cr::kTypeArw, cr::kTypeSr2, cr::kTypeDng,
                                             cr::kTypeCrw};
  return cr::fuzz::SizeWithTypes(types, data, size);
}
