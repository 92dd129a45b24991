#pragma once
// Whether the bytes at a place form one whole file of a type whose structure
// can be checked from end to end: JPEG (markers walked to an end of image at
// the size), PNG (chunk checksums to IEND at the size), ZIP and Office Open
// XML (the end-of-central-directory record ends the file and every local
// header is where the central directory says), PDF ("%%EOF" at the end, and
// "startxref" pointing at a cross-reference), and the types whose carving
// analyser walks the file's structure to its exact end (GIF, MIDI, Access,
// QuickTime, MP3, RAR, Flash video, Ogg; their size must come out equal to
// the file's). Used to tell which of two
// guesses at a deleted file's clusters holds its bytes.

#include <cstdint>

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

enum class ContentCheck {
  kUnchecked,  // not a type that can be checked
  kHolds,      // the structure is whole and ends exactly at the size
  kBroken,     // a checkable type whose structure does not hold at this size
};

// `reader` reads the candidate (offset 0 = the file's first byte); `size` is
// the file's length.
ContentCheck CheckFileContent(RawFileReader& reader, uint64_t size);

}  // namespace cr
