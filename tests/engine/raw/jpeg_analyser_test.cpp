#include <gtest/gtest.h>

#include <sstream>

#include "engine/raw/analysers/jpeg_analyser.h"
#include "workflow/scan/raw_file_info.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr::test {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(JpegAnalyser, RecogniseRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;
    bool want;
  };
  const std::vector<Case> cases = {
      {"JFIF", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}), true},
      {"Exif", Bytes({0xFF, 0xD8, 0xFF, 0xE1, 0, 16, 'E', 'x', 'i', 'f'}), true},
      {"exif lower case", Bytes({0xFF, 0xD8, 0xFF, 0xE1, 0, 16, 'e', 'x', 'i', 'f'}), true},
      {"jfif lower case", Bytes({0xFF, 0xD8, 0xFF, 0xE1, 0, 16, 'j', 'f', 'i', 'f'}), true},
      {"E0 without signature", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'A', 'V', 'I', '1'}), false},
      {"DB without signature", Bytes({0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0, 1, 2, 3}), true},
      {"E2", Bytes({0xFF, 0xD8, 0xFF, 0xE2, 0, 16, 'J', 'F', 'I', 'F'}), false},
      {"no SOI", Bytes({0xFF, 0xD9, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}), false},
  };
  FileJPGAnalyser a;
  EXPECT_EQ(a.GetCode(), 32);
  EXPECT_FALSE(a.NeedsStreaming());
  for (const Case& c : cases) {
    uint8_t sector[512] = {};
    std::copy(c.head.begin(), c.head.end(), sector);
    CRawFileInfo info;
    EXPECT_EQ(a.Recognise(sector, &info, nullptr), c.want) << c.name;
    EXPECT_EQ(info.type_id, c.want ? kTypeJpg : 0) << c.name;
    EXPECT_EQ(info.size, 0u) << c.name;
  }
}

struct FixtureFile {
  std::string name, kind, expect;
  uint64_t size;
};

std::vector<FixtureFile> ReadJpegManifest() {
  std::vector<FixtureFile> out;
  for (const std::string& line : ReadManifestLines(FixturePath("jpeg/manifest"))) {
    std::istringstream in(line);
    FixtureFile f;
    std::string sha, offset;
    in >> f.name >> f.size >> sha >> f.kind >> offset >> f.expect;
    out.push_back(f);
  }
  return out;
}

// The file at sector 3 of a device, with random filler around it.
MemoryDevice DeviceWith(const std::vector<uint8_t>& file, uint64_t tail_sectors = 16) {
  const uint64_t sectors = 3 + (file.size() + 511) / 512 + tail_sectors;
  MemoryDevice dev(sectors);
  FillPattern(dev);
  std::copy(file.begin(), file.end(), dev.Bytes().begin() + 3 * 512);
  return dev;
}

uint64_t SizeOf(MemoryDevice& dev) {
  FileJPGAnalyser a;
  CRawFileInfo info(3, 0, 32, 32, &a);
  a.DetermineSize(&info, &dev);
  return info.size;
}

// Every photo of the fixture set gets its exact length: baseline ones by the
// end search, progressive and grey-scale ones by the walk through their scans.
TEST(JpegAnalyser, SizesRealPhotos) {
  auto files = ReadJpegManifest();
  ASSERT_GE(files.size(), 9u);
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    auto bytes = ReadWholeFile(FixturePath("jpeg/files/" + f.name));
    ASSERT_EQ(bytes.size(), f.size);
    MemoryDevice dev = DeviceWith(bytes);
    uint8_t first[512];
    ASSERT_TRUE(dev.ReadSectors(first, 3, 1));
    FileJPGAnalyser a;
    CRawFileInfo info;
    EXPECT_TRUE(a.Recognise(first, &info, nullptr));
    EXPECT_EQ(SizeOf(dev), f.expect == "sized" ? f.size : 0u);
  }
}

TEST(JpegAnalyser, SignatureCaseDecidesTheRule) {
  auto exif = ReadWholeFile(FixturePath("jpeg/files/exif_thumb.jpg"));
  std::copy_n("exif", 4, exif.begin() + 6);  // the Exif rule accepts any case
  MemoryDevice d1 = DeviceWith(exif);
  EXPECT_EQ(SizeOf(d1), exif.size());

  auto jfif = ReadWholeFile(FixturePath("jpeg/files/im_baseline.jpg"));
  std::copy_n("jfif", 4, jfif.begin() + 6);  // the JFIF rule wants it exact
  MemoryDevice d2 = DeviceWith(jfif);
  EXPECT_EQ(SizeOf(d2), 0u);
}

// A hand-made JPEG: SOI, APP0 JFIF, SOF0 (w x h), SOS, then `body`.
std::vector<uint8_t> TinyJpeg(int w, int h, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> j = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0,
                                  0, 1, 0, 1, 0, 0});
  auto sof = Bytes({0xFF, 0xC0, 0, 17, 8, h >> 8, h & 255, w >> 8, w & 255, 3, 1, 0x11, 0, 2,
                    0x11, 1, 3, 0x11, 1});
  auto sos = Bytes({0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
  j.insert(j.end(), sof.begin(), sof.end());
  j.insert(j.end(), sos.begin(), sos.end());
  j.insert(j.end(), body.begin(), body.end());
  return j;
}

TEST(JpegAnalyser, EndSearchLimits) {
  const uint64_t pos = 20 + 19 + 14;  // first byte after the SOS segment
  struct Case {
    const char* name;
    int w, h;
    std::vector<uint8_t> body;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"end marker", 10, 10, Bytes({1, 2, 0xFF, 0x00, 3, 0xFF, 0xD9}), pos + 5 + 2},
      {"no end within w*h*3", 1, 1, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), pos + 3 + 2},
      {"width 0", 0, 10, Bytes({0xFF, 0xD9}), pos + 2},
  };
  for (const Case& c : cases) {
    auto j = TinyJpeg(c.w, c.h, c.body);
    MemoryDevice dev(3 + 4);
    std::copy(j.begin(), j.end(), dev.Bytes().begin() + 3 * 512);
    EXPECT_EQ(SizeOf(dev), c.want) << c.name;
  }
}

TEST(JpegAnalyser, ScanWithoutFrameOrPastTheDeviceEndHasNoSize) {
  // SOS before any SOF0
  auto j = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                  0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0, 0xFF, 0xD9});
  MemoryDevice dev(3 + 2);
  std::copy(j.begin(), j.end(), dev.Bytes().begin() + 3 * 512);
  EXPECT_EQ(SizeOf(dev), 0u);
  // A segment length that points past the device end.
  auto k = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 'J', 'F', 'I', 'F'});
  MemoryDevice dev2(3 + 1);
  std::copy(k.begin(), k.end(), dev2.Bytes().begin() + 3 * 512);
  EXPECT_EQ(SizeOf(dev2), 0u);
}

// A hand-made progressive JPEG: SOI, APP0 JFIF, SOF2 (w x h), then `body`
// (scans, tables and the end as the case gives them).
std::vector<uint8_t> TinyProgressive(int w, int h, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> j = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0,
                                  0, 1, 0, 1, 0, 0});
  auto sof = Bytes({0xFF, 0xC2, 0, 11, 8, h >> 8, h & 255, w >> 8, w & 255, 1, 1, 0x11, 0});
  j.insert(j.end(), sof.begin(), sof.end());
  j.insert(j.end(), body.begin(), body.end());
  return j;
}

// Progressive photos are walked scan by scan: stuffed bytes and restart
// markers stay inside a scan, tables between scans are skipped by their
// lengths, and the end of image after the last scan ends the file. The
// carving walk falls back to the end search when the structure breaks; the
// checking walk gives no size then.
TEST(JpegAnalyser, ProgressiveScansAreWalkedToTheEnd) {
  const auto sos = Bytes({0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0});
  const auto dht = Bytes({0xFF, 0xC4, 0, 6, 0x10, 0xFF, 0xD9, 0xAA});  // holds FF D9
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto data1 = Bytes({1, 0xFF, 0x00, 2, 0xFF, 0xD0, 3});
  const auto data2 = Bytes({4, 5, 0xFF, 0xFF, 0xD1, 6});
  const auto eoi = Bytes({0xFF, 0xD9});
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int w, h;
    uint64_t carve;   // size by the carving walk, from the end of the body
    bool complete;
    bool verified;    // the checking walk gives the same size
  };
  const std::vector<Case> cases = {
      {"two scans, a table between", join({sos, data1, dht, sos, data2, eoi}), 20, 20, 0, true, true},
      {"a reserved marker in a scan", join({sos, data1, Bytes({0xFF, 0xC8}), data2, eoi}), 20, 20, 0,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = TinyProgressive(c.w, c.h, c.body);
    MemoryDevice dev(8);
    std::copy(j.begin(), j.end(), dev.Bytes().begin());
    RawFileReader r1(&dev, 0);
    const JpegMeasurement carve = FileJPGAnalyser::MeasureJpegFile(r1, 1u << 20);
    EXPECT_EQ(carve.size, j.size() - c.carve);
    EXPECT_EQ(carve.complete, c.complete);
    RawFileReader r2(&dev, 0);
    const JpegMeasurement check = FileJPGAnalyser::VerifyJpegFile(r2, 1u << 20);
    EXPECT_EQ(check.size, c.verified ? j.size() : 0u);
  }
  // No end of image within width x height x 3 bytes of the first scan: the
  // file ends at the limit, as a baseline one does.
  const auto j = TinyProgressive(1, 1, join({sos, Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})}));
  MemoryDevice dev(4);
  std::copy(j.begin(), j.end(), dev.Bytes().begin());
  RawFileReader r(&dev, 0);
  EXPECT_EQ(FileJPGAnalyser::MeasureJpegFile(r, 1u << 20).size, 20u + 13 + 10 + 3 + 2);
}

TEST(RawFileReader, WindowsAndDeviceEnd) {
  MemoryDevice dev(3000);
  FillPattern(dev);
  RawFileReader r(&dev, 10);
  const uint8_t* p = r.Peek(0, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PatternSectorNumber(p), 10u);
  const uint64_t reads = dev.reads;
  // Up to one sector past the window's end comes from the same read.
  p = r.Peek(RawFileReader::kWindowBytes + 4, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(dev.reads, reads + 1);  // a new window
  p = r.Peek(RawFileReader::kWindowBytes - 8, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(PatternSectorNumber(p + 8), 10u + 1024);
  // The last window: only the sectors left before the device end.
  const uint64_t last = (3000 - 10 - 1) * 512;  // first byte of the last sector
  EXPECT_NE(r.Peek(last, 512), nullptr);
  EXPECT_EQ(r.Peek(last, 513), nullptr);
  EXPECT_EQ(r.Peek(last + 512, 1), nullptr);
  uint64_t avail = 0;
  ASSERT_NE(r.PeekSpan(last, &avail), nullptr);
  EXPECT_EQ(avail, 512u);
  dev.FailSector(2500);
  RawFileReader r2(&dev, 2000);
  EXPECT_EQ(r2.Peek(0, 1), nullptr);
}

}  // namespace
}  // namespace cr::test
