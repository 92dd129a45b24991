#pragma once
// The raw backup form of an encrypted NTFS file, the form the platform's raw
// import of encrypted files reads: a 66-byte file header, the file's
// encryption metadata, a 42-byte stream header, then the stored (encrypted)
// data rounded up to whole sectors, in blocks of at most 64 KiB, each behind
// a 512-byte block header. Linux cannot import it; it is written as it is.

#include <array>
#include <cstdint>

namespace cr {

inline constexpr uint32_t kEfsFileHeaderBytes = 66;
inline constexpr uint32_t kEfsStreamHeaderBytes = 42;
inline constexpr uint32_t kEfsBlockHeaderBytes = 512;
inline constexpr uint32_t kEfsBlockDataBytes = 64 * 1024;
// Encryption metadata is read up to this size.
inline constexpr uint32_t kEfsMaxMetadataBytes = 64 * 1024;

std::array<uint8_t, kEfsFileHeaderBytes> EfsFileHeader(uint32_t metadata_bytes);
std::array<uint8_t, kEfsStreamHeaderBytes> EfsStreamHeader();
// `to_come`: the bytes of the data not yet written, this block's included.
std::array<uint8_t, kEfsBlockHeaderBytes> EfsBlockHeader(uint32_t data_bytes, uint16_t block,
                                                         uint64_t to_come);

}  // namespace cr
