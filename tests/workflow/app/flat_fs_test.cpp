// A file system added through the table alone: a made-up flat file system
// (tests/workflow/app/flat_fs.h) is listed by the partition table, read in
// deleted mode, found and built by the scan, found by the lost-partition
// search, and its files are read back through the saver.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/device/volume_devices.h"
#include "engine/filesystems/file_systems.h"
#include "engine/partition/partition_table.h"
#include "support/text.h"
#include "tests/common/memory_device.h"
#include "tests/workflow/app/flat_fs.h"
#include "workflow/app/lost_partition_mode.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/save/file_writer.h"

namespace cr::app {
namespace {

using test::FlatEntry;

// The start sector in the first partition entry; the entry sectors of this volume are relative to
// it, so hello.txt's data sit at disk sector 2048 + 8 = 2056.
constexpr uint64_t kListedAt = 2048;   // in the partition table
// Not named in the master boot record, so only a search of the raw disk, not the table, can find
// this volume.
constexpr uint64_t kLostAt = 4096;     // on a 1 MiB boundary, in no table
// Written both into the table entry and into each boot sector; the listed volume ends before 2048
// + 1024 = 3072, short of kLostAt, and the lost one before 5120, inside the 6144-sector disk.
constexpr uint64_t kVolumeSectors = 1024;

// Two live files and one deleted; "empty" has size 0 and first sector 0, the boot sector itself,
// so its saved bytes must come out empty. The data of hello.txt at sector 8 and gone.bin at sector
// 16 lie past the boot sector.
const std::vector<FlatEntry> kListedFiles = {
    {"hello.txt", 8, "hello, flat world\n", false},
    {"gone.bin", 16, std::string(1300, 'g'), true},
    {"empty", 0, "", false},
};
// The lost volume's only file is flagged deleted, and it still has to read back from the raw disk.
const std::vector<FlatEntry> kLostFiles = {
    {"old.txt", 4, "what the table forgot", true},
};

// A disk of 6144 sectors: a master boot record that lists one partition at
// kListedAt (type 7Fh, which nothing else knows), a flat volume there and one
// at kLostAt.
std::vector<uint8_t> MakeDisk() {
  // Zero-filled, so the three partition entries after the first stay empty and only one partition
  // is listed.
  std::vector<uint8_t> disk(6144 * kSectorSize, 0);
  // 446 is where the master boot record's partition entries start; within a 16-byte entry, byte 4
  // is the type, and bytes 8 and 12 start the little-endian first sector and sector count.
  uint8_t* entry = disk.data() + 446;
  entry[4] = 0x7F;
  // Stores 2048 low byte first: 00h, 08h, 00h, 00h.
  for (int i = 0; i < 4; ++i) entry[8 + i] = uint8_t(kListedAt >> (8 * i));
  for (int i = 0; i < 4; ++i) entry[12 + i] = uint8_t(kVolumeSectors >> (8 * i));
  // The 55h AAh signature that closes sector 0 as a boot record.
  disk[510] = 0x55;
  disk[511] = 0xAA;
  // Each call writes a boot sector at its first sector and every entry's data at that sector plus
  // the entry's own first sector.
  test::WriteFlatVolume(disk, kListedAt, kVolumeSectors, "FLATVOL", kListedFiles);
  test::WriteFlatVolume(disk, kLostAt, kVolumeSectors, "LOSTVOL", kLostFiles);
  return disk;
}

std::u16string U(const std::string& text) { return Utf8ToUtf16(text); }

// name -> node, for the files directly below `folder`.
std::map<std::u16string, CFileNode*> Children(CFileNode* folder) {
  // A std::map keeps the names in code-unit order, which is why the expected lists are sorted; two
  // children with one name would keep only the later one.
  std::map<std::u16string, CFileNode*> out;
  for (CFileNode* c = folder->GetFirstChild(); c; c = c->GetNextSibling()) {
    out[std::u16string(c->GetRecord()->GetNameView())] = c;
  }
  return out;
}

// The bytes the saver writes for `node`, read from `device`.
std::string SavedBytes(CFileNode* node, IStorageDev* device) {
  std::FILE* file = std::tmpfile();
  // Text that no file here holds makes a failed save fail the comparison with a readable message;
  // a tmpfile is removed when closed.
  if (file == nullptr) return "<no temporary file>";
  FileWriter writer(nullptr, device);
  std::string out;
  if (writer.WriteData(node, fileno(file)) == kSaveDone) {
    // Reading starts from offset 0 whatever position the writes left.
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  } else {
    out = "<not saved>";
  }
  std::fclose(file);
  return out;
}

class FlatFileSystem : public ::testing::Test {
 protected:
  // Each test starts with the flat module in the table, and TearDown takes it out again so other
  // tests in the binary do not meet it.
  void SetUp() override { RegisterFileSystem(&test::FlatFileSystemModule()); }
  void TearDown() override { UnregisterFileSystem(&test::FlatFileSystemModule()); }

  // Built afresh for each test, since gtest constructs a new fixture object per test, before SetUp
  // runs.
  test::MemoryDevice disk_{MakeDisk()};
};

TEST_F(FlatFileSystem, ThePartitionTableKnowsItOnlyThroughTheTable) {
  // The registered pass runs first because the second pass unregisters the module for the rest of
  // the test.
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered);
    if (!registered) UnregisterFileSystem(&test::FlatFileSystemModule());
    PartitionList list;
    // Exactly one partition, because only the first of the four table entries is filled in.
    ASSERT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk_, list), 1);
    EXPECT_EQ(list[0]->first_sector, kListedAt);
    if (registered) {
      EXPECT_EQ(list[0]->fs_kind, KindCode(test::kFlatKind));
      EXPECT_STREQ(FileSystemKindName(list[0]->fs_kind), "FLAT");
      EXPECT_EQ(list[0]->volume_label, u"FLATVOL");
      EXPECT_EQ(list[0]->sector_count, kVolumeSectors);
    } else {
      EXPECT_EQ(list[0]->fs_kind, kFsNone);
      EXPECT_TRUE(list[0]->volume_label.empty());
      // Both passes see 1024 because MakeDisk writes the same count into the table entry and into
      // the boot sector.
      EXPECT_EQ(list[0]->sector_count, kVolumeSectors);  // the table's count
    }
  }
}

TEST_F(FlatFileSystem, DeletedModeBuildsItFromTheBootSector) {
  PartitionList list;
  CPartitionTableAnalyze::AnalyzePartitionTable(&disk_, list);
  ASSERT_EQ(list.size(), 1u);
  // The partition's own device: its sector 0 is the flat boot sector, so the entries' sectors are
  // used as they stand.
  IStorageDev* volume = list[0]->device.get();
  CPlainDIRBuildCallback callback;
  struct Case {
    bool all_entries;
    std::vector<std::u16string> names;
  };
  const Case cases[] = {
      // The flat builder lists every entry; the mode keeps the deleted ones.
      {false, {u"gone.bin"}},
      {true, {u"empty", u"gone.bin", u"hello.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.all_entries);
    OwnedTree<CFileSystemNode> root;
    ASSERT_EQ(RunDeletedMode(volume, *list[0], c.all_entries, &callback, {}, &root), ModeStatus::kOk);
    ASSERT_TRUE(root);
    CFileNode* top = root->GetFirstChild();
    ASSERT_NE(top, nullptr);
    // The name pairs the number 1 with the kind name that FileSystemKindName gives for the flat
    // kind.
    EXPECT_EQ(top->GetRecord()->GetNameView(), u"1 FLAT");
    EXPECT_EQ(top->GetFileSystemType(), KindCode(test::kFlatKind));
    std::vector<std::u16string> names;
    for (const auto& [name, node] : Children(top)) names.push_back(name);
    EXPECT_EQ(names, c.names);
    auto files = Children(top);
    // gone.bin is present in both cases, so its 1300 bytes are read back from the volume device
    // each time.
    EXPECT_EQ(SavedBytes(files.at(u"gone.bin"), volume), kListedFiles[1].data);
  }
}

TEST_F(FlatFileSystem, TheScanFindsBuildsAndReadsIt) {
  CPlainDIRBuildCallback callback;
  PipelineHooks hooks;
  hooks.build = &callback;
  CScanPipeline pipeline(&disk_, hooks);
  pipeline.Prepare();
  ASSERT_TRUE(pipeline.Scan());

  std::map<uint64_t, std::u16string> rows;
  for (const FoundPartitionRow& row : pipeline.PartitionRows()) {
    // Rows of other kinds are skipped; keying by start sector lets one comparison check the
    // table's volume and the one found at kLostAt.
    if (row.info.type_code == KindCode(test::kFlatKind)) rows[row.info.partition_start_sector] = row.label;
  }
  EXPECT_EQ(rows, (std::map<uint64_t, std::u16string>{{kListedAt, u"FLATVOL"}, {kLostAt, u"LOSTVOL"}}));

  OwnedTree<CFileSystemNode> root;
  ASSERT_EQ(pipeline.BuildRoot(pipeline.SuggestedPartitions(), false, false, &root), PipelineStatus::kOk);
  std::map<std::u16string, std::map<std::u16string, CFileNode*>> trees;
  for (CFileNode* top = root->GetFirstChild(); top; top = top->GetNextSibling()) {
    if (top->GetFileSystemType() == KindCode(test::kFlatKind)) {
      // Keyed by volume label to tell the two flat trees apart.
      trees[static_cast<CFileSystemNode*>(top)->GetVolumeLabel()] = Children(top);
    }
  }
  ASSERT_EQ(trees.size(), 2u);
  const auto& listed = trees.at(u"FLATVOL");
  ASSERT_EQ(listed.size(), kListedFiles.size());
  for (const FlatEntry& f : kListedFiles) {
    SCOPED_TRACE(f.name);
    CFileNode* node = listed.at(U(f.name));
    EXPECT_EQ(node->GetRecord()->GetSize(), f.data.size());
    EXPECT_EQ((node->GetRecord()->GetState() & kStateDeleted) != 0, f.deleted);
    // Read through the whole-disk device, so each node has to lead to the volume's start plus the
    // entry's sector.
    EXPECT_EQ(SavedBytes(node, &disk_), f.data);
  }
  EXPECT_EQ(SavedBytes(trees.at(u"LOSTVOL").at(u"old.txt"), &disk_), kLostFiles[0].data);
}

TEST_F(FlatFileSystem, TheLostPartitionSearchFindsWhatTheTableForgot) {
  LostPartitionSearchProgress progress;
  // Only the volume at kLostAt comes back; the one at kListedAt is already in the table.
  LostPartitionList finds = RunLostPartitionSearch(&disk_, progress, {});
  ASSERT_EQ(finds.size(), 1u);
  const LostPartitionResult& find = *finds[0];
  EXPECT_EQ(find.first_sector, kLostAt);
  EXPECT_EQ(find.sector_count, kVolumeSectors);
  EXPECT_EQ(find.kind, KindCode(test::kFlatKind));
  // The kind name, the label, then the first sector in parentheses.
  EXPECT_EQ(LostPartitionTitle(find), u"FLAT LOSTVOL (4096)");

  CFileSystemNode* tree = nullptr;
  // The tree comes back as a raw pointer here and is freed by DisposeTree at the end.
  ASSERT_EQ(OpenLostPartition(&disk_, find, nullptr, {}, &tree), ModeStatus::kOk);
  ASSERT_NE(tree, nullptr);
  auto files = Children(tree);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(SavedBytes(files.at(u"old.txt"), &disk_), kLostFiles[0].data);
  DisposeTree(tree);
}

}  // namespace
}  // namespace cr::app
