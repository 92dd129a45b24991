#pragma once
// Where a found file's bytes lie on the medium: its extents turned into byte
// runs on the device at the bottom of any partition windows (the disk or
// the image file as a whole), in file order, the way the saver reads them.

#include <cstdint>
#include <vector>

#include "engine/device/sector_reads.h"  // MediumEndSector
#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"

namespace cr {

struct ByteRun {
  uint64_t file_offset = 0;
  uint64_t img_offset = 0;  // meaningless for a fill run
  uint64_t len = 0;
  // The saver wrote zeros here: a sparse piece, a sector the medium could
  // not give, a piece past the medium's end or the rest of a file whose
  // extents end short of its size.
  bool fill = false;
  // A fill in place of sectors the medium could not give.
  bool unreadable = false;
  bool operator==(const ByteRun&) const = default;
};

enum class ByteRunsKind {
  kRuns,      // the runs below give the file's bytes
  kNoData,    // a folder, or a file without an extent list
  kNotPlain,  // kept in an NTFS record, compressed or encrypted: the saved
              // bytes are not a copy of runs of the medium
};

// The byte runs of `node` read through `device` (the device its tree's
// extents address). Unreadable sectors known to the device's map are fill
// runs. Adjacent runs of the same kind are merged.
ByteRunsKind FileByteRuns(CFileNode* node, IStorageDev* device, std::vector<ByteRun>* runs);

// Whether some sector of the file's data lies in an unreadable range that the
// medium's map knows.
bool FileTouchesUnreadable(CFileNode* node, IStorageDev* device);

}  // namespace cr
