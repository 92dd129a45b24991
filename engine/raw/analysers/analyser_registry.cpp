/*
 * Indexes the family tables by type id once, then makes analysers from that index and fills the
 * process-wide list. RebuildAnalyserList takes the selected ids in order. For each id that no
 * listed analyser already covers, it appends all the analysers that id's rows make, so a covering
 * row's analyser is made only for its first selected id.
 */
#include "engine/raw/analysers/analyser_registry.h"

#include <algorithm>
#include <array>

#include "engine/raw/analysers/analyser_factory.h"

namespace cr {
namespace {

constexpr AnalyserFamily kFamilies[] = {
    MediaAnalyserRows,     RiffAnalyserRows,    ImageAnalyserRows,
    CameraRawAnalyserRows, JpegAnalyserRows,    DrawingAnalyserRows,
    DocumentAnalyserRows,  ArchiveAnalyserRows, MailDbAnalyserRows,
};

// The family tables by type id, and the rows whose one analyser covers them
// all; built once from the tables.
struct RowIndex {
  std::array<std::vector<const AnalyserRow*>, kLastTypeId + 1> by_id;
  std::vector<const AnalyserRow*> covering;
};

const RowIndex& Index() {
  static const RowIndex index = [] {
    RowIndex ix;
    for (auto family : kFamilies) {
      for (const AnalyserRow& row : family()) {
        for (int32_t id : row.type_ids) {
          // Ids outside 0..kLastTypeId are skipped, so a row naming one never makes an analyser
          // for it.
          if (id >= 0 && id <= kLastTypeId) ix.by_id[static_cast<size_t>(id)].push_back(&row);
        }
        if (row.covers_row) ix.covering.push_back(&row);
      }
    }
    return ix;
  }();
  return index;
}

}  // namespace

std::span<const AnalyserFamily> AnalyserFamilies() { return kFamilies; }

AnalyserList& GetAnalyserList() {
  static AnalyserList list;
  return list;
}

bool AnalyserCovers(int32_t code, int32_t id) {
  for (const AnalyserRow* row : Index().covering) {
    // The first covering row with this code decides; a code in no covering row falls through to id
    // == code.
    if (row->code == code) {
      return std::find(row->type_ids.begin(), row->type_ids.end(), id) != row->type_ids.end();
    }
  }
  return id == code;
}

std::vector<std::unique_ptr<IRawFileAnalyser>> CreateAnalysersForType(int32_t id) {
  std::vector<std::unique_ptr<IRawFileAnalyser>> out;
  if (id < 0 || id > kLastTypeId) return out;
  for (const AnalyserRow* row : Index().by_id[static_cast<size_t>(id)]) {
    if (AnalyserPtr a = row->make(id)) out.push_back(std::move(a));
  }
  return out;
}

void RebuildAnalyserList(const std::vector<int32_t>& selected_ids) {
  AnalyserList& list = GetAnalyserList();
  // Clearing first destroys the previous scan's analysers before the new ones are made.
  list.clear();
  for (int32_t id : selected_ids) {
    bool covered = false;
    for (const auto& a : list) {
      if (AnalyserCovers(a->GetCode(), id)) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    for (auto& a : CreateAnalysersForType(id)) list.push_back(std::move(a));
  }
}

}  // namespace cr
