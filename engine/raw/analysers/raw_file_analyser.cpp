#include "engine/raw/analysers/raw_file_analyser.h"

#include <algorithm>
#include <cstring>

namespace cr {

int32_t IRawFileAnalyser::DetermineSize(CRawFileInfo*, IStorageDev*) { return 1; }

int32_t IRawFileAnalyser::BeginStreaming(CRawFileInfo*, const uint8_t*, CRAWSearchController*) {
  return 1;
}

void IRawFileAnalyser::SectorArrived(CRawFileInfo*, const uint8_t*, uint64_t, int32_t, int32_t,
                                     CRAWSearchController*) {}

void IRawFileAnalyser::EndFound(CRawFileInfo*, uint64_t, int32_t) {}

bool IRawFileAnalyser::NeedsStreaming() { return false; }

void IRawFileAnalyser::AddSignature(uint16_t offset, std::string_view bytes, bool ignore_case) {
  has_signatures_ = true;
  // A signature that starts past the sector could never match; one that is
  // longer than the pre-filter needs, or runs past the sector, is cut (the
  // analyser's Recognise still checks the rest).
  if (bytes.empty() || offset >= kSectorSize) return;
  bytes = bytes.substr(0, std::min<size_t>({bytes.size(), kMaxRawMarker, kSectorSize - offset}));
  RawSignature sig;
  sig.offset = offset;
  sig.bytes.assign(bytes.begin(), bytes.end());
  sig.ignore_case = ignore_case;
  signatures_.push_back(std::move(sig));
}

bool EqualsIgnoreCase(const uint8_t* data, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t a = data[i];
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

RawFileReader::RawFileReader(IStorageDev* device, uint64_t start_sector)
    : device_(device), start_sector_(start_sector) {}

const uint8_t* RawFileReader::Peek(uint64_t offset, int32_t needed) {
  if (!device_) return nullptr;
  const uint64_t want = needed > 0 ? static_cast<uint64_t>(needed) : 1;
  const uint64_t window = offset / kWindowBytes;
  const uint64_t in_window = offset % kWindowBytes;
  constexpr uint64_t kBufferSectors = kWindowSectors + 1;
  if (window != loaded_window_) {
    loaded_window_ = UINT64_MAX;
    loaded_bytes_ = 0;
    if (window > (UINT64_MAX - start_sector_) / kWindowSectors) return nullptr;
    const uint64_t first = start_sector_ + window * kWindowSectors;
    const uint64_t total = device_->GetSectorCount();
    if (first >= total) return nullptr;
    // Near the device end only the sectors that exist are read; the rest of
    // the buffer is zeroed so that nothing of an earlier window shows through.
    const uint64_t count = std::min<uint64_t>(kBufferSectors, total - first);
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(kBufferSectors * kSectorSize);
    if (!device_->ReadSectors(buffer_.get(), first, count)) return nullptr;
    if (count < kBufferSectors) {
      std::memset(buffer_.get() + count * kSectorSize, 0, (kBufferSectors - count) * kSectorSize);
    }
    loaded_window_ = window;
    loaded_bytes_ = count * kSectorSize;
    ++loads_;
  }
  if (in_window + want > loaded_bytes_) return nullptr;
  return buffer_.get() + in_window;
}

const uint8_t* RawFileReader::PeekSpan(uint64_t offset, uint64_t* available) {
  *available = 0;
  const uint8_t* p = Peek(offset, 1);
  if (p) *available = loaded_bytes_ - offset % kWindowBytes;
  return p;
}

size_t RawRangeReader::Read(uint64_t offset, size_t length, uint8_t* out) {
  if (!device_ || length == 0) return 0;
  const uint64_t total = device_->GetSectorCount();
  const uint64_t rel_first = offset / kSectorSize;
  if (rel_first > UINT64_MAX - start_sector_) return 0;
  const uint64_t first = start_sector_ + rel_first;
  if (first >= total) return 0;
  const uint64_t skip = offset % kSectorSize;
  uint64_t sectors = (skip + length + kSectorSize - 1) / kSectorSize;
  sectors = std::min<uint64_t>(sectors, total - first);
  scratch_.resize(sectors * kSectorSize);
  if (!device_->ReadSectors(scratch_.data(), first, sectors)) return 0;
  const uint64_t have = sectors * kSectorSize - skip;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(have, length));
  std::memcpy(out, scratch_.data() + skip, n);
  return n;
}

}  // namespace cr
