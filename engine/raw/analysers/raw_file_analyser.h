#pragma once
// The contract between the RAW scan controller and the file-type analysers:
// one analyser per carvable format answers "does a file of my format start in
// this sector" and "how long is it". Also the file reader analysers use to look
// at a carved file's content, and the controller services they may call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device/storage_dev.h"
#include "workflow/config/file_type_ids.h"

namespace cr {

class CRawFileInfo;
class CRAWSearchController;

// How a file's end was found (EndFound / EndFileAt).
enum RawEndKind : int32_t {
  kRawEndMarker = 0,     // the end marker was found; the position is its first byte
  kRawEndNextFile = 1,   // another carved file starts at the position
  kRawEndLimit = 2,      // the byte limit was reached; the position is a sector start
};

// What the result of DetermineSize tells the controller about the size the
// analyser set. Any other result (the default 1) is a size its format's rule
// gives: a header field, a structure walk.
enum RawSizeEvidence : int32_t {
  // The file was read to its format's own end and that end checked (a
  // trailer with a checksum): data starting inside it belongs to it.
  kRawSizeOwnEnd = 2,
  // The format's end was not found: the size is a bound (a limit, a fixed
  // size, as far as the data could be read), not the file's length. The
  // controller ends such a file where the next carved file starts.
  kRawSizeOpenEnd = 3,
  // Like kRawSizeOpenEnd, but the data was checked as far as the size (a
  // stream that inflates without error up to where the data or the maximal
  // size ends): the files of its kind that start inside that checked range
  // count it as one that covers them.
  kRawSizeValidToBound = 4,
};

// A byte pattern that must be present in a sector for an analyser to accept
// it. Only a pre-filter: the controller asks an analyser's Recognise only for
// sectors that match at least one of its signatures, and Recognise still
// decides. Bytes are compared exactly, or ASCII letters without regard to case.
struct RawSignature {
  uint16_t offset = 0;       // byte offset in the sector; offset + size <= 512
                             // (AddSignature cuts longer ones)
  std::string bytes;         // at least one byte
  bool ignore_case = false;
};

// Largest analyser signature (bytes) and end marker the controller handles.
inline constexpr size_t kMaxRawMarker = 64;

class IRawFileAnalyser {
 public:
  explicit IRawFileAnalyser(int32_t code = -1) : code_(code) {}

  // slot 0
  virtual ~IRawFileAnalyser() = default;
  // slot 1: sizes a pending file late, reading through a RawFileReader on the
  // given device (the controller's ring of recent blocks). Leaves the size at
  // 0 when it cannot tell. The result says how far the size can be trusted
  // (RawSizeEvidence); 1 for a size from the format's rule.
  virtual int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device);
  // slot 2: called at once on a hit when NeedsStreaming() answers true. `data`
  // is the first sector (512 bytes; at least one more sector is readable
  // behind it). The result is ignored.
  virtual int32_t BeginStreaming(CRawFileInfo* info, const uint8_t* data,
                                 CRAWSearchController* controller);
  // slot 3: looks only at the 512 bytes of `data` (whose first four bytes are
  // not all zero). On yes sets the info's type id and, when the header states
  // it, the size. Must not read the device.
  virtual bool Recognise(const uint8_t* data, CRawFileInfo* info,
                         CRAWSearchController* controller) = 0;
  // slot 4: the data of a requested run of sectors has arrived (RequestSectors).
  virtual void SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector,
                             int32_t count, int32_t argument,
                             CRAWSearchController* controller);
  // slot 5: the end-marker search for `info` ended at an absolute byte
  // position on the device; see RawEndKind.
  virtual void EndFound(CRawFileInfo* info, uint64_t position, int32_t kind);
  // slot 6: true when the analyser sizes its files while the scan streams
  // past (BeginStreaming), false when it sizes them late (DetermineSize).
  virtual bool NeedsStreaming();

  // The analyser code: copied into every CRawFileInfo it finds and used by the
  // registry's coverage test. Most analysers use their type id.
  int32_t GetCode() const { return code_; }

  // The signatures of the sectors this analyser may accept. An analyser that
  // declares none is offered every sector whose first four bytes are not zero;
  // one that calls SetNeverRecognises() is offered none.
  const std::vector<RawSignature>& GetSignatures() const { return signatures_; }
  bool HasSignatures() const { return has_signatures_; }

 protected:
  void AddSignature(uint16_t offset, std::string_view bytes, bool ignore_case = false);
  void SetNeverRecognises() { has_signatures_ = true; signatures_.clear(); }

  int32_t code_;

 private:
  std::vector<RawSignature> signatures_;
  bool has_signatures_ = false;
};

// Reads a carved file's content in 512 KiB windows of 1025 sectors, so that
// up to 512 bytes may be read past a window's end without reloading. A window
// that lies in the scan's ring of recent blocks is copied from its start only
// as far as the walk needs (growing twofold), so a small file costs a few
// sectors. Lives for one sizing call; the buffer is its own.
class RawFileReader {
 public:
  static constexpr uint64_t kWindowBytes = 524288;
  static constexpr uint64_t kWindowSectors = kWindowBytes / kSectorSize;  // 1024

  RawFileReader(IStorageDev* device, uint64_t start_sector);

  // Pointer to the byte at `offset` of the file, with at least `needed` bytes
  // (at least one when `needed` is 0 or less) readable behind it; null when
  // they lie past the device end or cannot be read. Valid until the next Peek.
  const uint8_t* Peek(uint64_t offset, int32_t needed);
  // Like Peek(offset, 1), and tells how many bytes are readable from the
  // returned pointer (the loaded part of the window, at most to its end and
  // the sector behind it).
  const uint8_t* PeekSpan(uint64_t offset, uint64_t* available);

  IStorageDev* GetDevice() const { return device_; }
  uint64_t GetStartSector() const { return start_sector_; }
  // Counts the windows loaded so far: a pointer from an earlier Peek is stale
  // once this has changed.
  uint64_t GetLoadCount() const { return loads_; }

 private:
  IStorageDev* device_;
  uint64_t start_sector_;
  bool Load(uint64_t window, uint64_t upto);

  uint64_t loads_ = 0;
  uint64_t window_first_ = 0;     // first sector of the loaded window
  bool lazy_ = false;             // the window is read as far as needed
  uint64_t device_sectors_ = 0;
  uint64_t loaded_window_ = UINT64_MAX;  // none
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t loaded_bytes_ = 0;             // valid bytes in the buffer
};

// Reads single bytes of a file through a RawFileReader, cheaply for walks that
// look at one byte after the other: the readable span of the last Peek is
// kept until the reader loads another window.
class RawByteCursor {
 public:
  explicit RawByteCursor(RawFileReader& reader) : reader_(reader) {}
  // The byte at `offset`, or -1 when it cannot be read.
  int At(uint64_t offset) {
    if (data_ && reader_.GetLoadCount() == loads_ && offset >= base_ && offset - base_ < available_) {
      return data_[offset - base_];
    }
    uint64_t available = 0;
    const uint8_t* p = reader_.PeekSpan(offset, &available);
    if (!p) {
      data_ = nullptr;
      return -1;
    }
    data_ = p;
    base_ = offset;
    available_ = available;
    loads_ = reader_.GetLoadCount();
    return p[0];
  }

 private:
  RawFileReader& reader_;
  const uint8_t* data_ = nullptr;
  uint64_t base_ = 0;
  uint64_t available_ = 0;
  uint64_t loads_ = 0;
};

// Reads a byte range of a file into the caller's buffer: the whole sectors
// that cover it, clamped at the device end. Used where a structure is read
// as a block of several KiB (the camera-raw directories).
class RawRangeReader {
 public:
  RawRangeReader(IStorageDev* device, uint64_t start_sector)
      : device_(device), start_sector_(start_sector) {}
  // Copies up to `length` bytes from file offset `offset` into `out` and
  // returns how many were read (fewer at the device end, 0 when unreadable).
  size_t Read(uint64_t offset, size_t length, uint8_t* out);

 private:
  IStorageDev* device_;
  uint64_t start_sector_;
  std::vector<uint8_t> scratch_;
};

// A deferred read of sectors further on: when the scan reaches `sector`, the
// controller calls analyser->SectorArrived(info, data, sector, count,
// argument, controller) with `count` sectors of data.
struct RawSectorRequest {
  uint64_t sector = 0;
  int32_t count = 0;
  IRawFileAnalyser* analyser = nullptr;
  CRawFileInfo* info = nullptr;
  int32_t argument = 0;
};

// Controller services for analysers (called from inside their operations).
// Starts the end-marker search for `info`, replacing any search in progress.
// `marker2`, when given, is an alternative marker of the same length.
void SetEndMarker(CRAWSearchController* controller, const uint8_t* marker1, int32_t length,
                  uint32_t byte_limit, uint64_t start_sector, CRawFileInfo* info,
                  const uint8_t* marker2 = nullptr);
// From Recognise: the size just set is a bound, not the file's length (a
// fixed size for a format whose length the first sector does not state).
void MarkSizeOpenEnd(CRAWSearchController* controller);
// Adds a sector request.
void RequestSectors(CRAWSearchController* controller, const RawSectorRequest& request);
// Ends the active end-marker search at an absolute byte position (see RawEndKind).
void EndFileAt(CRAWSearchController* controller, uint64_t byte_position, int32_t kind);

// Compares ASCII text without regard to case.
bool EqualsIgnoreCase(const uint8_t* data, std::string_view text);

}  // namespace cr
