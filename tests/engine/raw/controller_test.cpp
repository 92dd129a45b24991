#include <gtest/gtest.h>

#include <cstring>

#include "engine/raw/raw_search_controller.h"
#include "tests/common/memory_device.h"
#include "tests/engine/raw/raw_test_util.h"

namespace cr::test {
namespace {

bool StartsWith(const uint8_t* d, const char* s) { return std::memcmp(d, s, std::strlen(s)) == 0; }

std::vector<uint64_t> Starts(const CRawFileSet& set) {
  std::vector<uint64_t> out;
  for (CRawFileInfo* f : set) out.push_back(f->start_sector);
  return out;
}

TEST(RawController, ZeroLedSectorsAreNeverOfferedAndFailedReadsFindNothing) {
  auto a = std::make_unique<FakeAnalyser>(7, 7);  // no signature: offered every sector
  a->accept = [](const uint8_t* d) { return d[4] == 'X'; };
  FakeAnalyser* f = InstallAnalysers(std::move(a))[0];
  MemoryDevice dev(16);
  Put(dev.Bytes(), 3 * 512, std::string("\0\0\0\0X", 5));  // signature at 4, zero lead
  Put(dev.Bytes(), 5 * 512, std::string("\1\0\0\0X", 5));
  Put(dev.Bytes(), 9 * 512, std::string("\1\0\0\0X", 5));
  dev.FailSector(9);  // unreadable: treated as zeros
  CRAWSearchController c;
  CRawFileSet set;
  SearchStatistics stats = ScanWith(c, dev, set, 4);
  EXPECT_EQ(Starts(set), (std::vector<uint64_t>{5}));
  // Sector 5 only: the failed block (8..11) reads as zeros.
  EXPECT_EQ(f->recognise_calls, 1);
  EXPECT_EQ(stats[SearchStatistics::FilesIdentified], 1u);
  EXPECT_EQ(stats[SearchStatistics::TotalFilesFound], 1u);
  CRawFileInfo* info = set.Find(5);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->analyser_code, 7);
  EXPECT_EQ(info->analyser, f);
}

TEST(RawController, FirstAnalyserInListWins) {
  for (bool reversed : {false, true}) {
    auto a = std::make_unique<FakeAnalyser>(10, 10);
    auto b = std::make_unique<FakeAnalyser>(20, 20);
    for (auto* x : {a.get(), b.get()}) {
      x->Sig(0, "ABCD");
      x->accept = [](const uint8_t* d) { return StartsWith(d, "ABCD"); };
      x->size = 512;
    }
    auto list = reversed ? InstallAnalysers(std::move(b), std::move(a))
                         : InstallAnalysers(std::move(a), std::move(b));
    MemoryDevice dev(8);
    Put(dev.Bytes(), 2 * 512, "ABCD");
    CRAWSearchController c;
    CRawFileSet set;
    ScanWith(c, dev, set, 8);
    ASSERT_EQ(set.Size(), 1u);
    EXPECT_EQ(set.Find(2)->analyser_code, reversed ? 20 : 10);
    EXPECT_EQ(list[1]->recognise_calls, 0) << "the later analyser never sees the sector";
  }
}

TEST(RawController, ThrowingAnalyserCountsAsNo) {
  auto a = std::make_unique<FakeAnalyser>(1, 1);
  a->throw_on_recognise = true;
  auto b = std::make_unique<FakeAnalyser>(2, 2);
  b->accept = [](const uint8_t* d) { return d[0] == 'Q'; };
  b->size = 100;
  InstallAnalysers(std::move(a), std::move(b));
  MemoryDevice dev(4);
  Put(dev.Bytes(), 512, "QQQQ");
  CRAWSearchController c;
  CRawFileSet set;
  ScanWith(c, dev, set, 4);
  ASSERT_EQ(set.Size(), 1u);
  EXPECT_EQ(set.Find(1)->analyser_code, 2);
  EXPECT_EQ(set.Find(1)->size, 100u);
}

// Signatures at the offsets the catalogue uses, alternatives and text in any
// case: each sector reaches exactly the analyser whose signature it carries,
// and no other analyser is asked.
TEST(RawController, SignatureDispatchAsksOnlyMatchingAnalysers) {
  struct Case {
    uint16_t offset;
    std::vector<std::string> signatures;
    bool ignore_case;
    std::string in_sector;  // what the test writes at the offset
  };
  const std::vector<Case> cases = {
      {0, {"\x89PNG"}, false, "\x89PNG"},
      {4, {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5"}, false, "ftyp3gp5"},
      {40, {" EMF"}, false, " EMF"},
      {120, {"\x80theora"}, false, "\x80theora"},
      {257, {"ustar"}, false, "ustar"},
      {0, {"<!DOCTYPE HTML", "<HTML>"}, true, "<hTmL>"},
      {0, {"ITSF"}, false, "ITSF"},
  };
  auto& list = GetAnalyserList();
  list.clear();
  std::vector<FakeAnalyser*> fakes;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto a = std::make_unique<FakeAnalyser>(static_cast<int32_t>(100 + i), 1);
    for (const auto& s : cases[i].signatures) a->Sig(cases[i].offset, s, cases[i].ignore_case);
    const Case cs = cases[i];
    a->accept = [cs](const uint8_t* d) {
      return cs.ignore_case ? EqualsIgnoreCase(d + cs.offset, cs.in_sector)
                            : std::memcmp(d + cs.offset, cs.in_sector.data(), cs.in_sector.size()) == 0;
    };
    a->size = 512;
    fakes.push_back(a.get());
    list.push_back(std::move(a));
  }
  auto never = std::make_unique<FakeAnalyser>(99, 1);
  never->Never();
  fakes.push_back(never.get());
  list.push_back(std::move(never));

  MemoryDevice dev(cases.size() * 2 + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    uint8_t* s = dev.Sector(1 + 2 * i);
    s[0] = s[1] = s[2] = s[3] = 0xEE;  // not zero-led
    std::memcpy(s + cases[i].offset, cases[i].in_sector.data(), cases[i].in_sector.size());
  }
  // A sector that carries the HTML text in the wrong place: nobody is asked.
  std::memcpy(dev.Sector(dev.GetSectorCount() - 1), "xx<HTML>", 8);
  CRAWSearchController c;
  CRawFileSet set;
  ScanWith(c, dev, set, 5);
  ASSERT_EQ(set.Size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    CRawFileInfo* f = set.Find(1 + 2 * i);
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->analyser_code, static_cast<int32_t>(100 + i));
    EXPECT_EQ(fakes[i]->recognise_calls, 1) << i;
  }
  EXPECT_EQ(fakes.back()->recognise_calls, 0);
}

// Signatures longer than the pre-filter keeps, or running past the sector,
// are cut rather than dropped: their analyser is still asked.
TEST(RawController, LongSignaturesStillMatch) {
  const std::string long_sig(100, 'L');
  auto a = std::make_unique<FakeAnalyser>(4, 4);
  a->Sig(0, long_sig);
  a->Sig(500, "TAIL-PAST-THE-END");
  a->accept = [](const uint8_t* d) { return d[0] == 'L' || d[500] == 'T'; };
  a->size = 512;
  auto list = InstallAnalysers(std::move(a));
  MemoryDevice dev(6);
  Put(dev.Bytes(), 1 * 512, long_sig);
  std::memset(dev.Sector(3), 1, 4);
  Put(dev.Bytes(), 3 * 512 + 500, "TAIL-PAST-TH");
  CRAWSearchController c;
  CRawFileSet set;
  ScanWith(c, dev, set, 6);
  EXPECT_EQ(Starts(set), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(list[0]->recognise_calls, 2);
}

// An end marker that starts in the last sector of one block and ends in the
// next is still found; so are the alternative marker, the byte limit and the
// start of the next carved file.
TEST(RawController, EndMarkerSearch) {
  struct Case {
    const char* name;
    uint64_t marker_sector;  // where "</HTML>" (or "</html>") is written
    size_t marker_offset;
    bool lower;
    uint32_t limit;
    uint64_t next_file;  // 0: none
    uint64_t want_size;
    int32_t want_kind;
  };
  const uint64_t start = 2;
  const std::vector<Case> cases = {
      {"across blocks", 7, 508, false, 1 << 20, 0, (7 - start) * 512 + 508 + 7, kRawEndMarker},
      {"alternative", 5, 100, true, 1 << 20, 0, (5 - start) * 512 + 100 + 7, kRawEndMarker},
      {"in first sector", 2, 300, false, 1 << 20, 0, 300 + 7, kRawEndMarker},
      {"limit", 0, 0, false, 3 * 512, 0, 3 * 512, kRawEndLimit},
      {"next file", 0, 0, false, 1 << 20, 11, (11 - start) * 512, kRawEndNextFile},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto html = std::make_unique<FakeAnalyser>(kTypeHtm, kTypeHtm);
    html->Sig(0, "<HTML>", true);
    html->accept = [](const uint8_t* d) { return EqualsIgnoreCase(d, "<HTML>"); };
    html->streaming = true;
    html->end_marker_length = 7;
    const uint32_t limit = cs.limit;
    html->begin = [limit](CRawFileInfo* info, const uint8_t*, CRAWSearchController* c) {
      SetEndMarker(c, reinterpret_cast<const uint8_t*>("</HTML>"), 7, limit, info->start_sector,
                   info, reinterpret_cast<const uint8_t*>("</html>"));
    };
    auto list = InstallAnalysers(std::move(html));
    MemoryDevice dev(16);
    Put(dev.Bytes(), start * 512, "<html><body>");
    if (cs.marker_sector) {
      Put(dev.Bytes(), cs.marker_sector * 512 + cs.marker_offset, cs.lower ? "</html>" : "</HTML>");
    }
    if (cs.next_file) Put(dev.Bytes(), cs.next_file * 512, "<HTML>");
    CRAWSearchController c;
    CRawFileSet set;
    ScanWith(c, dev, set, 8);
    ASSERT_NE(set.Find(start), nullptr);
    EXPECT_EQ(set.Find(start)->size, cs.want_size);
    ASSERT_FALSE(list[0]->ends.empty());
    EXPECT_EQ(list[0]->ends.front().second, cs.want_kind);
  }
}

// Files are found wherever they start, also inside the byte range of a file
// already carved.
TEST(RawController, FileInsideAnotherFileIsReported) {
  auto a = std::make_unique<FakeAnalyser>(5, 5);
  a->Sig(0, "FILE");
  a->accept = [](const uint8_t* d) { return StartsWith(d, "FILE"); };
  a->size = 20 * 512;
  InstallAnalysers(std::move(a));
  MemoryDevice dev(40);
  Put(dev.Bytes(), 0, "FILE");
  Put(dev.Bytes(), 6 * 512, "FILE");
  Put(dev.Bytes(), 19 * 512, "FILE");
  CRAWSearchController c;
  CRawFileSet set;
  ScanWith(c, dev, set, 10);
  EXPECT_EQ(Starts(set), (std::vector<uint64_t>{0, 6, 19}));
}

// Late sizing: with a full ring files are sized when their start reaches the
// oldest block; on a device smaller than the ring they wait for EndSearch.
TEST(RawController, LateSizingFromTheRing) {
  struct Case {
    uint64_t sectors;
    int32_t block;
    uint64_t file_start;
    int64_t sized_after_block;  // -1: only at EndSearch
  };
  const std::vector<Case> cases = {
      {10 * 4 + 3, 4, 5, -1},   // 11 blocks, the last short: the ring never fills
      {30 * 4, 4, 5, 20},        // block 1 is the oldest after block 20
      {30 * 4, 4, 0, 19},        // block 0 is the oldest once 20 blocks are in
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.sectors);
    auto a = std::make_unique<FakeAnalyser>(9, 9);
    a->Sig(0, "LATE");
    a->accept = [](const uint8_t* d) { return StartsWith(d, "LATE"); };
    std::vector<uint8_t> seen;
    a->determine = [&seen](CRawFileInfo* info, IStorageDev* dev) {
      RawFileReader r(dev, info->start_sector);
      const uint8_t* p = r.Peek(0, 8);
      if (p) info->size = 4242;
      if (p) seen.assign(p, p + 8);
    };
    auto list = InstallAnalysers(std::move(a));
    MemoryDevice dev(cs.sectors);
    Put(dev.Bytes(), cs.file_start * 512, "LATEdata");
    CRAWSearchController c;
    CRawFileSet set;
    int64_t sized_at = -2;
    ScanWith(c, dev, set, cs.block, [&](uint64_t b) {
      if (sized_at == -2 && list[0]->determine_calls > 0) sized_at = static_cast<int64_t>(b);
      if (b == 1) {
        EXPECT_EQ(c.GetPendingCount(), 1u);
      }
    });
    if (sized_at == -2) sized_at = -1;
    EXPECT_EQ(sized_at, cs.sized_after_block);
    EXPECT_EQ(list[0]->determine_calls, 1);
    EXPECT_EQ(set.Find(cs.file_start)->size, 4242u);
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "LATEdata");
    EXPECT_EQ(c.GetPendingCount(), 0u);
  }
}

// Sector requests are served in order of sector, then count; a request for a
// sector already passed is dropped, one past the device end too; a run longer
// than what is left of the block is read from the device.
TEST(RawController, SectorRequests) {
  struct Arrival {
    uint64_t sector;
    int32_t count;
    int32_t argument;
    uint64_t first_pattern;
    uint64_t last_pattern;
  };
  std::vector<Arrival> arrivals;
  auto a = std::make_unique<FakeAnalyser>(3, 3);
  a->Sig(0, "REQ!");
  a->accept = [](const uint8_t* d) { return StartsWith(d, "REQ!"); };
  a->streaming = true;
  a->begin = [](CRawFileInfo* info, const uint8_t*, CRAWSearchController* c) {
    const uint64_t s = info->start_sector;
    auto req = [&](uint64_t sector, int32_t count, int32_t arg) {
      RawSectorRequest r;
      r.sector = sector;
      r.count = count;
      r.analyser = info->analyser;
      r.info = info;
      r.argument = arg;
      RequestSectors(c, r);
    };
    req(s + 5, 2, 1);
    req(s + 5, 1, 2);
    req(s + 3, 30, 3);     // more than the rest of the block: read from the device
    req(s - 1, 1, 4);      // already passed: dropped
    req(s + 1000, 1, 5);   // beyond the device: never served
    req(s + 9, 3, 6);      // crosses into the next block
  };
  a->arrived = [&arrivals](CRawFileInfo*, const uint8_t* data, uint64_t sector, int32_t count,
                           int32_t arg, CRAWSearchController*) {
    arrivals.push_back({sector, count, arg, PatternSectorNumber(data),
                        PatternSectorNumber(data + (count - 1) * 512)});
  };
  InstallAnalysers(std::move(a));
  MemoryDevice dev(64);
  FillPattern(dev);
  std::memcpy(dev.Sector(4), "REQ!", 4);
  CRAWSearchController c;
  CRawFileSet set;
  ScanWith(c, dev, set, 10);
  ASSERT_EQ(arrivals.size(), 4u);
  // sector, count, argument, the pattern of its first and last sector
  EXPECT_EQ(arrivals[0].argument, 3);
  EXPECT_EQ(arrivals[0].sector, 7u);
  EXPECT_EQ(arrivals[0].first_pattern, 7u);
  EXPECT_EQ(arrivals[0].last_pattern, 36u);
  EXPECT_EQ(arrivals[1].argument, 2);  // same sector: fewer sectors first
  EXPECT_EQ(arrivals[2].argument, 1);
  EXPECT_EQ(arrivals[2].last_pattern, 10u);
  EXPECT_EQ(arrivals[3].argument, 6);
  EXPECT_EQ(arrivals[3].sector, 13u);
  EXPECT_EQ(arrivals[3].last_pattern, 15u);
  EXPECT_EQ(c.GetRequestCount(), 0u);
}

TEST(RawController, EndSearchKeepsTheSizeOfAFileStillSearched) {
  auto html = std::make_unique<FakeAnalyser>(kTypeHtm, kTypeHtm);
  html->Sig(0, "<HTML>", true);
  html->accept = [](const uint8_t* d) { return EqualsIgnoreCase(d, "<HTML>"); };
  html->streaming = true;
  html->end_marker_length = 7;
  html->begin = [](CRawFileInfo* info, const uint8_t*, CRAWSearchController* c) {
    SetEndMarker(c, reinterpret_cast<const uint8_t*>("</HTML>"), 7, 1 << 20, info->start_sector, info);
  };
  auto list = InstallAnalysers(std::move(html));
  MemoryDevice dev(12);
  Put(dev.Bytes(), 512, "<HTML>");
  CRAWSearchController c;
  CRawFileSet set;
  ScanWith(c, dev, set, 5);
  EXPECT_EQ(set.Find(1)->size, 0u);
  EXPECT_TRUE(list[0]->ends.empty());
  EXPECT_FALSE(c.IsEndMarkerActive());
}

TEST(RawController, NothingSelectedScansNothing) {
  GetAnalyserList().clear();
  MemoryDevice dev(10);
  CRAWSearchController c;
  CRawFileSet set;
  ScanWith(c, dev, set, 5);
  EXPECT_EQ(dev.reads, 0u);
  EXPECT_EQ(c.GetControllerKind(), ControllerKindRaw);
  std::vector<CSearchedPartitionInfo*> parts;
  c.GetSearchedPartitions(parts);
  EXPECT_TRUE(parts.empty());
  EXPECT_FALSE(c.CanBuildFileSystem(2));
}

}  // namespace
}  // namespace cr::test
