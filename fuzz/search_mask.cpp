// Masks and names from the fuzzer through the name and type matchers, in
// both trailing modes, with and without whole word, both case flags: nothing
// may throw, and wherever both the direct matcher and the expression decide,
// they agree.
//
// Input: byte 0 flags, byte 1 the mask length in UTF-16 units, then the
// mask's units, then the name's (little-endian pairs).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "workflow/search/file_search.h"
#include "workflow/search/search_mask.h"

namespace {

void Check(const cr::search::CMaskMatcher& m, const std::u16string& name) {
  const bool matches = m.Matches(name);
  const int direct = m.MatchesDirectly(name);
  const int expression = m.MatchesByExpressionChecked(name);
  if (direct >= 0 && expression >= 0 && direct != expression) std::abort();
  if (direct >= 0 && matches != (direct == 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t mask_units = data[1];
  std::u16string mask, name;
  size_t i = 2;
  for (; i + 1 < size && mask.size() < mask_units; i += 2) mask.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  for (; i + 1 < size; i += 2) name.push_back(char16_t(data[i] | (data[i + 1] << 8)));
  // Names longer than any file system keeps only slow the run down.
  if (name.size() > 512) return 0;

  using cr::search::CMaskMatcher;
  for (int mode : {cr::search::kTrailingAlways, cr::search::kTrailingWithoutDot}) {
    for (bool case_sensitive : {false, true}) {
      const bool whole_word = (flags & 1) != 0;
      Check(CMaskMatcher::ForName(mask, case_sensitive, whole_word, mode), name);
    }
  }
  Check(CMaskMatcher::ForTypes(mask), name);
  // What the front ends accept is also what the search runs with.
  (void)cr::search::IsValidSearchMask(mask);
  (void)cr::search::PrepareNameMask(mask, (flags & 2) != 0, flags >> 6);
  return 0;
}
