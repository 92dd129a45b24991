// Containers of disk images (E01, VMDK, VHD, VHDX, QCOW2) made by ewfacquire
// and qemu-img from one raw card read back sector for sector as that card;
// damaged or dependent containers are refused with one line.

#include "engine/device/container_dev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/device/cached_devices.h"
#include "engine/device/image_dev.h"
#include "tests/common/fixtures.h"

namespace cr {
namespace {

namespace fs = std::filesystem;

fs::path Forensic(const std::string& name) { return test::FixturePath("forensic") / name; }

struct Container {
  std::string file, format;
};

std::vector<Container> Containers() {
  std::vector<Container> out;
  for (const auto& line : test::ReadManifestLines(Forensic("containers.tsv"))) {
    const auto tab = line.find('\t');
    out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

// Every sector of a device, read in runs of 1000 like the scan does.
std::string DeviceSha256(IStorageDev* device) {
  const uint64_t count = device->GetSectorCount();
  std::vector<uint8_t> all(count * kSectorSize);
  for (uint64_t s = 0; s < count; s += 1000) {
    const uint64_t n = std::min<uint64_t>(1000, count - s);
    EXPECT_TRUE(device->ReadSectors(all.data() + s * kSectorSize, s, n)) << "sector " << s;
  }
  return test::Sha256Hex(all.data(), all.size());
}

TEST(ContainerDevTest, EveryContainerReadsAsTheRawCardAndIsLeftUnchanged) {
  const fs::path raw = Forensic("card.img");
  ASSERT_TRUE(fs::exists(raw));
  const uint64_t raw_sectors = fs::file_size(raw) / kSectorSize;
  const std::string raw_sha = test::Sha256File(raw);
  const auto containers = Containers();
  ASSERT_EQ(containers.size(), 8u);
  for (const auto& c : containers) {
    SCOPED_TRACE(c.file);
    const std::string before = test::Sha256File(Forensic(c.file));
    EXPECT_EQ(ImageFormatName(DetectImageFormat(Forensic(c.file).string())), c.format);
    std::string error;
    auto device = OpenImageFile(Forensic(c.file).string(), &error);
    ASSERT_NE(device, nullptr) << error;
    auto* container = dynamic_cast<CContainerDev*>(device.get());
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(device->GetDeviceType(), DeviceTypeDisk);
    EXPECT_EQ(container->GetDiskNumber(), -1);
    ASSERT_EQ(device->GetSectorCount(), raw_sectors);
    EXPECT_EQ(DeviceSha256(device.get()), raw_sha);

    // The read contract at the end: clamped, the rest of the buffer kept;
    // nothing at or past the end.
    std::vector<uint8_t> buffer(8 * kSectorSize, 0xAB);
    EXPECT_TRUE(device->ReadSectors(buffer.data(), raw_sectors - 1, 8));
    EXPECT_EQ(buffer[kSectorSize], 0xAB);
    EXPECT_EQ(buffer[8 * kSectorSize - 1], 0xAB);
    EXPECT_FALSE(device->ReadSectors(buffer.data(), raw_sectors, 1));
    device.reset();
    EXPECT_EQ(test::Sha256File(Forensic(c.file)), before) << "the container was changed";
  }
}

TEST(ContainerDevTest, TheFormatIsTakenFromTheContentNotTheName) {
  const fs::path dir = fs::temp_directory_path() / ("cr-container-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::copy_file(Forensic("card.qcow2"), dir / "card.img", fs::copy_options::overwrite_existing);
  fs::copy_file(Forensic("card.img"), dir / "card.E01", fs::copy_options::overwrite_existing);
  std::string error;
  auto qcow = OpenImageFile((dir / "card.img").string(), &error);
  ASSERT_NE(qcow, nullptr) << error;
  auto* container = dynamic_cast<CContainerDev*>(qcow.get());
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->GetFormat(), ImageFormat::kQcow2);
  auto raw = OpenImageFile((dir / "card.E01").string(), &error);
  ASSERT_NE(raw, nullptr) << error;
  EXPECT_NE(dynamic_cast<CImageDev*>(raw.get()), nullptr);
  EXPECT_EQ(raw->GetSectorCount(), fs::file_size(Forensic("card.img")) / kSectorSize);
  fs::remove_all(dir);
}

TEST(ContainerDevTest, DamagedOrDependentContainersAreRefusedWithOneLine) {
  struct Case {
    std::string file, reason;
  };
  const Case cases[] = {
      {"bad/truncated.E01", "segment truncated.E01 is damaged or truncated"},
      {"missing/card.E01", "segment card.E02 is missing"},
      {"bad/truncated.qcow2", "the QCOW image is damaged or truncated"},
      {"bad/half.qcow2", "the QCOW image is damaged or truncated"},
      {"bad/truncated.vhdx", "the VHDX container is damaged or truncated"},
      {"bad/child.qcow2",
       "the image has a backing file (../card.qcow2), which is not opened; convert it into a full image first"},
      {"bad/child.vmdk", "a VMDK that records only the changes to a parent disk is not read"},
      {"bad/diff.vhd",
       "a differencing disk holds only the changes to its parent, which is not opened; merge it into a full "
       "image first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Forensic(c.file).string();
    std::string error;
    EXPECT_EQ(OpenImageFile(path, &error), nullptr);
    EXPECT_EQ(error, "cannot open " + path + ": " + c.reason);
  }
}

// An evidence file with a chunk that fails its checksum: that chunk is an
// unreadable stretch (the scan's map names it), never silent zeros; every
// other sector reads as the raw card.
TEST(ContainerDevTest, AChunkThatFailsItsChecksumIsUnreadable) {
  std::string error;
  auto device = OpenImageFile(Forensic("corrupt.E01").string(), &error);
  ASSERT_NE(device, nullptr) << error;
  const auto raw = test::ReadWholeFile(Forensic("card.img"));
  ASSERT_EQ(device->GetSectorCount() * kSectorSize, raw.size());
  std::vector<uint8_t> piece(64 * kSectorSize);
  std::vector<uint64_t> failed;
  for (uint64_t s = 0; s < device->GetSectorCount(); s += 64) {
    if (!device->ReadSectors(piece.data(), s, 64)) {
      failed.push_back(s);
      continue;
    }
    ASSERT_EQ(std::memcmp(piece.data(), raw.data() + s * kSectorSize, piece.size()), 0) << "sector " << s;
  }
  ASSERT_EQ(failed.size(), 1u);

  CStorageDeviceWithCache cache(device.get());
  for (int64_t i = 0; cache.LoadBlock(i); ++i) {
  }
  const CUnreadableSectorMap* map = UnreadableSectorsOf(device.get());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->Ranges(), (std::vector<SectorRange>{{failed[0], 64}}));
}

TEST(ContainerDevTest, LibraryVersionsAreNamed) {
  const auto versions = ContainerLibraryVersions();
  ASSERT_EQ(versions.size(), 4u);
  EXPECT_EQ(versions[0].rfind("libewf ", 0), 0u);
  EXPECT_EQ(versions[3].rfind("libqcow ", 0), 0u);
}

}  // namespace
}  // namespace cr
