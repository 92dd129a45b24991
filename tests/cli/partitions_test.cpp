// cardrecovery-cli partitions on the partition-table fixture images.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::test {
namespace {

// Runs `partitions` with the given arguments. Standard error is merged into `out` only when a test
// looks for the error text; otherwise it is dropped so JSON parsing and column matching see
// standard output alone.
CommandResult RunPartitions(const std::string& args, bool with_stderr = false) {
  return RunCommand(std::string(CR_CLI_PATH) + " partitions " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
}

// Single quotes keep a fixture path that holds spaces as one shell word.
std::string Image(const char* name) {
  return "'" + FixturePath(std::string("partitions/") + name).string() + "'";
}

// One expected partition: first sector, sector count, the size text as printed, the file-system
// kind and the volume label.
struct Row {
  uint64_t first;
  uint64_t count;
  const char* size;
  const char* kind;
  const char* label;
};

TEST(PartitionsCommand, JsonListsEveryPartitionInDiscoveryOrder) {
  struct Case {
    const char* image;
    std::vector<Row> rows;
  };
  // `dynamic.img` expects an empty list: its text output names a dynamic disk instead.
  const Case cases[] = {
      {"card.img", {{0, 81920, "40.00 MB", "FAT32", "CARD"}}},
      {"mbr-logical.img",
       {{2048, 8192, "4.000 MB", "FAT16", "PRIMARY"},
        {12288, 6144, "3.000 MB", "FAT12", "LOGICAL1"},
        {20480, 10240, "5.000 MB", "FAT16", "LOGICAL2"}}},
      {"gpt3.img",
       {{2048, 6144, "3.000 MB", "FAT16", "GPTONE"},
        {8192, 4096, "2.000 MB", "FAT12", "GPTTWO"},
        {12288, 6144, "3.000 MB", "FAT16", "GPTTHREE"}}},
      {"dynamic.img", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    const CommandResult r = RunPartitions(Image(c.image) + " --json");
    ASSERT_EQ(r.exit_code, 0);
    const auto doc = nlohmann::json::parse(r.out);
    const auto& parts = doc.at("partitions");
    ASSERT_EQ(parts.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(parts[i].at("first_sector").get<uint64_t>(), c.rows[i].first);
      EXPECT_EQ(parts[i].at("sector_count").get<uint64_t>(), c.rows[i].count);
      // Bytes follow from 512-byte sectors, e.g. 8192 sectors give 4194304 bytes, printed as
      // "4.000 MB".
      EXPECT_EQ(parts[i].at("size_bytes").get<uint64_t>(), c.rows[i].count * 512);
      EXPECT_EQ(parts[i].at("size").get<std::string>(), c.rows[i].size);
      EXPECT_EQ(parts[i].at("kind_name").get<std::string>(), c.rows[i].kind);
      EXPECT_EQ(parts[i].at("label").get<std::string>(), c.rows[i].label);
    }
  }
}

TEST(PartitionsCommand, TextShowsOneLinePerPartition) {
  const CommandResult r = RunPartitions(Image("mbr-logical.img"));
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("FIRST"), std::string::npos);
  // The whole spaced line is matched, so column widths are part of what is tested. Comparing the
  // two positions checks that the primary comes before the first logical.
  const size_t primary = r.out.find("2048         8192     4.000 MB  FAT16   PRIMARY\n");
  const size_t logical = r.out.find("12288         6144     3.000 MB  FAT12   LOGICAL1\n");
  EXPECT_NE(primary, std::string::npos) << r.out;
  EXPECT_NE(logical, std::string::npos) << r.out;
  EXPECT_LT(primary, logical);

  const CommandResult dyn = RunPartitions(Image("dynamic.img"));
  EXPECT_EQ(dyn.exit_code, 0);
  EXPECT_NE(dyn.out.find("dynamic disk"), std::string::npos) << dyn.out;
}

TEST(PartitionsCommand, BadArgumentsAndSourcesAreRefused) {
  // No source and an unknown option are both usage errors, with exit code 2.
  EXPECT_EQ(RunPartitions("").exit_code, 2);
  EXPECT_EQ(RunPartitions(Image("card.img") + " --bogus").exit_code, 2);
  // Several sources are a disk list: each one's partitions in turn.
  const CommandResult both = RunPartitions(Image("card.img") + " " + Image("gpt3.img"));
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_LT(both.out.find("card.img:"), both.out.find("gpt3.img:")) << both.out;
  // An `ldm:` volume name is refused as a usage error, not read as a file.
  EXPECT_EQ(RunPartitions("ldm:Volume1").exit_code, 2);
  // A file that cannot be opened gives exit code 1, and the message names the path.
  const CommandResult missing = RunPartitions("/nonexistent/card.img", true);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("/nonexistent/card.img"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace cr::test
