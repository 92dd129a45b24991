#pragma once
// The registry's tables. Each analyser family declares, in its own source,
// one row per analyser class it offers: the type ids whose selection makes
// that analyser, whether one analyser covers all of them, whether it streams,
// and how it is made. The registry only walks these tables; a new type is a
// row in its family's table (or one more id in an existing row) and a row in
// the catalogue.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/raw/analysers/raw_file_analyser.h"
#include "workflow/config/file_type_ids.h"

namespace cr {

using AnalyserPtr = std::unique_ptr<IRawFileAnalyser>;

struct AnalyserRow {
  // Selecting any of these ids makes the analyser (ids in no row make none).
  std::vector<int32_t> type_ids;
  // The analyser's code; kCodeIsTypeId when each analyser takes the selected
  // id as its code (one analyser per id).
  int32_t code = 0;
  // True: one analyser covers every id of the row, so the first selected id
  // makes it and the others add nothing. False: an analyser covers only the
  // id equal to its code, so each selected id of the row adds one.
  bool covers_row = false;
  // Its NeedsStreaming answer: sized while the scan streams past (end marker
  // or sector requests) rather than late from the ring.
  bool streams = false;
  // Makes the analyser for the selected id.
  AnalyserPtr (*make)(int32_t type_id) = nullptr;
};

inline constexpr int32_t kCodeIsTypeId = -1;

// The family tables, in the order the registry walks them; within a table,
// the rows of one id are made in table order.
std::span<const AnalyserRow> MediaAnalyserRows();
std::span<const AnalyserRow> RiffAnalyserRows();
std::span<const AnalyserRow> ImageAnalyserRows();
std::span<const AnalyserRow> CameraRawAnalyserRows();
std::span<const AnalyserRow> JpegAnalyserRows();
std::span<const AnalyserRow> DrawingAnalyserRows();
std::span<const AnalyserRow> DocumentAnalyserRows();
std::span<const AnalyserRow> ArchiveAnalyserRows();
std::span<const AnalyserRow> MailDbAnalyserRows();

// Every family table, for the registry and its tests.
using AnalyserFamily = std::span<const AnalyserRow> (*)();
std::span<const AnalyserFamily> AnalyserFamilies();

// A row's maker for an analyser class with a default constructor.
template <class Analyser>
AnalyserPtr MakeAnalyser(int32_t /*type_id*/) {
  return std::make_unique<Analyser>();
}

}  // namespace cr
