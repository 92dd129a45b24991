#include "engine/device/cached_devices.h"

#include <algorithm>
#include <cstring>

namespace cr {

// ---------------------------------------------------------------------------
// CStorageDeviceWithCache

CStorageDeviceWithCache::CStorageDeviceWithCache(IStorageDev* inner) : inner_(inner) {
  SetBlockSectors(kScanBlockSectors);
  unreadable_ = UnreadableSectorsOf(inner, &unreadable_offset_);
}

namespace {
// Bounds of the skipping: sectors inside a block, blocks beyond it.
constexpr uint64_t kMaxSectorStep = 64;
constexpr uint64_t kMaxSkipBlocks = 64;
}  // namespace

struct CStorageDeviceWithCache::ReadAhead {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> spare;  // the helper's buffer
  int64_t requested = -1;      // block the helper is asked to read (-1: none)
  int64_t ready = -1;          // block held in `spare` (-1: none)
  bool busy = false;           // the helper is reading
  bool stop = false;
  uint64_t first = 0, count = 0;
  std::thread helper;
};

CStorageDeviceWithCache::~CStorageDeviceWithCache() { StopReadAhead(); }

void CStorageDeviceWithCache::SetReadAhead(bool on) {
  if (!on) {
    StopReadAhead();
    return;
  }
  if (read_ahead_ || inner_ == nullptr) return;
  read_ahead_ = std::make_unique<ReadAhead>();
  read_ahead_->spare.assign(buffer_.size(), 0);
  read_ahead_->helper = std::thread([this] { ReadAheadLoop(); });
}

void CStorageDeviceWithCache::StopReadAhead() {
  if (!read_ahead_) return;
  {
    std::lock_guard lock(read_ahead_->mutex);
    read_ahead_->stop = true;
  }
  read_ahead_->changed.notify_all();
  read_ahead_->helper.join();
  read_ahead_.reset();
}

void CStorageDeviceWithCache::ReadAheadLoop() {
  ReadAhead& ra = *read_ahead_;
  std::unique_lock lock(ra.mutex);
  for (;;) {
    ra.changed.wait(lock, [&] { return ra.stop || ra.requested >= 0; });
    if (ra.stop) return;
    int64_t index = ra.requested;
    uint64_t first = ra.first, count = ra.count;
    ra.requested = -1;
    ra.busy = true;
    lock.unlock();
    ReadBlock(ra.spare.data(), first, count);
    lock.lock();
    ra.busy = false;
    ra.ready = index;
    ra.changed.notify_all();
  }
}

void CStorageDeviceWithCache::RequestReadAhead(int64_t index) {
  if (!read_ahead_ || !IsCacheableBlock(index)) return;
  const uint64_t first = static_cast<uint64_t>(index) * block_sectors_;
  const uint64_t count = GetSectorCount();
  uint64_t n = block_sectors_;
  if (first + n > count) n = count - first;
  {
    std::lock_guard lock(read_ahead_->mutex);
    read_ahead_->requested = index;
    read_ahead_->first = first;
    read_ahead_->count = n;
  }
  read_ahead_->changed.notify_all();
}

bool CStorageDeviceWithCache::ReadOne(uint64_t sector, uint8_t* out) {
  if (inner_->ReadSectors(out, sector, 1)) return true;
  std::memset(out, 0, kSectorSize);
  return false;
}

void CStorageDeviceWithCache::NoteUnreadable(uint64_t first, uint64_t count) {
  if (unreadable_ != nullptr && count > 0) unreadable_->Add(unreadable_offset_ + first, count);
}

uint64_t CStorageDeviceWithCache::FirstGoodAfter(uint64_t bad, uint64_t good) {
  uint8_t scratch[kSectorSize];
  while (good - bad > 1) {
    const uint64_t mid = bad + (good - bad) / 2;
    if (ReadOne(mid, scratch)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

uint64_t CStorageDeviceWithCache::EndOfBadRun(uint64_t bad, uint64_t limit, uint64_t first_step,
                                              uint64_t max_step) {
  uint8_t scratch[kSectorSize];
  uint64_t step = first_step;
  for (;;) {
    if (limit - bad <= step) return limit;
    const uint64_t probe = bad + step;
    if (ReadOne(probe, scratch)) return FirstGoodAfter(bad, probe);
    bad = probe;
    step = std::min(step * 2, max_step);
  }
}

bool CStorageDeviceWithCache::RetryRun(uint8_t* out, uint64_t first, uint64_t n) {
  auto at = [&](uint64_t k) { return out + k * kSectorSize; };
  // From the start up to the first failing sector.
  uint64_t f = 0;
  while (f < n && ReadOne(first + f, at(f))) ++f;
  if (f == n) return false;  // it read this time
  uint64_t good = f;
  // From the end back to the last failing one.
  uint64_t q = n - 1;
  while (q > f && ReadOne(first + q, at(q))) {
    --q;
    ++good;
  }
  NoteUnreadable(first + f, 1);
  if (q > f) NoteUnreadable(first + q, 1);
  // In between, sector by sector; a failure is followed by probes further
  // on, so that a long bad stretch costs a few failed reads, not one each.
  uint64_t k = f + 1;
  while (k < q) {
    if (ReadOne(first + k, at(k))) {
      ++k;
      ++good;
      continue;
    }
    const uint64_t end = EndOfBadRun(first + k, first + q, 1, kMaxSectorStep) - first;
    std::memset(at(k), 0, (end - k) * kSectorSize);
    NoteUnreadable(first + k, end - k);
    k = end;
  }
  return good == 0;
}

void CStorageDeviceWithCache::ReadBlock(uint8_t* out, uint64_t first, uint64_t n) {
  if (n == 0) return;
  if (first != bad_.next_first) bad_ = {};  // out of turn: nothing known
  bad_.next_first = first + n;

  if (bad_.skipping && bad_.unreadable_until <= first) {
    // The previous block failed whole: give up the next stretch of blocks,
    // unless its last sector reads (then the bad stretch ends inside it).
    const uint64_t count = inner_->GetSectorCount();
    const uint64_t stretch_end = std::min(count, first + bad_.skip_blocks * block_sectors_);
    uint8_t scratch[kSectorSize];
    if (stretch_end > first && ReadOne(stretch_end - 1, scratch)) {
      bad_.unreadable_until = FirstGoodAfter(first - 1, stretch_end - 1);
      bad_.skipping = false;
      bad_.skip_blocks = 1;
    } else {
      bad_.unreadable_until = stretch_end;
      bad_.skip_blocks = std::min(bad_.skip_blocks * 2, kMaxSkipBlocks);
    }
  }
  uint64_t done = 0;
  if (bad_.unreadable_until > first) {
    done = std::min(n, bad_.unreadable_until - first);
    std::memset(out, 0, done * kSectorSize);
    NoteUnreadable(first, done);
    if (done == n) return;
  }
  uint8_t* rest = out + done * kSectorSize;
  if (inner_->ReadSectors(rest, first + done, n - done)) {
    bad_.skipping = false;
    bad_.skip_blocks = 1;
    return;
  }
  if (RetryRun(rest, first + done, n - done)) {
    bad_.skipping = true;
  } else {
    bad_.skipping = false;
    bad_.skip_blocks = 1;
  }
}

void CStorageDeviceWithCache::ReadRun(void* out, uint64_t first, uint64_t count) {
  if (inner_ == nullptr || count == 0) return;
  ReadBlock(static_cast<uint8_t*>(out), first, count);
}

bool CStorageDeviceWithCache::Open() { return inner_ != nullptr; }
bool CStorageDeviceWithCache::Close() { return inner_ != nullptr; }

uint64_t CStorageDeviceWithCache::GetSectorCount() {
  return inner_ ? inner_->GetSectorCount() : 0;
}

bool CStorageDeviceWithCache::SetBlockSectors(uint32_t sectors) {
  const bool read_ahead = GetReadAhead();
  StopReadAhead();
  block_sectors_ = sectors;
  std::vector<uint8_t>().swap(buffer_);
  buffer_.assign(static_cast<size_t>(sectors) * kSectorSize, 0);
  loaded_block_ = -1;
  if (read_ahead) SetReadAhead(true);
  return true;
}

bool CStorageDeviceWithCache::IsCacheableBlock(int64_t index) {
  if (block_sectors_ == 0 || index < 0) return false;
  uint64_t count = GetSectorCount();
  // Index of the last block; -1 for an empty device.
  int64_t last = static_cast<int64_t>((count + block_sectors_ - 1) / block_sectors_) - 1;
  return index < last;
}

bool CStorageDeviceWithCache::LoadBlock(int64_t index) {
  if (inner_ == nullptr || block_sectors_ == 0 || index < 0) return false;
  // The device is asked for its size once per block (IsCacheableBlock inline).
  const uint64_t count = inner_->GetSectorCount();
  const int64_t last = static_cast<int64_t>((count + block_sectors_ - 1) / block_sectors_) - 1;
  if (index >= last) return false;
  const uint64_t first = static_cast<uint64_t>(index) * block_sectors_;
  uint64_t n = block_sectors_;
  if (first + n > count) n = count - first;

  bool have = false;
  if (read_ahead_) {
    // Wait for the helper; take its block when it is the one asked for.
    std::unique_lock lock(read_ahead_->mutex);
    read_ahead_->changed.wait(lock, [&] { return !read_ahead_->busy && read_ahead_->requested < 0; });
    if (read_ahead_->ready == index) {
      buffer_.swap(read_ahead_->spare);
      have = true;
      read_ahead_->ready = -1;
    } else if (read_ahead_->ready != index + 1) {
      read_ahead_->ready = -1;  // a block nobody will ask for next
    }
  }
  if (!have) ReadBlock(buffer_.data(), first, n);
  loaded_block_ = index;
  if (read_ahead_) {
    bool next_ready;
    {
      std::lock_guard lock(read_ahead_->mutex);
      next_ready = read_ahead_->ready == index + 1;
    }
    if (!next_ready) RequestReadAhead(index + 1);
  }
  return true;
}

bool CStorageDeviceWithCache::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  if (inner_ == nullptr) return false;
  if (loaded_block_ < 0) return inner_->ReadSectors(buffer, first, count);

  auto* out = static_cast<uint8_t*>(buffer);
  const uint64_t cache_first = static_cast<uint64_t>(loaded_block_) * block_sectors_;
  const uint64_t cache_end = cache_first + block_sectors_;
  uint64_t done = 0;
  bool ok = true;

  if (first < cache_first) {
    // The part before the cached block comes from the device; so does the
    // rest of such a run (below).
    uint64_t head = std::min(count, cache_first - first);
    ok = inner_->ReadSectors(out, first, head);
    if (head == count) return ok;
    done = head;
  } else if (first < cache_end) {
    uint64_t take = std::min(count, cache_end - first);
    std::memcpy(out, buffer_.data() + (first - cache_first) * kSectorSize, take * kSectorSize);
    if (take == count) return true;
    done = take;
  }
  bool rest = inner_->ReadSectors(out + done * kSectorSize, first + done, count - done);
  return ok && rest;
}

const uint8_t* CStorageDeviceWithCache::PeekLoadedSectors(uint64_t first, uint64_t count) const {
  if (loaded_block_ < 0 || count == 0) return nullptr;
  const uint64_t cache_first = static_cast<uint64_t>(loaded_block_) * block_sectors_;
  if (first < cache_first || first - cache_first > block_sectors_ ||
      count > block_sectors_ - (first - cache_first)) {
    return nullptr;
  }
  return buffer_.data() + (first - cache_first) * kSectorSize;
}

// ---------------------------------------------------------------------------
// CBufferStorageDevice

CBufferStorageDevice::CBufferStorageDevice() { Open(); }

CBufferStorageDevice::~CBufferStorageDevice() { Close(); }

bool CBufferStorageDevice::Open() { return true; }

bool CBufferStorageDevice::Close() {
  std::vector<uint8_t>().swap(ring_);
  active_ = 0;
  filled_ = 0;
  write_pos_ = 0;
  return true;
}

uint64_t CBufferStorageDevice::GetSectorCount() { return inner_ ? inner_->GetSectorCount() : 0; }

CBufferStorageDevice* CBufferStorageDevice::Init(uint64_t window_start, IStorageDev* inner,
                                                 uint32_t block_sectors, uint32_t block_count) {
  window_start_ = window_start;
  inner_ = inner;
  block_sectors_ = block_sectors;
  block_count_ = block_count;
  uint64_t capacity = uint64_t{block_sectors} * block_count;
  capacity_ = capacity > UINT32_MAX ? 0 : static_cast<uint32_t>(capacity);
  filled_ = 0;
  write_pos_ = 0;
  ring_.assign(static_cast<size_t>(capacity_) * kSectorSize, 0);
  active_ = capacity_ != 0 ? 1 : 0;
  return this;
}

bool CBufferStorageDevice::IsFull() const { return active_ != 0 && filled_ == capacity_; }

void CBufferStorageDevice::AppendBlock(const void* data) {
  if (!active_) return;
  std::memcpy(ring_.data() + static_cast<size_t>(write_pos_) * kSectorSize, data,
              static_cast<size_t>(block_sectors_) * kSectorSize);
  write_pos_ = static_cast<uint32_t>((uint64_t{write_pos_} + block_sectors_) % capacity_);
  if (filled_ < capacity_) {
    filled_ += block_sectors_;
  } else {
    window_start_ += block_sectors_;
  }
}

bool CBufferStorageDevice::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  if (!active_) return false;
  if (inner_ != nullptr) {
    // The ring may hold a whole last block although the device ends inside
    // it: keep the device's end, as every device does.
    uint64_t total = inner_->GetSectorCount();
    if (first >= total) return false;
    if (count > total - first) count = total - first;
  }
  if (first >= window_start_ && first - window_start_ <= filled_ &&
      count <= filled_ - (first - window_start_)) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t oldest = filled_ < capacity_ ? 0 : write_pos_;
    uint64_t pos = (oldest + (first - window_start_)) % capacity_;
    if (pos + count <= capacity_) {
      std::memcpy(out, ring_.data() + pos * kSectorSize, count * kSectorSize);
    } else {
      uint64_t head = capacity_ - pos;
      std::memcpy(out, ring_.data() + pos * kSectorSize, head * kSectorSize);
      std::memcpy(out + head * kSectorSize, ring_.data(), (count - head) * kSectorSize);
    }
    return true;
  }
  return inner_ != nullptr ? inner_->ReadSectors(buffer, first, count) : false;
}

}  // namespace cr
