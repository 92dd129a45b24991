// Sizes read from a carved file's own header never reach past the medium:
// a header that claims more than the device holds gives a file cut at the
// device end, never a file of zeros from beyond it.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_search_controller.h"
#include "tests/common/memory_device.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace cr::test {
namespace {

void PutLe32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutLe64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A RIFF WAVE header whose RIFF length says `claimed` bytes in all.
void PutWave(MemoryDevice& dev, uint64_t sector, uint32_t claimed) {
  uint8_t* d = dev.Sector(sector);
  std::memcpy(d, "RIFF", 4);
  PutLe32(d + 4, claimed - 8);
  std::memcpy(d + 8, "WAVEfmt ", 8);
  std::memset(d + 16, 0x11, 496);
}

// A compiled-help header whose length field says `claimed` bytes.
void PutChm(MemoryDevice& dev, uint64_t sector, uint64_t claimed) {
  static const uint8_t kGuid1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                     0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
  static const uint8_t kGuid2[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                     0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
  uint8_t* d = dev.Sector(sector);
  std::memcpy(d, "ITSF", 4);
  PutLe32(d + 4, 3);
  PutLe32(d + 8, 96);
  std::memcpy(d + 24, kGuid1, 16);
  std::memcpy(d + 40, kGuid2, 16);
  PutLe32(d + 96, 510);
  PutLe64(d + 104, claimed);
}

TEST(CarvedSizes, StopAtTheDeviceEnd) {
  constexpr uint64_t kSectors = 32768;  // 16 MiB
  MemoryDevice dev(kSectors);
  struct Case {
    const char* what;
    uint64_t sector;
    uint64_t expected;
  };
  const Case cases[] = {
      {"WAV that fits", 1000, 40000},
      {"WAV claiming 200 MB", 2000, (kSectors - 2000) * 512},
      {"CHM claiming 2^63", 3000, (kSectors - 3000) * 512},
      {"CHM claiming 2^63 again", 4000, (kSectors - 4000) * 512},
      {"WAV in the last sector", kSectors - 1, 512},
  };
  PutWave(dev, 1000, 40000);
  PutWave(dev, 2000, 200'000'000);
  PutChm(dev, 3000, uint64_t{1} << 63);
  PutChm(dev, 4000, uint64_t{1} << 63);
  PutWave(dev, kSectors - 1, 1'000'000);

  SelectAllTypes();
  PipelineHooks hooks;
  CScanPipeline pipeline(&dev, hooks);
  ControllerList controllers;
  controllers.push_back(std::make_unique<CRAWSearchController>());
  pipeline.PrepareWith(std::move(controllers));
  ASSERT_TRUE(pipeline.Scan());

  std::map<uint64_t, uint64_t> sizes;
  for (CRawFileInfo* f : pipeline.RawFiles()) sizes[f->start_sector] = f->size;
  for (const auto& c : cases) {
    ASSERT_TRUE(sizes.count(c.sector)) << c.what;
    EXPECT_EQ(sizes[c.sector], c.expected) << c.what;
  }

  // The RAW folder's totals are the cut sizes.
  OwnedTree<CFileSystemNode> root;
  ASSERT_EQ(pipeline.BuildRoot({}, false, true, &root), PipelineStatus::kOk);
  ASSERT_TRUE(root);
  root->RecountStatistics();
  TreeStatistics s;
  root->GetStatistics(&s);
  uint64_t expected_total = 0;
  for (const auto& c : cases) expected_total += c.expected;
  EXPECT_EQ(s.total_size, expected_total);
  EXPECT_LT(s.total_size, 5 * kSectors * 512);
}

}  // namespace
}  // namespace cr::test
