// Reading a found file's content at any offset: plain extents (sparse pieces,
// lost places, unreadable sectors, the medium's end, the file's end) and
// NTFS compression units, each piece checked against the whole file read at
// once and against the bytes the medium holds.

#include "engine/filesystems/file_content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/unreadable_sectors.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::MemoryDevice;

// A failing medium that keeps its own map, as disks and images do.
class MappedDevice : public MemoryDevice, public IUnreadableSectorHolder {
 public:
  using MemoryDevice::MemoryDevice;
  CUnreadableSectorMap& UnreadableSectors() override { return map; }
  CUnreadableSectorMap map;
};

class Record : public IFileProperties {
 public:
  Record(uint64_t size, uint16_t attributes, const std::vector<Extent>& extents)
      : size_(size), attributes_(attributes), runs_(new IDataRunList) {
    for (const Extent& e : extents) runs_->AppendExtent(e.start, e.length);
  }
  int32_t GetNameLength() const override { return 1; }
  const char16_t* GetName() const override { return u"f"; }
  uint64_t GetSize() const override { return size_; }
  uint16_t GetAttributes() const override { return attributes_; }
  FileTime* GetCreationTime(FileTime* out) const override { return out; }
  FileTime* GetModificationTime(FileTime* out) const override { return out; }
  FileTime* GetAccessTime(FileTime* out) const override { return out; }
  uint8_t GetState() const override { return 0; }
  uint8_t GetCheckState() const override { return 0; }
  void SetCheckState(uint8_t) override {}
  IDataRunList* GetDataRunList() const override { return runs_.get(); }
  int32_t GetValidFields() const override { return kValidAllFileSystem; }
  uint8_t GetRecordMark() const override { return 0; }
  int32_t SetRecordMark(uint8_t) override { return 1; }

 private:
  uint64_t size_;
  uint16_t attributes_;
  std::unique_ptr<IDataRunList> runs_;
};

// One file under a root with the given geometry; the tree owns the record.
struct OneFile {
  OneFile(uint64_t origin, int32_t spc, uint64_t size, uint16_t attributes,
          const std::vector<Extent>& extents)
      : root(new CFileSystemNode), node(new CFileNode(new Record(size, attributes, extents))) {
    root->SetClusterGeometry(origin, spc);
    root->AppendChild(node);
  }
  OwnedTree<CFileSystemNode> root;
  CFileNode* node;
};

// Every byte of a sector tells its sector and place: (sector * 7 + i) & 0xFF,
// with the sector number in its first two bytes.
void Fill(MemoryDevice& dev) {
  for (uint64_t s = 0; s < dev.GetSectorCount(); ++s) {
    uint8_t* p = dev.Sector(s);
    for (uint32_t i = 0; i < kSectorSize; ++i) p[i] = static_cast<uint8_t>(s * 7 + i);
    p[0] = static_cast<uint8_t>(s);
    p[1] = static_cast<uint8_t>(s >> 8);
  }
}

std::vector<uint8_t> SectorsOf(MemoryDevice& dev, uint64_t first, uint64_t count) {
  return std::vector<uint8_t>(dev.Sector(first), dev.Sector(first) + count * kSectorSize);
}

TEST(FileContent, PlainExtentsAtAnyOffset) {
  MappedDevice dev(200);
  Fill(dev);
  // origin 10, 2 sectors a cluster. Extents: clusters 5-6 (sectors 20-23),
  // a sparse cluster, a lost place, cluster 40 (sectors 90-91, 91 fails),
  // then cluster 94 (sectors 198-199) running past the medium's end.
  const std::vector<Extent> extents = {
      {5, 2}, {kSparseExtentStart, 1}, {kUnplaceableExtentStart, 1}, {40, 1}, {94, 2}};
  const uint64_t size = 7 * 1024 - 300;  // ends inside the last cluster
  OneFile f(10, 2, size, 0, extents);
  dev.FailSector(91);

  std::vector<uint8_t> expected;
  auto add = [&](const std::vector<uint8_t>& b) {
    expected.insert(expected.end(), b.begin(), b.end());
  };
  add(SectorsOf(dev, 20, 4));
  add(std::vector<uint8_t>(1024, 0));  // sparse
  add(std::vector<uint8_t>(1024, 0));  // lost
  add(SectorsOf(dev, 90, 1));
  add(std::vector<uint8_t>(512, 0));  // sector 91
  add(SectorsOf(dev, 198, 2));
  add(std::vector<uint8_t>(1024, 0));  // sectors 200-201: past the medium's end
  expected.resize(size);

  FileContent whole = FileContent::Open(f.node, &dev);
  ASSERT_EQ(whole.status(), FileContent::Status::kOpen);
  EXPECT_EQ(whole.size(), size);
  EXPECT_EQ(whole.DataBytes(), size);

  struct Case {
    uint64_t offset, length;
    uint64_t given, unreadable;  // unreadable: sectors behind the bytes given
  };
  const Case cases[] = {
      {0, size, size, 2 + 1 + 2},     // lost place 2, sector 91, 2 past the end
      {100, 50, 50, 0},               // inside one sector
      {500, 1100, 1100, 0},           // across sectors
      {2000, 200, 200, 0},            // into the sparse piece: zeros, not unreadable
      {3 * 1024 - 10, 530, 530, 2},   // the sparse piece into the lost place
      {3 * 1024 + 600, 100, 100, 1},  // inside the lost place
      {4 * 1024 - 1, 2, 2, 1},        // the lost place into sector 90
      {4 * 1024 + 500, 20, 20, 1},    // sector 90 into the unreadable 91
      {size - 10, 100, 10, 1},        // the file's end cuts the read, past the medium
      {size, 10, 0, 0},               // at the end: nothing
      {size + 5000, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    std::vector<uint8_t> buf(c.length, 0xEE);
    uint64_t unreadable = 0;
    FileContent content = FileContent::Open(f.node, &dev);
    const uint64_t got = content.Read(c.offset, buf.data(), c.length, &unreadable);
    ASSERT_EQ(got, c.given);
    EXPECT_EQ(unreadable, c.unreadable);
    if (got > 0) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got),
                             expected.begin() + static_cast<ptrdiff_t>(c.offset)));
    }
    // The one-call form gives the same.
    std::vector<uint8_t> again(c.length, 0);
    uint64_t again_unreadable = 0;
    EXPECT_EQ(ReadFileContent(&dev, f.node, c.offset, again.data(), c.length, &again_unreadable),
              got);
    EXPECT_EQ(again_unreadable, c.unreadable);
    EXPECT_TRUE(
        std::equal(again.begin(), again.begin() + static_cast<ptrdiff_t>(got), buf.begin()));
  }
  // Only the medium's own failing sector went into its map: not the lost
  // place, not what lies past its end.
  EXPECT_EQ(dev.map.Ranges(), (std::vector<SectorRange>{{91, 1}}));
}

TEST(FileContent, ExtentsShortOfTheSizeAndFilesWithoutData) {
  MemoryDevice dev(64);
  Fill(dev);
  OneFile short_file(0, 1, 3000, 0, {{4, 2}});
  FileContent content = FileContent::Open(short_file.node, &dev);
  EXPECT_EQ(content.DataBytes(), 1024u) << "the rest is lost data";
  std::vector<uint8_t> buf(3000, 0xEE);
  EXPECT_EQ(content.Read(0, buf.data(), buf.size()), 3000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1024, dev.Sector(4)));
  EXPECT_EQ(std::count(buf.begin() + 1024, buf.end(), 0), 3000 - 1024);

  // No cluster size: the extents lead nowhere.
  OneFile no_geometry(0, 0, 512, 0, {{4, 1}});
  EXPECT_EQ(FileContent::Open(no_geometry.node, &dev).status(), FileContent::Status::kNoData);
  EXPECT_EQ(ReadFileContent(&dev, no_geometry.node, 0, buf.data(), 10, nullptr), 0u);
  CFileNode bare;
  EXPECT_EQ(FileContent::Open(&bare, &dev).status(), FileContent::Status::kNoData);
}

// A compression unit (16 clusters of 512 bytes) made of a compressed chunk
// that decodes to "xyz" and a stored chunk of 4096 'S': 4104 bytes, 9 clusters.
std::vector<uint8_t> CompressedUnit() {
  std::vector<uint8_t> unit(9 * 512, 0);
  const uint8_t chunk[] = {0x03, 0xB0, 0x00, 'x', 'y', 'z'};
  std::memcpy(unit.data(), chunk, sizeof chunk);
  unit[6] = 0xFF;
  unit[7] = 0x3F;
  std::memset(unit.data() + 8, 'S', 4096);
  return unit;
}

TEST(FileContent, CompressionUnitsAtAnyOffset) {
  MappedDevice dev(400);
  Fill(dev);
  const std::vector<uint8_t> unit = CompressedUnit();
  std::memcpy(dev.Sector(50), unit.data(), unit.size());
  // Unit 0: compressed (9 clusters at 50, 7 sparse). Unit 1: stored, 16
  // clusters at 100 whose sector 105 fails. Unit 2: a hole. Unit 3: stored
  // in 4 clusters at 300, the last unit, unfinished.
  const uint64_t unit_bytes = 16 * 512;
  const uint64_t size = 3 * unit_bytes + 4 * 512 - 77;
  OneFile f(0, 1, size, kAttrCompressed,
            {{50, 9}, {kSparseExtentStart, 7}, {100, 16}, {kSparseExtentStart, 16}, {300, 4}});
  dev.FailSector(105);

  std::vector<uint8_t> expected(4 * unit_bytes, 0);
  std::memcpy(expected.data(), "xyz", 3);
  std::memset(expected.data() + 4096, 'S', 4096);
  const auto stored = SectorsOf(dev, 100, 16);
  std::memcpy(expected.data() + unit_bytes, stored.data(), stored.size());
  std::memset(expected.data() + unit_bytes + 5 * 512, 0, 512);  // sector 105
  const auto tail = SectorsOf(dev, 300, 4);
  std::memcpy(expected.data() + 3 * unit_bytes, tail.data(), tail.size());
  expected.resize(size);

  struct Case {
    uint64_t offset, length;
    uint64_t unreadable;  // the failing sector counts once for each read of its unit
  };
  const Case cases[] = {
      {0, size, 1},
      {4090, 10, 0},                          // inside the compressed unit, across its chunks
      {unit_bytes - 5, 10, 1},                // across the compressed and the stored unit
      {unit_bytes + 5 * 512 - 3, 6, 1},       // the failing sector's edge
      {2 * unit_bytes - 1, 2, 1},             // the stored unit into the hole
      {2 * unit_bytes + 100, unit_bytes, 0},  // the hole into the last unit
      {size - 3, 3, 0},                       // the file's last bytes
  };
  FileContent content = FileContent::Open(f.node, &dev);
  ASSERT_EQ(content.status(), FileContent::Status::kOpen);
  EXPECT_EQ(content.DataBytes(), size);
  // One reader read piece after piece in any order, and a fresh one each time.
  for (int fresh = 0; fresh < 2; ++fresh) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << "offset " << c.offset << " length " << c.length << " fresh " << fresh);
      std::vector<uint8_t> buf(c.length, 0xEE);
      uint64_t unreadable = 0;
      const uint64_t got =
          fresh != 0 ? ReadFileContent(&dev, f.node, c.offset, buf.data(), c.length, &unreadable)
                     : content.Read(c.offset, buf.data(), c.length, &unreadable);
      ASSERT_EQ(got, c.length);
      EXPECT_EQ(unreadable, c.unreadable);
      EXPECT_TRUE(
          std::equal(buf.begin(), buf.end(), expected.begin() + static_cast<ptrdiff_t>(c.offset)));
    }
  }
  EXPECT_EQ(dev.map.Ranges(), (std::vector<SectorRange>{{105, 1}}));
}

TEST(FileContent, CompressedFilesWithLargeClustersAreRefused) {
  MemoryDevice dev(64);
  OneFile f(0, 16, 10, kAttrCompressed, {{1, 1}});
  EXPECT_EQ(FileContent::Open(f.node, &dev).status(), FileContent::Status::kRefused);
  OneFile plain(0, 16, 10, 0, {{1, 1}});
  EXPECT_EQ(FileContent::Open(plain.node, &dev).status(), FileContent::Status::kOpen);
}

}  // namespace
}  // namespace cr
