#pragma once
// Searching a result tree: the criteria of the search dialog (and of the
// command line's ls and recover filters), the filter they make, the walk
// that lists the matching files below a folder (optionally checking them),
// and "Find Next" over the rows of a list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/file_node.h"
#include "support/file_time.h"
#include "workflow/search/search_mask.h"

namespace cr::search {

// Which parts of the criteria apply (the dialog's check boxes).
inline constexpr uint32_t kKindType = 1;
inline constexpr uint32_t kKindDate = 2;
inline constexpr uint32_t kKindSize = 4;
inline constexpr uint32_t kKindOther = 8;

// The type list's mode: its first entry, its second, any other.
inline constexpr int kTypeFirstEntry = 1;
inline constexpr int kTypeSecondEntry = 2;
inline constexpr int kTypeOther = 4;

// Which time the date criterion reads.
inline constexpr uint32_t kDateModified = 1;
inline constexpr uint32_t kDateCreated = 2;
inline constexpr uint32_t kDateAccessed = 4;

// The size operator.
inline constexpr int kSizeSmallerThan = 1;
inline constexpr int kSizeBiggerThan = 2;

inline constexpr uint64_t kFileTimeTicksPerDay = 864'000'000'000ULL;

struct SearchCriteria {
  std::u16string name_mask = u"*";
  bool auto_select = false;
  CFileNode* location = nullptr;
  uint32_t enabled = 0;            // kKind* bits
  int type_mode = kTypeFirstEntry;
  std::u16string type_masks = u"*";  // "M;M;..."
  uint32_t date_which = kDateModified;
  FileTime date_from = 0;          // both ends included
  FileTime date_to = 0;
  int size_operator = kSizeSmallerThan;
  uint64_t size_limit = 0;         // bytes, included
  bool case_sensitive = false;
  bool include_encrypted = false;
};

// The date window of "in last" N "month.": now - N x 30 days .. now.
void LastMonthsWindow(FileTime now, uint64_t months, FileTime* from, FileTime* to);
// "in last" N "days.": now - N days .. now.
void LastDaysWindow(FileTime now, uint64_t days, FileTime* from, FileTime* to);
// The current time as a UTC file time.
FileTime NowFileTime();
// "YYYY-MM-DD[ HH:MM[:SS]]" taken as it stands (no zone); false when it is
// not a date and time in range.
bool ParseDateTime(std::string_view text, FileTime* out);

// The compiled criteria: the name matcher (search mode, the case flag only
// when "Other Parameters:" is on), the type expression, the window (ends
// swapped when the start lies after the end), the size limit and the
// encrypted-file test.
class CSearchFilter {
 public:
  explicit CSearchFilter(const SearchCriteria& criteria);

  // Whether a node passes every enabled criterion, in the dialog's order:
  // encrypted, name, type, date, size.
  bool Passes(const CFileNode* node) const;

  const SearchCriteria& Criteria() const { return criteria_; }
  const CMaskMatcher& NameMatcher() const { return name_; }
  const CMaskMatcher& TypeMatcher() const { return type_; }
  // False when the type list was longer than kTypeListMax (nothing passes
  // the type criterion then).
  bool TypeListUsable() const { return type_usable_; }

 private:
  SearchCriteria criteria_;
  CMaskMatcher name_;
  CMaskMatcher type_;
  bool type_usable_ = true;
  FileTime from_ = 0, to_ = 0;
};

// The matching files below `location` (the location itself is not tested),
// in pre-order: each child in the tree's order, then everything below it,
// then its next sibling. Folders are never listed, but the walk goes into
// every node's children. Works from an explicit stack.
std::vector<CFileNode*> FindMatches(CFileNode* location, const CSearchFilter& filter);

// Checks every listed node whose state is not already "checked" as the
// root's SetCheckState would one by one (the node and everything below it;
// every ancestor's state from its children; the selection totals), but in
// time linear in the nodes touched and their ancestors' children.
void CheckMatches(const std::vector<CFileNode*>& matches);

// The search of the dialog's OK: the matches below the criteria's location,
// checked when "Auto select files" is on.
std::vector<CFileNode*> RunSearch(const SearchCriteria& criteria);

// "Find Next" over the rows of a list: the next file (not folder) whose name
// matches, after where the previous one stopped; when the name, an option or
// the list changed since then, from the selected row (itself included).
struct FindQuery {
  std::u16string name;  // empty: "*"
  bool match_case = false;
  bool whole_word = false;
  uint64_t list_generation = 0;  // changes whenever the list shows other rows
  friend bool operator==(const FindQuery&, const FindQuery&) = default;
};

// The next file (not folder) below `root` after `from` in depth-first order
// (a folder before its children, children in tree order) whose name the
// matcher accepts, going round to the first file below `root` once the end
// is reached; `from` itself is tried last. `from` null or `root`: the first
// match. Null when no file below `root` matches.
CFileNode* FindNextInTree(CFileNode* root, CFileNode* from, const CMaskMatcher& matcher);

class CFindNext {
 public:
  // The row found, or -1 when no further row matches. `selected_row` < 0:
  // nothing selected (the first row).
  int Next(const std::vector<CFileNode*>& rows, int selected_row, const FindQuery& query);
  // Forgets where the previous search stopped.
  void Reset() { last_.reset(); }

 private:
  std::optional<FindQuery> last_;
  CMaskMatcher matcher_;
  size_t next_ = 0;
};

}  // namespace cr::search
