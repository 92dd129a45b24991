#include "engine/raw/analysers/raw_file_analyser.h"

#include <algorithm>
#include <cstring>

#include "engine/device/cached_devices.h"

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

// A window held wholly by the scan's ring of recent blocks (which never
// fails a read) is loaded lazily: from its first sector up to what the walk
// has asked for, growing at least twofold per read, so that sizing a small
// file copies a few sectors instead of 512 KiB while a long walk still costs
// about one read per window. Any other window is read whole at once, so that
// a sector that cannot be read fails every look into its window.
bool RawFileReader::Load(uint64_t window, uint64_t upto) {
  constexpr uint64_t kBufferSectors = kWindowSectors + 1;
  constexpr uint64_t kFirstSectors = 8;
  if (window != loaded_window_) {
    loaded_window_ = UINT64_MAX;
    loaded_bytes_ = 0;
    if (window > (UINT64_MAX - start_sector_) / kWindowSectors) return false;
    window_first_ = start_sector_ + window * kWindowSectors;
    device_sectors_ = device_->GetSectorCount();
    if (window_first_ >= device_sectors_) return false;
    if (!buffer_) buffer_.reset(new uint8_t[kBufferSectors * kSectorSize]);
    const uint64_t count = std::min<uint64_t>(kBufferSectors, device_sectors_ - window_first_);
    auto* ring = dynamic_cast<CBufferStorageDevice*>(device_);
    lazy_ = ring && window_first_ >= ring->GetWindowStart() &&
            window_first_ + count <= ring->GetWindowStart() + ring->GetFilledSectors();
    loaded_window_ = window;
    ++loads_;
  }
  const uint64_t have = loaded_bytes_ / kSectorSize;
  uint64_t want = lazy_ ? std::max<uint64_t>({(upto + kSectorSize - 1) / kSectorSize, 2 * have, kFirstSectors})
                        : kBufferSectors;
  // Only the sectors that exist are read near the device end.
  want = std::min<uint64_t>({want, kBufferSectors, device_sectors_ - window_first_});
  if (want <= have) return upto <= loaded_bytes_;
  if (!device_->ReadSectors(buffer_.get() + have * kSectorSize, window_first_ + have, want - have)) {
    return upto <= loaded_bytes_;
  }
  loaded_bytes_ = want * kSectorSize;
  return upto <= loaded_bytes_;
}

const uint8_t* RawFileReader::Peek(uint64_t offset, int32_t needed) {
  if (!device_) return nullptr;
  const uint64_t want = needed > 0 ? static_cast<uint64_t>(needed) : 1;
  const uint64_t window = offset / kWindowBytes;
  const uint64_t in_window = offset % kWindowBytes;
  if (window != loaded_window_ || in_window + want > loaded_bytes_) {
    if (!Load(window, in_window + want)) return nullptr;
  }
  return buffer_.get() + in_window;
}

const uint8_t* RawFileReader::PeekSpan(uint64_t offset, uint64_t* available) {
  *available = 0;
  // Ask for a good stretch at once: byte-by-byte walks take what they get.
  const uint64_t in_window = offset % kWindowBytes;
  if (!device_) return nullptr;
  const uint64_t window = offset / kWindowBytes;
  // Less than a sector left in what is loaded: load on (walks that look at
  // a pair of bytes or a marker need a few behind the first).
  if (window != loaded_window_ || in_window + kSectorSize > loaded_bytes_) {
    Load(window, std::min<uint64_t>(in_window + 65536, (kWindowSectors + 1) * kSectorSize));
  }
  if (window != loaded_window_ || in_window + 1 > loaded_bytes_) return nullptr;
  *available = loaded_bytes_ - in_window;
  return buffer_.get() + in_window;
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
