/*
 * Two record filters each test the record's valid-fields mask first, then its state or attributes
 * against the flags they were built with.
 */
#include "engine/model/file_filter.h"

namespace cr {

IFileFilter::~IFileFilter() = default;

bool CFileStateFilter::Matches(const IFileProperties* record) const {
  if (record == nullptr || (record->GetValidFields() & kValidState) == 0) {
    return false;
  }
  if (flags_ == -1) return true;
  return (flags_ & 0x07) != 0 && record->GetState() != 0;
}

bool CFileAttributeFilter::Matches(const IFileProperties* record) const {
  if (record == nullptr ||
      (record->GetValidFields() & kValidAttributes) == 0) {
    return false;
  }
  if (flags_ == -1) return true;
  // Only these attribute bits count; a flag bit outside them matches nothing.
  constexpr int32_t kTested = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40 |
                              0x400 | 0x800;
  return (flags_ & record->GetAttributes() & kTested) != 0;
}

}  // namespace cr
