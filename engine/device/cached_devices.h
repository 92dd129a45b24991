#pragma once
// Memory in front of a device, without changing the IStorageDev contract.
//
// CStorageDeviceWithCache holds one block of consecutive sectors (the scan
// driver loads block after block, and every scan controller reads the same
// block through it). Reads outside the loaded block pass through to the inner
// device. The last block of the device is never loaded.
//
// Unreadable sectors. A block whose read fails is read again sector by
// sector, only within that block: from its start up to the first failing
// sector, from its end back to the last failing one, and in between one
// sector at a time; a failure in between is followed by probes one, two,
// four ... (at most 64) sectors further until one reads, and the first good
// sector before it is found by halving. When every sector of a block failed,
// the next block is taken as unreadable without reading it, then the next
// two, four ... (at most 64 blocks at a time); before such a stretch is
// given up, its last sector is read once: when it reads, the bad stretch
// ended inside, its end is found by halving and everything after it is read
// as usual. The first good read ends the skipping. Sectors that are not read
// are zeros, never the bytes of an earlier block, and every one of them is
// noted in the map of unreadable sectors of the device below.
//
// CBufferStorageDevice keeps the most recent blocks appended to it in a ring,
// so that analysers can read back sectors before the current block without a
// device read. Runs that do not lie wholly inside the ring's window go to the
// inner device.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/device/unreadable_sectors.h"

namespace cr {

inline constexpr uint32_t kScanBlockSectors = 1000;

class CStorageDeviceWithCache : public IStorageDev {
 public:
  explicit CStorageDeviceWithCache(IStorageDev* inner);

  // Slots 0-3.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  uint64_t GetSectorCount() override;  // the inner device's count
  int32_t GetDeviceType() override { return DeviceTypeCache; }
  ~CStorageDeviceWithCache() override;
  // Slots 4-5: both only report whether an inner device is set.
  virtual bool Open();
  virtual bool Close();

  // Resizes the block (the buffer is reallocated and zeroed); nothing loaded.
  bool SetBlockSectors(uint32_t sectors);
  // Reads block `index` into the buffer. False (cache unchanged) when there is
  // no inner device or the block is not cacheable. A failed block read is
  // retried sector by sector; sectors that still cannot be read are zeroed.
  bool LoadBlock(int64_t index);
  // Only blocks before the last one of the device are ever loaded.
  bool IsCacheableBlock(int64_t index);

  uint32_t GetBlockSectors() const { return block_sectors_; }
  int64_t GetLoadedBlock() const { return loaded_block_; }
  // The loaded block's bytes of sectors [first, first + count), or null when
  // the run does not lie wholly inside the loaded block. Valid until the next
  // LoadBlock: a scan controller may look at the current block in place
  // instead of copying it out.
  const uint8_t* PeekLoadedSectors(uint64_t first, uint64_t count) const;
  IStorageDev* GetInnerDevice() const { return inner_; }

  // Reads `count` sectors at `first` from the inner device into `out`, by
  // the rule for unreadable sectors above, without loading them as a block:
  // for a copy of the medium that walks it run after run. A run that starts
  // where the previous one ended continues its skipping. Sectors that are
  // not read are zeros and noted in the map of unreadable sectors; the
  // caller sets that map (SetUnreadableMap) to learn which they were. Not
  // while read-ahead is on.
  void ReadRun(void* out, uint64_t first, uint64_t count);

  // Where the unreadable sectors of loaded blocks are noted: by default the
  // map of the device below (through any windows), if it keeps one.
  void SetUnreadableMap(CUnreadableSectorMap* map, uint64_t offset = 0) {
    unreadable_ = map;
    unreadable_offset_ = offset;
  }

  // Read-ahead: after LoadBlock(i) a helper thread reads block i + 1 into a
  // second buffer, so that the device read overlaps the work on block i and
  // LoadBlock(i + 1) only swaps buffers. Off by default. Only for inner
  // devices that may be read from two threads at once (every device that
  // reads with pread, and windows onto them): while the helper reads, reads
  // that pass through the cache reach the inner device from the caller's
  // thread too.
  void SetReadAhead(bool on);
  bool GetReadAhead() const { return read_ahead_ != nullptr; }

 private:
  struct ReadAhead;
  // Reads n sectors at `first` into `out`, following the rule for
  // unreadable sectors above. Calls never overlap: the read-ahead helper
  // and LoadBlock take turns.
  void ReadBlock(uint8_t* out, uint64_t first, uint64_t n);
  // Retries a failed run sector by sector; true when no sector of it read.
  bool RetryRun(uint8_t* out, uint64_t first, uint64_t n);
  // The first sector in (bad, limit) that reads, when `bad` did not: probes
  // further and further, then halves back. `limit` when none did.
  uint64_t EndOfBadRun(uint64_t bad, uint64_t limit, uint64_t first_step, uint64_t max_step);
  // The first good sector in (bad, good], by halving.
  uint64_t FirstGoodAfter(uint64_t bad, uint64_t good);
  bool ReadOne(uint64_t sector, uint8_t* out);
  void NoteUnreadable(uint64_t first, uint64_t count);
  void RequestReadAhead(int64_t index);
  void ReadAheadLoop();
  void StopReadAhead();

  IStorageDev* inner_;
  std::vector<uint8_t> buffer_;
  uint32_t block_sectors_ = 0;
  int64_t loaded_block_ = -1;
  std::unique_ptr<ReadAhead> read_ahead_;

  CUnreadableSectorMap* unreadable_ = nullptr;
  uint64_t unreadable_offset_ = 0;
  // The skipping over a bad stretch; reset when a block is read out of turn.
  struct BadStretch {
    uint64_t next_first = UINT64_MAX;  // where the next block in turn starts
    bool skipping = false;              // the last block failed whole
    uint64_t skip_blocks = 1;           // size of the next stretch given up
    uint64_t unreadable_until = 0;      // sectors below it are given up
  } bad_;
};

class CBufferStorageDevice : public IStorageDev {
 public:
  CBufferStorageDevice();

  // Slots 0-3.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  uint64_t GetSectorCount() override;  // the inner device's count (0 without one)
  int32_t GetDeviceType() override { return DeviceTypeBuffer; }
  ~CBufferStorageDevice() override;
  // Slot 4: does nothing. Slot 5: frees the ring.
  virtual bool Open();
  virtual bool Close();

  // Sets up a ring of block_sectors * block_count sectors whose window starts
  // at `window_start`. Called once on a fresh device; returns this device.
  CBufferStorageDevice* Init(uint64_t window_start, IStorageDev* inner, uint32_t block_sectors,
                             uint32_t block_count);
  // Appends one block (block_sectors * 512 bytes); the oldest block is
  // forgotten once the ring is full. Does nothing before Init.
  void AppendBlock(const void* data);
  bool IsFull() const;
  uint64_t GetWindowStart() const { return window_start_; }
  uint64_t GetFilledSectors() const { return filled_; }

 private:
  std::vector<uint8_t> ring_;
  uint64_t window_start_ = 0;
  uint64_t filled_ = 0;
  uint32_t write_pos_ = 0;
  uint32_t block_sectors_ = 0;
  uint32_t block_count_ = 0;
  uint32_t capacity_ = 0;
  uint8_t active_ = 0;
  IStorageDev* inner_ = nullptr;
};

}  // namespace cr
