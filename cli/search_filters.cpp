#include "cli/search_filters.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "engine/model/file_properties.h"
#include "support/text.h"

namespace cr::cli {

namespace {

using Row = CliOption<SearchFilterOptions>;

// A filter that takes its value once.
Row Once(const char* name, const char* value, const char* help,
         std::optional<std::string> SearchFilterOptions::*slot, const char* heading = nullptr) {
  Row row{.name = name, .value = value, .help = help, .heading = heading};
  row.set = [name, slot](SearchFilterOptions& o, const std::string& v, std::string* error) {
    o.any = true;
    if (o.*slot) return Refuse(error, std::string(name) + " is given twice");
    o.*slot = v;
    return true;
  };
  return row;
}

Row Flag(const char* name, const char* help, bool SearchFilterOptions::*flag) {
  return {.name = name,
          .help = help,
          .set = [flag](SearchFilterOptions& o, const std::string&, std::string*) {
            o.any = true;
            o.*flag = true;
            return true;
          }};
}

}  // namespace

const std::vector<CliOption<SearchFilterOptions>>& SearchFilterRows() {
  using O = SearchFilterOptions;
  static const std::vector<Row> rows = {
      Once("--name", "MASK",
           "file name, part of a name or mask (* and ?); a mask without * is found anywhere",
           &O::name,
           "filters (as the search dialog; only the matching files are listed or saved):"),
      Once("--type", "'M;M'", "type masks, such as '*.jpg;*.jpeg'", &O::types),
      Once("--date", "modified|created|accessed",
           "with --last-days N | --last-months N (30 days each)\n"
           "| --from T --to T  (T: YYYY-MM-DD[ HH:MM[:SS]], taken as it stands)",
           &O::date),
      Once("--last-days", "N", "the last N days (with --date; modified without it)", &O::last_days),
      Once("--last-months", "N", "the last N months of 30 days each", &O::last_months),
      Once("--from", "T", "from T (with --to)", &O::from),
      Once("--to", "T", "up to T (with --from)", &O::to),
      Once("--smaller-than", "KB", "size limit in KB, the limit included", &O::smaller_than),
      Once("--bigger-than", "KB", "size limit in KB, the limit included", &O::bigger_than),
      Flag("--case-sensitive", "names and masks match with their case", &O::case_sensitive),
      Flag("--exclude-encrypted", "leave encrypted files out", &O::exclude_encrypted),
      Once("--in", "PATH", "search below that folder (a path as ls prints it)", &O::in),
  };
  return rows;
}

namespace {

bool Number(const std::string& text, uint64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

bool MakeSearchCriteria(const SearchFilterOptions& o, search::SearchCriteria* c, std::string* error) {
  using namespace search;
  *c = SearchCriteria{};
  if (o.name) {
    const std::u16string mask = Utf8ToUtf16(*o.name);
    if (!IsValidSearchMask(mask)) {
      *error = "bad mask '" + *o.name + "': one or more characters, none of \\ / : \" < > |";
      return false;
    }
    c->name_mask = mask;
  }
  if (o.types) {
    const std::u16string list = Utf8ToUtf16(*o.types);
    if (list.empty() || list.size() > kTypeListMax || !IsValidFindName(list)) {
      *error = "bad type list '" + *o.types + "': up to 1024 characters, none of \\ / : \" < > |";
      return false;
    }
    c->enabled |= kKindType;
    c->type_mode = kTypeOther;
    c->type_masks = list;
  }
  const bool window = o.last_days || o.last_months || o.from || o.to;
  if (o.date || window) {
    const std::string which = o.date.value_or("modified");
    if (which == "modified") {
      c->date_which = kDateModified;
    } else if (which == "created") {
      c->date_which = kDateCreated;
    } else if (which == "accessed") {
      c->date_which = kDateAccessed;
    } else {
      *error = "bad --date '" + which + "' (modified, created or accessed)";
      return false;
    }
    const int choices = (o.last_days ? 1 : 0) + (o.last_months ? 1 : 0) + ((o.from || o.to) ? 1 : 0);
    if (choices != 1) {
      *error = "--date needs one of --last-days N, --last-months N or --from T --to T";
      return false;
    }
    uint64_t n = 0;
    if (o.last_days) {
      if (!Number(*o.last_days, &n)) {
        *error = "bad number of days '" + *o.last_days + "'";
        return false;
      }
      LastDaysWindow(NowFileTime(), n, &c->date_from, &c->date_to);
    } else if (o.last_months) {
      if (!Number(*o.last_months, &n)) {
        *error = "bad number of months '" + *o.last_months + "'";
        return false;
      }
      LastMonthsWindow(NowFileTime(), n, &c->date_from, &c->date_to);
    } else {
      if (!o.from || !o.to) {
        *error = "--from and --to go together";
        return false;
      }
      if (!ParseDateTime(*o.from, &c->date_from)) {
        *error = "bad date '" + *o.from + "' (YYYY-MM-DD[ HH:MM[:SS]])";
        return false;
      }
      if (!ParseDateTime(*o.to, &c->date_to)) {
        *error = "bad date '" + *o.to + "' (YYYY-MM-DD[ HH:MM[:SS]])";
        return false;
      }
    }
    c->enabled |= kKindDate;
  }
  if (o.smaller_than && o.bigger_than) {
    *error = "--smaller-than and --bigger-than exclude each other";
    return false;
  }
  if (o.smaller_than || o.bigger_than) {
    const std::string& text = o.smaller_than ? *o.smaller_than : *o.bigger_than;
    uint64_t kb = 0;
    if (!Number(text, &kb) || kb > UINT64_MAX / 1024) {
      *error = "bad size '" + text + "' (a number of KB)";
      return false;
    }
    c->enabled |= kKindSize;
    c->size_operator = o.smaller_than ? kSizeSmallerThan : kSizeBiggerThan;
    c->size_limit = kb * 1024;
  }
  if (o.case_sensitive || o.exclude_encrypted) {
    c->enabled |= kKindOther;
    c->case_sensitive = o.case_sensitive;
    c->include_encrypted = !o.exclude_encrypted;
  }
  return true;
}

std::string ListedPathOf(const CFileNode* node, const CFileSystemNode* root) {
  std::vector<const CFileNode*> chain;
  for (const CFileNode* n = node; n != nullptr && n != root; n = n->GetParent()) chain.push_back(n);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += "/";
    const IFileProperties* r = (*it)->GetRecord();
    path += r != nullptr ? Utf16ToUtf8(std::u16string(r->GetNameView())) : std::string("?");
  }
  return path;
}

CFileNode* FindListedNode(CFileSystemNode* root, const std::string& path) {
  std::string want = path;
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  if (want.empty() || want == "/") return root;
  // One level at a time; names may hold "/" themselves, so every prefix of
  // the remaining path is tried against the children.
  struct Item {
    CFileNode* node;
    size_t at;
  };
  std::vector<Item> stack{{root, 0}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.at == want.size()) return item.node;
    std::vector<Item> next;
    for (CFileNode* c = item.node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      const IFileProperties* r = c->GetRecord();
      const std::string name = r != nullptr ? Utf16ToUtf8(std::u16string(r->GetNameView())) : std::string("?");
      if (want.compare(item.at, name.size(), name) != 0) continue;
      const size_t end = item.at + name.size();
      if (end == want.size()) {
        next.push_back({c, end});
      } else if (want[end] == '/') {
        next.push_back({c, end + 1});
      }
    }
    // The first child in tree order is tried first.
    for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}

}  // namespace cr::cli
