// The driver of the anchor stage: the entries, the sample, the anchors' round (choosing
// anchors, building the tables, scanning), then the automaton for the lines the round left.
#include "core/anchors/settle_by_anchors.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "core/anchors/choice.h"
#include "core/anchors/context.h"
#include "core/anchors/entry.h"
#include "core/anchors/keys.h"
#include "core/anchors/last_lines.h"
#include "core/anchors/site_sample.h"
#include "core/anchors/slots.h"
#include "core/anchors/tables.h"
#include "core/anchors/thread_scan.h"
#include "core/parallel.h"
#include "core/trace.h"
#include "runtime/byte_buffer.h"

namespace quillmere {
namespace anchors {
namespace {

// Short lines are few (LeaveFewShortLines) at most at one line in this many. More are the
// text's own words and tokens, which stand everywhere: a pass of the automaton for them alone
// costs more than their probes in the scan (gen_lines mixed 1M: 129k lines, the run 0.21 →
// 0.40 s).
constexpr size_t kShortLinesShare = 64;
// Short lines are few at most at this many times limits.few_short_lines when the automaton's
// pass is certain (LeaveFewShortLines).
constexpr size_t kAutomatonCertain = 4;

class AnchorRun {
 public:
  AnchorRun(const RunContext& context, std::vector<DistinctLine>& distinct)
      : context_(context), distinct_(distinct) {}

  // Settles `candidates` but the lines too long for an entry, which it returns.
  std::vector<uint32_t> Run(std::vector<uint32_t> candidates) {
    const size_t count = candidates.size();
    // Small pages (byte_buffer.h, Pages): the entries are written here in order and read in
    // order by the choice and the tables' fill, at random only where a hit is checked; in
    // huge pages they took the huge pages the sample's counters and the tables then lacked
    // (mixed-10M after a pause 2.21 -> 2.03 s, system time 0.62 -> 0.37 s).
    entries_ = LargeArray<Entry>(count, /*zeroed=*/false, Pages::kSmall);
    const unsigned threads = context_.threads;
    std::vector<uint8_t> any_too_long(threads, 0);
    RunParallel(threads, [&](unsigned t) {
      const size_t end = PartBegin(count, threads, t + 1);
      for (size_t j = PartBegin(count, threads, t); j < end; ++j) {
        const DistinctLine& line = distinct_[candidates[j]];
        if (line.length > context_.limits.longest_line) any_too_long[t] = 1;
        entries_[j] = {LineEnds(context_.base, context_.size, line.offset, line.length),
                       static_cast<uint32_t>(line.offset),
                       static_cast<uint16_t>(line.offset >> 32),
                       0,
                       static_cast<uint32_t>(line.length),
                       kNoSlot,
                       0,
                       0};
      }
    });
    // Lines of 4 GiB and more (whose length an entry cannot hold) are the caller's.
    std::vector<uint32_t> waiting, too_long;
    waiting.reserve(count);
    AdviseSmallPages(waiting.data(), count * sizeof(uint32_t));
    PrefaultInParallel(waiting.data(), count * sizeof(uint32_t), threads);
    ChooseSample(context_, sample_);
    sample_.sampled = LineSet(count);
    if (std::find(any_too_long.begin(), any_too_long.end(), 1) != any_too_long.end()) {
      for (size_t j = 0; j < count; ++j) {
        (distinct_[candidates[j]].length > context_.limits.longest_line ? too_long : waiting)
            .push_back(static_cast<uint32_t>(j));
      }
    } else {
      waiting.resize(count);
    }
    // Every stride-th distinct line is sampled. Each thread marks its own words of the set
    // (and lists their lines as waiting, when none is too long).
    const uint64_t stride = sample_.stride;
    std::vector<size_t> sampled(threads, 0);
    RunParallel(threads, [&](unsigned t) {
      const size_t first = PartBegin(sample_.sampled.words(), threads, t);
      const size_t last = PartBegin(sample_.sampled.words(), threads, t + 1);
      if (first == last) return;
      if (too_long.empty()) {
        const size_t end = std::min(count, last * 64);
        for (size_t j = first * 64; j < end; ++j) waiting[j] = static_cast<uint32_t>(j);
      }
      uint64_t next = (uint64_t{candidates[first * 64]} + stride - 1) / stride * stride;
      sampled[t] = sample_.sampled.AddIn(first, last, count, [&](uint32_t j) {
        const uint64_t d = candidates[j];
        while (next < d) next += stride;
        return d == next;
      });
    });
    for (size_t n : sampled) sample_.sampled.Counted(n);
    // An entry's line is found again by its offset: its memory goes before the scan's comes.
    std::vector<uint32_t>().swap(candidates);

    if (!context_.limits.last_lines_only) {
      Stopwatch watch;
      CountSites(context_, sample_);
      const unsigned first = context_.limits.first_gram_length;
      if (first != 0 && first % 8 == 0 && first <= 32) {
        sample_.unique_level = LevelOf(first);
      } else {
        FindUniqueLevel(sample_);
      }
      if (sample_.unique_level < kLevels) {
        Trace("anchors: sites of %u bytes first\n", kGramLengths[sample_.unique_level]);
      }
      Trace("anchors: counted sites in %.3f s\n", watch.Lap());
      Report(kSampledAt);
      Round(waiting);
    }
    SettleLastLines(context_, entries(), waiting, LastLinesBudget());

    // Entries are in the order of their lines, whose offsets increase: each thread finds its
    // stretch's first line and walks on from there.
    std::vector<std::vector<uint32_t>> unsettled_in(threads);
    RunParallel(threads, [&](unsigned t) {
      const size_t first = PartBegin(count, threads, t), last = PartBegin(count, threads, t + 1);
      if (first == last) return;
      const uint64_t from = entries_[first].offset();
      size_t d = static_cast<size_t>(
          std::partition_point(distinct_.begin(), distinct_.end(),
                               [&](const DistinctLine& line) { return line.offset < from; }) -
          distinct_.begin());
      auto w = std::lower_bound(too_long.begin(), too_long.end(), static_cast<uint32_t>(first));
      for (size_t j = first; j < last; ++j) {
        while (distinct_[d].offset != entries_[j].offset()) ++d;
        if (w != too_long.end() && *w == j) {
          unsettled_in[t].push_back(static_cast<uint32_t>(d));
          ++w;
        } else {
          distinct_[d].occurs_again = (entries_[j].state & kFound) ? 1 : 0;
        }
      }
    });
    std::vector<uint32_t> unsettled;
    for (const std::vector<uint32_t>& mine : unsettled_in) {
      unsettled.insert(unsettled.end(), mine.begin(), mine.end());
    }
    return unsettled;
  }

 private:
  std::span<Entry> entries() { return {entries_.data(), entries_.size()}; }
  void Report(double fraction) const {
    if (context_.progress && *context_.progress) {
      (*context_.progress)(Phase::kClassifying, fraction);
    }
  }

  // What the last lines' automaton may take: what the rounds' tables and counters took.
  size_t LastLinesBudget() const {
    if (context_.limits.last_lines_budget != 0) return context_.limits.last_lines_budget;
    return 16 * context_.distinct.size() + std::min<size_t>(context_.size / 4, size_t{128} << 20) +
           (size_t{4} << 20);
  }

  // Lines keyed on their first or last few bytes cost the scan a probe at every position,
  // however few they are. When they are few, the last lines' automaton takes them instead: its
  // pass over the text is made anyway, and a few thousand more short keys keep its states in
  // the cache. (On 3M lines of C source, 4.8k such lines took 1.1M filter hits and a third of
  // the scan's time.) When the round leaves the automaton more lines than are looked for one by
  // one, its pass is certain, and four times as many short lines go there (the kernel's 1.19 GB
  // of sources: 19.3k short lines took 14.9M filter hits; the run 10.4 → 9.3 s, the automaton's
  // pass 1.47 → 1.59 s). And when the pass is certain, all of them go there, however many, if
  // their states come to at most half of what one pass's automaton may take: the states of
  // lines settled stop costing the pass anything once it has made them quiet, where the short
  // keys are probed at every position to the text's end (1 GB of headers, man pages, a word
  // list and C source: 333k short lines, scanned 4.10 → 1.86 s, the automaton's pass 0.93 →
  // 1.49 s; man pages 0.56 → 0.45 s in all).
  // Returns whether it did.
  bool LeaveFewShortLines(const std::vector<uint32_t>& live, LargeArray<uint8_t>& takes,
                          const RoundSlots& slots) {
    const auto is_short = [&](size_t i) {
      const Entry& e = entries_[live[i]];
      return takes[i] && slots[e.slot].kind == SlotKind::kShort;
    };
    // `fewest`: the states the short lines take in the automaton at least, each line under 8
    // bytes ending at a state of its own (ShortLinesStates).
    size_t short_lines = 0, passed_on = 0, fewest = 0;
    for (size_t i = 0; i < live.size(); ++i) {
      passed_on += !takes[i];
      if (!is_short(i)) continue;
      ++short_lines;
      const uint64_t length = entries_[live[i]].length;
      fewest += length < 8 ? 1 : length - 7;
    }
    const AnchorLimits& limits = context_.limits;
    const bool certain = passed_on > limits.few_last_lines;
    const size_t few =
        certain ? kAutomatonCertain * limits.few_short_lines : limits.few_short_lines;
    if (short_lines == 0 || limits.few_short_lines == 0) return false;
    if (short_lines > few || short_lines > live.size() / kShortLinesShare) {
      if (!certain) return false;
      const size_t most = LastLinesStates(LastLinesBudget()) / 2;
      if (fewest > most || ShortLinesStates(live, is_short) > most) return false;
    }
    for (size_t i = 0; i < live.size(); ++i) {
      if (!is_short(i)) continue;
      takes[i] = 0;
      entries_[live[i]].slot = kNoSlot;
    }
    return true;
  }

  // The states the lines of `live` on short keys would add to the last lines' automaton, at
  // most: their trie's. A line under 8 bytes is its own key; a longer one (on its first bytes)
  // is counted at its first 7 bytes in the trie, and one state for each byte past them. The
  // trie's states are counted from the lines' first bytes in order.
  template <typename IsShort>
  size_t ShortLinesStates(const std::vector<uint32_t>& live, IsShort&& is_short) const {
    std::vector<uint64_t> keys;
    size_t states = 0;
    for (size_t i = 0; i < live.size(); ++i) {
      if (!is_short(i)) continue;
      const Entry& e = entries_[live[i]];
      const uint64_t head = std::min<uint64_t>(e.length, 7);
      states += e.length - head;
      // The bytes big-endian above the length, so that a line sorts just before those it begins.
      const uint64_t bytes = LoadGram(context_.base, context_.size, e.offset()) &
                             GramMask(static_cast<unsigned>(head));
      keys.push_back(__builtin_bswap64(bytes) | head);
    }
    std::sort(keys.begin(), keys.end());
    for (size_t k = 0; k < keys.size(); ++k) {
      const uint64_t length = keys[k] & 0xff;
      uint64_t shared = 0;
      if (k > 0) {
        const uint64_t differ = (keys[k - 1] ^ keys[k]) & ~uint64_t{0xff};
        const uint64_t same = differ == 0 ? 7 : static_cast<uint64_t>(std::countl_zero(differ) / 8);
        shared = std::min({same, length, keys[k - 1] & 0xff});
      }
      states += length - shared;
    }
    return states;
  }

  // Takes the lines of `live` it can, settles what it can of them, and leaves the rest in
  // `live`, in order.
  void Round(std::vector<uint32_t>& live) {
    Stopwatch watch;
    RoundSlots slots(context_);
    RoundChoice choice{slots};
    // The slots the round may use.
    choice.site_levels = (1u << kLevels) - 1;
    for (unsigned q = 2; q <= 5; ++q) slots.SlotFor(SlotKind::kShort, q);
    for (unsigned q : kGramLengths) slots.SlotFor(SlotKind::kSparse, q);
    slots.SlotFor(SlotKind::kDense, 16);
    AnchorChooser chooser(context_, entries(), &sample_);
    LargeArray<uint8_t> takes(live.size());
    const unsigned parts = SharedParts(context_.threads);
    PartQueue queue(parts);
    PhaseProgress choosing(context_.progress, Phase::kClassifying, kSampledAt, kChosenAt);
    std::vector<RoundCensus> counted(context_.threads);
    RunParallel(context_.threads, [&](unsigned t) {
      AnchorChooser::Scratch scratch(context_);
      for (unsigned part; queue.Next(part);) {
        if (t == 0) choosing.Reach(part, parts);
        const size_t begin = PartBegin(live.size(), parts, part);
        const size_t end = PartBegin(live.size(), parts, part + 1);
        // The first lines' counters are fetched before the part's first line is chosen,
        // each later one's as the line that many before it is.
        constexpr size_t kAhead = AnchorChooser::kPrepared;
        for (size_t i = begin + 1; i < std::min(end, begin + kAhead); ++i) {
          chooser.Prepare(entries_[live[i]], scratch, choice.site_levels);
        }
        for (size_t i = begin; i < end; ++i) {
          const Entry* next = i + kAhead < end ? &entries_[live[i + kAhead]] : nullptr;
          Entry& e = entries_[live[i]];
          takes[i] = chooser.Assign(e, choice, scratch, nullptr, next);
          if (takes[i]) chooser.Tally(e, slots, counted[t], true);
        }
      }
    });
    RoundCensus census;
    for (const RoundCensus& mine : counted) census.Add(mine);
    if (LeaveFewShortLines(live, takes, slots)) {
      for (size_t s = 0; s < slots.size(); ++s) {
        if (slots[s].kind == SlotKind::kShort) census.in_slot[s] = 0;
      }
    }
    // The lines this round takes, a bit each: the list's memory goes before the tables' comes.
    LineSet taken(entries_.size());
    std::vector<uint32_t> passed;
    for (size_t i = 0; i < live.size(); ++i) {
      if (takes[i]) {
        taken.Add(live[i]);
      } else {
        passed.push_back(live[i]);
      }
    }
    std::vector<uint32_t>().swap(live);
    takes = LargeArray<uint8_t>();
    chooser.ThinSiteLevels(taken, choice, census);
    chooser.KeyCommonLinesWhole(taken, choice, census);
    const double chosen = watch.Lap();
    Report(kChosenAt);
    TableBuilder builder(context_, entries(), choice, chooser);
    builder.Build(taken);
    builder.Rechoose(taken);
    // The counters' memory goes before the scan's comes.
    for (auto& counts : sample_.counts) counts.reset();
    const unsigned threads = context_.threads;
    const auto words_of = [&](unsigned t) {
      return std::pair{PartBegin(taken.words(), threads, t),
                       PartBegin(taken.words(), threads, t + 1)};
    };
    RunParallel(threads, [&](unsigned t) {
      const auto [first, last] = words_of(t);
      taken.ForEachIn(first, last, [&](uint32_t j) { entries_[j].misses = 0; });
    });
    const ScanPlan plan = builder.PlanScan();
    const double built = watch.Lap();
    TraceMemory("before the scan");
    ScanCounters counters;
    ScanRound(context_, entries(), slots, plan, counters);
    for (size_t s = 0; s < slots.size(); ++s) {
      if (slots[s].walks.load() == 0) continue;
      Trace("anchors: slot %zu kind %d q %u: %llu filter hits, %llu lines checked\n", s,
            static_cast<int>(slots[s].kind), slots[s].q,
            static_cast<unsigned long long>(slots[s].walks.load()),
            static_cast<unsigned long long>(slots[s].checks.load()));
    }
    // The lines still open, each thread those of its words, in order.
    struct Outcome {
      size_t found = 0, gave_up = 0, crowded = 0;
      std::vector<uint32_t> open;
    };
    std::vector<Outcome> outcomes(threads);
    RunParallel(threads, [&](unsigned t) {
      Outcome& mine = outcomes[t];
      const auto [first, last] = words_of(t);
      taken.ForEachIn(first, last, [&](uint32_t j) {
        const uint8_t state = entries_[j].state;
        mine.found += (state & kFound) != 0;
        mine.gave_up += (state & kGaveUp) != 0;
        mine.crowded += !(state & kInTable);
        if (!(state & kFound) && ((state & kGaveUp) || !(state & kInTable))) {
          mine.open.push_back(j);
        }
      });
    });
    size_t found = 0, gave_up = 0, crowded = 0;
    for (const Outcome& mine : outcomes) {
      found += mine.found;
      gave_up += mine.gave_up;
      crowded += mine.crowded;
      live.insert(live.end(), mine.open.begin(), mine.open.end());
    }
    Trace(
        "anchors: took %zu lines (%zu passed on): %zu found, %zu gave up, %zu "
        "crowded out; chose %.3f s, built %.3f s, scanned %.3f s; %llu filter hits, %llu "
        "lines checked\n",
        taken.size(), passed.size(), found, gave_up, crowded, chosen, built, watch.Lap(),
        static_cast<unsigned long long>(counters.walks.load()),
        static_cast<unsigned long long>(counters.checks.load()));
    live.insert(live.end(), passed.begin(), passed.end());
    std::sort(live.begin(), live.end());
  }

  const RunContext& context_;
  std::vector<DistinctLine>& distinct_;  // answers written at the end
  LargeArray<Entry> entries_;            // per candidate, in the order of their lines
  SiteSample sample_;                    // round 1's
};

}  // namespace
}  // namespace anchors

std::vector<uint32_t> SettleByAnchors(std::string_view text, std::vector<DistinctLine>& distinct,
                                      std::vector<uint32_t> candidates, uint64_t first_line_again,
                                      const AnchorLimits& limits, unsigned threads,
                                      const ProgressCallback* progress) {
  if (candidates.empty()) return {};
  AnchorLimits bounded = limits;
  bounded.failure_limit = std::clamp(bounded.failure_limit, 1u, 65535u);
  bool wide = false;
#if QUILLMERE_HAS_WIDE
  wide = bounded.wide_scan && WideAvailable();
#endif
  const anchors::RunContext context{text.data(),           text.size(), distinct, bounded,
                                    std::max(1u, threads), progress,    wide,     first_line_again};
  anchors::AnchorRun run(context, distinct);
  return run.Run(std::move(candidates));
}

}  // namespace quillmere
