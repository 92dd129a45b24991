// Carved files are bounded: a file whose end cannot be told stops where the
// next carved file starts, a file that starts inside one of its own type read
// to its checked end is part of that one, and only so many files of one type
// (and of all types) may cover any sector. Hostile media whose every sector
// starts a file claim no more than a small multiple of their size, and a real
// gzip file in noise is still carved with exactly its bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_search_controller.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "tests/engine/raw/raw_test_util.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace cr::test {
namespace {

constexpr uint64_t kS = 512;

bool StartsWith(const uint8_t* d, const char* s) { return std::memcmp(d, s, std::strlen(s)) == 0; }

// A fake analyser of type `type` for sectors starting with `tag`.
std::unique_ptr<FakeAnalyser> Tagged(int32_t type, const char* tag) {
  auto a = std::make_unique<FakeAnalyser>(type, type);
  a->Sig(0, tag);
  std::string t(tag);
  a->accept = [t](const uint8_t* d) { return StartsWith(d, t.c_str()); };
  return a;
}

// The sizes of the set's files by start sector.
std::map<uint64_t, uint64_t> Sizes(const CRawFileSet& set) {
  std::map<uint64_t, uint64_t> out;
  for (CRawFileInfo* f : set) out[f->start_sector] = f->size;
  return out;
}

// A file whose size is a bound stops where the next carved file (of any type)
// starts, or at the device end; a size from the format's rule or a checked
// end is kept. The next file here starts after the bounded one was sized (the
// ring holds 20 sectors), so the bound is applied at the end of the scan too.
TEST(CarveBounds, FilesOfUnknownEndStopAtTheNextCarvedFile) {
  struct Case {
    const char* name;
    int32_t evidence;     // DetermineSize's answer
    bool size_is_bound;   // the header-sized file marks its size as a bound
    uint64_t late_at_2, late_at_50, header_at_20;
  } cases[] = {
      {"size from the rule", 1, false, 40 * kS, 14 * kS, 30 * kS},
      {"checked own end", kRawSizeOwnEnd, false, 40 * kS, 14 * kS, 30 * kS},
      {"bound only", kRawSizeOpenEnd, true, 18 * kS, 14 * kS, 20 * kS},
      {"checked up to a bound", kRawSizeValidToBound, true, 18 * kS, 14 * kS, 20 * kS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto late = Tagged(10, "LATE");
    late->evidence = c.evidence;
    late->determine = [](CRawFileInfo* info, IStorageDev*) { info->size = 40 * kS; };
    auto head = Tagged(20, "HEAD");
    head->size = 30 * kS;
    head->size_is_bound = c.size_is_bound;
    auto other = Tagged(30, "OTHR");
    other->size = kS;
    InstallAnalysers(std::move(late), std::move(head), std::move(other));
    MemoryDevice dev(64);
    Put(dev.Bytes(), 2 * kS, "LATE");
    Put(dev.Bytes(), 20 * kS, "HEAD");
    Put(dev.Bytes(), 40 * kS, "OTHR");
    Put(dev.Bytes(), 50 * kS, "LATE");
    CRAWSearchController ctl;
    CRawFileSet set;
    ScanWith(ctl, dev, set, 1);
    const auto sizes = Sizes(set);
    EXPECT_EQ(sizes.at(2), c.late_at_2);
    EXPECT_EQ(sizes.at(20), c.header_at_20);
    EXPECT_EQ(sizes.at(40), kS);  // a file inside another type's file is still offered
    EXPECT_EQ(sizes.at(50), c.late_at_50);
  }
}

// A file starting inside one of its own type that was read to its checked end
// is data of that one: it is not even sized. Inside a file whose end was not
// checked it is offered as before, and a file of another type always is.
TEST(CarveBounds, FileInsideOneOfItsTypeReadToItsCheckedEnd) {
  struct Case {
    const char* name;
    int32_t evidence;
    uint64_t inner_size;
    int sized;
  } cases[] = {
      {"checked end: part of the outer file", kRawSizeOwnEnd, 0, 2},
      {"end from the rule: a file of its own", 1, 20 * kS, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gz = Tagged(28, "GZIP");
    gz->evidence = c.evidence;
    gz->determine = [](CRawFileInfo* info, IStorageDev*) { info->size = 20 * kS; };
    auto other = Tagged(30, "OTHR");
    other->size = kS;
    auto list = InstallAnalysers(std::move(gz), std::move(other));
    MemoryDevice dev(64);
    Put(dev.Bytes(), 0, "GZIP");
    Put(dev.Bytes(), 8 * kS, "GZIP");   // inside the first
    Put(dev.Bytes(), 12 * kS, "OTHR");  // inside both
    Put(dev.Bytes(), 30 * kS, "GZIP");  // after their end
    CRAWSearchController ctl;
    CRawFileSet set;
    ScanWith(ctl, dev, set, 4);
    const auto sizes = Sizes(set);
    EXPECT_EQ(sizes.at(0), 20 * kS);
    EXPECT_EQ(sizes.at(8), c.inner_size);
    EXPECT_EQ(sizes.at(12), kS);
    EXPECT_EQ(sizes.at(30), 20 * kS);
    EXPECT_EQ(list[0]->determine_calls, c.sized);
  }
}

// Files that all claim far more than the medium: only so many of one type,
// and of all types together, may cover a sector; the files behind them are
// not offered, and those that start after the earlier ones end are again.
TEST(CarveBounds, OnlySoManyFilesCoverASector) {
  struct Case {
    const char* name;
    bool one_type;
    uint64_t file_sectors;
    size_t bound;
  } cases[] = {
      {"one type, to the device end", true, 1000, CRAWSearchController::kMaxOverlapPerType},
      {"one type, six sectors each", true, 6, CRAWSearchController::kMaxOverlapPerType},
      {"a type per sector, to the device end", false, 1000, CRAWSearchController::kMaxOverlapAllTypes},
  };
  constexpr uint64_t kSectors = 48;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type comes from the sector's second byte, unless all share one.
    struct Typed : FakeAnalyser {
      using FakeAnalyser::FakeAnalyser;
      bool Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController* ctl) override {
        if (!FakeAnalyser::Recognise(d, info, ctl)) return false;
        info->type_id = one_type_ ? 7 : 1 + d[1];
        info->size = bytes_;
        return true;
      }
      bool one_type_ = true;
      uint64_t bytes_ = 0;
    };
    auto t = std::make_unique<Typed>(1);
    t->Sig(0, "F");
    t->accept = [](const uint8_t* d) { return d[0] == 'F'; };
    t->one_type_ = c.one_type;
    t->bytes_ = c.file_sectors * kS;
    InstallAnalysers(std::move(t));
    MemoryDevice dev(kSectors);
    for (uint64_t s = 0; s < kSectors; ++s) {
      dev.Sector(s)[0] = 'F';
      dev.Sector(s)[1] = static_cast<uint8_t>(s);
    }
    CRAWSearchController ctl;
    CRawFileSet set;
    ScanWith(ctl, dev, set, 8);
    // How many offered files of one type, and of all, cover each sector.
    std::vector<std::map<int32_t, size_t>> per_type(kSectors);
    std::vector<size_t> all(kSectors, 0);
    size_t offered = 0;
    uint64_t claimed = 0;
    for (CRawFileInfo* f : set) {
      if (f->size == 0) continue;
      ++offered;
      claimed += f->size;
      for (uint64_t s = f->start_sector; s < kSectors && s * kS < f->start_sector * kS + f->size; ++s) {
        ++per_type[s][f->type_id];
        ++all[s];
      }
    }
    for (uint64_t s = 0; s < kSectors; ++s) {
      EXPECT_LE(all[s], CRAWSearchController::kMaxOverlapAllTypes) << s;
      for (const auto& [type, n] : per_type[s]) EXPECT_LE(n, CRAWSearchController::kMaxOverlapPerType) << s;
    }
    EXPECT_LE(claimed, c.bound * kSectors * kS);
    if (c.file_sectors >= kSectors) {
      EXPECT_EQ(offered, c.bound);  // the first ones, in start order
      for (uint64_t s = 0; s < c.bound; ++s) EXPECT_NE(set.Find(s)->size, 0u) << s;
    } else {
      EXPECT_GT(offered, kSectors / 2);  // files after the earlier ones' end are offered again
    }
  }
}

// --- real analysers on hostile and ordinary media ------------------------------

class CarveMedia : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetScanSettings(); }
  void TearDown() override {
    GetScanSettings() = saved_;
    RebuildAnalyserList({});
  }
  ScanSettings saved_;
};

// One RAW scan through the driver with only `type` selected.
void CarveWithType(IStorageDev& dev, CRawFileSet& set, int32_t type) {
  GetScanSettings().SelectedFileTypes = {type};
  CRAWSearchController raw;
  raw.SetRawFileSet(&set);
  CIntelligentSearchController driver;
  driver.AddController(&raw);
  driver.SetDevice(&dev);
  ASSERT_TRUE(driver.Run(nullptr));
}

// Every sector of the medium starts with `head`, noise behind it (without
// FF bytes, so that no JPEG end marker turns up).
std::vector<uint8_t> EverySector(uint64_t bytes, const std::vector<uint8_t>& head) {
  std::vector<uint8_t> out(bytes);
  std::mt19937 rng(11);
  for (auto& b : out) {
    b = static_cast<uint8_t>(rng());
    if (b == 0xFF) b = 0xFE;
  }
  for (uint64_t s = 0; s < bytes; s += kS) std::memcpy(out.data() + s, head.data(), head.size());
  return out;
}

TEST_F(CarveMedia, EverySectorStartingAFileClaimsLittleMoreThanTheMedium) {
  const std::vector<uint8_t> gzip_header{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3};
  std::vector<uint8_t> gzip_chain = gzip_header;
  // A stored block that ends where the same block of the sector 128 further
  // on starts: from every sector the stream inflates to the medium's end.
  gzip_chain.insert(gzip_chain.end(), {0x00, 0xFB, 0xFF, 0x04, 0x00});
  const std::vector<uint8_t> jpeg{
      0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
      0xFF, 0xC0, 0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0, 0x03, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1,
      0xFF, 0xDA, 0x00, 0x0C, 0x03, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
  // A bitmap header stating 4 GiB.
  std::vector<uint8_t> bmp(18, 0);
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[2] = bmp[3] = bmp[4] = bmp[5] = 0xFF;
  bmp[14] = 40;

  struct Case {
    const char* name;
    int32_t type;
    uint64_t bytes;
    std::vector<uint8_t> head;
    uint64_t most_claimed;
  } cases[] = {
      // Noise behind the header breaks every stream: none is a gzip file.
      {"gzip header and noise", 28, 4 << 20, gzip_header, 4 << 20},
      {"gzip stream whole to the medium's end", 28, 4 << 20, gzip_chain, 4 << 20},
      {"baseline JPEG that never ends", 32, 512 << 10, jpeg, 512 << 10},
      {"bitmap header stating 4 GiB", 8, 1 << 20,  bmp,
       CRAWSearchController::kMaxOverlapPerType * (1 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDevice dev(EverySector(c.bytes, c.head));
    CRawFileSet set;
    CarveWithType(dev, set, c.type);
    EXPECT_EQ(set.Size(), c.bytes / kS) << "every sector is recognised";
    uint64_t claimed = 0;
    for (CRawFileInfo* f : set) claimed += f->size;
    EXPECT_LE(claimed, c.most_claimed);
  }
}

struct GzipRow {
  std::string name, sha, expect;
  uint64_t size = 0, offset = 0;
};

// gzip files made by gzip in noise: each is carved with exactly its bytes;
// a gzip stored inside another one is part of it and not offered again.
TEST_F(CarveMedia, RealGzipFilesInNoiseAreCarvedAtTheirSize) {
  std::vector<GzipRow> rows;
  for (const std::string& line : ReadManifestLines(FixturePath("carve_gzip/manifest"))) {
    std::istringstream in(line);
    GzipRow r;
    in >> r.name >> r.size >> r.sha >> r.offset >> r.expect;
    rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), 3u);
  MemoryDevice dev(ReadWholeFile(FixturePath("carve_gzip/noise.img")));
  CRawFileSet set;
  CarveWithType(dev, set, 28);
  size_t offered = 0;
  for (CRawFileInfo* f : set) offered += f->size != 0;
  EXPECT_EQ(offered, 2u);
  for (const GzipRow& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.offset % kS, 0u);
    CRawFileInfo* info = set.Find(r.offset / kS);
    ASSERT_NE(info, nullptr) << "its first sector is recognised";
    EXPECT_EQ(info->type_id, kTypeGz);
    if (r.expect == "inside") {
      EXPECT_EQ(info->size, 0u);
      continue;
    }
    ASSERT_EQ(info->size, r.size);
    EXPECT_EQ(Sha256Hex(dev.Bytes().data() + r.offset, info->size), r.sha);
  }
}

}  // namespace
}  // namespace cr::test
