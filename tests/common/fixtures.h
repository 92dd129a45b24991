#pragma once
// Access to the disk images made by tools/fixtures/ and small helpers that
// tests share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cr::test {

// Folder of one fixture set, e.g. FixturePath("fat") -> <fixtures>/fat.
// The environment variable CR_FIXTURES_DIR overrides the compiled-in place.
std::filesystem::path FixturePath(const std::string& relative);

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);
std::string Sha256Hex(const void* data, size_t size);
std::string Sha256File(const std::filesystem::path& path);

// Lines of a text file, without line ends; empty lines and lines starting with
// '#' are left out.
std::vector<std::string> ReadManifestLines(const std::filesystem::path& path);

}  // namespace cr::test
