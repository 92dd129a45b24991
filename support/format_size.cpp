/*
 * Turns a byte count into the short size text shown to the user, in binary units up to TB.
 */
#include "support/format_size.h"

#include <cstdio>

namespace cr {

std::string FormatSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int divisions = 0;
  while (value >= 1024.0 && divisions < 4) {
    value /= 1024.0;
    ++divisions;
  }
  // Example: 1536 bytes is 1.5 after one division and prints as "1.500 KB"; after four divisions
  // larger values stay in TB, as "2048 TB".
  const char* format = value < 10.0 ? "%.3f " : value < 100.0 ? "%.2f " : value < 1000.0 ? "%.1f " : "%.0f ";
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return std::string(text) + kUnits[divisions];
}

}  // namespace cr
