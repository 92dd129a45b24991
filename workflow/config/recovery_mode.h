#pragma once
// The recovery modes. The numbers are fixed: the mode selector stores them as
// item data and the save checks compare them.
//
//   kDeleted (0):       the tree of one volume read from its boot sector;
//   kComplete (1):      the full scan, then the partitions the user ticks;
//   kLostPartition (2): the lost-partition search on a whole disk;
//   kCard (3):          the full scan, then the partitions that match the
//                       place chosen.

#include <cstdint>

namespace cr {

enum class RecoveryMode : int32_t {
  kDeleted = 0,
  kComplete = 1,
  kLostPartition = 2,
  kCard = 3,
};

// The mode's fixed number.
constexpr int32_t RecoveryModeNumber(RecoveryMode mode) { return static_cast<int32_t>(mode); }

}  // namespace cr
