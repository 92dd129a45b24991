// QCOW2 images whose header or L1 table asks for more than the file holds,
// patched from the card that qemu-img converted (forensic/card.qcow2: 64 KiB
// clusters, one L1 entry, its L1 table alone in a cluster of zeros): a size
// its tables cannot map, a size beyond 2 TiB and L1 entries that share one
// L2 table are refused with one line before any table is read twice; sizes
// up to 2 TiB that the tables map open and read the card bit for bit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/device/container_dev.h"
#include "tests/common/fixtures.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

uint64_t GetBe(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}
void PutBe(std::vector<uint8_t>& b, size_t at, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = uint8_t(v);
}

class QcowBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    card_ = test::ReadWholeFile(test::FixturePath("forensic") / "card.qcow2");
    raw_ = test::ReadWholeFile(test::FixturePath("forensic") / "card.img");
    ASSERT_FALSE(card_.empty());
    ASSERT_FALSE(raw_.empty());
    // What the patches rely on.
    ASSERT_EQ(GetBe(card_, 20, 4), 16u) << "64 KiB clusters";
    ASSERT_EQ(GetBe(card_, 36, 4), 1u) << "one L1 entry";
    l1_ = size_t(GetBe(card_, 40, 8));
    for (size_t i = l1_ + 8; i < l1_ + 65536; ++i) ASSERT_EQ(card_[i], 0) << "the L1 cluster holds more";
    dir_ = fs::temp_directory_path() / ("cr-qcow-bounds-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The card with its declared size and L1 table changed; its path.
  std::string Patched(const std::string& name, uint64_t size, uint32_t l1_entries, bool share_first_table) {
    std::vector<uint8_t> b = card_;
    PutBe(b, 24, 8, size);
    PutBe(b, 36, 4, l1_entries);
    if (share_first_table) {
      const uint64_t first = GetBe(b, l1_, 8);
      for (uint32_t i = 1; i < l1_entries; ++i) PutBe(b, l1_ + 8 * i, 8, first);
    }
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return path.string();
  }

  std::vector<uint8_t> card_, raw_;
  size_t l1_ = 0;
  fs::path dir_;
};

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTiB = uint64_t{1} << 40;

TEST_F(QcowBounds, OversizedOrSharedTablesAreRefusedWithOneLine) {
  struct Case {
    const char* what;
    uint64_t size;
    uint32_t l1_entries;
    bool share;
    std::string reason;
  };
  const Case cases[] = {
      {"1 PiB on one L1 entry", uint64_t{1} << 50, 1, false,
       "the QCOW image declares 1125899906842624 bytes, more than its tables can map (536870912 bytes)"},
      {"one byte past the L1 table", 512 * (uint64_t{1} << 20) + 1, 1, false,
       "the QCOW image declares 536870913 bytes, more than its tables can map (536870912 bytes)"},
      {"4 TiB mapped by 8192 entries", 4 * kTiB, 8192, false,
       "the QCOW image declares 4398046511104 bytes, more than the 2 TiB (2199023255552 bytes) a disk may hold"},
      {"2 TiB and 512 bytes", 2 * kTiB + 512, 4097, false,
       "the QCOW image declares 2199023256064 bytes, more than the 2 TiB (2199023255552 bytes) a disk may hold"},
      {"16 L1 entries naming one L2 table", 8 * kGiB, 16, true,
       "the QCOW image is damaged: several L1 entries share one L2 table"},
      {"4096 L1 entries naming one L2 table", 2 * kTiB, 4096, true,
       "the QCOW image is damaged: several L1 entries share one L2 table"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Patched("bad" + std::to_string(n++) + ".qcow2", c.size, c.l1_entries, c.share);
    std::string error;
    EXPECT_EQ(OpenImageFile(path, &error), nullptr);
    EXPECT_EQ(error, "cannot open " + path + ": " + c.reason);
  }
}

// Sizes the tables map, up to 2 TiB inclusive: the card reads bit for bit
// and the rest of the disk as zeros.
TEST_F(QcowBounds, SizesTheTablesMapUpToTwoTiBOpen) {
  struct Case {
    const char* what;
    uint64_t size;
    uint32_t l1_entries;
  };
  const Case cases[] = {
      {"as qemu-img wrote it", 0, 1},
      {"8 GiB, 16 entries", 8 * kGiB, 16},
      {"2 TiB exactly, 4096 entries", 2 * kTiB, 4096},
      {"1 GiB, 16 entries (a larger L1 than needed)", kGiB, 16},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t size = c.size != 0 ? c.size : raw_.size();
    const std::string path = Patched("good" + std::to_string(n++) + ".qcow2", size, c.l1_entries, false);
    std::string error;
    auto device = OpenImageFile(path, &error);
    ASSERT_NE(device, nullptr) << error;
    ASSERT_EQ(device->GetSectorCount(), size / kSectorSize);
    std::vector<uint8_t> all(raw_.size());
    ASSERT_TRUE(device->ReadSectors(all.data(), 0, raw_.size() / kSectorSize));
    EXPECT_TRUE(all == raw_) << "the card does not read back bit for bit";
    if (size > raw_.size()) {
      std::vector<uint8_t> tail(8 * kSectorSize, 0xAB);
      ASSERT_TRUE(device->ReadSectors(tail.data(), device->GetSectorCount() - 8, 8));
      EXPECT_EQ(tail, std::vector<uint8_t>(tail.size(), 0));
    }
  }
}

}  // namespace
}  // namespace cr
