// FILE and INDX record checks, fixups and attribute walks over hand-made
// records: what is accepted, what is refused, and that the caller's bytes
// are always given back unchanged.

#include "engine/ntfs/ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tests/common/fixtures.h"
#include "tests/engine/ntfs/ntfs_test_util.h"

namespace cr::test {
namespace {

// A 1024-byte record with fixups applied and three attributes; each case edits a fresh copy.
std::vector<uint8_t> PlainFile() {
  return RecordBuilder().StandardInformation(0x20).FileName(5, u"file.txt").ResidentData({1, 2, 3}).Build();
}

TEST(NtfsRecordHeader, RefusesBadCountsOffsetsAndShortBuffers) {
  struct Case {
    const char* what;
    uint16_t usa_offset;
    uint16_t count;
    size_t available;
    bool ok;
  };
  // The cases accept array offsets from 42 to 256 and counts up to 16. The array must fit in the
  // bytes given, so 256 + 2 * 3 = 262 exceeds 258. The sectors the count covers must fit too:
  // count 3 needs 1024 bytes, so 1023 is refused.
  const Case cases[] = {
      {"as written", 48, 3, 1024, true},
      {"count 16", 48, 16, 8192, true},
      {"count 17", 48, 17, 8192, false},
      {"offset 41", 41, 3, 1024, false},
      {"offset 42", 42, 3, 1024, true},
      {"offset 256", 256, 3, 1024, true},
      {"offset 257", 257, 3, 1024, false},
      {"fewer bytes than the sectors it covers", 48, 3, 1023, false},
      {"count 0 covers nothing", 48, 0, 512, true},
      {"shorter than the header", 48, 1, 40, false},
      {"array past the bytes", 256, 3, 258, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> r = PlainFile();
    // The vector is grown so the header fields can be written, but only c.available bytes are
    // passed to the check.
    r.resize(std::max<size_t>(r.size(), c.available));
    PutLe16(r, 4, c.usa_offset);
    PutLe16(r, 6, c.count);
    EXPECT_EQ(IsFileRecordHeader(r.data(), c.available), c.ok);
  }
}

TEST(NtfsRecordValidate, ChecksAndGivesTheBufferBack) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    bool ok;
  };
  std::vector<uint8_t> torn = PlainFile();
  torn[1022] ^= 0xFF;  // the second sector does not end with the USN
  // Raw zeros give a 16-byte slot at offset 56. It is then stamped with type 0x80 and length 16,
  // which is shorter than the 24-byte resident header.
  std::vector<uint8_t> short_attr = RecordBuilder().Raw(std::vector<uint8_t>(16, 0)).Build();
  PutLe32(short_attr, 56, 0x80);
  PutLe32(short_attr, 60, 16);  // a resident attribute of 16 bytes
  std::vector<uint8_t> name_past = RecordBuilder().FileName(5, u"abc").Build();
  // The attribute starts at 56 and its value at 56 + 24 = 80, so the name length byte at value
  // offset 64 is at 144. Setting it to 200 units means 400 bytes of name.
  name_past[56 + 88] = 200;  // a name that would pass its attribute
  // FileName's name space byte picks the character rule: 1 and 2 refuse a colon or question mark,
  // 0 accepts a colon, and a NUL ends the scan. In a run header the high nibble sizes the offset
  // field and the low nibble the length field, so 0x51 and 0x15 each carry a 5-byte field.
  const Case cases[] = {
      {"plain", PlainFile(), true},
      {"torn fixups: raw bytes", torn, true},
      {"Win32 name with a colon", RecordBuilder().FileName(5, u"a:b", 1).Build(), false},
      {"DOS name with a question mark", RecordBuilder().FileName(5, u"A?B", 2).Build(), false},
      {"POSIX name with a colon", RecordBuilder().FileName(5, u"a:b", 0).Build(), true},
      {"NUL ends the name check", RecordBuilder().FileName(5, std::u16string(u"ab\0:", 4), 1).Build(), true},
      {"attribute shorter than its header", short_attr, false},
      {"name passes its attribute", name_past, false},
      {"$DATA with a 5-byte offset field", RecordBuilder().NonResidentData({0x51, 1, 1, 2, 3, 4, 5, 0}, 4096).Build(),
       false},
      {"$DATA with a 5-byte length field", RecordBuilder().NonResidentData({0x15, 1, 1, 2, 3, 4, 5, 0}, 4096).Build(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> r = c.record;
    const std::vector<uint8_t> before = r;
    // The validator and an in-place view must give the same answer and leave the bytes as they
    // were.
    EXPECT_EQ(ValidateFileRecord(r.data(), r.size()), c.ok);
    EXPECT_EQ(r, before) << "the buffer changed";
    FileRecordView view;
    EXPECT_EQ(view.Open(r.data(), r.size(), false), c.ok);
    view.Close();
    EXPECT_EQ(r, before) << "the view left the buffer changed";
  }
}

TEST(NtfsRecordView, CopiesOnlyTheRecordAndUndoesItsFixups) {
  std::vector<uint8_t> r = PlainFile();
  // The padding stands for the records that follow; a copying view must take only the first 1024
  // bytes.
  r.resize(8192, 0xEE);  // bytes of the next records
  const std::vector<uint8_t> before = r;
  {
    FileRecordView view;
    ASSERT_TRUE(view.Open(r.data(), r.size(), true));
    EXPECT_TRUE(view.OwnsCopy());
    EXPECT_TRUE(view.FixupsApplied());
    EXPECT_EQ(view.Size(), 1024u);
    // Offset 510 held zero before Build moved it into the array, and the copy has that zero back.
    EXPECT_EQ(ReadLe16(view.Record() + 510), 0);  // the saved word is back in place
  }
  EXPECT_EQ(r, before);
  {
    FileRecordView view;
    ASSERT_TRUE(view.Open(r.data(), r.size(), false));
    // Without copying, the view undoes the fixups in the caller's own bytes and puts them back
    // when it goes out of scope.
    EXPECT_EQ(view.Record(), r.data());
    EXPECT_NE(r, before);
  }
  EXPECT_EQ(r, before);
}

TEST(NtfsAttributeWalk, StopsAtZeroLengthsEndMarkersAndTheRecordEnd) {
  std::vector<uint8_t> r = RecordBuilder().FileName(5, u"a").ResidentData({1}).Build();
  // Undoes the fixups so the walk reads the record's real bytes.
  ApplyFixups(r.data(), r.size());
  EXPECT_TRUE(FindAttribute(r.data(), r.size(), 0x80, 0));
  EXPECT_EQ(CountAttributes(r.data(), r.size(), 0x80), 1);
  // An attribute after the end marker: found by the count, not by the lookup.
  size_t end = 56;
  while (ReadLe32(r.data() + end) != 0xFFFFFFFFu) end += ReadLe32(r.data() + end + 4);
  // The end marker is given a length of 16 so the count steps over it. A $DATA header of 24 bytes
  // then sits at end + 16.
  PutLe32(r, end + 4, 16);
  PutLe32(r, end + 16, 0x80);
  PutLe32(r, end + 20, 24);
  // The lookup stops at the marker, so the second $DATA (index 1) is not found, while the count
  // sees both.
  EXPECT_FALSE(FindAttribute(r.data(), r.size(), 0x80, 1));
  EXPECT_EQ(CountAttributes(r.data(), r.size(), 0x80), 2);
  // A zero length stops both.
  PutLe32(r, 56 + 4, 0);
  EXPECT_FALSE(FindAttribute(r.data(), r.size(), 0x80, 0));
  EXPECT_EQ(CountAttributes(r.data(), r.size(), 0x80), 0);
  // Lengths that would wrap or pass the record end the walk.
  std::vector<uint8_t> w = RecordBuilder().FileName(5, u"a").Build();
  ApplyFixups(w.data(), w.size());
  // 56 + 0xFFFFFFF8 would wrap a 32-bit offset. The 30-byte call after this ends before the first
  // attribute at 56.
  PutLe32(w, 56 + 4, 0xFFFFFFF8u);
  EXPECT_EQ(CountAttributes(w.data(), w.size(), 0x30), 0);
  EXPECT_FALSE(FindAttribute(w.data(), w.size(), 0x30, 0));
  // Nothing is read beyond what the caller has.
  EXPECT_EQ(CountAttributes(w.data(), 30, 0x30), 0);
}

// Builds a 4096-byte index block with its update array at 40 holding 9 words (8 sectors plus one).
// The node header at 24 puts entries at 24 + 40 = 64, and bytes in use and allocated size are
// counted from there.
std::vector<uint8_t> IndexBlock(std::vector<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data(), "INDX", 4);
  PutLe16(b, 4, 40);
  PutLe16(b, 6, 9);
  PutLe32(b, 24, 40);
  size_t at = 64;
  for (auto& e : entries) {
    std::copy(e.begin(), e.end(), b.begin() + static_cast<long>(at));
    at += e.size();
  }
  PutLe32(b, 28, static_cast<uint32_t>(at - 64));
  PutLe32(b, 32, 4096 - 64);
  return b;
}

// Builds a 96-byte entry with its length at 8 and flags at 12. Its key starts at 16 with the
// parent reference, and the allocated and real sizes sit at 56 and 64.
std::vector<uint8_t> IndexEntry(uint64_t parent, uint16_t flags, int64_t allocated = 8, int64_t size = 4) {
  std::vector<uint8_t> e(96, 0);
  PutLe16(e, 8, 96);
  PutLe16(e, 12, flags);
  PutLe64(e, 16, parent);
  PutLe64(e, 56, static_cast<uint64_t>(allocated));
  PutLe64(e, 64, static_cast<uint64_t>(size));
  return e;
}

TEST(NtfsIndexEntries, ParentsMustAgreeInNumberAndSequence) {
  // Parent record 40 with sequence 3 in the top 16 bits; the second value differs only in
  // sequence.
  const uint64_t p = 40 | (uint64_t(3) << 48);
  const uint64_t other_sequence = 40 | (uint64_t(4) << 48);
  // Entries with flags 2 (parent 0) or flags 1 escape the parent rule, a flag-0 entry with another
  // sequence fails, and allocated 4 below size 8 fails.
  EXPECT_TRUE(ValidateIndexEntries(IndexBlock({IndexEntry(p, 0), IndexEntry(p, 0), IndexEntry(0, 2)}).data(), 4096));
  EXPECT_FALSE(ValidateIndexEntries(IndexBlock({IndexEntry(p, 0), IndexEntry(other_sequence, 0)}).data(), 4096));
  EXPECT_TRUE(ValidateIndexEntries(IndexBlock({IndexEntry(p, 0), IndexEntry(other_sequence, 1)}).data(), 4096));
  EXPECT_FALSE(ValidateIndexEntries(IndexBlock({IndexEntry(p, 0, 4, 8)}).data(), 4096));
  // An entry whose fixed part leaves the block is refused, whatever the
  // bytes-in-use field says.
  std::vector<uint8_t> b = IndexBlock({IndexEntry(p, 0)});
  // Bytes in use is made huge. The first entry's length of 4000 puts the next at 4064, where 16
  // bytes end at 4080 inside the block but 72 bytes end at 4136 beyond it.
  PutLe32(b, 28, 100000);
  PutLe16(b, 64 + 8, 4000);
  PutLe16(b, 64 + 4000 + 8, 8);  // 16 bytes fit, the 72 checked ones do not
  EXPECT_FALSE(ValidateIndexEntries(b.data(), 4096));
}

TEST(NtfsBootSector, RecordSizesOutsideOneToFourKiBAreRefused) {
  std::vector<uint8_t> s(512, 0);
  // The identifier is lowercase, and the sector is still accepted.
  std::memcpy(s.data() + 3, "ntfs    ", 8);
  PutLe16(s, 11, 512);
  s[13] = 8;
  s[510] = 0x55;
  s[511] = 0xAA;
  EXPECT_TRUE(IsNtfsBootSector(s.data()));
  struct Case {
    uint8_t byte;
    uint32_t usable;
  };
  // Negative codes mean 2^-n bytes, so 0xF6 gives 1024 and 0xF4 gives 4096, while 0xF8 (256) and
  // 0xF3 (8192) are refused. Positive codes count clusters of 8 x 512 bytes, so 1 gives 4096 and 2
  // is refused.
  for (const Case& c : {Case{0xF6, 1024}, Case{0xF4, 4096}, Case{0xF8, 0}, Case{0xF3, 0}, Case{0, 1024},
                        Case{1, 4096}, Case{2, 0}, Case{0x80, 0}}) {
    s[64] = c.byte;
    EXPECT_EQ(UsableRecordBytes(ReadNtfsBootInfo(s.data())), c.usable) << int(c.byte);
  }
  // A nonzero byte 16 makes the sector unacceptable.
  s[16] = 1;
  EXPECT_FALSE(IsNtfsBootSector(s.data()));
}

TEST(NtfsAttrDef, DefaultImageMatchesWhatMkntfsWrites) {
  const auto& image = DefaultAttrDefImage();
  // Entries are 160 bytes with the type at 128. The first is 0x10, the fifteenth 0x100, and the
  // sixteenth 0, which ends the table.
  EXPECT_EQ(ReadLe32(image.data() + 128), 0x10u);
  EXPECT_EQ(ReadLe32(image.data() + 14 * 160 + 128), 0x100u);
  EXPECT_EQ(ReadLe32(image.data() + 15 * 160 + 128), 0u);
  const auto path = FixturePath("ntfs") / "attrdef.bin";
  const auto written = ReadWholeFile(path);
  ASSERT_EQ(written.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
}

TEST(NtfsSystemFiles, NamesFlagsAndNumbers) {
  // Each record gets the given flags and a name in name space 3.
  auto make = [](const std::u16string& name, uint32_t flags) {
    return RecordBuilder().StandardInformation(flags).FileName(5, name, 3).Build();
  };
  std::vector<uint8_t> mft = make(u"$MFT", 0x06);
  EXPECT_TRUE(IsSystemFile(mft.data(), mft.size(), u"$MFT"));
  EXPECT_FALSE(IsSystemFile(mft.data(), mft.size(), u"$MFTMirr"));
  EXPECT_EQ(SystemFileNumber(mft.data(), mft.size()), 0);
  std::vector<uint8_t> plain = make(u"$MFT", 0x02);
  // Without bit 0x04 in the flags, IsSystemFile refuses the name, but SystemFileNumber still gives
  // 0.
  EXPECT_FALSE(IsSystemFile(plain.data(), plain.size(), u"$MFT"));
  EXPECT_EQ(SystemFileNumber(plain.data(), plain.size()), 0);  // flags not looked at
  std::vector<uint8_t> quota = make(u"$Quota", 0x06);
  EXPECT_EQ(SystemFileNumber(quota.data(), quota.size()), 32);
  std::vector<uint8_t> user = make(u"user.txt", 0x06);
  EXPECT_EQ(SystemFileNumber(user.data(), user.size()), -1);
  EXPECT_FALSE(IsAnySystemFile(user.data(), user.size()));
}

}  // namespace
}  // namespace cr::test
