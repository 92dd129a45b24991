/*
 * Packs and formats the program's version number, and hands out the process-wide edition profile,
 * which is a function-local static built on first call.
 */
#include "workflow/config/dr_config.h"

#include <cstdio>

#include "support/text.h"
#include "support/version.h"

namespace cr {

std::u16string FormatPackedVersion(uint32_t packed) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d", static_cast<int>(packed & 0xFFFFu),
                static_cast<int>(packed >> 16));
  return Utf8ToUtf16(text);
}

// Major 3 and minor 7 pack as 0x00070003, keeping only the low 16 bits of each part.
uint32_t PackVersion(int major, int minor) {
  return (static_cast<uint32_t>(minor & 0xFFFF) << 16) | static_cast<uint32_t>(major & 0xFFFF);
}

uint32_t CardDRConfig::GetPackedVersion() const {
  return PackVersion(ProgramVersionMajor(), ProgramVersionMinor());
}

const CDRConfig& GetDRConfig() {
  static const CardDRConfig config;
  return config;
}

}  // namespace cr
