/*
 * Decides from a file record's plain fields whether the preview may open the file, maps each
 * refusal to its message, and formats byte counts for the loading dialog. The checks return at the
 * first match, so their order decides which refusal a file that fails several of them gets.
 */
#include "workflow/preview/preview_checks.h"

#include <cstdio>

namespace cr {

namespace {

// The record bits the checks read (the file model's attribute word and
// valid-fields mask).
constexpr uint16_t kFolderBit = 0x10;
constexpr uint16_t kEncryptedBit = 0x40;
constexpr int32_t kSizeValid = 0x02;
constexpr int32_t kAttributesValid = 0x04;

}  // namespace

PreviewRefusal CheckPreview(const PreviewFacts& facts) {
  if (!facts.has_record || facts.size == 0) return PreviewRefusal::kCannotPreview;
  // Without known attributes even the size limit is skipped: 100 MiB with valid_fields 0x02 alone
  // is previewable, while with 0x06 it is too big.
  if ((facts.valid_fields & kAttributesValid) == 0) return PreviewRefusal::kPreviewable;
  if (facts.attributes & kFolderBit) return PreviewRefusal::kDirectory;
  if (facts.attributes & kEncryptedBit) return PreviewRefusal::kEncrypted;
  // The comparison is strict, so a file of exactly 80 MiB is still previewable.
  if ((facts.valid_fields & kSizeValid) && facts.size > kMaxPreviewBytes) return PreviewRefusal::kTooBig;
  return PreviewRefusal::kPreviewable;
}

const char* PreviewRefusalText(PreviewRefusal refusal) {
  switch (refusal) {
    case PreviewRefusal::kPreviewable: return "";
    case PreviewRefusal::kCannotPreview: return "Cannot preview this file.";
    case PreviewRefusal::kDirectory: return "Cannot preview directory.";
    case PreviewRefusal::kEncrypted: return "Cannot preview encrypted file.";
    case PreviewRefusal::kTooBig: return "The file is too big to preview. (Max size: 80M)";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string FormatTransferSize(uint64_t bytes) {
  char text[64];
  const double value = static_cast<double>(bytes);
  if (bytes >= (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.2f GBs", value / static_cast<double>(1ull << 30));
  } else if (bytes >= (1ull << 20)) {
    std::snprintf(text, sizeof text, "%.2f MBs", value / static_cast<double>(1ull << 20));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.2f KBs", value / 1024.0);
  } else {
    // Example: 1536 gives "1.50 KBs", and 1023 gives "1023 Bytes".
    std::snprintf(text, sizeof text, "%llu Bytes", static_cast<unsigned long long>(bytes));
  }
  return text;
}

}  // namespace cr
