#pragma once
// The ordered list of extents that hold a file's data.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace cr {

// One contiguous piece of a file, in the units of the owning tree's root:
// FAT and exFAT count clusters from cluster 2 (start = cluster - 2), NTFS
// counts clusters from the partition start, RAW counts 512-byte sectors from
// the device start. A start of kSparseExtentStart marks a sparse NTFS piece
// (a genuine hole: zeros), kUnplaceableExtentStart a piece whose place on the
// medium is lost (a damaged run): saved as zeros too, but the file is then
// incomplete.
struct Extent {
  int64_t start = 0;
  int64_t length = 0;

  friend bool operator==(const Extent&, const Extent&) = default;
};

inline constexpr int64_t kSparseExtentStart = -1;
inline constexpr int64_t kUnplaceableExtentStart = INT64_MIN;

// Extent list of a file record. The record owns its list. Subclasses add only
// a constructor (and the NTFS resident list answers slots 1 and 2).
class IDataRunList {
 public:
  IDataRunList() = default;
  IDataRunList(const IDataRunList&) = default;
  IDataRunList& operator=(const IDataRunList&) = default;

  // slot 0: deletes every extent.
  virtual ~IDataRunList();
  // slot 1: 0; the NTFS resident list answers 1.
  virtual int32_t IsResident() const;
  // slot 2: 0; the NTFS resident list answers the byte offset of the value
  // inside the FILE record its single extent points to.
  virtual int32_t GetResidentData() const;

  // Grows the last extent when it is not sparse (start >= 0) and ends where
  // this one starts; otherwise appends a new extent. Appending one cluster at
  // a time therefore still gives maximal contiguous extents.
  void AppendRun(int64_t start, int64_t length);
  // Appends a new extent as it comes, never merging it with the last one
  // (NTFS lists keep one extent per data run).
  void AppendExtent(int64_t start, int64_t length) { runs_.push_back(Extent{start, length}); }

  // Cursor iteration. FirstRun puts the cursor on the first extent (null when
  // the list is empty); NextRun moves it one step on (null past the end);
  // IsAtEnd is true once the cursor is past the last extent. The pointers stay
  // valid while extents are appended.
  Extent* FirstRun();
  Extent* NextRun();
  bool IsAtEnd() const;

  // Direct read access, for callers that need no cursor.
  std::size_t GetRunCount() const { return runs_.size(); }
  bool IsEmpty() const { return runs_.empty(); }
  const std::deque<Extent>& GetRuns() const { return runs_; }

 private:
  std::deque<Extent> runs_;
  std::size_t cursor_ = 0;
};

}  // namespace cr
