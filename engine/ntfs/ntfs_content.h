#pragma once
// Reading the content of NTFS files that are not their clusters as they lie:
// data kept inside the FILE record, and compressed files (LZNT1 units of 16
// clusters); and the encryption metadata of encrypted files. The NTFS
// descriptor hands these to the table's content reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "workflow/scan/file_content_reader.h"

namespace cr {

// Largest resident value an NTFS record holds.
inline constexpr size_t kNtfsMaxResidentBytes = 4096;
// Compressed files are read only when a cluster has at most this many sectors
// (a compression unit of 16 clusters is then at most 64 KiB).
inline constexpr uint32_t kNtfsMaxCompressedSectorsPerCluster = 8;
// An NTFS compression unit is 16 clusters.
inline constexpr uint64_t kCompressionUnitClusters = 16;

// The reader of a resident or compressed file; null for any other file, and
// null with `*refused` set for a compressed file whose clusters are over
// 4 KiB.
std::unique_ptr<IFileContentReader> OpenNtfsContent(const FileContentRequest& request,
                                                    bool* refused);

// The encryption metadata ($LOGGED_UTILITY_STREAM) of an encrypted NTFS file
// when it describes itself; kNone for any other record.
EncryptionMetadata ReadNtfsEncryptionMetadata(CFileNode* node, IStorageDev* device, size_t capacity,
                                              std::vector<uint8_t>* metadata);

}  // namespace cr
