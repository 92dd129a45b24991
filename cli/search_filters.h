#pragma once
// The search filters of ls and recover: the criteria of the GUI's search
// dialog as options, the same walk below the root or --in PATH.

#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "engine/model/file_node.h"
#include "workflow/search/file_search.h"

namespace cr::cli {

struct SearchFilterOptions {
  bool any = false;  // some filter was given
  std::optional<std::string> name;
  std::optional<std::string> types;
  std::optional<std::string> date;  // modified, created or accessed
  std::optional<std::string> last_days, last_months, from, to;
  std::optional<std::string> smaller_than, bigger_than;
  bool case_sensitive = false;
  bool exclude_encrypted = false;
  std::optional<std::string> in;
};

// The options above as rows of an option table (cli/options.h); a value
// given twice is refused.
const std::vector<CliOption<SearchFilterOptions>>& SearchFilterRows();
// Checks the options together and makes the criteria (all but the location);
// false with a message when a mask, date or number is bad.
bool MakeSearchCriteria(const SearchFilterOptions& options, search::SearchCriteria* criteria, std::string* error);
// The node at an ls path below the root ("a/b", a trailing "/" allowed);
// null when there is none.
CFileNode* FindListedNode(CFileSystemNode* root, const std::string& path);
// The ls path of a node below the root.
std::string ListedPathOf(const CFileNode* node, const CFileSystemNode* root);

inline constexpr char kNoFilesMatchText[] = "No files found matching your criteria.";

}  // namespace cr::cli
