// Directory trees as deep or as wide as a medium can make them: 100,000
// nested folders and 1,000,000 children of one folder are built, visited,
// counted, checked, refreshed and disposed of. Every operation must stay
// linear in the number of nodes (see the BigO lines) and use no recursion.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/model/file_node.h"
#include "engine/model/file_properties.h"

namespace cr {
namespace {

IFileProperties* NewRecord(uint16_t attributes, uint64_t size) {
  MyFileFields f;
  f.name = u"IMG_0001.JPG";
  f.attributes = attributes;
  f.size = size;
  f.valid_fields = kValidAllFileSystem;
  return new CMyFileProperties(f);
}

// `depth` nested folders with one file at the bottom.
CFileSystemNode* BuildDeep(int64_t depth) {
  auto* root = new CFileSystemNode(NewRecord(kAttrFolder, 0));
  CFileNode* folder = root;
  for (int64_t i = 0; i < depth; ++i) {
    auto* next = new CFileNode(NewRecord(kAttrFolder, 0));
    folder->AppendChild(next);
    folder = next;
  }
  folder->AppendChild(new CFileNode(NewRecord(kAttrArchive, 4096)));
  return root;
}

// One folder with `width` files, inserted as the builders do: appended
// (exFAT), prepended (FAT rebuild) and after a known child.
CFileSystemNode* BuildWide(int64_t width) {
  auto* root = new CFileSystemNode(NewRecord(kAttrFolder, 0));
  auto* folder = new CFileNode(NewRecord(kAttrFolder, 0));
  root->AppendChild(folder);
  CFileNode* anchor = nullptr;
  for (int64_t i = 0; i < width; ++i) {
    auto* file = new CFileNode(NewRecord(kAttrArchive, static_cast<uint64_t>(i)));
    switch (i % 3) {
      case 0: folder->AppendChild(file); break;
      case 1: folder->PrependChild(file); break;
      default:
        if (anchor == nullptr) anchor = file;
        if (file != anchor) {
          folder->InsertAfter(anchor, file);
        } else {
          folder->AppendChild(file);
        }
    }
  }
  return root;
}

CFileNode* DeepestNode(CFileNode* top) {
  while (top->GetFirstChild() != nullptr) top = top->GetFirstChild();
  return top;
}

using Builder = CFileSystemNode* (*)(int64_t);

void BuildAndDispose(benchmark::State& state, Builder build) {
  for (auto _ : state) {
    CFileSystemNode* root = build(state.range(0));
    DisposeTree(root);
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Visit(benchmark::State& state, Builder build) {
  OwnedTree<CFileSystemNode> root(build(state.range(0)));
  for (auto _ : state) {
    int64_t nodes = 0;
    VisitBreadthFirst(root.get(), [&nodes](CFileNode*) { ++nodes; });
    benchmark::DoNotOptimize(nodes);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Recount(benchmark::State& state, Builder build) {
  OwnedTree<CFileSystemNode> root(build(state.range(0)));
  for (auto _ : state) {
    root->RecountStatistics();
    benchmark::ClobberMemory();
  }
  TreeStatistics s;
  root->GetStatistics(&s);
  state.counters["files"] = s.files;
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Select all, as the browser's select-all does: check the root, then refresh.
void CheckAllAndRefresh(benchmark::State& state, Builder build) {
  OwnedTree<CFileSystemNode> root(build(state.range(0)));
  for (auto _ : state) {
    root->SetCheckState(root.get(), false, kCheckToggle);
    RefreshCheckStates(root.get());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Checking the one file at the bottom of the chain recomputes every folder
// above it; in the wide folder the parent counts all its children.
void ToggleDeepestFile(benchmark::State& state, Builder build) {
  OwnedTree<CFileSystemNode> root(build(state.range(0)));
  CFileNode* leaf = DeepestNode(root.get());
  for (auto _ : state) {
    root->SetCheckState(leaf, false, kCheckToggle);
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
}

constexpr int64_t kDeepMax = 100'000;
constexpr int64_t kWideMax = 1'000'000;

#define TREE_BENCH(func, builder, max)                                 \
  BENCHMARK_CAPTURE(func, builder, builder)                            \
      ->RangeMultiplier(2)                                             \
      ->Range((max) / 8, (max))                                        \
      ->Unit(benchmark::kMillisecond)                                  \
      ->Complexity(benchmark::oN)

TREE_BENCH(BuildAndDispose, BuildDeep, kDeepMax);
TREE_BENCH(Visit, BuildDeep, kDeepMax);
TREE_BENCH(Recount, BuildDeep, kDeepMax);
TREE_BENCH(CheckAllAndRefresh, BuildDeep, kDeepMax);
TREE_BENCH(ToggleDeepestFile, BuildDeep, kDeepMax);

TREE_BENCH(BuildAndDispose, BuildWide, kWideMax);
TREE_BENCH(Visit, BuildWide, kWideMax);
TREE_BENCH(Recount, BuildWide, kWideMax);
TREE_BENCH(CheckAllAndRefresh, BuildWide, kWideMax);
TREE_BENCH(ToggleDeepestFile, BuildWide, kWideMax);

}  // namespace
}  // namespace cr

BENCHMARK_MAIN();
