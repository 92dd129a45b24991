/*
 * Build must run before Candidates. Build files every usable signature under its offset and first
 * byte, then flattens the buckets into one entries_ array, with tables in ascending offset order.
 * Candidates reads one sector byte per table and tests only that bucket's signatures. It sets a
 * bit per matched analyser and returns marks_ to all zero before the next call.
 */
#include "engine/raw/sector_dispatch.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace cr {

namespace {

uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

bool Matches(const RawSignature& sig, const uint8_t* sector) {
  const uint8_t* p = sector + sig.offset;
  if (sig.ignore_case) return EqualsIgnoreCase(p, sig.bytes);
  return std::memcmp(p, sig.bytes.data(), sig.bytes.size()) == 0;
}

}  // namespace

void SectorDispatch::Clear() {
  analyser_count_ = 0;
  signatures_.clear();
  entries_.clear();
  tables_.clear();
  always_.clear();
  marks_.clear();
}

void SectorDispatch::Build(const std::vector<IRawFileAnalyser*>& analysers) {
  Clear();
  analyser_count_ = analysers.size();
  // One 64-bit word per 64 analysers, rounded up; for example, 65 analysers need 2 words.
  marks_.assign((analyser_count_ + 63) / 64, 0);
  // offset -> byte value -> entries
  std::map<uint16_t, std::vector<std::vector<Entry>>> by_offset;
  for (uint32_t a = 0; a < analysers.size(); ++a) {
    IRawFileAnalyser* an = analysers[a];
    if (!an) continue;
    if (!an->HasSignatures()) {
      always_.push_back(a);
      continue;
    }
    for (const RawSignature& sig : an->GetSignatures()) {
      // An empty signature has no first byte to file it under, and one reaching past kSectorSize
      // would make Matches read beyond the sector.
      if (sig.bytes.empty() || sig.offset + sig.bytes.size() > kSectorSize) continue;
      const uint32_t s = static_cast<uint32_t>(signatures_.size());
      signatures_.push_back(sig);
      auto& buckets = by_offset[sig.offset];
      if (buckets.empty()) buckets.resize(256);
      const uint8_t first = static_cast<uint8_t>(sig.bytes[0]);
      // Only letters differ between cases, so any other byte is filed once and a bucket never
      // holds the same entry twice.
      if (sig.ignore_case && Lower(first) != Upper(first)) {
        buckets[Lower(first)].push_back({a, s});
        buckets[Upper(first)].push_back({a, s});
      } else {
        buckets[first].push_back({a, s});
      }
    }
  }
  for (auto& [offset, buckets] : by_offset) {
    OffsetTable t{};
    t.offset = offset;
    for (int b = 0; b < 256; ++b) {
      t.bucket_start[b] = static_cast<uint32_t>(entries_.size());
      entries_.insert(entries_.end(), buckets[b].begin(), buckets[b].end());
    }
    // The extra slot closes bucket 255, so bucket b spans bucket_start[b] up to bucket_start[b+1].
    t.bucket_start[256] = static_cast<uint32_t>(entries_.size());
    tables_.push_back(t);
  }
}

size_t SectorDispatch::Candidates(const uint8_t* sector, std::vector<uint32_t>& out) {
  out.clear();
  bool any = false;
  for (const OffsetTable& t : tables_) {
    const uint8_t b = sector[t.offset];
    for (uint32_t e = t.bucket_start[b]; e < t.bucket_start[b + 1]; ++e) {
      const Entry& en = entries_[e];
      // Once an analyser has matched, its other signatures are not tested.
      if (marks_[en.analyser / 64] >> (en.analyser % 64) & 1) continue;
      if (Matches(signatures_[en.signature], sector)) {
        marks_[en.analyser / 64] |= uint64_t{1} << (en.analyser % 64);
        any = true;
      }
    }
  }
  // With no match, marks_ is still all zero, and always_ is already in ascending list order.
  if (!any) {
    out.assign(always_.begin(), always_.end());
    return out.size();
  }
  for (uint32_t a : always_) marks_[a / 64] |= uint64_t{1} << (a % 64);
  for (size_t w = 0; w < marks_.size(); ++w) {
    uint64_t bits = marks_[w];
    // Clearing each word as it is read leaves marks_ zeroed for the next sector.
    marks_[w] = 0;
    while (bits) {
      // Bit b of word w is analyser w*64+b; for example, analyser 70 is word 1, bit 6.
      const int b = std::countr_zero(bits);
      bits &= bits - 1;
      out.push_back(static_cast<uint32_t>(w * 64 + b));
    }
  }
  return out.size();
}

}  // namespace cr
