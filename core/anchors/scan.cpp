#include <algorithm>
#include <atomic>
#include <vector>

#include "core/anchors/anchor_table.h"
#include "core/anchors/keys.h"
#include "core/anchors/thread_scan.h"
#include "core/parallel.h"

namespace quillmere::anchors {
namespace {

// Grams hashed at a time while scanning a long span.
constexpr size_t kBlock = 4096;
// Parts of the text at least, for the waves of a pass (ScanRound).
constexpr unsigned kWaveParts = 64;
// A filter is made again once this share of the anchors it was made for are settled.
constexpr int64_t kRefilterShare = 4;

// The filters of the tables probed at every position whose anchors have been settled in
// numbers since their filters were made, made again from the live ones alone: the short keys'
// when `shorts`, the others' when `others`.
void RefilterSettled(RoundSlots& slots, std::span<const Entry> entries, bool shorts, bool others) {
  for (size_t s = 0; s < slots.size(); ++s) {
    Slot& slot = slots[s];
    const bool every_position = slot.kind == SlotKind::kDense || slot.kind == SlotKind::kExact;
    if (!(slot.kind == SlotKind::kShort ? shorts : others && every_position)) {
      continue;
    }
    const int64_t live = slot.live.load(std::memory_order_relaxed);
    if (live == 0 || slot.filtered_live - live < slot.filtered_live / kRefilterShare) continue;
    slot.table.Refilter([&](uint32_t id) {
      return std::pair{slots.AnchorHash(entries[id]), slots.AnchorFirst(entries[id])};
    });
    slot.filtered_live = live;
  }
}

}  // namespace

void ScanRound(const RunContext& context, std::span<Entry> entries, RoundSlots& slots,
               const ScanPlan& plan, ScanCounters& counters) {
  const unsigned threads = context.threads;
  // Parts with more hits than others take longer too; with one thread, parts only mark where
  // a wave ends.
  const unsigned parts = std::max(SharedParts(threads), kWaveParts);
  const std::vector<size_t> bounds = ScanBounds(context, parts);
  // Each pass goes over the parts in waves. Between waves, the filters of tables probed at
  // every position are made again from the anchors still live: keys of lines already
  // settled (short lines mostly, found early) would let positions through to the end.
  // Large texts (limits.doubling_waves) end a wave at every doubling of the parts scanned:
  // their first waves alone are many megabytes, in which the short keys of lines settled early
  // (common words and tokens) keep letting positions through (1 GB of real text: 44.6M filter
  // hits, 38.3M so, the run 15.0 → 13.8 s; on 1M lines the extra waves cost more than they
  // save).
  std::vector<unsigned> wave_ends = {parts / 64, parts / 16, parts / 4, parts};
  if (context.size >= context.limits.doubling_waves) {
    wave_ends.clear();
    for (unsigned end = std::max(1u, parts / 128); end < parts; end *= 2) wave_ends.push_back(end);
    wave_ends.push_back(parts);
  }
  const auto in_waves = [&](PhaseProgress& progress, bool shorts, bool others, auto&& scan_part) {
    unsigned begin = 0;
    for (unsigned end : wave_ends) {
      if (end <= begin) continue;
      PartQueue queue(end, begin);
      RunParallel(threads, [&](unsigned t) {
        ThreadScan scan(context, entries, slots, plan, counters);
        for (unsigned part; queue.Next(part);) {
          if (t == 0) progress.Reach(part, parts);
          scan_part(scan, part);
        }
        scan.Finish();
      });
      if (end != parts) RefilterSettled(slots, entries, shorts, others);
      begin = end;
    }
  };
  // The first thread speaks for all. The short keys' classes, when split, take about a third
  // of the scan.
  const double from = kBuiltAt, to = kScannedAt;
  const bool classes = plan.short_classes != 0 && plan.short_active;
  const double middle = classes ? from + (to - from) / 3 : from;
  if (classes) {
    PhaseProgress passes(context.progress, Phase::kClassifying, from, middle);
    in_waves(passes, true, false, [&](ThreadScan& scan, unsigned part) {
      scan.ScanShortClasses(bounds[part], bounds[part + 1]);
    });
  }
  PhaseProgress reporter(context.progress, Phase::kClassifying, middle, to);
  in_waves(reporter, !classes, true, [&](ThreadScan& scan, unsigned part) {
    scan.ScanLines(bounds[part], bounds[part + 1]);
  });
  // The first line has no separator before it; where it stands again later, that copy has
  // one, and an occurrence may begin on it.
  if (context.first_line_again != kNoOffset && !context.distinct.empty()) {
    ThreadScan scan(context, entries, slots, plan, counters);
    const uint64_t begin = context.first_line_again - 1;
    scan.ScanSpan(begin, std::min<uint64_t>(begin + context.distinct[0].length + 2, context.size),
                  {});
    scan.Finish();
  }
}

size_t ThreadScan::FirstEntryOf(size_t d) const {
  const uint64_t offset = context_.distinct[d].offset;
  return static_cast<size_t>(
      std::partition_point(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.offset() < offset; }) -
      entries_.begin());
}

void ThreadScan::ScanLines(size_t first, size_t last) {
  if (first == last) return;
  const std::vector<DistinctLine>& distinct = context_.distinct;
  // The entries, in the same order as the lines: each line's own anchor is skipped when
  // no other line shares it (it can only meet the line itself there).
  const size_t count = entries_.size();
  size_t next = FirstEntryOf(first);
  // The short keys are probed at every position, over runs: spans that meet, or that only a
  // few bytes part (later copies of short lines), go as one, so that the filter words are
  // fetched ahead across lines.
  SpanRuns short_runs(kShortRunGap, [&](uint64_t begin, uint64_t end) { ScanShort(begin, end); });
  const bool shorts_here = plan_.short_active && plan_.short_classes == 0;
  // The short keys' own places, listed as the lines come (ListOwnShortKeys): a run is probed
  // only once a later span is added, so its lines' places are listed by then.
  own_.clear();
  own_next_ = 0;
  for (size_t d = first; d < last; ++d) {
    const DistinctLine& line = distinct[d];
    const Span span = SpanOf(line, size_);
    OwnAnchor own;
    if (next < count && entries_[next].offset() == line.offset) {
      const Entry& e = entries_[next++];
      if (UnsharedInTable(e)) {
        const SlotKind kind = slots_[e.slot].kind;
        if (kind == SlotKind::kSparse) own = {e.slot, e.offset() + e.anchor};
        if (kind == SlotKind::kShort && shorts_here)
          own_.push_back({e.slot, e.offset() + e.anchor});
      }
    }
    if (shorts_here) short_runs.Add(span);
    ScanSpan(span.begin, span.end, own, /*short_too=*/false);
  }
  short_runs.Close();
  own_.clear();
}

void ThreadScan::ScanSpan(size_t begin, size_t end, const OwnAnchor& own, bool short_too) {
  if (plan_.short_active && short_too) ScanShort(begin, end);
  const size_t length = end - begin;
#if QUILLMERE_HAS_WIDE
  if (grams_at_once_) {
    switch (plan_.longest_gram) {
      case 8:
        ScanGramsWide<8>(begin, end, own);
        break;
      case 16:
        ScanGramsWide<16>(begin, end, own);
        break;
      case 24:
        ScanGramsWide<24>(begin, end, own);
        break;
      case 32:
        ScanGramsWide<32>(begin, end, own);
        break;
      default:
        break;
    }
    for (uint8_t s : plan_.exact) ScanExact(begin, end, s);
    return;
  }
#endif
  for (size_t first = 0; first + 8 <= length; first += kBlock) {
    bool loaded = false;
    for (unsigned q : kGramLengths) {
      const Level& level = plan_.levels[LevelOf(q)];
      if (level.sparse == kNoSlot && level.dense == kNoSlot) continue;
      if (first + q > length) break;
      if (!loaded) {
        grams_.Load(base_ + begin + first, std::min(length - first, kBlock + 31));
        loaded = true;
      }
      const size_t count = std::min(kBlock, length - first - q + 1);
      ProbeGrams(level, grams_.Hashes(q), count, begin + first, own);
    }
  }
  for (uint8_t s : plan_.exact) ScanExact(begin, end, s);
}

// Probes a level's slots with the `count` grams whose hashes are given, the first of them at
// text position `at`.
void ThreadScan::ProbeGrams(const Level& level, const uint64_t* hashes, size_t count, size_t at,
                            const OwnAnchor& own) {
  const uint64_t skip = own.slot == level.sparse ? own.at : UINT64_MAX;
#if QUILLMERE_HAS_WIDE
  if (wide_) {
    ProbeGramsWide(level, hashes, count, at, skip);
    return;
  }
#endif
  Slot* sparse = level.sparse == kNoSlot ? nullptr : &slots_[level.sparse];
  Slot* dense = level.dense == kNoSlot ? nullptr : &slots_[level.dense];
  for (size_t i = 0; i < count; ++i) {
    const bool site = IsSite(hashes[i]);
    if (!dense && !site) continue;
    const uint64_t hash = TableHash(hashes[i]);
    if (site && sparse && at + i != skip) prober_.ProbeSite(*sparse, level.sparse, hash, at + i);
    if (dense && dense->table.MayHold(hash)) prober_.Probe(*dense, hash, at + i);
  }
}

#if QUILLMERE_HAS_WIDE
bool ThreadScan::GramsAtOnce() const {
  for (const Level& level : plan_.levels) {
    if (level.dense != kNoSlot && slots_[level.dense].prefetch_filter) return false;
  }
  return true;
}

// Every gram length at once, eight positions at a time, each length's hashes made from the
// shorter ones' as the scan moves on and kept in registers: a pass over the span for each
// length, through arrays, had a start and a tail of its own for each, and lines of real text
// are a few dozen bytes long. kLongest: the longest gram length probed. The hashes are
// those of SpanGrams (16 bytes from two 8s, 24 from 16 and 8, 32 from two 16s).
template <unsigned kLongest>
QUILLMERE_WIDE void ThreadScan::ScanGramsWide(size_t begin, size_t end, const OwnAnchor& own) {
  const size_t length = end - begin;
  if (length < 8) return;
  const __m512i site_limit = _mm512_set1_epi64(static_cast<long long>(1ull << (64 - kSiteBits)));
  const __m512i windows = WindowsWide();
  // Each length's slots, its own anchor to pass over, and its number of grams.
  Slot* sparse[kLevels];
  Slot* dense[kLevels];
  uint64_t skip[kLevels];
  size_t counts[kLevels];
  // Each length's site queue and slot index, found once a span: looked up through the plan
  // and the queues' vector at each step, both were loaded again after every store of sites
  // (real-shaped 1M lines: scanned 0.145 → 0.142 s; logs 0.122 → 0.119 s).
  Prober::SiteQueue* queues[kLevels];
  uint8_t indices[kLevels];
  size_t limit = 0;        // the most grams of any length probed
  size_t full = SIZE_MAX;  // the fewest
  for (unsigned l = 0; l < kLevels; ++l) {
    const Level& level = plan_.levels[l];
    sparse[l] = level.sparse == kNoSlot ? nullptr : &slots_[level.sparse];
    indices[l] = level.sparse;
    queues[l] = sparse[l] ? &prober_.SiteQueueOf(level.sparse) : nullptr;
    dense[l] = level.dense == kNoSlot ? nullptr : &slots_[level.dense];
    skip[l] = own.slot == level.sparse ? own.at : UINT64_MAX;
    const size_t q = kGramLengths[l];
    counts[l] = (sparse[l] || dense[l]) && length >= q ? length - q + 1 : 0;
    limit = std::max(limit, counts[l]);
    if (sparse[l] || dense[l]) full = std::min(full, counts[l]);
  }
  if (full == SIZE_MAX) return;  // no length probed
  // Steps whose eight grams of every length probed lie in the span are made first, with
  // nothing to test for the span's end; then the rest, the longer lengths dropping out
  // (real-shaped 1M lines: scanned 0.125 → 0.117 s; C source 3M 0.171 → 0.168 s). `whole`:
  // the step is one of the first.
  const auto probe = [&](unsigned l, __m512i raw, size_t i, bool whole) QUILLMERE_WIDE
      __attribute__((always_inline)) {
    const size_t count = counts[l];
    if (!whole && i >= count) return;
    const __mmask8 valid =
        whole || count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
    const size_t at = begin + i;
    if (sparse[l]) {
      __mmask8 sites = _mm512_mask_cmplt_epu64_mask(valid, raw, site_limit);
      if (skip[l] - at < 8) sites = static_cast<__mmask8>(sites & ~(1u << (skip[l] - at)));
      // Queued whether or not any lane is a site: a quarter of the grams are sites, so one
      // step in ten has none, at random, and the test for it branched the wrong way that
      // often (real-shaped 1M lines: scanned 0.121 → 0.101 s; C source 3M 0.173 → 0.156 s).
      prober_.QueueSitesWide(*sparse[l], indices[l], *queues[l], raw, sites, at);
    }
    if (dense[l]) {
      const __m512i hash = TableHashWide(raw);
      const __mmask8 hits = FilterWide(dense[l]->table, hash, valid);
      if (hits != 0) ProbeHits(*dense[l], hash, hits, at);
    }
  };
  // h8_k: the 8-byte grams' hashes from i + 8k; h16_k: the 16-byte grams' from i + 8k.
  const auto eights = [&](size_t i) QUILLMERE_WIDE {
    return MixGramWide(WordsAtWide(windows, base_, size_, begin + i));
  };
  __m512i h8_0 = _mm512_setzero_si512(), h8_1 = h8_0, h8_2 = h8_0, h8_3 = h8_0;
  __m512i h16_0 = h8_0, h16_1 = h8_0, h16_2 = h8_0;
  if constexpr (kLongest >= 16) h8_0 = eights(0);
  if constexpr (kLongest >= 24) {
    h8_1 = eights(8);
    h16_0 = CombineGramsWide(h8_0, h8_1);
  }
  if constexpr (kLongest >= 32) {
    h8_2 = eights(16);
    h16_1 = CombineGramsWide(h8_1, h8_2);
  }
  const auto step = [&](size_t i, bool whole) QUILLMERE_WIDE __attribute__((always_inline)) {
    // The newest grams this step needs: 8 bytes from i + kLongest - 8, 16 from i + kLongest - 16.
    if constexpr (kLongest == 8) h8_0 = eights(i);
    if constexpr (kLongest == 16) {
      h8_1 = eights(i + 8);
      h16_0 = CombineGramsWide(h8_0, h8_1);
    }
    if constexpr (kLongest == 24) {
      h8_2 = eights(i + 16);
      h16_1 = CombineGramsWide(h8_1, h8_2);
    }
    if constexpr (kLongest == 32) {
      h8_3 = eights(i + 24);
      h16_2 = CombineGramsWide(h8_2, h8_3);
    }
    probe(0, h8_0, i, whole);
    if constexpr (kLongest >= 16) probe(1, h16_0, i, whole);
    if constexpr (kLongest >= 24) {
      if (whole || i < counts[2]) probe(2, CombineGramsWide(h16_0, h8_2), i, whole);
    }
    if constexpr (kLongest >= 32) probe(3, CombineGramsWide(h16_0, h16_2), i, whole);
    h8_0 = h8_1;
    h8_1 = h8_2;
    h8_2 = h8_3;
    h16_0 = h16_1;
    h16_1 = h16_2;
  };
  size_t i = 0;
  for (; i + 8 <= full; i += 8) step(i, true);
  for (; i < limit; i += 8) step(i, false);
}

// Eight grams at a time: which are sites (they wait in their slot's queue), their table
// hashes, and eight filter words at once for a slot probed at every position. Only filter
// hits go on, one by one.
QUILLMERE_WIDE void ThreadScan::ProbeGramsWide(const Level& level, const uint64_t* hashes,
                                               size_t count, size_t at, uint64_t skip) {
  Slot* sparse = level.sparse == kNoSlot ? nullptr : &slots_[level.sparse];
  Slot* dense = level.dense == kNoSlot ? nullptr : &slots_[level.dense];
  const __m512i site_limit = _mm512_set1_epi64(static_cast<long long>(1ull << (64 - kSiteBits)));
  for (size_t i = 0; i < count; i += 8) {
    const __mmask8 valid =
        count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
    const __m512i raw = _mm512_loadu_si512(hashes + i);
    if (sparse != nullptr) {
      // Queued whether or not any lane is a site (as in ScanGramsWide).
      __mmask8 sites = _mm512_mask_cmplt_epu64_mask(valid, raw, site_limit);
      if (skip - at - i < 8) sites = static_cast<__mmask8>(sites & ~(1u << (skip - at - i)));
      prober_.QueueSitesWide(*sparse, level.sparse, prober_.SiteQueueOf(level.sparse), raw, sites,
                             at + i);
    }
    if (dense) {
      // The filter words of the grams a few blocks on are fetched meanwhile.
      if (dense->prefetch_filter && i + kFilterLead + 8 <= count) {
        PrefetchFilterWide(dense->table,
                           TableHashWide(_mm512_loadu_si512(hashes + i + kFilterLead)));
      }
      const __m512i hash = TableHashWide(raw);
      const __mmask8 hits = FilterWide(dense->table, hash, valid);
      if (hits != 0) ProbeHits(*dense, hash, hits, at + i);
    }
  }
}

#endif

// A whole-line slot longer than the short keys: the rolling hash of its length at every
// position.
void ThreadScan::ScanExact(size_t begin, size_t end, uint8_t s) {
  Slot& slot = slots_[s];
  const uint64_t q = slot.q;
  if (end - begin < q || !slot.active.load(std::memory_order_relaxed)) return;
  uint64_t rolling = RollingHash(base_ + begin, q);
  for (size_t at = begin;; ++at) {
    const uint64_t hash = MixAll(rolling);
    if (slot.table.MayHold(hash)) prober_.Probe(slot, hash, at);
    if (at + q >= end) break;
    rolling = rolling * kRollBase - static_cast<uint8_t>(base_[at]) * slot.roll_power +
              static_cast<uint8_t>(base_[at + q]);
  }
}

}  // namespace quillmere::anchors
