#pragma once
// Filters over file records, used to build filtered views of a tree.

#include <cstdint>

#include "engine/model/file_properties.h"

namespace cr {

class IFileFilter {
 public:
  // slot 0
  virtual ~IFileFilter();
  // slot 1: whether the record is kept. Null never matches.
  virtual bool Matches(const IFileProperties* record) const = 0;
};

// Matches by state. Refuses every record whose valid-fields mask lacks the
// state bit; flags -1 accept every other record; otherwise a record matches
// when any of the flag bits 0x01, 0x02, 0x04 is set and its state is not 0.
// (Flags 7, the deleted-files view, accept every record whose state is not 0.)
class CFileStateFilter : public IFileFilter {
 public:
  explicit CFileStateFilter(int32_t flags) : flags_(flags) {}
  bool Matches(const IFileProperties* record) const override;
  int32_t GetFlags() const { return flags_; }

 private:
  int32_t flags_;
};

// Matches by attributes. Refuses every record whose valid-fields mask lacks
// the attributes bit; flags -1 accept every other record; otherwise a record
// matches when one of the bits 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40,
// 0x400, 0x800 is set both in the flags and in its attributes.
class CFileAttributeFilter : public IFileFilter {
 public:
  explicit CFileAttributeFilter(int32_t flags) : flags_(flags) {}
  bool Matches(const IFileProperties* record) const override;
  int32_t GetFlags() const { return flags_; }

 private:
  int32_t flags_;
};

}  // namespace cr
