// Fuzzes the structure walks of PDF, rich text, UTF-16 HTML and Access databases on a medium larger than the input,
// within a read budget (fuzz/walk_fuzz.h).

#include "fuzz/walk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<int32_t> types = {cr::kTypePdf, cr::kTypeRtf, cr::kTypeHtm,
                                             cr::kTypeMdb};
  return cr::fuzz::SizeWithTypes(types, data, size);
}
