// The driver of the anchor stage: the entries, the sample, and the rounds in turn, each
// choosing anchors, building its tables, scanning and gathering what it left.
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "core/anchors/choice.h"
#include "core/anchors/context.h"
#include "core/anchors/counted_round.h"
#include "core/anchors/entry.h"
#include "core/anchors/keys.h"
#include "core/anchors/settle_by_anchors.h"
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

class AnchorRun {
 public:
  AnchorRun(const RunContext& context, std::vector<DistinctLine>& distinct)
      : context_(context), distinct_(distinct) {}

  // Settles what it can of `candidates`, in rounds; returns the rest.
  std::vector<uint32_t> Run(std::vector<uint32_t> candidates) {
    const size_t count = candidates.size();
    entries_ = LargeArray<Entry>(count);
    const unsigned threads = context_.threads;
    RunParallel(threads, [&](unsigned t) {
      const size_t end = PartBegin(count, threads, t + 1);
      for (size_t j = PartBegin(count, threads, t); j < end; ++j) {
        const DistinctLine& line = distinct_[candidates[j]];
        const unsigned head = static_cast<unsigned>(std::min<uint64_t>(line.length, 8));
        entries_[j] = {LoadGram(context_.base, context_.size, line.offset) & GramMask(head),
                       static_cast<uint32_t>(line.offset),
                       static_cast<uint16_t>(line.offset >> 32),
                       0,
                       static_cast<uint32_t>(line.length),
                       kNoSlot,
                       0,
                       0};
      }
    });
    // Lines of 4 GiB and more (whose length an entry cannot hold) wait for the caller.
    std::vector<uint32_t> waiting, too_long;
    waiting.reserve(count);
    AdviseHugePages(waiting.data(), count * sizeof(uint32_t));
    ChooseSample(context_, sample_);
    sample_.sampled = LineSet(count);
    for (size_t j = 0; j < count; ++j) {
      (distinct_[candidates[j]].length > UINT32_MAX ? too_long : waiting)
          .push_back(static_cast<uint32_t>(j));
      if (candidates[j] % sample_.stride == 0) sample_.sampled.Add(static_cast<uint32_t>(j));
    }
    // An entry's line is found again by its offset: its memory goes before the scan's comes.
    std::vector<uint32_t>().swap(candidates);

    Stopwatch watch;
    CountSites(context_, sample_);
    Trace("anchors: counted sites in %.3f s\n", watch.Lap());
    Round(waiting, 1);
    // Round 2 is one more pass whatever it holds; whole-line keys longer than 16 bytes cost a
    // pass for each length: round 2 first unless only short lines are left.
    const auto long_left = [&] {
      return std::any_of(waiting.begin(), waiting.end(),
                         [&](uint32_t j) { return entries_[j].length > kShortKey; });
    };
    if (long_left()) Round(waiting, 2);
    if (long_left()) Round(waiting, 3);
    if (!waiting.empty()) Round(waiting, 4);

    waiting.insert(waiting.end(), too_long.begin(), too_long.end());
    std::sort(waiting.begin(), waiting.end());
    std::vector<uint32_t> unsettled;
    unsettled.reserve(waiting.size());
    // Entries are in the order of their lines, whose offsets increase.
    size_t d = 0, w = 0;
    for (size_t j = 0; j < count; ++j) {
      while (distinct_[d].offset != entries_[j].offset()) ++d;
      distinct_[d].occurs_again = (entries_[j].state & kFound) ? 1 : 0;
      if (w < waiting.size() && waiting[w] == j) {
        unsettled.push_back(static_cast<uint32_t>(d));
        ++w;
      }
    }
    return unsettled;
  }

 private:
  std::span<Entry> entries() { return {entries_.data(), entries_.size()}; }

  // The distinct lengths of `lines`.
  size_t Lengths(const std::vector<uint32_t>& lines) const {
    std::vector<uint64_t> lengths;
    for (uint32_t j : lines) lengths.push_back(entries_[j].length);
    std::sort(lengths.begin(), lengths.end());
    return std::unique(lengths.begin(), lengths.end()) - lengths.begin();
  }

  // Takes the lines of `live` it can, settles what it can of them, and leaves the rest in
  // `live`, in order.
  void Round(std::vector<uint32_t>& live, int round) {
    Stopwatch watch;
    RoundSlots slots(context_, round);
    RoundChoice choice{slots};
    std::erase_if(live, [&](uint32_t j) {
      Entry& e = entries_[j];
      e.state &= kFound;
      e.misses = 0;
      return (e.state & kFound) != 0;
    });
    // The slots this round may use.
    if (round == 1) {
      choice.site_levels = (1u << kLevels) - 1;
      for (unsigned q = 2; q <= 5; ++q) slots.SlotFor(SlotKind::kShort, q);
      for (unsigned q : kGramLengths) slots.SlotFor(SlotKind::kSparse, q);
      slots.SlotFor(SlotKind::kDense, 16);
    } else if (round == 2) {
      for (unsigned q : {16u, 32u}) slots.SlotFor(SlotKind::kDense, q);
      // Its few lines are settled even where their anchors are common: hits that are not the
      // line are spent up to a quarter of the text's size.
      const AnchorLimits& limits = context_.limits;
      choice.failure_limit = limits.failure_limit;
      if (limits.spend_on_failures) {
        choice.failure_limit = std::clamp<uint64_t>(
            context_.size / 4 / std::max<size_t>(1, live.size()), limits.failure_limit, UINT16_MAX);
      }
    } else if (round == 3) {
      if (!AnchorOnCounts(context_, entries(), live)) return;
      slots.SlotFor(SlotKind::kDense, kCountedGram);
    } else {
      // Whole-line keys are probed at every position for every length: with too many lengths
      // left, the caller's way is cheaper.
      if (Lengths(live) > context_.limits.exact_lengths) return;
      for (uint32_t j : live) {
        const auto t = static_cast<unsigned>(entries_[j].length);
        slots.SlotFor(t <= kShortKey ? SlotKind::kShort : SlotKind::kExact, t);
      }
    }
    AnchorChooser chooser(context_, entries(), round == 1 ? &sample_ : nullptr);
    LargeArray<uint8_t> takes(live.size());
    const unsigned parts = SharedParts(context_.threads);
    PartQueue queue(parts);
    RunParallel(context_.threads, [&](unsigned) {
      AnchorChooser::Scratch scratch(context_);
      for (unsigned part; queue.Next(part);) {
        const size_t end = PartBegin(live.size(), parts, part + 1);
        for (size_t i = PartBegin(live.size(), parts, part); i < end; ++i) {
          takes[i] = chooser.Assign(entries_[live[i]], choice, scratch);
        }
      }
    });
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
    if (round == 1) {
      chooser.ThinSiteLevels(taken, choice);
      chooser.KeyCommonLinesWhole(taken, choice);
    }
    const double chosen = watch.Lap();
    TableBuilder builder(context_, entries(), choice, chooser);
    builder.Build(taken);
    if (round < 3) builder.Rechoose(taken);
    if (round == 1) {
      // Their memory goes before the scan's comes.
      for (auto& counts : sample_.counts) counts.reset();
    }
    taken.ForEach([&](uint32_t j) { entries_[j].misses = 0; });
    const ScanPlan plan = builder.PlanScan(taken);
    const double built = watch.Lap();
    TraceMemory("before the scan");
    ScanCounters counters;
    ScanRound(context_, entries(), slots, plan, counters);
    size_t found = 0, gave_up = 0, crowded = 0;
    taken.ForEach([&](uint32_t j) {
      const uint8_t state = entries_[j].state;
      found += (state & kFound) != 0;
      gave_up += (state & kGaveUp) != 0;
      crowded += !(state & kInTable);
      if (!(state & kFound) && ((state & kGaveUp) || !(state & kInTable))) live.push_back(j);
    });
    Trace(
        "anchors: round %d took %zu lines (%zu passed on): %zu found, %zu gave up, %zu "
        "crowded out; chose %.3f s, built %.3f s, scanned %.3f s; %llu filter hits, %llu "
        "lines checked\n",
        round, taken.size(), passed.size(), found, gave_up, crowded, chosen, built, watch.Lap(),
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
