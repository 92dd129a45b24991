#pragma once
// Sizes as the user sees them: "1.500 KB", "12.34 MB", "931.5 GB", "3 TB".

#include <cstdint>
#include <string>

namespace cr {

// Divides by 1024 while the value is at least 1024, at most four times, and
// prints three significant decimals below 10, two below 100, one below 1000,
// none otherwise, followed by a blank and "B", "KB", "MB", "GB" or "TB".
std::string FormatSize(uint64_t bytes);

}  // namespace cr
