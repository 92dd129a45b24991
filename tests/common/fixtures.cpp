/*
 * Locates fixture images and gives tests small file helpers: whole-file reads, SHA-256 as
 * lowercase hex through OpenSSL's EVP_Digest, and manifest reading that skips blanks and comments.
 * Files that cannot be opened throw runtime_error instead of yielding empty data.
 */
#include "tests/common/fixtures.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace cr::test {

std::filesystem::path FixturePath(const std::string& relative) {
  const char* env = std::getenv("CR_FIXTURES_DIR");
  // An empty environment variable counts as unset and falls back to the compiled-in macro.
  std::filesystem::path base = (env && *env) ? env : CR_FIXTURES_DIR;
  return base / relative;
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, len comes back as 32, so the string has 64 hex digits.
  EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: the byte 0xA5 becomes "a5".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string Sha256File(const std::filesystem::path& path) {
  auto bytes = ReadWholeFile(path);
  return Sha256Hex(bytes.data(), bytes.size());
}

std::vector<std::string> ReadManifestLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Strips a trailing CR, so a manifest saved with CRLF line ends gives the same lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace cr::test
