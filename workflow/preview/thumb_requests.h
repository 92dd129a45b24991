#pragma once
// The request list of the thumbnail grid, free of any toolkit: which files may
// get a picture, and the bounded list of files waiting for one.
//
// A cell that needs a picture pushes its file at the front; the worker takes
// from the front too, so the files shown last come first. The list never
// holds a file twice and never more than its limit: beyond it the oldest (at
// the back) is dropped, so scrolling quickly through a large folder only
// makes pictures of what was last on screen. Not synchronised: its owner
// holds the lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace cr {

class CFileNode;

// Files larger than this get no picture (15 MiB).
inline constexpr uint64_t kThumbMaxFileBytes = 15ull * 1024 * 1024;
// Most requests waiting at once.
inline constexpr size_t kThumbMaxRequests = 40;

// Whether a file of this size and attribute word may get a picture: not a
// folder (0x10), not encrypted (0x40), at most kThumbMaxFileBytes.
bool ThumbnailWanted(uint64_t size, uint16_t attributes);

class ThumbRequestQueue {
 public:
  explicit ThumbRequestQueue(size_t limit = kThumbMaxRequests) : limit_(limit) {}

  // Puts `node` at the front. False (and nothing changes) when it is null or
  // queued already. When the list then holds more than the limit, the oldest
  // request is dropped.
  bool Push(CFileNode* node);
  // Takes the newest request; null when there is none.
  CFileNode* TakeNewest();
  bool Contains(const CFileNode* node) const;
  // Forgets every request (the grid shows another list).
  void Clear() { list_.clear(); }

  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  size_t limit() const { return limit_; }
  // The requests, newest first.
  std::vector<CFileNode*> Snapshot() const { return {list_.begin(), list_.end()}; }

 private:
  size_t limit_;
  std::deque<CFileNode*> list_;
};

}  // namespace cr
