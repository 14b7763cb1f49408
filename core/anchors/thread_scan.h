// One thread's scan of the anchors' tables: its share of the spans, each position keyed as the
// round's tables are and probed. scan.cpp has the gram tables and the driver of the round's scan;
// short_scan.cpp the short keys, probed at every position.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/anchors/context.h"
#include "core/anchors/entry.h"
#include "core/anchors/prober.h"
#include "core/anchors/scan_plan.h"
#include "core/anchors/slots.h"
#include "core/anchors/spans.h"
#include "core/progress.h"

namespace quillmere::anchors {

// The anchors' scan: every thread's share of the spans, the short keys' classes first when
// their filters are split; then the copy of the first line that stands again.
void ScanRound(const RunContext& context, std::span<Entry> entries, RoundSlots& slots,
               const ScanPlan& plan, ScanCounters& counters);

class ThreadScan {
 public:
  ThreadScan(const RunContext& context, std::span<Entry> entries, RoundSlots& slots,
             const ScanPlan& plan, ScanCounters& counters)
      : context_(context),
        base_(context.base),
        size_(context.size),
        wide_(context.wide),
        entries_(entries),
        slots_(slots),
        plan_(plan),
        grams_(context.Grams()),
        prober_(context, entries, slots, counters) {
#if QUILLMERE_HAS_WIDE
    grams_at_once_ = wide_ && GramsAtOnce();
#endif
  }

  // Scans distinct lines [first, last), each widened by the bytes around it.
  void ScanLines(size_t first, size_t last);
  // A line's own anchor: where in the text, and in which slot.
  struct OwnAnchor {
    uint8_t slot = kNoSlot;
    uint64_t at = UINT64_MAX;
  };
  // Scans [begin, end) for every table of the plan, passing over `own`.
  void ScanSpan(size_t begin, size_t end, const OwnAnchor& own, bool short_too = true);
  // The split short filters' pass over distinct lines [first, last): their runs of spans once
  // for each class, only that class's positions probed.
  void ScanShortClasses(size_t first, size_t last);
  // Every probe still waiting goes through.
  void Finish() { prober_.Finish(); }

 private:
  // Spans this many bytes apart, or fewer, are one run for the short keys' probes (see
  // ScanLines): about how far ahead their filter words are fetched.
  static constexpr uint64_t kShortRunGap = 64;
  // Positions ahead whose filter words are fetched while probing: tables probed at every
  // position have filters too large for the cache on large texts.
  static constexpr size_t kFilterLead = 64;

  // scan.cpp
  // The first entry at or after distinct line d: entries are in the lines' order.
  size_t FirstEntryOf(size_t d) const;
  // Whether a line is in its table with an anchor no other line shares: its own anchor's place
  // can hold only itself (entry.h, 2).
  static bool UnsharedInTable(const Entry& e) {
    const uint8_t state = std::atomic_ref<const uint8_t>(e.state).load(std::memory_order_relaxed);
    return (state & (kInTable | kShared)) == kInTable;
  }
  void ProbeGrams(const Level& level, const uint64_t* hashes, size_t count, size_t at,
                  const OwnAnchor& own);
  void ScanExact(size_t begin, size_t end, uint8_t s);
  // short_scan.cpp
  void ScanShort(size_t begin, size_t end);
  void ScanShortClass(size_t begin, size_t end, unsigned c);
  void ProbeShortAt(size_t at, size_t end);
  // The own key places of the short-keyed lines among distinct lines [first, last) that share
  // their key with no other line, for the split short keys' passes to pass over (ScanLines
  // lists them as it goes).
  void ListOwnShortKeys(size_t first, size_t last);
  // Moves on to the first listed place at or after `at`: the places probed rise through a pass.
  void SeekOwnShortKeys(uint64_t at) {
    while (own_next_ < own_.size() && own_[own_next_].at < at) ++own_next_;
  }
  // Whether a probe of slot s at `at`, at or after the place sought last, is at a listed one.
  bool OwnShortKey(uint8_t s, uint64_t at) const {
    for (size_t k = own_next_; k < own_.size() && own_[k].at <= at; ++k) {
      if (own_[k].at == at) return own_[k].slot == s;
    }
    return false;
  }
#if QUILLMERE_HAS_WIDE
  // Whether ScanGramsWide may scan the gram tables: not when a table probed at every position
  // fetches its filter words ahead, which needs the hashes of positions far on.
  bool GramsAtOnce() const;
  template <unsigned kLongest>
  QUILLMERE_WIDE void ScanGramsWide(size_t begin, size_t end, const OwnAnchor& own);
  QUILLMERE_WIDE void ProbeGramsWide(const Level& level, const uint64_t* hashes, size_t count,
                                     size_t at, uint64_t skip);
  // The lanes of `hits` go on to their table's buckets.
  QUILLMERE_WIDE void ProbeHits(Slot& slot, __m512i hash, __mmask8 hits, size_t at) {
    alignas(64) uint64_t hashes[8];
    _mm512_store_si512(hashes, hash);
    while (hits != 0) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
      hits = static_cast<__mmask8>(hits & (hits - 1));
      prober_.Probe(slot, hashes[lane], at + lane);
    }
  }
  QUILLMERE_WIDE void ScanShortWide(size_t begin, size_t end);
  QUILLMERE_WIDE void ScanShortClassWide(size_t begin, size_t end, unsigned c);
  QUILLMERE_WIDE void ProbeClassWide(const uint64_t* ats, size_t count, size_t end, unsigned c);
#endif

  const RunContext& context_;
  const char* base_;
  size_t size_;
  bool wide_;
  bool grams_at_once_ = false;
  std::span<Entry> entries_;
  RoundSlots& slots_;
  const ScanPlan& plan_;
  SpanGrams grams_;
  Prober prober_;
  std::vector<Span> runs_;      // ScanShortClasses's
  std::vector<OwnAnchor> own_;  // ListOwnShortKeys's, by place
  size_t own_next_ = 0;
};

}  // namespace quillmere::anchors
