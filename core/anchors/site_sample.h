// How often each site stands in a sample of the distinct lines, counted before the anchors are
// chosen:
// anchors are chosen where the counts are lowest, so that a line's anchor is rarely one that
// many lines share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/anchors/context.h"
#include "core/anchors/entry.h"
#include "core/anchors/keys.h"
#include "core/anchors/scan_plan.h"
#include "runtime/byte_buffer.h"

namespace quillmere::anchors {

// The most grams of one line looked at to count or choose its sites: any site of the line will
// do as an anchor.
constexpr size_t kChoiceBytes = 4096;

// One-byte saturating counters indexed by hash.
class GramCounts {
 public:
  // Up to 32 MB each: on large texts, a sample too thin to tell rare grams from fairly common
  // ones costs more than the misses (with 16 MB, a 3 GB text of real-shaped lines checked 1.5
  // times the hits; with 64 MB, choosing cost more than the hits saved on random lines).
  static constexpr unsigned kMaxBits = 25;
  explicit GramCounts(unsigned bits)
      : shift_(64 - bits), counts_(size_t{1} << bits, /*zeroed=*/true, Pages::kHugeApart) {}
  void Raise(size_t index) {
    uint8_t& c = counts_[index];
    if (c != UINT8_MAX) ++c;
  }
  // Sites only: their hashes' top bits are zero, the bits below them as even as any.
  size_t Index(uint64_t hash) const { return (hash << kSiteBits) >> shift_; }
  unsigned shift() const { return shift_; }  // Index's, for SpanGrams::Sites
  // Any other well-mixed hash.
  size_t IndexOfKey(uint64_t hash) const { return hash >> shift_; }
  void Prefetch(size_t index) const { __builtin_prefetch(counts_.data() + index); }
  uint8_t At(size_t index) const { return counts_[index]; }
  size_t size() const { return counts_.size(); }

 private:
  unsigned shift_;
  LargeArray<uint8_t> counts_;
};

// Made by the driver before the anchors' round (ChooseSample, then the driver marks `sampled`,
// then CountSites); read by the choice of anchors; dropped once the tables are built, before
// the scan.
struct SiteSample {
  uint64_t stride = 1;      // one distinct line in this many is counted, evenly spread
  unsigned count_bits = 8;  // 2^count_bits counters for each gram length
  LineSet sampled{0};       // the entries of the lines counted
  std::unique_ptr<GramCounts> counts[kLevels];  // by LevelOf(gram length)
  // How many sampled lines begin with the same 5 or 16 bytes, or end with the same 5: the keys
  // of lines anchored on their first or last bytes, probed at every position. A key that many
  // lines share stands far more often still (indentation, boilerplate).
  std::unique_ptr<GramCounts> heads5, tails5, heads16;
  uint64_t key_lines = 0;  // sampled lines counted in heads5 and tails5
  // The shortest gram length (as LevelOf) whose sampled sites stand twice no more often than
  // the counters' collisions explain, kLevels for none: in text of random tokens (ids, hashes,
  // keys) a line's grams of 8 bytes are as much its own as its grams of 32 (FindUniqueLevel).
  unsigned unique_level = kLevels;
};

// The counters' size and the stride, from the text's distinct lines.
void ChooseSample(const RunContext& context, SiteSample& sample);
// Counts the sites of every stride-th distinct line for each gram length.
void CountSites(const RunContext& context, SiteSample& sample);
// Sets sample.unique_level from the counts.
void FindUniqueLevel(SiteSample& sample);

}  // namespace quillmere::anchors
