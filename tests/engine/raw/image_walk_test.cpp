// The picture walks on hand-made files: PNG chunks, GIF blocks, PSD image
// data, TIFF strips (SHORT and LONG arrays, the directory after the data,
// both byte orders) and the camera-raw type step and directory walk with
// its loops and budget, and the Canon CRW trailer search.

#include <gtest/gtest.h>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"
#include "engine/raw/analysers/image_analysers.h"
#include "engine/raw/analysers/tiff_files.h"
#include "tests/engine/raw/walker_test_util.h"

namespace cr::test {
namespace {

constexpr uint64_t kMax = 50'000'000;

// --- PNG ----------------------------------------------------------------------

Bytes Chunk(std::string_view type, uint32_t length, bool fill = true) {
  Bytes c;
  c.Be32(0, length).Put(4, type);
  if (fill) c.Fill(length, 0x61);
  c.Fill(4, 0xCC);
  return c;
}

Bytes PngHead() {
  Bytes p;
  p.Put(0, "\x89PNG\r\n\x1A\n");
  Bytes ihdr = Chunk("IHDR", 13);
  ihdr.Be32(8, 40).Be32(12, 30);
  return p.Append(ihdr);
}

TEST(ImageWalk, PngChunks) {
  auto walk = [](RawFileReader& r) { return WalkPng(r); };
  Bytes png = PngHead();
  png.Append(Chunk("tEXt", 20)).Append(Chunk("IDAT", 3000)).Append(Chunk("IEND", 0));
  EXPECT_EQ(WalkOn(png.data(), walk), png.size());

  // A chunk of 20,971,521 bytes or more after IDAT: the file ends before it;
  // without IDAT there is no size.
  Bytes big = PngHead();
  big.Append(Chunk("IDAT", 100));
  const uint64_t before = big.size();
  big.Be32(before, 20'971'521).Put(before + 4, "IDAT").Fill(600, 0);
  EXPECT_EQ(WalkOn(big.data(), walk), before);
  Bytes no_idat = PngHead();
  no_idat.Be32(no_idat.size(), 20'971'521).Put(no_idat.size() + 4, "IDAT").Fill(600, 0);
  EXPECT_EQ(WalkOn(no_idat.data(), walk), 0u);
  // A chunk of exactly 20,971,520 bytes is walked over (and then past the
  // device end: no size).
  Bytes limit = PngHead();
  limit.Append(Chunk("IDAT", 100));
  limit.Be32(limit.size(), 20'971'520).Put(limit.size() + 4, "zzzz").Fill(600, 0);
  EXPECT_EQ(WalkOn(limit.data(), walk), 0u);
  Bytes not_ihdr = PngHead();
  not_ihdr.Put(12, "IHDx");
  EXPECT_EQ(WalkOn(not_ihdr.data(), walk), 0u);
}

// --- GIF ----------------------------------------------------------------------

Bytes GifImage(bool local_table) {
  Bytes d;
  d.U8(0, 0x2C).Le16(5, 8).Le16(7, 8).U8(9, local_table ? 0x81 : 0);
  if (local_table) d.Fill(12, 0x10);
  d.Fill(1, 2);                                 // code size
  d.Fill(1, 5).Fill(5, 0x99).Fill(1, 3).Fill(3, 0x98).Fill(1, 0);  // sub-blocks
  return d;
}

Bytes GifHead() {
  Bytes g;
  g.Put(0, "GIF89a").Le16(6, 8).Le16(8, 8).U8(10, 0x81).U8(12, 0).Fill(12, 0x20);  // 4 colours
  return g;
}

TEST(ImageWalk, GifBlocks) {
  auto walk = [](RawFileReader& r) { return WalkGif(r); };
  const Bytes control = Bytes().U8(0, 0x21).U8(1, 0xF9).U8(2, 4).Fill(4, 0).Fill(1, 0);
  Bytes animated = GifHead();
  animated.Append(Bytes().Put(0, "\x21\xFF\x0BNETSCAPE2.0\x03\x01").Fill(3, 0));
  for (int i = 0; i < 3; ++i) animated.Append(control).Append(GifImage(i == 1));
  animated.Fill(1, 0x3B);
  EXPECT_EQ(WalkOn(animated.data(), walk), animated.size());

  // A comment between the last image and the trailer: no image follows it
  // within 512 bytes, so there is no size.
  Bytes comment = GifHead();
  comment.Append(GifImage(false)).Append(Bytes().Put(0, "\x21\xFE\x05hello").Fill(1, 0));
  comment.Fill(1, 0x3B);
  EXPECT_EQ(WalkOn(comment.data(), walk), 0u);

  // Sub-blocks without end: the budget ends the walk without a size.
  Bytes endless = GifHead();
  endless.Append(Bytes().U8(0, 0x21).U8(1, 0xFE));
  endless.data().resize(endless.size() + 2 * (kRawWalkBudget + 2), 1);
  EXPECT_EQ(WalkOn(endless.data(), walk), 0u);
}

// --- PSD ----------------------------------------------------------------------

Bytes PsdHead(uint16_t channels, uint32_t height, uint32_t width, uint16_t depth, uint16_t compression) {
  Bytes p;
  p.Put(0, "8BPS").Be16(4, 1).Be16(12, channels).Be32(14, height).Be32(18, width).Be16(22, depth);
  p.Be32(26, 4).Fill(4, 0);                 // colour-mode data
  p.Fill(4, 0).Be32(p.size() - 4, 10).Fill(10, 0x72);  // image resources
  p.Fill(4, 0);                             // layer and mask: empty
  p.Fill(2, 0).Be16(p.size() - 2, compression);
  return p;
}

TEST(ImageWalk, PsdImageData) {
  auto walk = [](RawFileReader& r) { return SizePsd(r, kMax); };
  Bytes raw = PsdHead(3, 10, 20, 8, 0);
  raw.Fill(3 * 10 * 20, 0x40);
  EXPECT_EQ(WalkOn(raw.data(), walk), raw.size());

  Bytes rle = PsdHead(2, 3, 20, 8, 1);
  uint64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    rle.Fill(2, 0).Be16(rle.size() - 2, 7 + i);
    total += 7 + i;
  }
  rle.Fill(total, 0x80);
  EXPECT_EQ(WalkOn(rle.data(), walk), rle.size());

  // channels x height x width x depth does not fit in 64 bits: no size.
  Bytes wrap = PsdHead(65535, 0xFFFFFFFF, 0xFFFFFFFF, 65535, 0);
  EXPECT_EQ(WalkOn(wrap.data(), walk), 0u);
  Bytes other = PsdHead(3, 10, 20, 8, 2);
  EXPECT_EQ(WalkOn(other.data(), walk), 0u);
}

// --- TIFF ---------------------------------------------------------------------

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  uint32_t value;  // the value or the offset of the out-of-line values
};

// Writes a directory at `at` with `entries` and the next-directory offset.
void Directory(Bytes& b, bool big, size_t at, const std::vector<Entry>& entries, uint32_t next = 0) {
  b.Int(at, entries.size(), 2, big);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t e = at + 2 + 12 * i;
    const Entry& x = entries[i];
    b.Int(e, x.tag, 2, big).Int(e + 2, x.type, 2, big).Int(e + 4, x.count, 4, big);
    if (x.type == 3 && x.count == 1) {
      b.Int(e + 8, x.value, 2, big).Int(e + 10, 0, 2, big);
    } else {
      b.Int(e + 8, x.value, 4, big);
    }
  }
  b.Int(at + 2 + 12 * entries.size(), next, 4, big);
}

Bytes TiffHead(bool big, uint32_t first) {
  Bytes b;
  b.Put(0, big ? std::string_view("MM\0\x2A", 4) : std::string_view("II\x2A\0", 4));
  b.Int(4, first, 4, big);
  return b;
}

// A TIFF as libtiff writes it: strips first, then the directory, then its
// out-of-line values (the strip arrays, a resolution).
Bytes LibtiffLayout(bool big, int strips, uint16_t count_type) {
  const uint32_t strip = 300;
  const uint32_t dir = 8 + strips * strip;
  const size_t n = 6;
  const uint32_t values = dir + 2 + 12 * n + 4;
  Bytes b = TiffHead(big, dir);
  b.Fill(strips * strip, 0x5D);
  const uint32_t offsets_at = values, counts_at = values + 4 * strips,
                 resolution_at = counts_at + (count_type == 3 ? 2 : 4) * strips;
  std::vector<Entry> e = {{256, 3, 1, 16}, {257, 3, 1, static_cast<uint32_t>(16 * strips)}};
  if (strips == 1) {
    e.push_back({273, 4, 1, 8});
    e.push_back({279, count_type, 1, strip});
  } else {
    e.push_back({273, 4, static_cast<uint32_t>(strips), offsets_at});
    e.push_back({279, count_type, static_cast<uint32_t>(strips), counts_at});
  }
  e.push_back({282, 5, 1, resolution_at});
  e.push_back({283, 3, 1, 72});
  Directory(b, big, dir, e);
  if (strips > 1) {
    for (int i = 0; i < strips; ++i) {
      b.Int(offsets_at + 4 * i, 8 + i * strip, 4, big);
      b.Int(counts_at + (count_type == 3 ? 2 : 4) * i, strip, count_type == 3 ? 2 : 4, big);
    }
  }
  b.Int(resolution_at, 72, 4, big).Int(resolution_at + 4, 1, 4, big);
  return b;
}

TEST(ImageWalk, TiffStripsAndDirectory) {
  auto walk = [](RawFileReader& r) { return SizeTiff(r, kMax); };
  struct Case {
    const char* name;
    Bytes file;
    uint64_t want;
  } cases[] = {
      {"little-endian, one strip, directory last", LibtiffLayout(false, 1, 4), 0},
      {"big-endian, one strip", LibtiffLayout(true, 1, 3), 0},
      {"many strips, SHORT byte counts", LibtiffLayout(false, 7, 3), 0},
      {"many strips, LONG byte counts, big-endian", LibtiffLayout(true, 7, 4), 0},
  };
  for (Case& c : cases) EXPECT_EQ(WalkOn(c.file.data(), walk), c.file.size()) << c.name;

  // Data after the directory: the strips give the end.
  Bytes data_last = TiffHead(false, 8);
  Directory(data_last, false, 8, {{273, 4, 1, 200}, {279, 4, 1, 1000}});
  data_last.data().resize(1200, 0x11);
  EXPECT_EQ(WalkOn(data_last.data(), walk), 1200u);
  // Tiles only: size 0.
  Bytes tiled = TiffHead(true, 8);
  Directory(tiled, true, 8, {{322, 3, 1, 16}, {324, 4, 1, 100}, {325, 4, 1, 100}});
  tiled.Fill(300, 0);
  EXPECT_EQ(WalkOn(tiled.data(), walk), 0u);
  // A strip array that ends past the maximal size is not read: no size.
  Bytes far = TiffHead(false, 8);
  Directory(far, false, 8, {{273, 4, 0x10000000, 100}, {279, 4, 0x10000000, 200}});
  far.Fill(300, 0);
  EXPECT_EQ(WalkOn(far.data(), walk), 0u);
  // A directory with more than 512 entries: no size.
  Bytes many = TiffHead(false, 8);
  many.Le16(8, 513).Fill(600, 0);
  EXPECT_EQ(WalkOn(many.data(), walk), 0u);
}

// --- camera raw ---------------------------------------------------------------

// A little-endian TIFF with a Make (and Model) string after its directory.
Bytes CameraTiff(std::string_view make, std::string_view model) {
  Bytes b = TiffHead(false, 8);
  const uint32_t strings = 8 + 2 + 12 * 4 + 4;
  const uint32_t model_at = strings + static_cast<uint32_t>((make.size() + 2) / 2 * 2);
  const uint32_t data = model_at + static_cast<uint32_t>(model.size() + 1);
  Directory(b, false, 8,
            {{271, 2, static_cast<uint32_t>(make.size() + 1), strings},
             {272, 2, static_cast<uint32_t>(model.size() + 1), model_at},
             {273, 4, 1, data}, {279, 4, 1, 64}});
  b.Put(strings, make).Put(model_at, model);
  b.Fill(64 + data - b.size(), 0x3C);
  return b;
}

TEST(ImageWalk, CameraRawTypeFromTheMake) {
  struct Case {
    const char* name;
    Bytes file;
    int32_t given, want;
  } cases[] = {
      {"Sony DSC-R1", CameraTiff("SONY", "DSC-R1"), kTypeArw, kTypeSr2},
      {"other Sony", CameraTiff("SONY", "DSLR-A100"), kTypeArw, kTypeArw},
      {"Canon", CameraTiff("Canon", "Canon EOS"), kTypeArw, kTypeDng},
      {"Nikon keeps the given type", CameraTiff("NIKON CORPORATION", "D70"), kTypeArw, kTypeArw},
      {"no Make, SONY in the data", TiffHead(false, 8).Put(100, "xxSONYxx"), 0, kTypeArw},
      {"no Make at all", TiffHead(false, 8), 0, 0},
  };
  for (Case& c : cases) {
    c.file.data().resize(2048, 0);
    EXPECT_EQ(CameraRawType(c.file.data().data(), 2048, c.given), c.want) << c.name;
  }
}

TEST(ImageWalk, CameraRawDirectoryTree) {
  // A CR2-like file: four directories in a chain; the first names an Exif
  // directory and holds an embedded JPEG, the third a strip array
  // (SHORT counts), the last the raw data.
  Bytes b = TiffHead(false, 16);
  b.Put(8, std::string_view("CR\x02\0\0\0\0\0", 8));
  Directory(b, false, 16, {{34665, 4, 1, 200}, {513, 4, 1, 1000}, {514, 4, 1, 500}}, 100);
  Directory(b, false, 100, {{273, 4, 1, 1500}, {279, 4, 1, 100}}, 300);
  Directory(b, false, 200, {{33434, 5, 1, 260}});
  Directory(b, false, 300, {{273, 4, 3, 400}, {279, 3, 3, 420}}, 500);
  b.Le32(400, 1600).Le32(404, 1700).Le32(408, 1800).Le16(420, 50).Le16(422, 50).Le16(424, 77);
  Directory(b, false, 500, {{273, 4, 1, 2000}, {279, 4, 1, 6000}});
  b.data().resize(8000, 0x2E);
  auto dev = DeviceWith(b.data(), 24);
  EXPECT_EQ(WalkCameraRaw(dev.get(), 0), 8000u);

  // The next-directory pointer of the last directory points back at the
  // first: walked once, same size.
  Bytes loop = b;
  loop.Le32(500 + 2 + 24, 16);
  dev = DeviceWith(loop.data(), 24);
  EXPECT_EQ(WalkCameraRaw(dev.get(), 0), 8000u);
  // An Exif directory pointing at a directory past the device: no size.
  Bytes lost = b;
  lost.Le32(16 + 2 + 8, 0x7FFFFFF0);
  dev = DeviceWith(lost.data(), 24);
  EXPECT_EQ(WalkCameraRaw(dev.get(), 0), 0u);
}

// Directories that list sub-directories (tag 330, 32 offsets each, the
// given indices repeated); a directory with an empty list is a leaf.
Bytes SubDirectories(const std::vector<std::vector<uint32_t>>& lists) {
  const uint32_t stride = 2 + 12 + 4 + 4 * 32;
  Bytes b = TiffHead(false, 16);
  for (uint32_t i = 0; i < lists.size(); ++i) {
    const uint32_t at = 16 + i * stride;
    if (lists[i].empty()) {
      Directory(b, false, at, {{256, 3, 1, 8}});
      continue;
    }
    Directory(b, false, at, {{330, 4, 32, at + 18}});
    for (uint32_t k = 0; k < 32; ++k) b.Le32(at + 18 + 4 * k, 16 + lists[i][k % lists[i].size()] * stride);
  }
  b.Fill(9000, 0);
  return b;
}

TEST(ImageWalk, CameraRawWalkBudget) {
  // Root lists A and B, each lists leaf C, 32 times over: 1 + 32 + 1024
  // walks without the set of walked directories, 4 with it.
  auto dev = DeviceWith(SubDirectories({{1, 2}, {3}, {3}, {}}).data());
  EXPECT_GT(WalkCameraRaw(dev.get(), 0), 0u);
  // Root lists 32 directories that each list 32 others: 1,057 distinct
  // directories, past the budget of 256 walks: no size.
  std::vector<std::vector<uint32_t>> wide(1 + 32 + 1024);
  for (uint32_t k = 0; k < 32; ++k) {
    wide[0].push_back(1 + k);
    for (uint32_t m = 0; m < 32; ++m) wide[1 + k].push_back(33 + 32 * k + m);
  }
  dev = DeviceWith(SubDirectories(wide).data());
  EXPECT_EQ(WalkCameraRaw(dev.get(), 0), 0u);
}

TEST(ImageWalk, PlainLittleEndianTiffTakenAsCameraRawIsCarvedAsTiff) {
  Bytes tif = LibtiffLayout(false, 3, 3);
  tif.data().resize(std::max<size_t>(tif.size(), 100), 0);
  for (int32_t code : {kTypeCr2, kTypeDng, kTypeArw, kTypeSr2}) {
    auto a = std::make_unique<TiffFiles>(code);
    // The 8192-byte head must be readable.
    const CRawFileInfo info = SizeLate(*a, tif.data(), 20);
    if (code == 69) {  // its first directory is not at 16: not a CR2 candidate
      EXPECT_EQ(info.type_id, -1);
      continue;
    }
    EXPECT_EQ(info.type_id, kTypeTif) << code;
    EXPECT_EQ(info.size, tif.size()) << code;
  }
}

// --- Canon CRW ------------------------------------------------------------------

TEST(ImageWalk, CrwTrailerSearch) {
  auto walk = [](RawFileReader& r) { return FindCrwTrailer(r); };
  Bytes crw;
  crw.Put(0, "II").Le32(2, 26).Put(6, "HEAPCCDR");
  const uint64_t end = 1'048'576 + 5000;
  crw.data().resize(end, 0x0A);  // many line feeds that are not the trailer
  crw.Put(end - 14, "\x0A" "0").Le32(end - 4, static_cast<uint32_t>(end - 72));
  EXPECT_EQ(WalkOn(crw.data(), walk), end);
  // A trailer below 1 MiB is not looked at.
  Bytes small;
  small.Put(0, "II").Put(6, "HEAPCCDR").data().resize(5000, 0);
  small.Put(5000 - 14, "\x0A" "0").Le32(5000 - 4, 5000 - 72);
  EXPECT_EQ(WalkOn(small.data(), walk), 0u);
}

}  // namespace
}  // namespace cr::test
