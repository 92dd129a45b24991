/*
 * Decides whether a file may get a thumbnail, and keeps a bounded, newest-first request list on a
 * deque.
 */
#include "workflow/preview/thumb_requests.h"

#include <algorithm>

namespace cr {

namespace {
constexpr uint16_t kFolderBit = 0x10;
constexpr uint16_t kEncryptedBit = 0x40;
}  // namespace

bool ThumbnailWanted(uint64_t size, uint16_t attributes) {
  if (attributes & (kFolderBit | kEncryptedBit)) return false;
  // A file of exactly 15 MiB still qualifies.
  return size <= kThumbMaxFileBytes;
}

bool ThumbRequestQueue::Push(CFileNode* node) {
  // A limit of 0 refuses every push; Contains scans the whole list, which is at most limit entries
  // long.
  if (node == nullptr || limit_ == 0 || Contains(node)) return false;
  list_.push_front(node);
  while (list_.size() > limit_) list_.pop_back();
  return true;
}

CFileNode* ThumbRequestQueue::TakeNewest() {
  if (list_.empty()) return nullptr;
  CFileNode* node = list_.front();
  list_.pop_front();
  return node;
}

bool ThumbRequestQueue::Contains(const CFileNode* node) const {
  return std::find(list_.begin(), list_.end(), node) != list_.end();
}

}  // namespace cr
