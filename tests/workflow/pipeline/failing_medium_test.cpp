// A whole scan of a card that fails 10,000 sectors in a row (the forensic
// fixture card in a device double): the scan reads around the bad stretch
// with few failed reads, the medium's map names exactly that stretch, and the
// file whose data lies there is the one marked.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "engine/device/unreadable_sectors.h"
#include "engine/model/file_properties.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/scan_pipeline.h"
#include "workflow/save/file_extents.h"

namespace cr::test {
namespace {

class FailingDevice : public MemoryDevice, public IUnreadableSectorHolder {
 public:
  using MemoryDevice::MemoryDevice;
  CUnreadableSectorMap& UnreadableSectors() override { return map; }
  CUnreadableSectorMap map;
};

TEST(FailingMediumTest, TheScanSkipsABadStretchAndTheMapNamesItExactly) {
  const auto bytes = ReadWholeFile(FixturePath("forensic") / "card.img");
  ASSERT_FALSE(bytes.empty());
  FailingDevice dev(bytes);
  // DCIM/MVI_0003.BIN lies at sectors 3837 to 8915 of the card, the deleted
  // GONE.BIN right after it; the stretch takes the end of the one, the other
  // and free space after them.
  constexpr uint64_t kFirst = 6'000, kCount = 10'000;
  dev.FailRange(kFirst, kCount);

  SelectAllTypes();
  PipelineHooks hooks;
  CScanPipeline pipeline(&dev, hooks);
  pipeline.Prepare();
  ASSERT_TRUE(pipeline.Scan());

  EXPECT_EQ(dev.map.Ranges(), (std::vector<SectorRange>{{kFirst, kCount}}));
  EXPECT_LE(dev.failed_reads, 300u);
  for (uint64_t s = 0; s < dev.GetSectorCount() / 1000 * 1000; ++s) {
    if (s >= kFirst && s < kFirst + kCount) continue;
    ASSERT_TRUE(dev.read_ok[s]) << "good sector " << s << " never read";
  }
  EXPECT_EQ(UnreadableSummaryLine(&dev), "10,000 sectors could not be read (4.883 MB), first at sector 6,000");

  OwnedTree<CFileSystemNode> root;
  ASSERT_EQ(pipeline.BuildRoot(pipeline.SuggestedPartitions(), false, true, &root), PipelineStatus::kOk);
  int files = 0;
  std::set<std::string> marked;
  VisitBreadthFirst(root.get(), [&](CFileNode* n) {
    IFileProperties* r = n->GetRecord();
    if (r == nullptr || r->IsFolder() || (r->GetState() & kStateRaw)) return;
    ++files;
    if (FileTouchesUnreadable(n, &dev)) marked.insert(Utf16ToUtf8(std::u16string(r->GetNameView())));
  });
  EXPECT_GE(files, 6);
  EXPECT_EQ(marked, (std::set<std::string>{"MVI_0003.BIN", "#ONE.BIN"}));
}

}  // namespace
}  // namespace cr::test
