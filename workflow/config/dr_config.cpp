#include "workflow/config/dr_config.h"

#include <cstdio>

#include "support/text.h"

namespace cr {

std::u16string FormatPackedVersion(uint32_t packed) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d", static_cast<int>(packed & 0xFFFFu),
                static_cast<int>(packed >> 16));
  return Utf8ToUtf16(text);
}

const CDRConfig& GetDRConfig() {
  static const CardDRConfig config;
  return config;
}

}  // namespace cr
