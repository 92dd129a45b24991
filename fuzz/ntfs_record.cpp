// Fuzzes the FILE and INDX record checks and the attribute readers on one
// record's bytes: nothing may be read or written outside them, and every
// check must give the bytes back exactly as they were.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/ntfs/ntfs_volume.h"

using namespace cr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // An exact-size heap copy, so that any read past it is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const std::vector<uint8_t> before = bytes;
  uint8_t* r = bytes.data();

  IsFileRecordHeader(r, size);
  IsIndexRecordHeader(r, size);
  if (ValidateFileRecord(r, size)) {
    FileRecordView view;
    if (view.Open(r, size, (size & 1) != 0)) {
      for (uint32_t type : {0x10u, 0x20u, 0x30u, 0x60u, 0x80u, 0xA0u, 0x100u}) {
        const int count = CountAttributes(view.Record(), view.Size(), type);
        for (int n = 0; n < count + 1 && n < 64; ++n) {
          const NtfsAttribute a = FindAttribute(view.Record(), view.Size(), type, n);
          if (!a) continue;
          NtfsFileName name;
          ReadFileName(a, &name);
          NtfsStandardInformation si;
          ReadStandardInformation(a, &si);
          volatile size_t sink = a.RunsBytes();
          if (const uint8_t* v = a.ResidentValue()) sink = sink + v[0];
          (void)sink;
        }
      }
    }
  }
  IsSystemFile(r, size, u"$MFT");
  SystemFileNumber(r, size);
  IsAnySystemFile(r, size);
  if (bytes != before) std::abort();
  if (IsIndexRecordHeader(r, size) && ApplyFixups(r, size)) {
    ValidateIndexEntries(r, size);
    UndoFixups(r, size);
    if (bytes != before) std::abort();
  }
  ValidateIndexEntries(r, size);
  if (bytes != before) std::abort();
  return 0;
}
