// The exFAT reader on images made by mkfs.exfat and exfat-fuse
// (tools/fixtures/exfat.sh), as they are and with single patched bytes: the
// deleted-files tree and the all-entries tree against the manifests, the
// mount's refusals, and each guard against damaged chains, folders and sets.

#include "engine/exfat/exfat_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/exfat/exfat_file_properties.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/fat/fat_file_properties.h"
#include "engine/model/file_properties.h"
#include "support/file_time.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// One manifest line of seven tab-separated fields. The fifth field reads "deleted" for a deleted
// entry, and check and layout decide which further checks a test makes.
struct ManifestEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha;
  int64_t mtime = 0;
  bool deleted = false;
  std::string check;   // sha, name or dir
  std::string layout;  // contig, frag or -
};

// Empty fields between two separators are kept. A trailing separator adds no empty item, and an
// empty line gives an empty list.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

std::vector<ManifestEntry> ReadManifest(const fs::path& path) {
  std::vector<ManifestEntry> out;
  for (const auto& line : ReadManifestLines(path)) {
    auto f = Split(line, '\t');
    // Lines with fewer than seven fields are skipped. A non-numeric size or time makes stoull or
    // stoll throw.
    if (f.size() < 7) continue;
    out.push_back({f[0], std::stoull(f[1]), f[2], std::stoll(f[3]), f[4] == "deleted", f[5], f[6]});
  }
  return out;
}

// The offsets of small.layout.
struct Layout {
  std::map<std::string, uint64_t> geometry;
  std::map<std::string, std::pair<uint64_t, uint32_t>> sets;  // file entry, entries
  std::map<std::string, uint64_t> eods;
  std::map<std::string, uint32_t> dirs;
  std::map<std::string, std::vector<uint32_t>> chains;
  uint64_t label = 0;
};

// Each line starts with a keyword naming the map it fills. Unknown keywords are ignored, and a
// repeated key keeps its last value. A chain written as "-" adds no entry.
Layout ReadLayout(const fs::path& path) {
  Layout l;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto f = Split(line, ' ');
    if (f.empty()) continue;
    if (f[0] == "geometry") l.geometry[f[1]] = std::stoull(f[2]);
    if (f[0] == "set") l.sets[f[1]] = {std::stoull(f[2]), uint32_t(std::stoul(f[3]))};
    if (f[0] == "eod") l.eods[f[1]] = std::stoull(f[2]);
    if (f[0] == "dir") l.dirs[f[1]] = uint32_t(std::stoul(f[2]));
    if (f[0] == "label") l.label = std::stoull(f[1]);
    if (f[0] == "chain" && f[2] != "-") {
      for (auto& c : Split(f[2], ',')) l.chains[f[1]].push_back(uint32_t(std::stoul(c)));
    }
  }
  return l;
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}
// The top byte is widened before the shift, so byte values of 0x80 or more never shift into the
// sign bit of an int.
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24; }

// Writes the boot checksum of sectors 0-10 into sector 11 (512-byte sectors).
void FixBootChecksum(std::vector<uint8_t>& image) {
  // Every byte of sectors 0 to 10 is folded in by rotating the sum right one bit and adding the
  // byte. Bytes 106, 107 and 112 (the volume flags and percent in use) are left out, as the exFAT
  // boot checksum requires.
  uint32_t sum = 0;
  for (size_t i = 0; i < 11 * 512; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + image[i];
  }
  // Sector 11 holds the sum repeated in each of its 128 four-byte words.
  for (size_t i = 11 * 512; i < 12 * 512; i += 4) Put32(image.data() + i, sum);
}

std::vector<uint8_t> LoadImage(const std::string& name) {
  auto bytes = ReadWholeFile(FixturePath("exfat") / name);
  if (bytes.empty()) ADD_FAILURE() << "fixture exfat/" << name << " is missing";
  return bytes;
}

std::string NameOf(CFileNode* node) {
  // "?" stands for a node without a record.
  return node->GetRecord() ? Utf16ToUtf8(std::u16string(node->GetRecord()->GetNameView())) : "?";
}

// Every node below the root as "a/b/c" -> node, depth first.
std::map<std::string, CFileNode*> Paths(CFileNode* root) {
  std::map<std::string, CFileNode*> out;
  std::vector<std::pair<CFileNode*, std::string>> stack;
  for (CFileNode* c = root->GetFirstChild(); c; c = c->GetNextSibling()) stack.push_back({c, ""});
  while (!stack.empty()) {
    auto [node, prefix] = stack.back();
    stack.pop_back();
    const std::string path = prefix.empty() ? NameOf(node) : prefix + "/" + NameOf(node);
    // A second node at the same path is a test failure, and the map keeps the later node.
    EXPECT_EQ(out.count(path), 0u) << path << " listed twice";
    out[path] = node;
    for (CFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) stack.push_back({c, path});
  }
  return out;
}

// The bytes of a file as the saver reads them: its extents through the
// root's geometry, cut to the size.
std::string FileSha(IStorageDev& device, CFileNode* node) {
  uint64_t origin = 0;
  int32_t spc = 0;
  // The root's geometry gives the sector of the first heap cluster and the sectors per cluster.
  // Extent starts count clusters from that origin.
  node->GetClusterGeometry(&origin, &spc);
  IFileProperties* record = node->GetRecord();
  std::vector<uint8_t> data;
  if (IDataRunList* runs = record->GetDataRunList()) {
    for (const Extent& e : runs->GetRuns()) {
      std::vector<uint8_t> piece(size_t(e.length) * spc * kSectorSize);
      // Extents are read whole and cut to the recorded size afterwards. The strings "unreadable"
      // and "short" can never equal a hex digest.
      if (!device.ReadSectors(piece.data(), origin + uint64_t(e.start) * spc, uint64_t(e.length) * spc)) {
        return "unreadable";
      }
      data.insert(data.end(), piece.begin(), piece.end());
    }
  }
  if (data.size() < record->GetSize()) return "short";
  data.resize(size_t(record->GetSize()));
  return Sha256Hex(data.data(), data.size());
}

int64_t MtimeOf(CFileNode* node) {
  FileTime t = 0;
  node->GetRecord()->GetModificationTime(&t);
  // Converted to Unix seconds to compare with the manifest's times.
  return FileTimeToUnix(t);
}

class ExfatTree : public ::testing::Test {
 protected:
  OwnedTree<CFileSystemNode> Build(MemoryDevice& device, bool all_entries, IDIRBuildCallback* progress = nullptr) {
    ExfatBuildOptions options;
    options.all_entries = all_entries;
    // The result is null when the build fails or is cancelled, and OwnedTree frees the tree.
    return OwnedTree<CFileSystemNode>(BuildExfatTree(&device, progress, options));
  }
};

// ------------------------------------------------------------------ mount

TEST(ExfatMount, ReadsGeometryLabelAndTables) {
  MemoryDevice device(LoadImage("small.img"), DeviceTypeVolume);
  const Layout layout = ReadLayout(FixturePath("exfat") / "small.layout");
  ExfatVolume volume;
  ASSERT_EQ(MountExfat(&volume, &device), kExfatOk);
  EXPECT_EQ(volume.label, u"SMALL");
  EXPECT_EQ(volume.cluster_size, layout.geometry.at("cluster_size"));
  EXPECT_EQ(volume.root_cluster, layout.geometry.at("root_cluster"));
  EXPECT_EQ(volume.HeapSector512() * kSectorSize, layout.geometry.at("heap"));
  EXPECT_EQ(volume.VolumeSectors512(), device.GetSectorCount());
  // The bitmap has one bit per cluster, rounded up to whole bytes: 10 clusters take 2 bytes.
  EXPECT_EQ(volume.bitmap.size(), (volume.cluster_count + 7) / 8u);
  EXPECT_FALSE(volume.upcase.empty());
  // The live file's clusters are marked in the bitmap; the deleted one's not.
  auto bit = [&](uint32_t c) { return (volume.bitmap[(c - 2) / 8] >> ((c - 2) % 8)) & 1; };
  for (uint32_t c : layout.chains.at("live.txt")) EXPECT_EQ(bit(c), 1) << c;
  for (uint32_t c : layout.chains.at("gone.txt")) EXPECT_EQ(bit(c), 0) << c;
  UnmountExfat(&volume);
  // Unmount drops the root and every node.
  EXPECT_EQ(volume.root, nullptr);
  EXPECT_TRUE(volume.nodes.empty());
}

// Each patch makes the mount fail with -5; none may crash or hang.
TEST(ExfatMount, RefusesDamagedBootRegionsAndRootEntries) {
  const std::vector<uint8_t> pristine = LoadImage("small.img");
  const Layout layout = ReadLayout(FixturePath("exfat") / "small.layout");
  ASSERT_FALSE(pristine.empty());
  const uint64_t label = layout.label;
  const uint64_t bitmap_entry = label + 32;  // mkfs.exfat: label, bitmap, up-case
  const uint64_t upcase_entry = label + 64;
  // These checks guard the entry offsets that the patches below rely on.
  ASSERT_EQ(pristine[bitmap_entry], 0x81);
  ASSERT_EQ(pristine[upcase_entry], 0x82);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> patch;
    bool fix_checksum;
  };
  // The first two cases leave the checksum stale to test it. Every other patch recomputes the
  // checksum, so only the patched field can be the reason the mount refuses.
  const std::vector<Case> cases = {
      {"one wrong checksum word", [](auto& b) { b[11 * 512 + 40] ^= 1; }, false},
      {"a changed byte without a new checksum", [](auto& b) { b[100] ^= 1; }, false},
      {"not EXFAT", [](auto& b) { b[3] = 'N'; }, true},
      {"revision 1.1", [](auto& b) { b[104] = 1; }, true},
      {"revision 2.0", [](auto& b) { b[105] = 2; }, true},
      {"two FATs", [](auto& b) { b[110] = 2; }, true},
      {"64 MiB clusters (shifts sum to 26)", [](auto& b) { b[109] = uint8_t(26 - b[108]); }, true},
      {"bytes-per-sector shift 8", [](auto& b) { b[108] = 8; }, true},
      {"bytes-per-sector shift 13", [](auto& b) { b[108] = 13; }, true},
      {"heap beyond the volume length", [](auto& b) { Put64(b.data() + 72, Get32(b.data() + 88) + 8); }, true},
      {"root cluster 1", [](auto& b) { Put32(b.data() + 96, 1); }, true},
      {"root cluster past the heap", [](auto& b) { Put32(b.data() + 96, Get32(b.data() + 92) + 2); }, true},
      {"a 16-character label", [label](auto& b) { b[label + 1] = 16; }, true},
      {"no bitmap entry", [bitmap_entry](auto& b) { b[bitmap_entry] = 0x01; }, true},
      {"bitmap cluster outside the heap",
       [bitmap_entry](auto& b) { Put32(b.data() + bitmap_entry + 20, 0xFFFFFFFF); }, true},
      {"bitmap too short", [bitmap_entry](auto& b) { Put64(b.data() + bitmap_entry + 24, 1); }, true},
      {"no up-case entry", [upcase_entry](auto& b) { b[upcase_entry] = 0x02; }, true},
      {"odd up-case length", [upcase_entry](auto& b) { Put64(b.data() + upcase_entry + 24, 5837); }, true},
      {"up-case length 0", [upcase_entry](auto& b) { Put64(b.data() + upcase_entry + 24, 0); }, true},
      {"up-case table too long", [upcase_entry](auto& b) { Put64(b.data() + upcase_entry + 24, 131072); }, true},
      {"up-case cluster 0", [upcase_entry](auto& b) { Put32(b.data() + upcase_entry + 20, 0); }, true},
  };
  // For example, in "64 MiB clusters" byte 109 becomes 26 minus the sector shift, so the two
  // shifts add to 26 and a cluster is 2^26 bytes. In "root cluster past the heap" the root becomes
  // cluster count + 2, one past the last cluster, since clusters run from 2.
  for (const auto& c : cases) {
    // Each case patches a fresh copy of the pristine image.
    std::vector<uint8_t> image = pristine;
    c.patch(image);
    if (c.fix_checksum) FixBootChecksum(image);
    MemoryDevice device(std::move(image), DeviceTypeVolume);
    ExfatVolume volume;
    EXPECT_EQ(MountExfat(&volume, &device), kExfatDamaged) << c.what;
    EXPECT_EQ(volume.root, nullptr) << c.what;
    // The tree build refuses every image the mount refuses.
    EXPECT_EQ(BuildExfatTree(&device, nullptr), nullptr) << c.what;
  }
  // The label's first 15 characters are fine.
  std::vector<uint8_t> image = pristine;
  // A length byte of 15 is still accepted, where 16 was refused above.
  image[label + 1] = 15;
  MemoryDevice device(std::move(image), DeviceTypeVolume);
  ExfatVolume volume;
  EXPECT_EQ(MountExfat(&volume, &device), kExfatOk);
}

TEST(ExfatMount, TruncatedImagesFailOrGiveAShorterTree) {
  const std::vector<uint8_t> pristine = LoadImage("small.img");
  for (size_t sectors : {0, 1, 11, 12, 100, 2048, 4100, 4120, 4200, 4300, 8000}) {
    // The image is cut to its first n 512-byte sectors, or kept whole when shorter; n = 0 leaves
    // an empty device.
    std::vector<uint8_t> image(pristine.begin(), pristine.begin() + std::min(pristine.size(), sectors * 512));
    MemoryDevice device(std::move(image), DeviceTypeVolume);
    OwnedTree<CFileSystemNode> tree(BuildExfatTree(&device, nullptr, {true}));
    if (tree) {
      // A cut image either fails to build or yields part of the tree, which may never list more
      // than 20 paths.
      EXPECT_LE(Paths(tree.get()).size(), 20u) << sectors;
    }
  }
}

// ------------------------------------------------------------------ reads

TEST(ExfatReadBytes, UnalignedAndPartialReadsGiveTheDeviceBytes) {
  MemoryDevice device(LoadImage("small.img"), DeviceTypeVolume);
  // The image's bytes are replaced by the numbering pattern, so a read from a wrong offset fails
  // the compare.
  FillPattern(device);
  const std::vector<uint8_t>& bytes = device.Bytes();
  ExfatVolume volume;
  // Only the device is set, since ReadExfatBytes needs no mounted volume here.
  volume.device = &device;
  struct Case {
    uint64_t offset, length;
  };
  // Aligned, aligned with a partial sector, unaligned inside the cache,
  // unaligned and longer than the cache, across the cache's end.
  for (const Case c : {Case{0, 1024}, Case{512, 700}, Case{513, 30}, Case{700, 9000}, Case{4090, 12}, Case{1, 8192}}) {
    std::vector<uint8_t> out(c.length, 0xEE);
    ASSERT_TRUE(ReadExfatBytes(&volume, c.offset, c.length, out.data())) << c.offset;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + long(c.offset))) << c.offset << "+" << c.length;
  }
  std::vector<uint8_t> out(64);
  // A read running 10 bytes past the end fails, as does one whose end overflows 64 bits.
  EXPECT_FALSE(ReadExfatBytes(&volume, bytes.size() - 10, 20, out.data()));
  EXPECT_FALSE(ReadExfatBytes(&volume, UINT64_MAX - 5, 20, out.data()));
}

// ------------------------------------------------------------------ trees

TEST_F(ExfatTree, DeletedFilesTreeHoldsExactlyTheDeletedFilesAndTheirFolders) {
  for (const char* name : {"small", "card"}) {
    SCOPED_TRACE(name);
    MemoryDevice device(LoadImage(std::string(name) + ".img"), DeviceTypeVolume);
    auto tree = Build(device, false);
    ASSERT_TRUE(tree);
    // The tree's root is named by ordinal, so the first volume is "1 exFAT".
    EXPECT_EQ(NameOf(tree.get()), "1 exFAT");
    EXPECT_EQ(tree->GetFileSystemType(), kFsExFat);
    auto paths = Paths(tree.get());
    std::set<std::string> expected;
    for (const auto& e : ReadManifest(FixturePath("exfat") / (std::string(name) + ".manifest"))) {
      if (!e.deleted || e.check == "dir") continue;
      expected.insert(e.path);
      // Each slash adds the folder above the file: dir/sub/deep-gone.txt adds dir and dir/sub.
      for (size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
        expected.insert(e.path.substr(0, slash));
      }
      ASSERT_EQ(paths.count(e.path), 1u) << e.path;
      CFileNode* node = paths[e.path];
      EXPECT_EQ(node->GetRecord()->GetState(), kStateDeleted) << e.path;
      EXPECT_EQ(node->GetRecord()->GetSize(), e.size) << e.path;
      EXPECT_EQ(MtimeOf(node), e.mtime) << e.path;
      if (e.check == "sha") {
        EXPECT_EQ(FileSha(device, node), e.sha) << e.path;
      }
    }
    std::set<std::string> got;
    for (auto& [p, n] : paths) got.insert(p);
    // Equality is exact: no live file, and no folder without a deleted file below it, may appear.
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ExfatTree, AllEntriesTreeHoldsEveryFileAndFolder) {
  MemoryDevice device(LoadImage("card.img"), DeviceTypeVolume);
  auto tree = Build(device, true);
  ASSERT_TRUE(tree);
  auto paths = Paths(tree.get());
  for (const auto& e : ReadManifest(FixturePath("exfat") / "card.manifest")) {
    ASSERT_EQ(paths.count(e.path), 1u) << e.path;
    CFileNode* node = paths[e.path];
    // Live entries have state 0.
    EXPECT_EQ(node->GetRecord()->GetState(), e.deleted ? kStateDeleted : 0) << e.path;
    if (e.check == "dir") {
      EXPECT_TRUE(node->IsFolder()) << e.path;
      continue;
    }
    EXPECT_EQ(node->GetRecord()->GetSize(), e.size) << e.path;
    EXPECT_EQ(MtimeOf(node), e.mtime) << e.path;
    // touch -d set the access time with the modification time: its time of
    // day is kept too (two-second steps, as exFAT stores it).
    FileTime accessed = 0;
    node->GetRecord()->GetAccessTime(&accessed);
    // exFAT keeps seconds in two-second steps, so an mtime of 1001 gives an access time of 1000.
    EXPECT_EQ(FileTimeToUnix(accessed), e.mtime - e.mtime % 2) << e.path;
    if (e.check == "sha") {
      EXPECT_EQ(FileSha(device, node), e.sha) << e.path;
    }
    // Contiguous files are one extent; fragmented ones several.
    if (e.layout == "contig" && e.size > 0) {
      EXPECT_EQ(node->GetRecord()->GetDataRunList()->GetRunCount(), 1u) << e.path;
    }
    // Fragmented files are checked only when their content hash is checked too.
    if (e.layout == "frag" && e.check == "sha" && e.size > 0) {
      EXPECT_GT(node->GetRecord()->GetDataRunList()->GetRunCount(), 1u) << e.path;
    }
  }
  // The geometry addresses cluster 2 in 512-byte sectors; the label is kept.
  uint64_t origin = 0;
  int32_t spc = 0;
  tree->GetClusterGeometry(&origin, &spc);
  // Each cluster of card.img is eight 512-byte sectors.
  EXPECT_EQ(spc, 8);
  EXPECT_EQ(std::u16string(tree->GetVolumeLabel()), u"CARD");
  // Names with accents, CJK and a surrogate pair come through as stored; the
  // long one keeps all its 104 characters.
  EXPECT_EQ(paths.count("Música/😀 smile.txt"), 1u);
  size_t longest = 0;
  for (auto& [p, n] : paths) longest = std::max<size_t>(longest, size_t(n->GetRecord()->GetNameLength()));
  EXPECT_EQ(longest, 104u);
}

TEST_F(ExfatTree, FolderChain5000DeepNeedsNoCallStack) {
  MemoryDevice device(LoadImage("deep.img"), DeviceTypeVolume);
  auto tree = Build(device, false);
  ASSERT_TRUE(tree);
  CFileNode* node = tree.get();
  int depth = 0;
  // Follows first children while they are folders, counting the levels below the root.
  while (node->GetFirstChild() != nullptr && node->GetFirstChild()->IsFolder()) {
    node = node->GetFirstChild();
    ++depth;
  }
  EXPECT_EQ(depth, 5000);
  ASSERT_NE(node->GetFirstChild(), nullptr);
  EXPECT_EQ(NameOf(node->GetFirstChild()), "gone.txt");
  EXPECT_EQ(node->GetFirstChild()->GetNextSibling(), nullptr);  // the live file is left out
}

// Progress: the step total grows by each folder's subfolders; a cancel
// stops the build with nothing left behind.
TEST_F(ExfatTree, ReportsFoldersAsStepsAndStopsOnCancel) {
  MemoryDevice device(LoadImage("card.img"), DeviceTypeVolume);
  CPlainDIRBuildCallback progress;
  // Starting from zero, the total shows only the steps the build adds.
  progress.SetStepTotal(0);
  auto tree = Build(device, true, &progress);
  ASSERT_TRUE(tree);
  int folders = 0;
  // Every folder counts one step except the one named Raw Files.
  for (auto& [p, n] : Paths(tree.get())) folders += n->IsFolder() && NameOf(n) != "Raw Files";
  EXPECT_EQ(progress.GetStepTotal(), folders);

  for (int64_t after : {1, 5, 20}) {
    CPlainDIRBuildCallback cancelling;
    // A build cancelled after 1, 5 or 20 callback calls must return null.
    cancelling.CancelAfterCalls(after);
    EXPECT_EQ(BuildExfatTree(&device, &cancelling, {true}), nullptr) << after;
  }
}

// Directory clusters are read whole, once each.
TEST(ExfatDirectoryReads, OneDeviceReadPerDirectoryCluster) {
  MemoryDevice device(LoadImage("card.img"), DeviceTypeVolume);
  ExfatVolume volume;
  ASSERT_EQ(MountExfat(&volume, &device, false), kExfatOk);
  const uint64_t reads_before = device.reads;
  const uint64_t clusters_before = volume.directory_clusters_read;
  std::vector<ExfatNode*> todo{volume.root};
  // The root's children are present after the mount, so the walk starts with them.
  for (ExfatNode* c = volume.root->first_child; c; c = c->next) todo.push_back(c);
  // The loop uses indices, not iterators, because push_back inside it may move the vector. Index 0
  // is the root, which is skipped.
  for (size_t i = 1; i < todo.size(); ++i) {
    if (!todo[i]->IsDirectory()) continue;
    ReadExfatDirectory(&volume, todo[i], true);
    for (ExfatNode* c = todo[i]->first_child; c; c = c->next) todo.push_back(c);
  }
  // Counted by the volume itself, and then compared with the device's own read counter.
  const uint64_t clusters = volume.directory_clusters_read - clusters_before;
  EXPECT_GT(clusters, 30u);
  // exfat-fuse writes folders without FAT chains: no FAT reads at all.
  EXPECT_EQ(device.reads - reads_before, clusters);
}

// ------------------------------------------------------------------ patches

class ExfatPatched : public ExfatTree {
 public:
  // Tests that patch several times call this again, so each case starts from the pristine image
  // and layout.
  void SetUp() override {
    image_ = LoadImage("small.img");
    layout_ = ReadLayout(FixturePath("exfat") / "small.layout");
    ASSERT_FALSE(image_.empty());
  }
  uint8_t* Entry(const std::string& path, uint32_t index = 0) {
    // Points at the index-th 32-byte entry of the path's set: 0 is the file entry, 1 the stream
    // entry, and 2 onward the names.
    return image_.data() + layout_.sets.at(path).first + 32 * index;
  }
  uint64_t ClusterOffset(uint32_t c) {
    // Cluster 2 starts at the heap offset.
    return layout_.geometry.at("heap") + uint64_t(c - 2) * layout_.geometry.at("cluster_size");
  }
  // Each FAT entry is four bytes, indexed by cluster number.
  uint8_t* FatEntry(uint32_t c) { return image_.data() + layout_.geometry.at("fat") + 4 * c; }
  // The device and the tree are kept as members, so the returned nodes stay valid and FileSha can
  // read device_ afterwards.
  std::map<std::string, CFileNode*> Tree(bool all_entries) {
    device_ = std::make_unique<MemoryDevice>(image_, DeviceTypeVolume);
    tree_ = Build(*device_, all_entries);
    return tree_ ? Paths(tree_.get()) : std::map<std::string, CFileNode*>{};
  }
  std::vector<uint8_t> image_;
  Layout layout_;
  std::unique_ptr<MemoryDevice> device_;
  OwnedTree<CFileSystemNode> tree_;
};

TEST_F(ExfatPatched, LiveFolderWithoutDeletionsVanishesAndLiveFilesAreLeftOut) {
  auto paths = Tree(false);
  // A live folder with no deleted entry below it is left out of the deleted-files tree.
  EXPECT_EQ(paths.count("nodel"), 0u);
  EXPECT_EQ(paths.count("live.txt"), 0u);
  EXPECT_EQ(paths.count("dir/inner-live.txt"), 0u);
  EXPECT_EQ(paths.count("dir/inner-gone.txt"), 1u);
  EXPECT_EQ(paths.count("dir/sub/deep-gone.txt"), 1u);
  auto all = Tree(true);
  // With all entries, the live folder and its files come back.
  EXPECT_EQ(all.count("nodel"), 1u);
  EXPECT_EQ(all.count("nodel/a.txt"), 1u);
}

TEST_F(ExfatPatched, DeletedFolderMakesEverythingBelowItDeleted) {
  // Clearing bit 7 of the type byte marks the set not in use, so everything below the folder
  // counts as deleted, live entries included.
  Entry("dir")[0] &= 0x7F;  // delete the folder's set, leave its entries
  auto paths = Tree(false);
  for (const char* p : {"dir", "dir/inner-live.txt", "dir/inner-gone.txt", "dir/sub", "dir/sub/deep-keep.txt"}) {
    ASSERT_EQ(paths.count(p), 1u) << p;
    EXPECT_EQ(paths[p]->GetRecord()->GetState(), kStateDeleted) << p;
  }
}

TEST_F(ExfatPatched, SetAfterEndOfDirectoryIsRead) {
  // A copy of the deleted gone.txt set behind the root's end-of-directory
  // entry, renamed "Z".
  const auto [offset, count] = layout_.sets.at("gone.txt");
  const uint64_t eod = layout_.eods.at("/");
  // The copy goes into the slot after the root's end-of-directory entry.
  std::memcpy(image_.data() + eod + 32, image_.data() + offset, 32 * count);
  // Entry 2 of the copy is its first name entry, and offset 2 is its first character, so gone.txt
  // becomes Zone.txt.
  image_[eod + 32 + 64 + 2] = 'Z';
  auto paths = Tree(false);
  ASSERT_EQ(paths.count("Zone.txt"), 1u);
  // The copy points at the same clusters as the original, so both read the same bytes.
  EXPECT_EQ(FileSha(*device_, paths["Zone.txt"]), FileSha(*device_, paths["gone.txt"]));
}

TEST_F(ExfatPatched, SetDeclaringThirtyNameEntriesLosesNoOtherFile) {
  Entry("gone.txt")[1] = 31;  // a stream and 30 names
  // The claimed set runs over the entries that follow it, yet only gone.txt is dropped.
  auto paths = Tree(true);
  EXPECT_EQ(paths.count("gone.txt"), 0u);
  for (const char* p : {"live.txt", "dir", "nodel", "frag1.bin", "frag2.bin", "zz.txt"}) {
    EXPECT_EQ(paths.count(p), 1u) << p;
  }
}

TEST_F(ExfatPatched, DamagedSetsAreDiscarded) {
  struct Case {
    const char* what;
    std::function<void(ExfatPatched&)> patch;
    const char* gone;  // the one entry that must be missing
  };
  // Each case breaks one set, and zz.txt must still be listed, so a damaged set never takes its
  // neighbours with it. Type 0xC0 in entry 2 puts a second stream where the first name belongs,
  // and 4097 bytes is no whole number of clusters.
  const std::vector<Case> cases = {
      {"secondary count 1", [](ExfatPatched& t) { t.Entry("live.txt")[1] = 1; }, "live.txt"},
      {"stream as last secondary", [](ExfatPatched& t) { t.Entry("live.txt", 2)[0] = 0xC0; }, "live.txt"},
      {"unknown in-use secondary", [](ExfatPatched& t) { t.Entry("live.txt", 1)[0] = 0xE5; }, "live.txt"},
      {"folder size not a cluster multiple", [](ExfatPatched& t) { Put64(t.Entry("nodel", 1) + 24, 4097); }, "nodel"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.patch(*this);
    auto paths = Tree(true);
    EXPECT_EQ(paths.count(c.gone), 0u) << c.what;
    EXPECT_EQ(paths.count("zz.txt"), 1u) << c.what;
  }
  // A wrong set checksum changes nothing: it is not checked.
  SetUp();
  // Byte 2 of the file entry lies in the set checksum.
  Entry("live.txt")[2] ^= 0xFF;
  auto paths = Tree(true);
  EXPECT_EQ(paths.count("live.txt"), 1u);
}

TEST_F(ExfatPatched, LoopingFatEndsEveryChain) {
  const auto& chain = layout_.chains.at("frag1.bin");
  // The chain now loops, and the root's own FAT entry points to itself.
  Put32(FatEntry(chain.back()), chain.front());  // the last cluster points back to the first
  Put32(FatEntry(layout_.geometry.at("root_cluster")), uint32_t(layout_.geometry.at("root_cluster")));
  Put64(Entry("frag1.bin", 1) + 24, 1ull << 40);  // and the file claims a terabyte
  auto paths = Tree(true);
  ASSERT_EQ(paths.count("frag1.bin"), 1u);
  uint64_t clusters = 0;
  // Sums the cluster lengths of all the file's runs.
  for (const Extent& e : paths["frag1.bin"]->GetRecord()->GetDataRunList()->GetRuns()) clusters += uint64_t(e.length);
  ExfatVolume volume;
  MemoryDevice device(image_, DeviceTypeVolume);
  ASSERT_EQ(MountExfat(&volume, &device), kExfatOk);
  // Despite the loop and the terabyte claim, the runs never add up to more clusters than the
  // volume has.
  EXPECT_LE(clusters, volume.cluster_count);
}

TEST_F(ExfatPatched, FreedFatEntryEndsTheChain) {
  const auto& chain = layout_.chains.at("frag1.bin");
  Put32(FatEntry(chain.front()), 0);  // freed: the next would be cluster 0
  auto paths = Tree(true);
  ASSERT_EQ(paths.count("frag1.bin"), 1u);
  const auto& runs = paths["frag1.bin"]->GetRecord()->GetDataRunList()->GetRuns();
  ASSERT_EQ(runs.size(), 1u);
  // Extents count from cluster 2, so first cluster c gives extent start c - 2, one cluster long.
  EXPECT_EQ(runs[0], (Extent{int64_t(chain.front()) - 2, 1}));
}

TEST_F(ExfatPatched, SubfolderPointingAtItsAncestorIsNotReadAgain) {
  for (const char* target : {"root", "dir"}) {
    SetUp();
    const uint32_t cluster = std::string(target) == "root" ? uint32_t(layout_.geometry.at("root_cluster"))
                                                           : layout_.dirs.at("dir");
    // Offset 20 of the stream entry holds the first cluster, so sub now points at the root or at
    // its own parent.
    Put32(Entry("dir/sub", 1) + 20, cluster);
    auto paths = Tree(true);
    ASSERT_EQ(paths.count("dir/sub"), 1u) << target;
    // The ancestor already read is not read again, so sub is listed empty and dir's files once,
    // which Paths checks.
    EXPECT_FALSE(paths["dir/sub"]->HasChildren()) << target;
    EXPECT_EQ(paths.count("dir/inner-live.txt"), 1u) << target;
  }
}

TEST_F(ExfatPatched, ContiguousExtentIsOneRunCutAtTheHeapEnd) {
  // A size of 2^62 bytes claims far more than the heap holds.
  Put64(Entry("gone.txt", 1) + 24, 1ull << 62);
  auto paths = Tree(false);
  ASSERT_EQ(paths.count("gone.txt"), 1u);
  const auto& runs = paths["gone.txt"]->GetRecord()->GetDataRunList()->GetRuns();
  ASSERT_EQ(runs.size(), 1u);
  ExfatVolume volume;
  MemoryDevice device(image_, DeviceTypeVolume);
  ASSERT_EQ(MountExfat(&volume, &device), kExfatOk);
  const uint32_t first = layout_.chains.at("gone.txt").front();
  // The run reaches the last heap cluster, cluster_count + 1. With 1000 clusters and the file at
  // cluster 10, the run holds 992 clusters.
  EXPECT_EQ(runs[0], (Extent{int64_t(first) - 2, int64_t(volume.cluster_count + 2 - first)}));

  // On a device that ends three clusters after the file's start (a truncated
  // image) the run ends with the device.
  image_.resize(layout_.geometry.at("heap") + (first + 1) * layout_.geometry.at("cluster_size") + 100);
  auto cut = Tree(false);
  ASSERT_EQ(cut.count("gone.txt"), 1u);
  const auto& cut_runs = cut["gone.txt"]->GetRecord()->GetDataRunList()->GetRuns();
  ASSERT_EQ(cut_runs.size(), 1u);
  EXPECT_EQ(cut_runs[0], (Extent{int64_t(first) - 2, 3}));
}

TEST_F(ExfatPatched, NamesEndAtTheirFirstNulAndAt255Characters) {
  // zz.txt: its name entry holds "zz.txt", zero padded. Give it 20 name
  // entries of 'x' (the set's secondary count says 21) by writing into the
  // free root slots after it.
  const auto [offset, count] = layout_.sets.at("zz.txt");
  ASSERT_EQ(count, 3u);
  uint8_t* set = image_.data() + offset;
  // The count 21 covers the stream and 20 name entries of 15 characters each. That makes 300
  // characters, past the 255-character limit.
  set[1] = 21;
  for (int n = 0; n < 20; ++n) {
    uint8_t* e = set + 64 + 32 * n;
    std::memset(e, 0, 32);
    // Type 0xC1 marks an in-use name entry, and bytes 2 to 31 hold its 15 UTF-16 characters.
    e[0] = 0xC1;
    for (int i = 0; i < 15; ++i) Put16(e + 2 + 2 * i, 'x');
  }
  auto paths = Tree(true);
  size_t longest = 0;
  for (auto& [p, n] : paths) {
    // The lengthened name is the one starting with xxx, and it must stop at kExfatMaxName.
    if (p.rfind("xxx", 0) == 0) longest = size_t(n->GetRecord()->GetNameLength());
  }
  EXPECT_EQ(longest, kExfatMaxName);
  // A NUL in the middle ends the name.
  SetUp();
  // The third character of the first name entry (offset 2 + 2 * 2) becomes NUL, leaving zz.
  Put16(Entry("zz.txt", 2) + 2 + 2 * 2, 0);
  EXPECT_EQ(Tree(true).count("zz"), 1u);
}

TEST(ExfatTimes, OffsetOrLocalZoneGiveUtc) {
  // 2024-03-05 10:11:12, +1 s from the 10-ms increment.
  const uint16_t date = uint16_t(((2024 - 1980) << 9) | (3 << 5) | 5);
  const uint16_t time = uint16_t((10 << 11) | (11 << 5) | 6);
  // The increment counts 10-ms units, so 100 adds one second.
  const FileTime local = DosDateTimeToFileTime(date, time, 100);
  const int64_t hour = 3600 * int64_t(kFileTimeTicksPerSecond);
  struct Case {
    uint8_t offset;
    FileTime expected;
  };
  // Bit 7 marks the offset valid, and the low 7 bits give signed 15-minute steps. So 8 is +2 h and
  // UTC is local - 2 h, while 0x7E is -2 steps (-30 min) and UTC is local + 30 min. Without bit 7
  // the local zone is used.
  for (const Case c : {Case{0x80, local}, Case{0x80 | 8, local - 2 * hour}, Case{0x80 | 0x7E, local + hour / 2},
                       Case{0x00, LocalFileTimeToUtc(local)}}) {
    EXPECT_EQ(ExfatTimeToUtc({date, time, 100, c.offset}), c.expected) << int(c.offset);
  }
  // A zero date gives the zero time rather than a time in 1980.
  EXPECT_EQ(ExfatTimeToUtc({0, 0, 0, 0x80}), 0u);
  // An increment out of range is ignored rather than voiding the time.
  EXPECT_EQ(ExfatTimeToUtc({date, time, 250, 0x80}), DosDateTimeToFileTime(date, time, 0));
}

}  // namespace
}  // namespace cr::test
