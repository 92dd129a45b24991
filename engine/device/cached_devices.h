#pragma once
// Memory in front of a device, without changing the IStorageDev contract.
//
// CStorageDeviceWithCache holds one block of consecutive sectors (the scan
// driver loads block after block, and every scan controller reads the same
// block through it). Reads outside the loaded block pass through to the inner
// device. The last block of the device is never loaded.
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
  // Reads n sectors at `first` into `out`; a failed read is retried sector
  // by sector and the sectors that still fail are zeroed.
  static void ReadBlock(IStorageDev* inner, uint8_t* out, uint64_t first, uint64_t n);
  void RequestReadAhead(int64_t index);
  void ReadAheadLoop();
  void StopReadAhead();

  IStorageDev* inner_;
  std::vector<uint8_t> buffer_;
  uint32_t block_sectors_ = 0;
  int64_t loaded_block_ = -1;
  std::unique_ptr<ReadAhead> read_ahead_;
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
