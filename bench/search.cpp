// Searching a result tree of 1,000,000 entries, flat (one folder) and as
// 1,000 folders of 1,000 files, for "*.jpg" with a size and a date
// criterion, against a plain explicit-stack walk that reads each name and
// size (the yardstick; target: the search within 10 times of it). Also: the
// same mask through the expression alone, and checking the matches ("Auto
// select files") in one pass against one root toggle per match.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"
#include "workflow/search/file_search.h"

namespace cr {
namespace {

constexpr FileTime kNow = 133'500'000'000'000'000ULL;
constexpr int64_t kEntries = 1'000'000;

IFileProperties* NewRecord(std::u16string name, uint16_t attributes, uint64_t size, FileTime modified) {
  MyFileFields f;
  f.name = std::move(name);
  f.attributes = attributes;
  f.size = size;
  f.modification_time = modified;
  f.valid_fields = kValidAllFileSystem;
  return new CMyFileProperties(f);
}

std::u16string NameOf(int64_t i) {
  // A third photos, the rest documents and clips, as a card holds them.
  static const char16_t* kExt[] = {u".JPG", u".txt", u".mov"};
  std::string digits = std::to_string(i);
  std::u16string name = u"IMG_";
  for (char c : digits) name.push_back(static_cast<char16_t>(c));
  return name + kExt[i % 3];
}

// `folders` folders of `per_folder` files (folders == 0: all files in the root).
CFileSystemNode* Build(int64_t folders, int64_t per_folder) {
  auto* root = new CFileSystemNode(NewRecord(u"Root", kAttrFolder, 0, 0));
  int64_t n = 0;
  auto add_files = [&](CFileNode* parent, int64_t count) {
    for (int64_t i = 0; i < count; ++i, ++n) {
      const FileTime t = kNow - static_cast<FileTime>(n % 60) * search::kFileTimeTicksPerDay;
      parent->AppendChild(new CFileNode(NewRecord(NameOf(n), kAttrArchive, 1000 + (n * 7919) % 100000, t)));
    }
  };
  if (folders == 0) {
    add_files(root, per_folder);
  } else {
    for (int64_t f = 0; f < folders; ++f) {
      auto* folder = new CFileNode(NewRecord(u"DIR" + std::u16string(1, u'0' + f % 10), kAttrFolder, 0, kNow));
      root->AppendChild(folder);
      add_files(folder, per_folder);
    }
  }
  root->RecountStatistics();
  return root;
}

// One tree alive at a time: each holds a million records.
CFileSystemNode* Tree(int shape) {
  static OwnedTree<CFileSystemNode> tree;
  static int built = -1;
  if (built != shape) {
    tree.reset();
    tree.reset(shape == 0 ? Build(0, kEntries) : Build(1000, kEntries / 1000));
    built = shape;
  }
  return tree.get();
}

search::SearchCriteria Criteria(CFileNode* location) {
  search::SearchCriteria c;
  c.location = location;
  c.name_mask = u"*.jpg";
  c.enabled = search::kKindSize | search::kKindDate;
  c.size_operator = search::kSizeBiggerThan;
  c.size_limit = 10 * 1024;
  search::LastMonthsWindow(kNow, 1, &c.date_from, &c.date_to);
  return c;
}

// The yardstick: every node from an explicit stack, its name and its size.
void BM_PlainWalk(benchmark::State& state) {
  CFileSystemNode* root = Tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint64_t sum = 0;
    std::vector<CFileNode*> stack;
    if (root->GetFirstChild()) stack.push_back(root->GetFirstChild());
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      if (CFileNode* s = n->GetNextSibling()) stack.push_back(s);
      const IFileProperties* r = n->GetRecord();
      const std::u16string_view name = r->GetNameView();
      sum += name.size() + (name.empty() ? 0 : name.back()) + r->GetSize();
      if (CFileNode* c = n->GetFirstChild()) stack.push_back(c);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_Search(benchmark::State& state) {
  CFileSystemNode* root = Tree(static_cast<int>(state.range(0)));
  const search::SearchCriteria c = Criteria(root);
  size_t found = 0;
  for (auto _ : state) {
    const search::CSearchFilter filter(c);
    found = search::FindMatches(root, filter).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The same mask through the expression for every name (no direct matcher).
void BM_ExpressionOnly(benchmark::State& state) {
  CFileSystemNode* root = Tree(static_cast<int>(state.range(0)));
  const auto matcher = search::CMaskMatcher::ForName(u"*.jpg", false, false, search::kTrailingWithoutDot);
  for (auto _ : state) {
    size_t found = 0;
    std::vector<CFileNode*> stack;
    if (root->GetFirstChild()) stack.push_back(root->GetFirstChild());
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      if (CFileNode* s = n->GetNextSibling()) stack.push_back(s);
      if (!n->IsFolder() && matcher.MatchesByExpression(n->GetRecord()->GetNameView())) ++found;
      if (CFileNode* c = n->GetFirstChild()) stack.push_back(c);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

BENCHMARK(BM_PlainWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpressionOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Checking N matches that sit in one folder.
void CheckInOneFolder(benchmark::State& state, bool one_pass) {
  const int64_t n = state.range(0);
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(NewRecord(u"Root", kAttrFolder, 0, 0)));
  auto* folder = new CFileNode(NewRecord(u"DCIM", kAttrFolder, 0, 0));
  root->AppendChild(folder);
  std::vector<CFileNode*> matches;
  for (int64_t i = 0; i < n; ++i) {
    auto* f = new CFileNode(NewRecord(NameOf(i * 3), kAttrArchive, 5000, kNow));
    folder->AppendChild(f);
    matches.push_back(f);
  }
  root->RecountStatistics();
  for (auto _ : state) {
    if (one_pass) {
      search::CheckMatches(matches);
    } else {
      for (CFileNode* m : matches) {
        if (m->GetRecord()->GetCheckState() != kChecked) root->SetCheckState(m, false, kCheckToggle);
      }
    }
    state.PauseTiming();
    root->SetCheckState(root.get(), false, kUnchecked);
    state.ResumeTiming();
  }
  state.SetComplexityN(n);
}

void BM_CheckMatchesOnePass(benchmark::State& state) { CheckInOneFolder(state, true); }
void BM_CheckMatchesOneByOne(benchmark::State& state) { CheckInOneFolder(state, false); }

BENCHMARK(BM_CheckMatchesOnePass)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_CheckMatchesOneByOne)->RangeMultiplier(4)->Range(1000, 16000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace cr

BENCHMARK_MAIN();
