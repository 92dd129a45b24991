/*
 * Holds a file's extents in a deque, with a cursor for stepwise walking; AppendRun merges adjacent
 * runs as they arrive.
 */
#include "engine/model/data_run_list.h"

namespace cr {

IDataRunList::~IDataRunList() = default;

int32_t IDataRunList::IsResident() const { return 0; }

int32_t IDataRunList::GetResidentData() const { return 0; }

// A last extent {10, 5} and a run at 15 of length 3 become {10, 8}; a run at 16 is appended as a
// new extent.
void IDataRunList::AppendRun(int64_t start, int64_t length) {
  if (!runs_.empty()) {
    Extent& last = runs_.back();
    if (last.start >= 0 && last.start + last.length == start) {
      last.length += length;
      return;
    }
  }
  runs_.push_back(Extent{start, length});
}

Extent* IDataRunList::FirstRun() {
  cursor_ = 0;
  return runs_.empty() ? nullptr : &runs_.front();
}

// The cursor stops at the size, so calls past the end keep returning null.
Extent* IDataRunList::NextRun() {
  if (cursor_ < runs_.size()) ++cursor_;
  return cursor_ < runs_.size() ? &runs_[cursor_] : nullptr;
}

bool IDataRunList::IsAtEnd() const { return cursor_ >= runs_.size(); }

}  // namespace cr
