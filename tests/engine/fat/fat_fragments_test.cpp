// Deleted files written around live ones: the contiguous guess against the
// guess that skips what live data holds, on a card made by mtools, and the
// content checks that decide between them.

#include "engine/fat/fat_fragments.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/file_node.h"
#include "tests/engine/fat/fat_tree_support.h"

namespace cr::test {
namespace {

struct Row {
  std::string entry, sha, choice;
  uint64_t size = 0;
  int exact = 0;
};

std::vector<Row> ReadRows() {
  std::vector<Row> out;
  for (const std::string& line : ReadManifestLines(FixturePath("accuracy/manifest_interleaved"))) {
    std::istringstream in(line);
    Row r;
    in >> r.entry >> r.size >> r.sha >> r.choice >> r.exact;
    out.push_back(r);
  }
  return out;
}

enum class Road { kScan, kBootAll, kBootDeleted };

class InterleavedCard : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    const auto path = FixturePath("accuracy/interleaved.img");
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " (run tools/fixtures/make-all)";
    dev_ = std::make_unique<CImageDev>(path.string());
    rows_ = ReadRows();
    ASSERT_EQ(rows_.size(), 10u);
  }

  OwnedTree<CFileSystemNode> Build(Road road) {
    if (road == Road::kScan) {
      std::vector<CSearchedPartitionInfo*> found;
      CRawFileSet raw;
      auto controller = ScanFat(*dev_, &raw, &found);
      CFATSearchedPartitionInfo* candidate = PickCandidate(found, 0);
      EXPECT_NE(candidate, nullptr);
      if (candidate == nullptr) return nullptr;
      return OwnedTree<CFileSystemNode>(
          controller->BuildDirectoryTree(candidate, dev_.get(), 0, 0, 0, nullptr));
    }
    return OwnedTree<CFileSystemNode>(BuildFatTreeFromBootSector(
        nullptr, MakeFatBootBuildRecord(2, 0), dev_.get(), road == Road::kBootAll));
  }

  std::unique_ptr<CImageDev> dev_;
  std::vector<Row> rows_;
};

// The choice, file by file: a checked type that holds in one guess only
// takes that guess; a checked type that holds nowhere, and an unchecked
// type, take the skipping guess when the contiguous one runs through a live
// file's first cluster, else the contiguous one; a file that crosses no live
// data keeps its contiguous extent.
TEST_P(InterleavedCard, DeletedFilesTakeTheGuessTheEvidenceFavours) {
  auto root = Build(GetParam());
  ASSERT_NE(root, nullptr);
  const auto index = IndexTree(root.get());
  for (const Row& r : rows_) {
    SCOPED_TRACE(r.entry);
    const auto nodes = FindNodes(index, "/", r.entry);
    ASSERT_EQ(nodes.size(), 1u);
    const IFileProperties* rec = nodes[0]->GetRecord();
    EXPECT_TRUE(rec->GetState() & kStateDeleted);
    EXPECT_EQ(rec->GetSize(), r.size);
    const IDataRunList* runs = rec->GetDataRunList();
    ASSERT_NE(runs, nullptr);
    EXPECT_EQ(runs->GetRunCount() > 1, r.choice == "skipping");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadThroughExtents(*dev_, nodes[0], &bytes));
    EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()) == r.sha, r.exact == 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, InterleavedCard,
                         ::testing::Values(Road::kScan, Road::kBootAll, Road::kBootDeleted));

// The content checks on the real files: whole at their size; broken when a
// sector of something else stands in the middle and pushes the rest past the
// size (the contiguous guess of a fragmented file), or when the last sector
// is something else.
TEST(ContentCheck, RealFilesHoldOnlyWhole) {
  struct Case {
    const char* file;
    bool checked;
    bool sees_tail = true;  // a foreign last sector breaks it too
  };
  // Ogg pages and MP3 frames are walked by their declared lengths: a last
  // sector of something else behind the last header goes unseen.
  const Case cases[] = {
      {"accuracy/work/i_ok.jpg", true},   {"accuracy/work/i_ok.png", true},
      {"accuracy/work/i_ok.docx", true},  {"accuracy/work/i_ok.zip", true},
      {"accuracy/work/i_ok.pdf", true},   {"accuracy/files/cjpeg_progressive.jpg", true},
      {"accuracy/files/plain_grey.jpg", true}, {"accuracy/work/i_bin_start.bin", false},
      {"walkers/files/animated.gif", true},   {"walkers/files/vorbis.ogg", true, false},
      {"walkers/files/archive.rar", true},    {"walkers/files/id3v23.mp3", true, false},
      {"walkers/files/extra_list.doc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto file = ReadWholeFile(FixturePath(c.file));
    ASSERT_GT(file.size(), 4096u);
    const size_t mid = (file.size() / 2) / 512 * 512;
    std::vector<uint8_t> inserted(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(mid));
    inserted.insert(inserted.end(), 512, uint8_t{'q'});
    inserted.insert(inserted.end(), file.begin() + static_cast<std::ptrdiff_t>(mid), file.end());
    std::vector<uint8_t> tail = file;
    std::fill(tail.begin() + static_cast<std::ptrdiff_t>((file.size() - 1) / 512 * 512), tail.end(),
              uint8_t{'q'});
    const ContentCheck bad = c.checked ? ContentCheck::kBroken : ContentCheck::kUnchecked;
    struct Variant {
      const char* name;
      const std::vector<uint8_t>* bytes;
      ContentCheck want;
    };
    const Variant variants[] = {
        {"whole", &file, c.checked ? ContentCheck::kHolds : ContentCheck::kUnchecked},
        {"foreign sector inserted", &inserted, bad},
        {"last sector foreign", &tail, c.sees_tail ? bad : ContentCheck::kHolds},
    };
    for (const Variant& v : variants) {
      SCOPED_TRACE(v.name);
      MemoryDevice dev((v.bytes->size() + 511) / 512 + 4);
      std::copy(v.bytes->begin(), v.bytes->end(), dev.Bytes().begin());
      RawFileReader reader(&dev, 0);
      EXPECT_EQ(CheckFileContent(reader, file.size()), v.want);
    }
  }
}

// The extent view reads a file's clusters in list order as one device.
TEST(FatExtentView, ReadsExtentsInOrderAndStopsAtTheirEnd) {
  MemoryDevice dev(64);
  FillPattern(dev);
  CFATDataRunList list;
  list.AppendRun(5, 2);  // clusters 7, 8 at 2 sectors each, data start 10
  list.AppendRun(1, 1);
  CFatExtentView view(&dev, 10, 2, list);
  EXPECT_EQ(view.GetSectorCount(), 6u);
  std::vector<uint8_t> buf(7 * 512, 0xEE);
  EXPECT_TRUE(view.ReadSectors(buf.data(), 3, 4));  // clamped to 3 sectors
  EXPECT_EQ(PatternSectorNumber(buf.data()), 10u + 10 + 3);
  EXPECT_EQ(PatternSectorNumber(buf.data() + 512), 10u + 2);
  EXPECT_EQ(PatternSectorNumber(buf.data() + 1024), 10u + 3);
  EXPECT_EQ(buf[3 * 512], 0xEE);
  EXPECT_FALSE(view.ReadSectors(buf.data(), 6, 1));
}

}  // namespace
}  // namespace cr::test
