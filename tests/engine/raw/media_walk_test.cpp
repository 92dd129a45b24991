// The media walks: ISO media boxes and ASF objects walked through sector
// requests while a scan streams past (small blocks, box headers at the ends
// of sectors and blocks), and the late walks of QuickTime, Ogg, Flash video,
// Matroska, Magic Lantern video, MIDI and MP3 on hand-made files.

#include <gtest/gtest.h>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/analysers/analyser_util.h"
#include "engine/raw/analysers/media_analysers.h"
#include "engine/raw/raw_search_controller.h"
#include "tests/engine/raw/raw_test_util.h"
#include "tests/engine/raw/walker_test_util.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

constexpr uint64_t kMax = 50'000'000;

class StreamingWalk : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetScanSettings(); }
  void TearDown() override {
    GetScanSettings() = saved_;
    GetAnalyserList().clear();
  }
  // Scans `file` (followed by `tail` sectors of filler) with the analysers
  // of `types` in blocks of `block` sectors; returns the file's info.
  CRawFileInfo Scan(const Bytes& file, std::vector<int32_t> types, int32_t block = 16,
                    size_t tail = 40) {
    std::vector<uint8_t> bytes = file.data();
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    for (size_t i = 0; i < tail; ++i) {
      bytes.insert(bytes.end(), 4, 0);  // never the start of a file
      bytes.insert(bytes.end(), 508, 0x5A);
    }
    MemoryDevice dev(std::move(bytes));
    RebuildAnalyserList(types);
    CRawFileSet set;
    CRAWSearchController c;
    ScanWith(c, dev, set, block);
    CRawFileInfo* info = set.Find(0);
    return info ? *info : CRawFileInfo(0, 0, -1);
  }
  ScanSettings saved_;
};

Bytes Box(std::string_view type, uint32_t size) {
  Bytes b;
  b.Be32(0, size).Put(4, type);
  b.Fill(size - 8, 0x33);
  return b;
}

Bytes Ftyp(uint32_t size, std::string_view brand = "isom") {
  Bytes b;
  b.Be32(0, size).Put(4, "ftyp").Put(8, brand);
  b.Fill(size - 12, 0);
  return b;
}

TEST_F(StreamingWalk, IsoBoxHeadersAtSectorAndBlockEnds) {
  // Box headers at offsets 505 to 511 of their sectors (the last ones with
  // fewer than 4 or 8 bytes left), one in a block's last sector, one in the
  // next block's first sector.
  Bytes mp4 = Ftyp(505);
  uint64_t pos = 505;
  for (uint64_t want_offset : {506, 507, 508, 509, 510, 511}) {
    const uint64_t next = (pos / 512 + 1) * 512 + want_offset;
    mp4.Append(Box(want_offset % 2 ? "mdat" : "free", static_cast<uint32_t>(next - pos)));
    pos = next;
  }
  const uint64_t block_end = 16 * 512 * 2 - 512 + 508;  // sector 31: the last of block 2
  mp4.Append(Box("mdat", static_cast<uint32_t>(block_end - pos)));
  mp4.Append(Box("moov", 4 + 512));  // its end lies in the next block
  mp4.Append(Box("free", 700));
  for (int32_t block : {16, 7, 1}) {
    const CRawFileInfo info = Scan(mp4, {kTypeMp4}, block);
    EXPECT_EQ(info.type_id, kTypeMp4) << block;
    EXPECT_EQ(info.size, mp4.size()) << block;
  }
  // The same walk for 3GP.
  Bytes gp = mp4;
  gp.Put(8, "3gp4");
  EXPECT_EQ(Scan(gp, {kType3gp}).size, gp.size());
}

TEST_F(StreamingWalk, IsoBoxLimits) {
  // More than 500 boxes: the file ends after the 500th.
  Bytes many = Ftyp(24);
  for (int i = 0; i < 520; ++i) many.Append(Box("free", 8));
  EXPECT_EQ(Scan(many, {kTypeMp4}).size, 24u + 499u * 8u);
  // An unknown box type or a size of 0 ends the file before it.
  Bytes odd = Ftyp(24);
  odd.Append(Box("mdat", 1000)).Append(Box("uuid", 100));
  EXPECT_EQ(Scan(odd, {kTypeMp4}).size, 1024u);
  Bytes zero = Ftyp(24);
  zero.Append(Box("mdat", 1000)).Be32(zero.size(), 0).Put(zero.size() + 4, "free");
  EXPECT_EQ(Scan(zero, {kTypeMp4}).size, 1024u);
  // The box that passes the maximal size is the last one walked.
  GetScanSettings().MaxRawFileSize = 3000;
  Bytes big = Ftyp(24);
  big.Append(Box("mdat", 4000)).Append(Box("moov", 500));
  EXPECT_EQ(Scan(big, {kTypeMp4}).size, 4024u);
}

Bytes AsfObject(std::string_view guid, uint64_t size) {
  Bytes b;
  b.Put(0, guid).Le64(16, size);
  b.Fill(size - 24, 0x44);
  return b;
}

TEST_F(StreamingWalk, AsfEndsAfterTheObjectAfterItsData) {
  const std::string_view header("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  const std::string_view data("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  const std::string_view other("\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB", 16);
  Bytes asf = AsfObject(header, 1010);  // the data object's header crosses a sector end
  asf.Append(AsfObject(data, 5000)).Append(AsfObject(other, 300));
  const uint64_t end = asf.size();
  asf.Append(AsfObject(other, 300));
  for (int32_t block : {16, 3}) EXPECT_EQ(Scan(asf, {kTypeAsf}, block).size, end) << block;
  // A second object that is not the data object: the file is its header.
  Bytes no_data = AsfObject(header, 1010);
  no_data.Append(AsfObject(other, 5000));
  EXPECT_EQ(Scan(no_data, {kTypeAsf}).size, 1010u);
}

// --- late walks ---------------------------------------------------------------

template <class Walk>
uint64_t Late(const Bytes& file, Walk walk, size_t extra = 2, uint8_t tail = 0) {
  return WalkOn(file.data(), walk, extra, tail);
}

TEST(MediaWalk, QuickTimeAtoms) {
  Bytes mov;
  mov.Append(Box("ftyp", 20)).Append(Box("wide", 8)).Append(Box("mdat", 3000));
  const size_t at = mov.size();
  mov.Be32(at, 1).Put(at + 4, "moov").Be64(at + 8, 0x100000000ull + 40);
  mov.Fill(24, 0x11);  // a 64-bit size whose low half is 40
  auto walk = [](RawFileReader& r) { return WalkMov(r); };
  EXPECT_EQ(Late(mov, walk), mov.size());
  Bytes unknown = mov;
  unknown.Append(Box("junk", 100));
  EXPECT_EQ(Late(unknown, walk), mov.size());
  // More atoms than the budget: no size.
  Bytes endless(8 * (kRawWalkBudget + 1));
  for (uint64_t i = 0; i <= kRawWalkBudget; ++i) endless.Be32(8 * i, 8).Put(8 * i + 4, "free");
  EXPECT_EQ(Late(endless, walk), 0u);
}

Bytes OggPage(std::vector<uint8_t> segments, uint8_t flags = 0) {
  Bytes p;
  p.Put(0, std::string_view("OggS\0", 5)).U8(5, flags).U8(26, segments.size());
  size_t body = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    p.U8(27 + i, segments[i]);
    body += segments[i];
  }
  p.Fill(body, 0x77);
  return p;
}

TEST(MediaWalk, OggPages) {
  auto walk = [](RawFileReader& r) { return WalkOgg(r); };
  Bytes ogg = OggPage({30}, 2);
  for (int i = 0; i < 12; ++i) ogg.Append(OggPage({255, 10}));
  ogg.Append(OggPage({0}, 4));
  ASSERT_GE(ogg.size(), 3072u);
  EXPECT_EQ(Late(ogg, walk), ogg.size());
  // Shorter than 3,072 bytes: no size.
  Bytes short_ogg = OggPage({30}, 2);
  short_ogg.Append(OggPage({255, 255}));
  EXPECT_EQ(Late(short_ogg, walk), 0u);
}

Bytes FlvTag(uint8_t type, uint32_t size, uint32_t previous) {
  Bytes t(15);
  t.Be32(0, previous).U8(4, type).Int(5, size, 3, true);
  t.Fill(size, 0x22);
  return t;
}

TEST(MediaWalk, FlashVideoTags) {
  Bytes flv;
  flv.Put(0, "FLV\x01").U8(4, 5).Be32(5, 9);
  flv.Append(FlvTag(18, 100, 0)).Append(FlvTag(9, 500, 111)).Append(FlvTag(8, 40, 511));
  const uint64_t end = flv.size() + 4;  // the last tag's size field
  flv.Be32(flv.size(), 51);
  auto walk = [](RawFileReader& r) { return WalkFlv(r); };
  EXPECT_EQ(Late(flv, walk), end);
  Bytes bad = flv;
  bad.Be32(9 + 15 + 100, 99);  // the second tag's previous-size field is wrong
  EXPECT_EQ(Late(bad, walk), 0u);
}

Bytes Ebml(std::string_view doctype, std::string_view segment_size) {
  Bytes content;
  content.Put(0, "\x42\x86\x81\x01").Append("\x42\x82").U8(6, 0x80 | doctype.size()).Append(doctype);
  Bytes b;
  b.Put(0, "\x1A\x45\xDF\xA3").U8(4, 0x80 | content.size()).Append(content);
  b.Append("\x18\x53\x80\x67").Append(segment_size);
  return b;
}

TEST(MediaWalk, MatroskaSegmentSize) {
  struct Case {
    const char* name;
    Bytes file;
    uint64_t want;
    int32_t type;
  } cases[] = {
      {"webm, 2-byte size", Ebml("webm", std::string_view("\x41\x00", 2)), 0, kTypeWebm},
      {"matroska, 4-byte size", Ebml("matroska", std::string_view("\x10\x00\x10\x00", 4)), 0,
       kTypeMkv},
      {"other doc type", Ebml("mka3", "\x81"), 0, kTypeEbml},
      {"unknown size", Ebml("webm", "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), 0, 0},
      {"size of zero byte", Ebml("webm", std::string_view("\0", 1)), 0, 0},
  };
  cases[0].want = cases[0].file.size() + 0x100;
  cases[1].want = cases[1].file.size() + 0x1000;
  cases[2].want = cases[2].file.size() + 1;
  for (const Case& c : cases) {
    int32_t type = kTypeMkv;
    const uint64_t got = Late(c.file, [&](RawFileReader& r) { return SizeMatroska(r, &type); });
    EXPECT_EQ(got, c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(type, c.type) << c.name;
    }
  }
}

TEST(MediaWalk, MagicLanternBlocksAndMidiTracks) {
  Bytes mlv;
  mlv.Put(0, "MLVI").Le32(4, 52).Fill(44, 0);
  mlv.Append(Bytes().Put(0, "VIDF").Le32(4, 1000).Fill(992, 1));
  mlv.Append(Bytes().Put(0, "NULL").Le32(4, 16).Fill(8, 0));
  Bytes bad_type = mlv;
  bad_type.Append(Bytes().Put(0, "AB-C").Le32(4, 100).Fill(92, 0));
  EXPECT_EQ(Late(mlv, [](RawFileReader& r) { return WalkMlv(r); }), mlv.size());
  EXPECT_EQ(Late(bad_type, [](RawFileReader& r) { return WalkMlv(r); }), mlv.size());

  Bytes mid;
  mid.Put(0, std::string_view("MThd\0\0\0\x06\0\x01\0\x02\0\x60", 14));
  mid.Append(Bytes().Put(0, "MTrk").Be32(4, 20).Fill(20, 0x90));
  mid.Append(Bytes().Put(0, "MTrk").Be32(4, 4).Fill(4, 0x90));
  EXPECT_EQ(Late(mid, [](RawFileReader& r) { return WalkMidi(r, kMax); }), mid.size());
}

// --- MP3 --------------------------------------------------------------------------

Bytes Id3(uint8_t version, size_t size) {
  Bytes b;
  b.Put(0, "ID3").U8(3, version).U8(4, 0);
  for (int i = 0; i < 4; ++i) b.U8(6 + i, (size >> (7 * (3 - i))) & 0x7F);
  b.Fill(size, 0);
  return b;
}

Bytes Frames(uint32_t header, int n) {
  Bytes f;
  for (int i = 0; i < n; ++i) {
    Bytes one;
    one.Be32(0, header).Fill(Mp3FrameLength(header) - 4, 0x55);
    f.Append(one);
  }
  return f;
}

TEST(MediaWalk, Mp3FrameLengths) {
  struct Case {
    uint32_t header;
    uint64_t length;
  } cases[] = {
      {0xFFFB9064, 417},  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
      {0xFFFB9264, 418},  // padded
      {0xFFFBA064, 522},  // 160 kbit/s
      {0xFFFB5064, 208},  // 64 kbit/s at 44.1 kHz
      {0xFFF37054, 182}, {0xFFF3A060, 313}, {0xFFF3A260, 314},
      {0xFFF35064, 261},  // MPEG-2 layer III, the walk's bit rate 40 at 22.05 kHz: no padding bit
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsMp3FrameHeader(c.header)) << std::hex << c.header;
    EXPECT_EQ(Mp3FrameLength(c.header), c.length) << std::hex << c.header;
  }
  for (uint32_t bad : {0xFFEB9064u, 0xFFF99064u, 0xFFFD0064u, 0xFFFBF064u, 0xFFFB9C64u}) {
    EXPECT_FALSE(IsMp3FrameHeader(bad)) << std::hex << bad;
  }
}

TEST(MediaWalk, Mp3EndsAtTheLastFrameAndItsTag) {
  const Bytes frames = Frames(0xFFFB9064, 20);
  Bytes plain = Id3(3, 300);
  plain.Fill(40, 0).Append(frames);  // zero padding before the first frame
  Bytes tagged = plain;
  tagged.Append(Bytes().Put(0, "TAG").Fill(125, 0x20));
  Bytes resync = Id3(3, 300);  // one stray byte between two frames
  resync.Append(Frames(0xFFFB9064, 3)).Fill(1, 0x00).Append(Frames(0xFFFB9064, 3));
  Bytes v24 = Id3(4, 300);
  v24.Append(frames);
  struct Case {
    const char* name;
    const Bytes& file;
    uint64_t want;
  } cases[] = {
      {"frames", plain, plain.size()},
      {"a version 1 tag after the last frame", tagged, tagged.size()},
      {"one byte of resynchronisation", resync, resync.size()},
      {"ID3 version 2.4", v24, 0},
  };
  for (const Case& c : cases) {
    // Text follows the file: the failed resynchronisation byte is not counted.
    EXPECT_EQ(Late(c.file, [](RawFileReader& r) { return WalkMp3(r, kMax); }, 2, 'q'), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace cr::test
