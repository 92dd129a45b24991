#pragma once
// The process-wide list of file-type analysers for a RAW scan, rebuilt from
// the selected file types, and the factory tables
// from type id to analyser that the families declare (analyser_factory.h).

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

using AnalyserList = std::vector<std::unique_ptr<IRawFileAnalyser>>;

// The list the RAW controller offers sectors to, in order. Owned here; only one
// scan uses it at a time.
AnalyserList& GetAnalyserList();

// Empties the list, then appends for each selected id in order the
// analyser(s) of the factory table, unless an analyser already in the list
// covers that id. Ids without an analyser add nothing.
void RebuildAnalyserList(const std::vector<int32_t>& selected_ids);

// True when an analyser with this code covers the type id: an analyser that
// its family's row shares among several ids (compound documents, PDF, Ogg,
// Matroska) covers them all, any other only the id equal to its code.
bool AnalyserCovers(int32_t code, int32_t type_id);

// The analysers the factory table makes for one type id (empty for ids
// without an analyser), in the order they join the list.
std::vector<std::unique_ptr<IRawFileAnalyser>> CreateAnalysersForType(int32_t type_id);

}  // namespace cr
