// How a FILE record becomes a file record: name choice, parent, size, times,
// attributes, state and extents; and the readers saving uses.

#include <gtest/gtest.h>

#include <cstring>

#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "tests/common/memory_device.h"
#include "tests/engine/ntfs/ntfs_test_util.h"

namespace cr::test {
namespace {

// Holds what Build produces; `parent` starts at all ones, so a case where the parent is never
// written fails its parent check instead of matching by chance.
struct Built {
  std::unique_ptr<CNTFSFileProperties> p;
  uint64_t parent = ~0ull;
};

// Opens the built record with no device and gives `sector` to both Open and
// BuildNtfsFileProperties, which place resident data at it (4242 in the resident test); a record
// Open rejects leaves `p` null.
Built Build(const RecordBuilder& b, uint64_t sector = 100) {
  const std::vector<uint8_t> r = b.Build();
  RecordAttributeSet set;
  Built out;
  if (!set.Open(r.data(), r.size(), sector, nullptr, nullptr)) return out;
  out.p.reset(BuildNtfsFileProperties(sector, set, &out.parent));
  return out;
}

// In these cases the Win32 name (namespace 1) wins over the DOS name (2) in either order, while
// the parent follows the later name unless that parent is below 5.
TEST(NtfsFileProperties, NameAndParentChoice) {
  struct Case {
    const char* what;
    RecordBuilder record;
    std::u16string name;
    uint64_t parent;
  };
  const Case cases[] = {
      {"DOS first, Win32 second: the Win32 name",
       RecordBuilder().FileName(40, u"LONGNA~1.TXT", 2).FileName(41, u"Long name.txt", 1), u"Long name.txt", 41},
      {"Win32 first, DOS second: the first name",
       RecordBuilder().FileName(40, u"Long name.txt", 1).FileName(41, u"LONGNA~1.TXT", 2), u"Long name.txt", 41},
      {"POSIX only", RecordBuilder().FileName(40, u"a:b", 0), u"a:b", 40},
      {"second parent below 5: the first's", RecordBuilder().FileName(40, u"a", 0).FileName(3, u"b", 0), u"a", 40},
      {"only a system parent", RecordBuilder().FileName(3, u"a", 1), u"a", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = Build(c.record);
    ASSERT_TRUE(b.p);
    EXPECT_EQ(std::u16string(b.p->GetName()), c.name);
    EXPECT_EQ(b.parent, c.parent);
  }
  // A record without $FILE_NAME, or whose only name is empty, yields no properties at all.
  EXPECT_FALSE(Build(RecordBuilder().StandardInformation(0)).p) << "no $FILE_NAME";
  EXPECT_FALSE(Build(RecordBuilder().FileName(5, u"", 1)).p) << "an empty name";
  // SetName keeps at most 260 characters of a longer name.
  CNTFSFileProperties long_name;
  long_name.SetName(std::u16string(300, u'x'));
  EXPECT_EQ(long_name.GetNameLength(), 260);
}

TEST(NtfsFileProperties, SizesAttributesStateAndExtents) {
  struct Case {
    const char* what;
    RecordBuilder record;
    uint64_t size;
    uint16_t attributes;
    uint8_t state;
    size_t extents;
  };
  // One run in the standard encoding: header 0x11 (one length byte, one offset byte), 2 clusters
  // at cluster 0x20, then the 00h end.
  const std::vector<uint8_t> runs = {0x11, 0x02, 0x20, 0x00};
  // The $DATA flags 0x4001 carry both the 0x0001 and 0x4000 bits, yet only 0x40 shows; bit 0x100
  // of the DOS flags is dropped (0x127 gives 0x27); record flags 0 give state 1; the folder has
  // size 0 and no run list.
  const Case cases[] = {
      {"size from $DATA when the name says 0", RecordBuilder().FileName(5, u"a", 1, 0, 0).NonResidentData(runs, 5000),
       5000, 0, 0, 1},
      {"the name's larger size is kept", RecordBuilder().FileName(5, u"a", 1, 0, 9000).NonResidentData(runs, 5000),
       9000, 0, 0, 1},
      {"compressed and encrypted keeps encrypted only",
       RecordBuilder().FileName(5, u"a").NonResidentData(runs, 5000, 0, 0x4001), 5000, 0x40, 0, 1},
      {"compressed", RecordBuilder().FileName(5, u"a").NonResidentData(runs, 5000, 0, 0x0001), 5000, 0x800, 0, 1},
      {"an alternate stream changes nothing",
       RecordBuilder().FileName(5, u"a").NonResidentData(runs, 5000).NonResidentData({0x11, 0x09, 0x50, 0}, 90000, 0, 0,
                                                                                      u"stream"),
       5000, 0, 0, 1},
      {"DOS flags from $STANDARD_INFORMATION",
       RecordBuilder().StandardInformation(0x27 | 0x100).FileName(5, u"a").ResidentData({1, 2}), 2, 0x27, 0, 1},
      {"a deleted record", RecordBuilder(1024, 0).FileName(5, u"a").ResidentData({1, 2, 3}), 3, 0, 1, 1},
      {"a folder", RecordBuilder(1024, 3).FileName(5, u"d", 1, 0x10000000), 0, 0x10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Built b = Build(c.record);
    ASSERT_TRUE(b.p);
    EXPECT_EQ(b.p->GetSize(), c.size);
    EXPECT_EQ(b.p->GetAttributes(), c.attributes);
    EXPECT_EQ(b.p->GetState(), c.state);
    // A file without a run list counts as zero extents.
    EXPECT_EQ(b.p->GetDataRunList() ? b.p->GetDataRunList()->GetRunCount() : 0u, c.extents);
  }
}

// StandardInformation's 7, 8 and 9 come back as creation, modification and access times.
TEST(NtfsFileProperties, ResidentListPointsAtTheRecord) {
  Built b = Build(RecordBuilder().StandardInformation(0x20, 7, 8, 9).FileName(5, u"r.txt").ResidentData({1, 2, 3, 4}),
                  4242);
  ASSERT_TRUE(b.p && b.p->GetDataRunList());
  IDataRunList* runs = b.p->GetDataRunList();
  EXPECT_EQ(runs->IsResident(), 1);
  ASSERT_EQ(runs->GetRunCount(), 1u);
  // A resident list holds one extent: the record's own sector with count 1.
  EXPECT_EQ(runs->GetRuns().front(), (Extent{4242, 1}));
  // Header 56, SI 72, FILE_NAME 104, then the $DATA value at 24.
  EXPECT_EQ(runs->GetResidentData(), 56 + 72 + 104 + 24);
  FileTime t = 0;
  EXPECT_EQ(*b.p->GetModificationTime(&t), 8);
  EXPECT_EQ(*b.p->GetAccessTime(&t), 9);
  EXPECT_EQ(*b.p->GetCreationTime(&t), 7);
}

TEST(NtfsFileProperties, RepairSizeFromClusters) {
  CNTFSFileProperties p;
  // The expected 5 × 4096 counts the clusters of both runs (3 + 2), the one starting at -1
  // included, each taken as 4096 bytes when 8 is passed.
  p.SetDataRunList(MakeNonResidentRunList({{5, 0, 3}, {-1, 3, 2}}));
  p.SetSize(~0ull);
  RepairSizeFromClusters(&p, 8);
  EXPECT_EQ(p.GetSize(), 5u * 4096);
}

TEST(NtfsReaders, ResidentDataAndEncryptionStream) {
  MemoryDevice dev(64);
  // The stream's first two dwords describe it (length 0x40, then 0); bytes from 8 on stay 0xAB,
  // which is why buf[8] is checked.
  std::vector<uint8_t> meta(0x40, 0xAB);
  PutLe32(meta, 0, 0x40);
  PutLe32(meta, 4, 0);
  const std::vector<uint8_t> rec = RecordBuilder()
                                       .FileName(5, u"s.doc")
                                       .ResidentData({9, 8, 7}, u"", 0x4000)
                                       .ResidentAttribute(0x100, meta)
                                       .Build();
  // The readers go back to the device, so the record must lie at the sector given to Open.
  std::memcpy(dev.Sector(10), rec.data(), rec.size());
  RecordAttributeSet set;
  ASSERT_TRUE(set.Open(rec.data(), rec.size(), 10, &dev, nullptr));
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(MakeNamedFolder(u"1 NTFS", 0)));
  root->SetClusterGeometry(0, 8);
  auto* node = new CFileNode(BuildNtfsFileProperties(10, set, nullptr));
  root->AppendChild(node);
  uint8_t buf[256];
  size_t n = 0;
  ASSERT_TRUE(ReadResidentData(node, &dev, buf, sizeof buf, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(buf[0], 9);
  // Three bytes of resident data do not fit in a buffer of 2, so the read fails rather than
  // truncating.
  EXPECT_FALSE(ReadResidentData(node, &dev, buf, 2, &n)) << "does not fit";
  ASSERT_TRUE(ReadEncryptionStream(node, &dev, buf, sizeof buf, &n));
  EXPECT_EQ(n, 0x40u);
  EXPECT_EQ(buf[8], 0xAB);
  // A stream that does not describe itself is refused.
  std::vector<uint8_t> lying = rec;
  // Finds the stream's length dword inside the record by its pattern and makes it 0x41, so the
  // stated length no longer matches its 0x40-byte value.
  for (size_t i = 0; i + 4 <= lying.size(); ++i) {
    if (ReadLe32(lying.data() + i) == 0x40 && lying[i + 4] == 0 && lying[i + 8] == 0xAB) {
      PutLe32(lying, i, 0x41);
      break;
    }
  }
  std::memcpy(dev.Sector(10), lying.data(), lying.size());
  EXPECT_FALSE(ReadEncryptionStream(node, &dev, buf, sizeof buf, &n));
  EXPECT_FALSE(ReadResidentData(root.get(), &dev, buf, sizeof buf, &n)) << "a root";
}

}  // namespace
}  // namespace cr::test
