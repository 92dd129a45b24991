// The archive walks on hand-made archives: ZIP records (data descriptors
// after the data included), RAR 4 blocks, the 7z start header, tar headers
// (folders and links do not end the archive) and gzip members inflated to
// their trailers.

#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/archive_analysers.h"
#include "tests/engine/raw/walker_test_util.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

constexpr uint64_t kMax = 50'000'000;

// --- ZIP ---------------------------------------------------------------------

Bytes ZipLocal(std::string_view name, std::string_view data, uint16_t flags = 0,
               uint32_t stated = UINT32_MAX, std::string_view extra = {}) {
  Bytes b;
  b.Put(0, "PK\x03\x04").Le16(4, 20).Le16(6, flags).Le16(8, 0);
  b.Le32(18, stated == UINT32_MAX ? data.size() : stated).Le32(22, data.size());
  b.Le16(26, name.size()).Le16(28, extra.size());
  b.Append(name).Append(extra).Append(data);
  return b;
}
Bytes ZipCentral(std::string_view name, std::string_view extra, std::string_view comment) {
  Bytes b;
  b.Put(0, "PK\x01\x02").Le16(28, name.size()).Le16(30, extra.size()).Le16(32, comment.size());
  b.Le32(42, 0);
  b.Append(name).Append(extra).Append(comment);
  return b;
}
Bytes ZipEnd(std::string_view comment) {
  Bytes b;
  b.Put(0, "PK\x05\x06").Le16(20, comment.size()).Append(comment);
  return b;
}
Bytes Descriptor(uint64_t compressed, bool zip64 = false) {
  Bytes b;
  b.Put(0, "PK\x07\x08").Le32(4, 0x12345678);
  if (zip64) {
    b.Le64(8, compressed).Le64(16, compressed);
  } else {
    b.Le32(8, compressed).Le32(12, compressed);
  }
  return b;
}

uint64_t Zip(const Bytes& b, size_t extra_sectors = 1, uint8_t tail = 0) {
  return WalkOn(b.data(), [](RawFileReader& r) { return WalkZip(r, kMax); }, extra_sectors, tail);
}

TEST(ArchiveWalk, ZipRecords) {
  const std::string data(700, 'd');
  Bytes plain = ZipLocal("a.txt", data);
  plain.Append(ZipCentral("a.txt", "UT\x05\0xxxxx", "a member comment"));
  plain.Append(ZipEnd("archive comment"));

  // Streamed: sizes 0 in the header, a descriptor after the data; the data
  // holds a false descriptor whose size does not match its distance.
  std::string tricky = data;
  tricky.replace(100, 16, std::string("PK\x07\x08\0\0\0\0\x05\0\0\0\x05\0\0\0", 16));
  Bytes streamed = ZipLocal("s.txt", tricky, 0x08, 0);
  streamed.Append(Descriptor(tricky.size()));
  streamed.Append(ZipCentral("s.txt", "", "")).Append(ZipEnd(""));

  // Zip64 streamed member: the descriptor holds 8-byte sizes.
  Bytes streamed64 = ZipLocal("z.txt", data, 0x08, 0xFFFFFFFF, std::string("\x01\0\x10\0", 4) + std::string(16, '\0'));
  streamed64.Append(Descriptor(data.size(), true)).Append(ZipEnd(""));

  Bytes no_descriptor = ZipLocal("s.txt", data, 0x08, 0);
  no_descriptor.Append(ZipEnd(""));

  Bytes bad_method = ZipLocal("a.txt", data);
  bad_method.Le16(8, 11);

  Bytes two = plain;
  two.Append(plain);  // a second archive directly behind the first is walked too

  struct Case {
    const char* name;
    const Bytes& file;
    uint64_t want;
  } cases[] = {
      {"local, central with extra and comments, end with comment", plain, plain.size()},
      {"data descriptor after the data", streamed, streamed.size()},
      {"Zip64 data descriptor", streamed64, streamed64.size()},
      {"streamed member without descriptor", no_descriptor, 0},
      {"compression method above 10", bad_method, 0},
      {"two archives back to back", two, two.size()},
  };
  for (const Case& c : cases) EXPECT_EQ(Zip(c.file), c.want) << c.name;
}

TEST(ArchiveWalk, ZipStopsAtMaxAndAtTheDeviceEnd) {
  Bytes one = ZipLocal("a", std::string(100, 'x'));
  Bytes many;
  for (int i = 0; i < 50; ++i) many.Append(one);
  const uint64_t record = one.size();
  // The walk goes on while pos <= max: it ends with the record that passes it.
  auto small_max = [&](RawFileReader& r) { return WalkZip(r, 10 * record + 1); };
  EXPECT_EQ(WalkOn(many.data(), small_max), 11 * record);
  // A record whose data the device end cuts still counts whole (its header
  // is read, not its data); the next header cannot be read and ends the walk.
  Bytes cut = many;
  cut.data().resize(many.size() - 50);
  EXPECT_EQ(WalkOn(cut.data(), [](RawFileReader& r) { return WalkZip(r, kMax); }, 0),
            50 * record);
}

// --- RAR 4 -----------------------------------------------------------------------

Bytes RarBlock(uint8_t type, uint16_t flags, Bytes rest, std::string_view add = {}) {
  Bytes b;
  b.U8(2, type).Le16(3, flags).Le16(5, 7 + rest.size());
  b.Append(rest).Append(add);
  return b;
}

TEST(ArchiveWalk, RarBlocks) {
  const std::string payload(900, 'p');
  Bytes file_rest;
  file_rest.Le32(0, payload.size()).Le32(4, payload.size()).U8(8, 2).Le16(19, 4).Put(25, "name");
  Bytes comment_rest;
  comment_rest.Le16(0, 20).Put(2, std::string(6, 'c'));
  Bytes service_rest = file_rest;

  Bytes rar;
  rar.Put(0, std::string_view("Rar!\x1A\x07\x00", 7));
  rar.Append(RarBlock(0x73, 0, Bytes().Le16(0, 0).Le32(2, 0)));
  rar.Append(RarBlock(0x74, 0x8000, file_rest, payload));
  rar.Append(RarBlock(0x75, 0, comment_rest, std::string(20, 'k')));
  rar.Append(RarBlock(0x7A, 0, service_rest, payload));
  const size_t before_end = rar.size();
  rar.Append(std::string_view("\xC4\x3D\x7B\x00\x40\x07\x00", 7));

  Bytes packed_larger = rar;  // the file block's packed size above its unpacked size
  packed_larger.Le32(7 + 13 + 7 + 4, 1);
  Bytes bad_first = rar;      // archive header of 9 bytes
  bad_first.Le16(7 + 5, 9);
  Bytes no_end = rar;
  no_end.data().resize(before_end);

  auto walk = [](RawFileReader& r) { return WalkRar(r, kMax); };
  EXPECT_EQ(WalkOn(rar.data(), walk), rar.size());
  EXPECT_EQ(WalkOn(no_end.data(), walk), before_end);
  EXPECT_EQ(WalkOn(packed_larger.data(), walk), 7u + 13u);
  EXPECT_EQ(WalkOn(bad_first.data(), walk), 0u);
  // A block whose header lies past the device end: no size.
  Bytes cut;
  cut.Put(0, std::string_view("Rar!\x1A\x07\x00", 7));
  cut.Append(RarBlock(0x73, 0, Bytes().Le16(0, 0).Le32(2, 0)));
  cut.Append(RarBlock(0x75, 0, Bytes().Le16(0, 60000)));
  EXPECT_EQ(WalkOn(cut.data(), walk, 0), 0u);
}

// --- 7z ------------------------------------------------------------------------

TEST(ArchiveWalk, SevenZipStartHeader) {
  auto header = [](uint64_t offset, uint64_t size) {
    Bytes b;
    b.Put(0, "7z\xBC\xAF\x27\x1C").U8(6, 0).U8(7, 4).Le64(12, offset).Le64(20, size);
    b.Fill(4096 - b.size(), 'x');
    return b;
  };
  struct Case {
    const char* name;
    uint64_t offset, size, want;
  } cases[] = {
      {"within the device", 1000, 100, 1132},
      {"next header size 0", 1000, 0, 0},
      {"past the device", 1ull << 40, 100, 0},
      {"sum wraps to a small number", UINT64_MAX - 40, 10, 0},
  };
  for (const Case& c : cases) {
    auto walk = [](RawFileReader& r) { return Size7z(r, 8192); };
    EXPECT_EQ(WalkOn(header(c.offset, c.size).data(), walk), c.want) << c.name;
  }
}

// --- tar -------------------------------------------------------------------------

Bytes TarHeader(std::string_view name, uint64_t size, char flag, bool ustar = true) {
  Bytes h(512);
  h.Put(0, name);
  char digits[16];
  snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(size));
  h.Put(124, std::string_view(digits, 11));
  h.U8(156, static_cast<uint8_t>(flag));
  if (ustar) h.Put(257, std::string_view("ustar\0" "00", 8));
  h.Put(148, "        ");
  unsigned sum = 0;
  for (uint8_t c : h.data()) sum += c;
  snprintf(digits, sizeof digits, "%06o", sum);
  h.Put(148, std::string_view(digits, 7));
  return h;
}

Bytes TarMember(std::string_view name, size_t size, char flag = '0') {
  Bytes m = TarHeader(name, size, flag);
  m.Fill((size + 511) / 512 * 512, 'd');
  return m;
}

TEST(ArchiveWalk, TarHeaders) {
  Bytes tree;  // tar -cf of a folder tree: folders first
  tree.Append(TarMember("dir/", 0, '5')).Append(TarMember("dir/sub/", 0, '5'));
  tree.Append(TarMember("dir/a.txt", 700)).Append(TarMember("dir/link", 0, '2'));
  tree.Append(TarMember("dir/sub/b.txt", 1024));
  const uint64_t tree_end = tree.size() + 512;  // the first zero block counts
  tree.Fill(1024, 0);

  Bytes empty_file;  // an empty regular file ends the walk after its header
  empty_file.Append(TarMember("a", 100)).Append(TarMember("empty", 0)).Append(TarMember("b", 100));

  Bytes bad_sum;  // a header whose checksum fails ends the archive before it
  bad_sum.Append(TarMember("a", 100)).Append(TarMember("b", 100));
  bad_sum.U8(1024 + 150, '7');

  Bytes garbage;  // a member followed by text
  garbage.Append(TarMember("a", 100)).Put(1024, std::string(1024, 'g'));

  Bytes not_first;  // no "ustar" and a printable first byte: not an archive
  not_first.Append(TarHeader("a", 100, '0', false)).Fill(512, 'd');

  struct Case {
    const char* name;
    const Bytes& file;
    uint64_t want;
  } cases[] = {
      {"folder tree", tree, tree_end},
      {"empty regular file", empty_file, 512 + 512 + 512},
      {"bad checksum", bad_sum, 1024},
      {"text after the member", garbage, 1024},
      {"first header without ustar", not_first, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WalkOn(c.file.data(), [](RawFileReader& r) { return WalkTar(r, kMax); }), c.want)
        << c.name;
  }
}

// --- gzip ------------------------------------------------------------------------

std::vector<uint8_t> Gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Text(size_t n, uint32_t seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return s;
}

class GzipSizing : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetScanSettings(); }
  void TearDown() override { GetScanSettings() = saved_; }
  ScanSettings saved_;
};

// A member counts when its trailer matches: the file is sized to the last
// such member and nothing inside it is another gzip file. A stream that
// breaks before its first trailer is no gzip file; one that is still whole
// where the data ends is sized that far, as a bound only.
TEST_F(GzipSizing, MembersAreInflatedToTheirTrailers) {
  GetScanSettings().MaxRawFileSize = 1'000'000;
  const std::vector<uint8_t> one = Gzip(Text(200000, 1));
  const std::vector<uint8_t> two = Gzip(Text(3000, 2));
  Bytes both;
  both.Append(one).Append(two);
  Bytes bad_crc;
  bad_crc.Append(one);
  bad_crc.data()[one.size() - 6] ^= 1;
  Bytes second_bad;
  second_bad.Append(one).Append(two);
  second_bad.data().back() ^= 1;  // the second member's length
  Bytes cut;
  cut.Append(one);
  cut.data().resize(one.size() - 9);
  Bytes broken;
  broken.Append(one);
  broken.data()[one.size() / 2] ^= 0x5A;
  constexpr size_t kTail = 4;
  const uint64_t cut_device = (cut.data().size() + 511) / 512 * 512 + kTail * 512;

  struct Case {
    const char* name;
    const std::vector<uint8_t>& file;
    uint64_t want;
    int32_t evidence;
  } cases[] = {
      {"one member", one, one.size(), kRawSizeOwnEnd},
      {"two members back to back", both.data(), both.size(), kRawSizeOwnEnd},
      {"second member fails: the first one's end", second_bad.data(), one.size(), kRawSizeOwnEnd},
      {"CRC-32 does not match: no size", bad_crc.data(), 0, 1},
      {"deflate data broken: no size", broken.data(), 0, 1},
      // The filler behind the cut inflates without error up to the device end.
      {"stream cut, whole to the device end", cut.data(), cut_device, kRawSizeValidToBound},
  };
  for (const Case& c : cases) {
    auto a = std::make_unique<FileGZAnalyser>();
    auto dev = DeviceWith(c.file, kTail, 0xA5);
    CRawFileInfo info;
    ASSERT_TRUE(a->Recognise(dev->Sector(0), &info, nullptr)) << c.name;
    EXPECT_EQ(info.type_id, kTypeGz) << c.name;
    EXPECT_EQ(a->DetermineSize(&info, dev.get()), c.evidence) << c.name;
    EXPECT_EQ(info.size, c.want) << c.name;
  }
}

TEST_F(GzipSizing, AStreamLongerThanTheMaximalSizeKeepsIt) {
  GetScanSettings().MaxRawFileSize = 5000;
  const std::vector<uint8_t> big = Gzip(Text(100000, 3));
  ASSERT_GT(big.size(), 5000u);
  auto a = std::make_unique<FileGZAnalyser>();
  EXPECT_EQ(SizeLate(*a, big).size, 5000u);
}

}  // namespace
}  // namespace cr::test
