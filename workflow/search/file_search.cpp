/*
 * Builds a filter from search criteria and uses it on a file tree. CSearchFilter prepares the name
 * and type matchers and orders the date window once. Passes then tests one node's record, and
 * FindMatches walks below a location collecting the files that pass. CheckMatches marks those
 * files checked and carries check states and selection totals up to their ancestors and
 * file-system roots; RunSearch runs the walk and then, when asked, the checking. Date-window and
 * parsing helpers feed the criteria, while FindNextInTree and CFindNext step through matches in a
 * tree or in list rows, CFindNext keeping its matcher and position between calls.
 */
#include "workflow/search/file_search.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "engine/model/file_properties.h"
#include "support/log.h"
#include "support/saturating.h"

namespace cr::search {

// Each month counts as 30 days, and the product saturates at UINT64_MAX instead of wrapping;
// LastDaysWindow then clamps the start to 0.
void LastMonthsWindow(FileTime now, uint64_t months, FileTime* from, FileTime* to) {
  LastDaysWindow(now, months > UINT64_MAX / 30 ? UINT64_MAX : months * 30, from, to);
}

void LastDaysWindow(FileTime now, uint64_t days, FileTime* from, FileTime* to) {
  // The span saturates the same way, and the start clamps at 0 when the span exceeds now; for
  // example, 2 days gives a span of 1,728,000,000,000 ticks.
  const uint64_t span = days > UINT64_MAX / kFileTimeTicksPerDay ? UINT64_MAX : days * kFileTimeTicksPerDay;
  *from = now > span ? now - span : 0;
  *to = now;
}

FileTime NowFileTime() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Only the sub-second remainder is kept, which is below 1,000,000,000 and so fits the uint32_t
  // cast.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return UnixToFileTime(seconds.count(), static_cast<uint32_t>(nanos.count()));
}

namespace {

// Exactly `width` decimal digits at `at`.
bool Digits(std::string_view text, size_t at, size_t width, int32_t* out) {
  // Widths here are at most 4, so v never exceeds 9999.
  if (at + width > text.size()) return false;
  int32_t v = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

bool ParseDateTime(std::string_view text, FileTime* out) {
  CalendarTime c;
  c.hour = c.minute = c.second = 0;
  // The four-digit year check passes only when at least four characters exist, and the size check
  // must come before text[4] is read; short-circuiting keeps every index in range.
  if (!Digits(text, 0, 4, &c.year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &c.month) ||
      text[7] != '-' || !Digits(text, 8, 2, &c.day)) {
    return false;
  }
  // Only lengths 10, 16 and 19 are accepted, with a space, colons and two-digit fields at fixed
  // places.
  if (text.size() > 10) {
    if (text[10] != ' ' || text.size() < 16 || !Digits(text, 11, 2, &c.hour) || text[13] != ':' ||
        !Digits(text, 14, 2, &c.minute)) {
      return false;
    }
    if (text.size() > 16) {
      if (text.size() != 19 || text[16] != ':' || !Digits(text, 17, 2, &c.second)) return false;
    }
  }
  // Fields left unparsed stay 0, and whether the values are in range is left to
  // CalendarToFileTime.
  return CalendarToFileTime(c, out);
}

CSearchFilter::CSearchFilter(const SearchCriteria& criteria) : criteria_(criteria) {
  const bool other = (criteria_.enabled & kKindOther) != 0;
  // An empty mask becomes "*", so every name passes the name test.
  const std::u16string& mask = criteria_.name_mask.empty() ? std::u16string(u"*") : criteria_.name_mask;
  // The case flag counts only when the kKindOther part is enabled; otherwise name matching ignores
  // case.
  name_ = CMaskMatcher::ForName(mask, other && criteria_.case_sensitive, false, kTrailingWithoutDot);
  if (criteria_.enabled & kKindType) {
    // Type modes other than kTypeOther use "*", which every name matches.
    std::u16string masks = criteria_.type_mode == kTypeOther ? criteria_.type_masks : std::u16string(u"*");
    if (masks.size() > kTypeListMax) {
      LogLevel2("ext name is too more.");
      // While kKindType is enabled, Passes then rejects every node.
      type_usable_ = false;
    } else {
      type_ = CMaskMatcher::ForTypes(masks);
    }
  }
  from_ = criteria_.date_from;
  to_ = criteria_.date_to;
  // Both ends are inclusive, so a window given backwards still selects the same range.
  if (from_ > to_) std::swap(from_, to_);
}

bool CSearchFilter::Passes(const CFileNode* node) const {
  const IFileProperties* r = node->GetRecord();
  if (r == nullptr) return false;
  const int32_t valid = r->GetValidFields();
  const uint32_t enabled = criteria_.enabled;
  // Encrypted files are excluded only when attributes are known; a record without valid attributes
  // is not rejected here.
  if ((enabled & kKindOther) && !criteria_.include_encrypted && (valid & kValidAttributes) &&
      (r->GetAttributes() & kAttrEncrypted)) {
    return false;
  }
  // A name is always required, even when the mask is "*".
  if (!(valid & kValidName)) return false;
  const std::u16string_view name = r->GetNameView();
  if (!name_.Matches(name)) return false;
  if ((enabled & kKindType) && (!type_usable_ || !type_.Matches(name))) return false;
  if (enabled & kKindDate) {
    FileTime t = 0;
    // Any date_which other than created or accessed reads the modification time; a missing time
    // field rejects the node.
    if (criteria_.date_which == kDateCreated) {
      if (!(valid & kValidCreationTime)) return false;
      r->GetCreationTime(&t);
    } else if (criteria_.date_which == kDateAccessed) {
      if (!(valid & kValidAccessTime)) return false;
      r->GetAccessTime(&t);
    } else {
      if (!(valid & kValidModificationTime)) return false;
      r->GetModificationTime(&t);
    }
    if (t < from_ || t > to_) return false;
  }
  if (enabled & kKindSize) {
    if (!(valid & kValidSize)) return false;
    const uint64_t size = r->GetSize();
    // The limit is inclusive: with a limit of 100, bigger-than keeps 100 and above, and any other
    // operator keeps 100 and below.
    if (criteria_.size_operator == kSizeBiggerThan ? size < criteria_.size_limit : size > criteria_.size_limit) {
      return false;
    }
  }
  return true;
}

std::vector<CFileNode*> FindMatches(CFileNode* location, const CSearchFilter& filter) {
  std::vector<CFileNode*> matches;
  if (location == nullptr) return matches;
  // Pre-order from an explicit stack of "next sibling to visit" pointers:
  // the top is the node to test next; after testing it, its first child is
  // pushed above its next sibling.
  std::vector<CFileNode*> stack;
  // The location itself is never tested, only the nodes below it.
  if (CFileNode* first = location->GetFirstChild()) stack.push_back(first);
  while (!stack.empty()) {
    CFileNode* node = stack.back();
    stack.pop_back();
    // The sibling is pushed before the child, so the child is popped first. With A holding A1 and
    // A2 and followed by B, the order is A, A1, A2, B.
    if (CFileNode* sibling = node->GetNextSibling()) stack.push_back(sibling);
    // Folders are never listed, but their children are still pushed on the next line.
    if (!node->IsFolder() && filter.Passes(node)) matches.push_back(node);
    if (CFileNode* child = node->GetFirstChild()) stack.push_back(child);
  }
  return matches;
}

namespace {

void AddStatistics(TreeStatistics& to, const TreeStatistics& c) {
  to.files += c.files;
  to.selected_files += c.selected_files;
  to.total_size = SaturatingAdd(to.total_size, c.total_size);
  to.selected_size = SaturatingAdd(to.selected_size, c.selected_size);
  to.compressed_files += c.compressed_files;
  to.selected_compressed += c.selected_compressed;
  to.encrypted_files += c.encrypted_files;
  to.selected_encrypted += c.selected_encrypted;
}

// A root's selection after subtrees (their counters as they were before)
// were checked.
void AddSelection(TreeStatistics& s, const TreeStatistics& c) {
  // Adds what the subtree newly contributes: with 10 files of which 4 were already selected, 6 are
  // added.
  s.selected_files += c.files - c.selected_files;
  s.selected_size = SaturatingAdd(s.selected_size, SaturatingSub(c.total_size, c.selected_size));
  s.selected_compressed += c.compressed_files - c.selected_compressed;
  s.selected_encrypted += c.encrypted_files - c.selected_encrypted;
}

// A folder's state from its children; false when it has none.
bool StateFromChildren(const CFileNode* folder, uint8_t* state) {
  uint64_t checked = 0, partly = 0, all = 0;
  for (const CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    ++all;
    if (const IFileProperties* r = c->GetRecord()) {
      const uint8_t s = r->GetCheckState();
      if (s == kChecked) ++checked;
      if (s == kPartlyChecked) ++partly;
    }
  }
  if (all == 0) return false;
  *state = (checked != 0 || partly != 0) ? (checked < all ? kPartlyChecked : kChecked) : kUnchecked;
  return true;
}

}  // namespace

void CheckMatches(const std::vector<CFileNode*>& matches) {
  // The ancestors of the checked matches: their depth and what the checked
  // subtrees below them held before (few nodes: folders).
  struct Ancestor {
    uint32_t depth = 0;
    TreeStatistics before{};
  };
  std::unordered_map<CFileNode*, Ancestor> ancestors;
  std::vector<std::pair<uint32_t, CFileNode*>> order;
  std::vector<CFileSystemNode*> inner_roots;
  std::vector<CFileNode*> chain;
  CFileNode* last_parent = nullptr;
  Ancestor* last = nullptr;
  for (CFileNode* m : matches) {
    IFileProperties* record = m != nullptr ? m->GetRecord() : nullptr;
    // Already-checked matches are skipped so that their subtrees are not counted again in the
    // totals.
    if (record == nullptr || record->GetCheckState() == kChecked) continue;
    if (m->GetOwningRoot() == nullptr) continue;
    // The node and everything below it, as the root's toggle sets them.
    StatisticsCollector collector(true, kChecked);
    VisitBreadthFirst(m, [&](CFileNode* n) {
      collector(n);
      // Roots nested below m are not updated here; they recount themselves at the end.
      if (n != m && n->IsFileSystemRoot()) {
        if (auto* r = dynamic_cast<CFileSystemNode*>(n)) inner_roots.push_back(r);
      }
    });
    const TreeStatistics& before = collector.GetStatistics();
    if (m->IsFileSystemRoot()) {
      if (auto* r = dynamic_cast<CFileSystemNode*>(m)) AddSelection(r->MutableStatistics(), before);
    }
    CFileNode* parent = m->GetParent();
    if (parent == nullptr) continue;
    // Consecutive matches often share a parent, so the upward walk is skipped and the cached entry
    // is reused; unordered_map keeps element addresses across later insertions.
    if (parent != last_parent) {
      // Registers the ancestors not seen yet, with their depths.
      chain.clear();
      CFileNode* x = parent;
      // The climb stops at the first registered ancestor, and depths continue from it: if G has
      // depth 2, its new child P gets 3. With no registered ancestor, the topmost node gets 0.
      while (x != nullptr && ancestors.find(x) == ancestors.end()) {
        chain.push_back(x);
        x = x->GetParent();
      }
      uint32_t depth = x != nullptr ? ancestors[x].depth + 1 : 0;
      // Walking the chain from the top gives each node its parent's depth plus one.
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        ancestors[*it].depth = depth;
        order.emplace_back(depth++, *it);
      }
      last_parent = parent;
      last = &ancestors[parent];
    }
    AddStatistics(last->before, before);
  }
  // Deepest first: every folder after the folders below it. The map's
  // entries stay where they are while it is only read.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, x] : order) {
    Ancestor& a = ancestors[x];
    uint8_t state = kUnchecked;
    // A folder without a record keeps no state but still passes its totals upward.
    if (x->GetRecord() != nullptr && StateFromChildren(x, &state)) x->GetRecord()->SetCheckState(state);
    if (x->IsFileSystemRoot()) {
      if (auto* root = dynamic_cast<CFileSystemNode*>(x)) AddSelection(root->MutableStatistics(), a.before);
    }
    // Every ancestor was registered up to the top, so this lookup finds an existing entry and
    // inserts nothing.
    if (CFileNode* parent = x->GetParent()) AddStatistics(ancestors[parent].before, a.before);
  }
  for (CFileSystemNode* r : inner_roots) r->RecountStatistics();
}

std::vector<CFileNode*> RunSearch(const SearchCriteria& criteria) {
  const CSearchFilter filter(criteria);
  std::vector<CFileNode*> matches = FindMatches(criteria.location, filter);
  if (criteria.auto_select) CheckMatches(matches);
  return matches;
}

namespace {

// The node after `n` in depth-first order below `root`; null after the last.
CFileNode* PreOrderNext(CFileNode* root, CFileNode* n) {
  // The climb stops at root, so the walk never leaves root's subtree or takes root's own sibling.
  if (CFileNode* child = n->GetFirstChild()) return child;
  while (n != nullptr && n != root) {
    if (CFileNode* sibling = n->GetNextSibling()) return sibling;
    n = n->GetParent();
  }
  return nullptr;
}

}  // namespace

CFileNode* FindNextInTree(CFileNode* root, CFileNode* from, const CMaskMatcher& matcher) {
  if (root == nullptr) return nullptr;
  if (from == nullptr) from = root;
  auto matches = [&](CFileNode* n) {
    const IFileProperties* r = n->GetRecord();
    return r != nullptr && !r->IsFolder() && matcher.Matches(r->GetNameView());
  };
  // Forwards from `from` to the end, then from the start back to `from`.
  for (CFileNode* n = PreOrderNext(root, from); n != nullptr; n = PreOrderNext(root, n)) {
    if (matches(n)) return n;
  }
  for (CFileNode* n = PreOrderNext(root, root); n != nullptr && n != from;
       n = PreOrderNext(root, n)) {
    if (matches(n)) return n;
  }
  // The root itself is not below root, so it is never returned.
  return from != root && matches(from) ? from : nullptr;
}

int CFindNext::Next(const std::vector<CFileNode*>& rows, int selected_row, const FindQuery& query) {
  // A new or changed query rebuilds the matcher and restarts at the selected row, that row
  // included; otherwise the search continues after the previous hit.
  if (!last_ || !(*last_ == query)) {
    matcher_ = CMaskMatcher::ForName(query.name.empty() ? std::u16string_view(u"*") : std::u16string_view(query.name),
                                     query.match_case, query.whole_word, kTrailingAlways);
    next_ = selected_row < 0 ? 0 : static_cast<size_t>(selected_row);
    last_ = query;
  }
  for (size_t i = next_; i < rows.size(); ++i) {
    const IFileProperties* r = rows[i] != nullptr ? rows[i]->GetRecord() : nullptr;
    if (r == nullptr || r->IsFolder()) continue;
    if (matcher_.Matches(r->GetNameView())) {
      // The next call resumes after this row, so repeated calls move forward through the rows.
      next_ = i + 1;
      return static_cast<int>(i);
    }
  }
  // The search does not wrap around; it keeps returning -1 until the query changes or Reset is
  // called.
  next_ = rows.size();
  return -1;
}

}  // namespace cr::search
