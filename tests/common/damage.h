#pragma once
// A FAT32 card image damaged the way a failing card is: the command line's
// and the GUI's tests both read it.

#include <filesystem>

namespace cr::test {

// Overwrites, in place, sectors spread over both FAT copies, the root
// directory's first sector and the first sector of every folder with
// pseudo-random bytes. False when the image cannot be rewritten.
bool DamageCard(const std::filesystem::path& image);

}  // namespace cr::test
