#pragma once
// Whether a found file can be previewed, and the size text of the preview's
// loading dialog. Plain values in, so that both front ends and the tests ask
// without a tree.

#include <cstdint>
#include <string>

namespace cr {

// Why a file cannot be previewed; kPreviewable when it can.
enum class PreviewRefusal {
  kPreviewable,
  kCannotPreview,  // no record, or size 0: "Cannot preview this file."
  kDirectory,      // "Cannot preview directory."
  kEncrypted,      // "Cannot preview encrypted file."
  kTooBig,         // "The file is too big to preview. (Max size: 80M)"
};

// Largest file the preview takes when its size is known: 80 MiB.
inline constexpr uint64_t kMaxPreviewBytes = 80ull << 20;

// What the checks read of a file's record.
struct PreviewFacts {
  bool has_record = false;
  uint64_t size = 0;
  uint16_t attributes = 0;   // the record's attribute word
  int32_t valid_fields = 0;  // the record's valid-fields mask
};

// The checks in their order: no record or size 0; then, only when the
// valid-fields mask has the attributes bit: a folder, an encrypted file, and
// (with the size bit too) a size above kMaxPreviewBytes.
PreviewRefusal CheckPreview(const PreviewFacts& facts);

// The refusal's message; empty for kPreviewable.
const char* PreviewRefusalText(PreviewRefusal refusal);

// A byte count as the loading dialog shows it: "%.2f GBs" from 2^30 bytes,
// "%.2f MBs" from 2^20, "%.2f KBs" from 1024, else "N Bytes".
std::string FormatTransferSize(uint64_t bytes);

}  // namespace cr
