// Choosing each line's anchor: which gram of the line, in which slot, and how many hits that
// are not the line it may take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/anchors/context.h"
#include "core/anchors/entry.h"
#include "core/anchors/site_sample.h"
#include "core/anchors/slots.h"

namespace quillmere::anchors {

// The round whose anchors are chosen: set by the driver before the choice.
struct RoundChoice {
  RoundSlots& slots;  // the slots the round may use; the choice adds whole-line slots
  // The gram lengths whose sites may be anchors, a bit for each LevelOf; the choice narrows it
  // (ThinSiteLevels).
  unsigned site_levels = 0;
};

// What the lines a round takes come to, counted as they are given anchors (each thread its
// own, then summed), so that what follows the choice needs no pass over all the lines to
// learn it: the lines in each slot and, by length, the hits the sample counts for lines under
// 32 bytes on sites it met often (KeyCommonLinesWhole).
struct RoundCensus {
  static constexpr unsigned kLongestWhole = 31;
  std::array<size_t, 256> in_slot{};  // by slot
  std::array<uint64_t, kLongestWhole + 1> common_hits{};
  void Add(const RoundCensus& other) {
    for (size_t s = 0; s < in_slot.size(); ++s) in_slot[s] += other.in_slot[s];
    for (size_t t = 0; t < common_hits.size(); ++t) common_hits[t] += other.common_hits[t];
  }
};

// A line's site: its gram length (0 for none), where in the line, and how often the sample
// saw it.
struct SiteChoice {
  unsigned q = 0;
  uint64_t at = 0;
  uint64_t seen = 0;
};

class AnchorChooser {
 public:
  AnchorChooser(const RunContext& context, std::span<Entry> entries, const SiteSample* sample);

  // Lines prepared ahead of the one being chosen: a counter is a miss to memory on large
  // texts, and one line's work was too little to cover it.
  static constexpr size_t kPrepared = 3;

  // What one thread's choices reuse from line to line.
  struct Scratch {
    explicit Scratch(const RunContext& context) : grams(context.Grams()) {
      for (Ahead& ahead : ring) ahead.grams = context.Grams();
    }
    SpanGrams grams;
    // A gram length's sites: their places and their counters (SpanGrams::Sites).
    std::vector<uint32_t> site_at;
    std::vector<uint64_t> site_index;
    // A line coming up: its grams and the sites of its first gram length that has any, their
    // counters fetched meanwhile (Prepare): most lines read only their first few.
    struct Ahead {
      SpanGrams grams;
      const Entry* of = nullptr;
      bool loaded = false;  // grams loaded for it
      unsigned q = 0;       // sites of this length listed (0: none)
      size_t sites = 0;
      std::vector<uint32_t> at;
      std::vector<uint64_t> index;
    };
    // Prepared lines in the order they come, from `head`, `count` of them.
    Ahead ring[kPrepared];
    size_t head = 0, count = 0;
    // The prepared sites of the line being chosen, taken from its Ahead.
    std::vector<uint32_t> ready_at;
    std::vector<uint64_t> ready_index;
  };

  // Prepares a line the thread chooses for later, after those prepared before it (at most
  // kPrepared wait). Assign's `next` does the same as it goes.
  void Prepare(const Entry& next, Scratch& scratch, unsigned levels) const;

  // Gives a line its anchor; false when the round cannot take it (the automaton settles it).
  // Sites whose hashes are in `avoid` are passed over: too many lines took them. `next`, a
  // line the thread assigns later, if known, has its first counters fetched meanwhile
  // (Prepare).
  bool Assign(Entry& e, const RoundChoice& round, Scratch& scratch,
              const std::unordered_set<uint64_t>* avoid = nullptr,
              const Entry* next = nullptr) const;

  // Counts a line the round takes in `census` as it stands now, or takes it off.
  void Tally(const Entry& e, const RoundSlots& slots, RoundCensus& census, bool add) const;

  // Once the lines have their anchors: gives up gram lengths whose sites hold few lines, and
  // keys short lines with common sites on their whole text. The census is kept up to date.
  void ThinSiteLevels(const LineSet& taken, RoundChoice& round, RoundCensus& census);
  void KeyCommonLinesWhole(const LineSet& taken, RoundChoice& round, const RoundCensus& census);

  // The site of a line of 8 bytes or more that the sample counts least often, among the gram
  // lengths in `levels` (a bit each) and passing over the hashes in `avoid`.
  SiteChoice ChooseSite(const Entry& e, Scratch& scratch, unsigned levels,
                        const std::unordered_set<uint64_t>* avoid,
                        const Entry* next = nullptr) const;

 private:
  // The prepared `e`, taken off the ring with any prepared before it, or none.
  static Scratch::Ahead* TakePrepared(const Entry& e, Scratch& scratch);
  uint64_t FailureLimit(uint64_t seen) const;
  uint64_t FirstBytesHits(const Entry& e, bool dense, uint64_t common) const;
  uint64_t FirstBytesKey(const Entry& e, bool dense) const;
  bool FirstBytesCommon(const Entry& e, bool dense) const;
  void MoveDenseLines(const std::vector<uint32_t>& lines, const RoundSlots& slots, uint8_t dense,
                      uint8_t short5, uint64_t budget, RoundCensus& census);
  bool CommonKey(const GramCounts& counts, uint64_t key) const;

  const RunContext& context_;
  std::span<Entry> entries_;
  const SiteSample* sample_;
  // The gram lengths in the order a line's sites are looked at.
  std::array<unsigned, kLevels> order_ = {32, 24, 16, 8};
};

}  // namespace quillmere::anchors
