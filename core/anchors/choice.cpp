#include "core/anchors/choice.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <numeric>

#include "core/parallel.h"
#include "core/trace.h"

namespace quillmere::anchors {
namespace {

// A line whose best site stands about this often, or that has none, is anchored on its first
// bytes instead, probed everywhere, and allowed about this many hits that are not the line.
constexpr uint64_t kCommonAnchor = 512;
// An anchor this rarely met is taken without looking at longer grams.
constexpr uint64_t kRareAnchor = 4;
// Sites whose counters are fetched at once while choosing.
constexpr size_t kSitesFetched = 4;
// A hit that is not the line costs about what probing this many positions' sites of one gram
// length does.
constexpr uint64_t kPositionsPerCheck = 64;
// A count of this many in the sample is the gram's own, not the counters' collisions.
constexpr uint64_t kSampledOften = 4;

}  // namespace

// The longest grams first: a gram stands at most as often as any gram inside it, and the
// sample cannot tell a gram that stands once from one that stands a few times. Shorter ones
// for lines too short, or when the longer are counted common. But where the sample finds a
// shorter length's grams as much the lines' own as the longest (random tokens), that length
// first: lines gathered on fewer lengths cost the scan fewer probes, a quarter of the
// positions for each length (10M random lines: 9% less time).
AnchorChooser::AnchorChooser(const RunContext& context, std::span<Entry> entries,
                             const SiteSample* sample)
    : context_(context), entries_(entries), sample_(sample) {
  if (sample_ == nullptr || sample_->unique_level >= kLevels) return;
  const unsigned first = kGramLengths[sample_->unique_level];
  size_t k = 0;
  order_[k++] = first;
  for (unsigned q : {32u, 24u, 16u, 8u}) {
    if (q != first) order_[k++] = q;
  }
}

// Whether the sampled lines that begin (or end) with a key come to more lines than a line may
// take hits that are not it. Other keys share its counter at random, a few sampled lines on
// each when the sample is large: a count within kSampledOften times that share says nothing.
bool AnchorChooser::CommonKey(const GramCounts& counts, uint64_t key) const {
  const uint64_t count = counts.At(counts.IndexOfKey(key));
  const uint64_t shared = kSampledOften * sample_->key_lines / counts.size();
  return count > shared && count * sample_->stride > 2 * uint64_t{context_.limits.failure_limit};
}

// How many hits that are not the line an anchor the sample counts at `seen` places may take
// before its line is left to the automaton: four times the limit, and four more for each of
// those places. A hit that is not the line costs a miss or two; the automaton's pass costs
// more for every byte of the text the more lines it takes, once their states outgrow the
// cache. On 40M real-shaped lines, a limit of 32 left 183k lines to give up and the pass took
// 13 s; this one leaves 1.4k, with 22% more lines checked, and the pass takes 6.5 s.
uint64_t AnchorChooser::FailureLimit(uint64_t seen) const {
  const AnchorLimits& limits = context_.limits;
  if (!limits.spend_on_failures) return limits.failure_limit;
  return std::min<uint64_t>(4 * seen + 4 * uint64_t{limits.failure_limit}, UINT16_MAX);
}

void AnchorChooser::Prepare(const Entry& next, Scratch& scratch, unsigned levels) const {
  if (scratch.count == kPrepared) return;
  Scratch::Ahead& ahead = scratch.ring[(scratch.head + scratch.count++) % kPrepared];
  ahead.of = &next;
  ahead.loaded = false;
  ahead.q = 0;
  if (next.length < 8) {
    // Its last 5 bytes' counter, which Assign reads (CommonKey).
    if (next.length >= 5) {
      const GramCounts& tails = *sample_->tails5;
      tails.Prefetch(tails.IndexOfKey(
          ShortKey(LoadGram(context_.base, context_.size, next.offset() + next.length - 5), 0, 5)));
    }
    return;
  }
  SpanGrams& grams = ahead.grams;
  grams.Load(context_.base + next.offset(),
             static_cast<size_t>(std::min<uint64_t>(next.length, kChoiceBytes)));
  ahead.loaded = true;
  for (unsigned q : order_) {
    if (!(levels & (1u << LevelOf(q)))) continue;
    const size_t n = grams.Count(q);
    if (n == 0) continue;
    const GramCounts& counts = *sample_->counts[LevelOf(q)];
    if (ahead.at.size() < n + 8) {
      ahead.at.resize(n + 8);
      ahead.index.resize(n + 8);
    }
    const size_t sites = grams.Sites(q, counts.shift(), ahead.at.data(), ahead.index.data());
    if (sites == 0) continue;
    for (size_t k = 0; k < std::min(sites, kSitesFetched); ++k) counts.Prefetch(ahead.index[k]);
    ahead.q = q;
    ahead.sites = sites;
    return;
  }
}

// The prepared line `e`, taken off the ring with any prepared before it, or none: lines are
// prepared and chosen in the order of their entries.
AnchorChooser::Scratch::Ahead* AnchorChooser::TakePrepared(const Entry& e, Scratch& scratch) {
  while (scratch.count > 0) {
    Scratch::Ahead& ahead = scratch.ring[scratch.head];
    if (ahead.of > &e) return nullptr;
    scratch.head = (scratch.head + 1) % kPrepared;
    --scratch.count;
    if (ahead.of == &e) return &ahead;
  }
  return nullptr;
}

SiteChoice AnchorChooser::ChooseSite(const Entry& e, Scratch& scratch, unsigned levels,
                                     const std::unordered_set<uint64_t>* avoid,
                                     const Entry* next) const {
  SpanGrams& grams = scratch.grams;
  // A line prepared ahead comes with its grams and its first sites; `next` is prepared
  // before this one's counters are read.
  unsigned ready_q = 0;
  size_t ready_sites = 0;
  Scratch::Ahead* ahead = TakePrepared(e, scratch);
  if (ahead != nullptr && ahead->loaded) {
    std::swap(grams, ahead->grams);
    std::swap(scratch.ready_at, ahead->at);
    std::swap(scratch.ready_index, ahead->index);
    ready_q = ahead->q;
    ready_sites = ahead->sites;
  } else {
    grams.Load(context_.base + e.offset(),
               static_cast<size_t>(std::min<uint64_t>(e.length, kChoiceBytes)));
  }
  if (next != nullptr) Prepare(*next, scratch, levels);
  SiteChoice best;
  uint64_t best_order = 0;
  // Ties go to a pseudo-random site of the line: by the smallest hash, lines built alike
  // would all pick the same gram.
  const uint64_t salt = MixAll(e.offset() + 1);
  const bool sampled = sample_->sampled.Contains(static_cast<uint32_t>(&e - entries_.data()));
  // In the order of the constructor's comment.
  for (unsigned q : order_) {
    if (!(levels & (1u << LevelOf(q)))) continue;
    const size_t n = grams.Count(q);
    const uint64_t* hashes = grams.Hashes(q);
    const GramCounts& counts = *sample_->counts[LevelOf(q)];
    if (scratch.site_at.size() < n + 8) {
      scratch.site_at.resize(n + 8);
      scratch.site_index.resize(n + 8);
    }
    const bool ready = q == ready_q;
    uint32_t* site_at = ready ? scratch.ready_at.data() : scratch.site_at.data();
    uint64_t* site_index = ready ? scratch.ready_index.data() : scratch.site_index.data();
    const size_t sites = ready ? ready_sites : grams.Sites(q, counts.shift(), site_at, site_index);
    // A line the sample took counts in its own sites: those counts are taken off, so that a
    // gram found nowhere else reads as unseen. Counted among its sites for each counter read,
    // a few of them: sorting its sites first for a search took a third of choosing on real
    // text, where most lines read four (real-shaped 1M lines: chose 0.065 → 0.056 s; C source
    // 3M 0.097 → 0.088 s).
    // The counters are fetched a few at a time, each few read before the next is fetched:
    // most lines meet a site the sample never saw among their first few, and stop there.
    for (size_t k = 0; k < sites; ++k) {
      if (k % kSitesFetched == 0) {
        if (best.q == q && best.seen == 0) break;
        for (size_t g = k; g < std::min(sites, k + kSitesFetched); ++g) {
          counts.Prefetch(site_index[g]);
        }
      }
      const uint32_t i = site_at[k];
      const uint64_t index = site_index[k];
      if (avoid != nullptr && avoid->contains(hashes[i])) continue;
      unsigned c = counts.At(index);
      if (sampled && c != UINT8_MAX) {
        const auto own = static_cast<unsigned>(std::count(site_index, site_index + sites, index));
        c -= std::min(c, own);
      }
      const uint64_t seen = c == UINT8_MAX ? UINT32_MAX : uint64_t{c} * sample_->stride;
      const uint64_t order = hashes[i] ^ salt;
      if (best.q == 0 || seen < best.seen || (seen == best.seen && order < best_order)) {
        best = {q, i, seen};
        best_order = order;
      }
    }
    if (best.q != 0 && best.seen <= kRareAnchor) break;
  }
  return best;
}

// Lines under 8 bytes on their last 5 bytes or fewer as they are; longer lines on the site of 8,
// 16, 24 or 32 bytes that the sample counts least often, or, with no site of their own, on their
// first 5 or 16 bytes, probed everywhere. The slots are made before the anchors are chosen,
// side by side.
bool AnchorChooser::Assign(Entry& e, const RoundChoice& round, Scratch& scratch,
                           const std::unordered_set<uint64_t>* avoid, const Entry* next) const {
  const RoundSlots& slots = round.slots;
  const uint64_t t = e.length;
  const char* base = context_.base;
  const size_t size = context_.size;
  if (t < 8) {
    TakePrepared(e, scratch);
    if (next != nullptr) Prepare(*next, scratch, round.site_levels);
    // Lines of 2 to 4 bytes whole; longer ones on their last 5 bytes. A 4-byte key would
    // meet random text everywhere in a large file, and check a line at each place.
    const unsigned q = t >= 5 ? 5 : static_cast<unsigned>(t);
    if (q == 5 &&
        CommonKey(*sample_->tails5, ShortKey(LoadGram(base, size, e.offset() + t - 5), 0, 5))) {
      return false;
    }
    e.slot = slots.Find(SlotKind::kShort, q);
    e.anchor = static_cast<uint16_t>(t - q);
    e.set_failure_limit(FailureLimit(0));
    return true;
  }
  const SiteChoice best = ChooseSite(e, scratch, round.site_levels, avoid, next);
  // A line with only common sites, up to 16 bytes, is left to the automaton.
  // One with no site, or a longer one, is anchored on its first bytes and probed
  // everywhere: in records, the first bytes often differ where a field ends. Under 16
  // bytes, on its first 5 in the table of the short lines' last 5: one filter probed at
  // every position instead of two, each a miss once it outgrows the cache.
  if (best.q != 0 && best.seen > kCommonAnchor && t <= kShortKey) return false;
  if (best.q == 0 || best.seen > kCommonAnchor) {
    // A key many lines begin with stands at every turn of the text: such lines are left to
    // the automaton.
    if (FirstBytesCommon(e, t >= 16)) return false;
    e.slot = t >= 16 ? slots.Find(SlotKind::kDense, 16) : slots.Find(SlotKind::kShort, 5);
    e.anchor = 0;
    e.set_failure_limit(FailureLimit(kCommonAnchor));
    return true;
  }
  e.slot = slots.Find(SlotKind::kSparse, best.q);
  e.anchor = static_cast<uint16_t>(best.at);
  e.set_failure_limit(FailureLimit(best.seen));
  e.set_sampled(best.seen);
  return true;
}

void AnchorChooser::Tally(const Entry& e, const RoundSlots& slots, RoundCensus& census,
                          bool add) const {
  if (e.slot == kNoSlot) return;
  const auto tally = [add](auto& count, uint64_t by) { count = add ? count + by : count - by; };
  tally(census.in_slot[e.slot], 1);
  if (e.length <= RoundCensus::kLongestWhole && slots[e.slot].kind == SlotKind::kSparse &&
      e.sampled() >= kSampledOften * sample_->stride) {
    tally(census.common_hits[e.length], e.sampled());
  }
}

// Each gram length whose sites hold a line costs the scan a probe at a quarter of all
// positions, however few lines it holds. The lengths holding fewest lines are given up, one by
// one, while moving their lines to their best sites of the other lengths costs fewer hits
// than the probes it saves.
void AnchorChooser::ThinSiteLevels(const LineSet& taken, RoundChoice& round, RoundCensus& census) {
  RoundSlots& slots = round.slots;
  const auto held_in = [&](uint8_t s) { return s == kNoSlot ? size_t{0} : census.in_slot[s]; };
  std::array<uint8_t, kLevels> level_slot;
  std::array<size_t, kLevels> held{};
  for (unsigned l = 0; l < kLevels; ++l) {
    level_slot[l] = slots.Find(SlotKind::kSparse, kGramLengths[l]);
    held[l] = held_in(level_slot[l]);
  }
  // The slots of lines on their first bytes, probed at every position once they hold any.
  const uint8_t dense = slots.Find(SlotKind::kDense, 16);
  const uint8_t short5 = slots.Find(SlotKind::kShort, 5);
  const bool dense_held = held_in(dense) > 0, short5_held = held_in(short5) > 0;
  // A line with no site of the other lengths goes on its first bytes, as Assign puts it, where
  // those are probed anyway.
  const auto first_bytes_slot = [&](const Entry& e) {
    if (e.length >= 16) return dense_held ? dense : kNoSlot;
    return short5_held ? short5 : kNoSlot;
  };
  const size_t sparse = std::accumulate(held.begin(), held.end(), size_t{0});
  // The lengths that may be given up, and their lines, gathered in one pass; and the lines on
  // their first 16 bytes, which may go on their first 5 (MoveDenseLines).
  unsigned may_go = 0, in_use = 0;
  for (unsigned l = 0; l < kLevels; ++l) {
    if (held[l] > 0) in_use |= 1u << l;
    if (held[l] > 0 && held[l] <= sparse / 16) may_go |= 1u << l;
  }
  for (unsigned l = 0; l < kLevels; ++l) {
    if (held[l] == 0) round.site_levels &= ~(1u << l);
  }
  if (std::popcount(in_use) < 2) may_go = 0;
  // Only worth it where no site of 16 bytes is left (MoveDenseLines).
  const unsigned sixteen = LevelOf(16);
  const bool dense_may_go =
      dense_held && short5_held && (held[sixteen] == 0 || (may_go & (1u << sixteen)) != 0);
  if (may_go == 0 && !dense_may_go) return;
  const unsigned threads = context_.threads;
  constexpr unsigned kDenseList = kLevels;
  std::array<std::vector<uint32_t>, kLevels + 1> lines;
  {
    std::vector<std::array<std::vector<uint32_t>, kLevels + 1>> found(threads);
    RunParallel(threads, [&](unsigned t) {
      taken.ForEachIn(PartBegin(taken.words(), threads, t),
                      PartBegin(taken.words(), threads, t + 1), [&](uint32_t j) {
                        const uint8_t s = entries_[j].slot;
                        if (s == dense && dense_may_go) found[t][kDenseList].push_back(j);
                        const Slot& slot = slots[s];
                        if (slot.kind != SlotKind::kSparse) return;
                        const unsigned level = LevelOf(slot.q);
                        if (may_go & (1u << level)) found[t][level].push_back(j);
                      });
    });
    for (unsigned t = 0; t < threads; ++t) {
      for (unsigned l = 0; l <= kLevels; ++l) {
        lines[l].insert(lines[l].end(), found[t][l].begin(), found[t][l].end());
      }
    }
  }
  std::array<unsigned, kLevels> order;
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return held[a] < held[b]; });
  const uint64_t budget = context_.size / kPositionsPerCheck;
  for (unsigned level : order) {
    unsigned others = 0;
    for (unsigned l = 0; l < kLevels; ++l) {
      if (l != level && held[l] > 0) others |= 1u << l;
    }
    if (!(may_go & (1u << level)) || others == 0 || held[level] > sparse / 16) continue;
    const std::vector<uint32_t>& mine = lines[level];
    // The hits a move adds are about how much more often its new site stands. The threads
    // stop once the sum is over the budget.
    std::vector<SiteChoice> moved(mine.size());
    std::atomic<uint64_t> extra{0};
    RunParallel(threads, [&](unsigned t) {
      Scratch scratch(context_);
      uint64_t added = 0;
      const size_t end = PartBegin(mine.size(), threads, t + 1);
      for (size_t i = PartBegin(mine.size(), threads, t); i < end; ++i) {
        const Entry& e = entries_[mine[i]];
        moved[i] = ChooseSite(e, scratch, others, nullptr);
        if (moved[i].q == 0) {
          const uint8_t to = first_bytes_slot(e);
          added += to == kNoSlot ? budget + 1 : FirstBytesHits(e, to == dense, kCommonAnchor);
        } else {
          added += moved[i].seen - std::min<uint64_t>(moved[i].seen, e.sampled());
        }
        if (added > budget / 64 || i + 1 == end) {
          if (extra.fetch_add(added) + added > budget) return;
          added = 0;
        }
      }
    });
    if (extra > budget) continue;
    for (size_t i = 0; i < mine.size(); ++i) {
      Entry& e = entries_[mine[i]];
      Tally(e, slots, census, false);
      if (moved[i].q == 0) {
        e.slot = first_bytes_slot(e);
        e.anchor = 0;
        e.set_failure_limit(FailureLimit(kCommonAnchor));
        e.set_sampled(0);
        if (e.slot == dense) lines[kDenseList].push_back(mine[i]);
      } else {
        const unsigned to = LevelOf(moved[i].q);
        e.slot = level_slot[to];
        e.anchor = static_cast<uint16_t>(moved[i].at);
        e.set_failure_limit(FailureLimit(moved[i].seen));
        e.set_sampled(moved[i].seen);
        ++held[to];
        if (may_go & (1u << to)) lines[to].push_back(mine[i]);
      }
      Tally(e, slots, census, true);
    }
    Trace("anchors: %zu lines moved off %u-grams, about %llu more hits\n", mine.size(),
          (level + 1) * 8, static_cast<unsigned long long>(extra.load()));
    held[level] = 0;
    round.site_levels &= ~(1u << level);
  }
  if (dense_may_go && held[sixteen] == 0) {
    MoveDenseLines(lines[kDenseList], slots, dense, short5, budget, census);
  }
}

// The hits a line keyed on its first bytes (16 when `dense`, else 5) may meet that are not
// the line, as the sample counts the lines that begin with the same bytes, up to `common`,
// which is what it costs when many do.
uint64_t AnchorChooser::FirstBytesHits(const Entry& e, bool dense, uint64_t common) const {
  if (FirstBytesCommon(e, dense)) return common;
  const GramCounts& counts = dense ? *sample_->heads16 : *sample_->heads5;
  const uint64_t seen =
      uint64_t{counts.At(counts.IndexOfKey(FirstBytesKey(e, dense)))} * sample_->stride;
  return std::clamp<uint64_t>(seen, 1, common);
}

// The key of a line on its first 16 bytes (`dense`) or its first 5, as its table holds it.
uint64_t AnchorChooser::FirstBytesKey(const Entry& e, bool dense) const {
  const char* base = context_.base;
  return dense ? TableHash(GramHash(base + e.offset(), 16))
               : ShortKey(LoadGram(base, context_.size, e.offset()), 0, 5);
}

// Whether many sampled lines begin with the line's first 16 bytes (`dense`) or its first 5.
bool AnchorChooser::FirstBytesCommon(const Entry& e, bool dense) const {
  return CommonKey(dense ? *sample_->heads16 : *sample_->heads5, FirstBytesKey(e, dense));
}

// With no sites of 16 bytes left, the lines on their first 16 bytes are all that make the scan
// hash 16 bytes at every position, and probe a filter there. When the lines on their first 5
// bytes are probed anyway, they all go there instead, if none of their first 5 bytes are
// common and together they cost fewer hits than the budget (random tokens, 1M and 10M lines:
// 4% and 3% less time).
void AnchorChooser::MoveDenseLines(const std::vector<uint32_t>& lines, const RoundSlots& slots,
                                   uint8_t dense, uint8_t short5, uint64_t budget,
                                   RoundCensus& census) {
  uint64_t added = 0;
  for (uint32_t j : lines) {
    const Entry& e = entries_[j];
    if (e.slot != dense) continue;
    added += FirstBytesHits(e, /*dense=*/false, budget + 1);
    if (added > budget) return;
  }
  size_t moved = 0;
  for (uint32_t j : lines) {
    Entry& e = entries_[j];
    if (e.slot != dense) continue;
    Tally(e, slots, census, false);
    e.slot = short5;
    Tally(e, slots, census, true);
    ++moved;
  }
  Trace("anchors: %zu lines moved off their first 16 bytes onto their first 5, about %llu hits\n",
        moved, static_cast<unsigned long long>(added));
}

// Lines under 32 bytes whose sites are common (text over a small alphabet) meet hits that
// are not the line all over the text. Keyed on their whole text, each is settled by its first
// hit instead. That costs a pass over the text for each length, taken where the hits it saves
// cost more.
void AnchorChooser::KeyCommonLinesWhole(const LineSet& taken, RoundChoice& round,
                                        const RoundCensus& census) {
  RoundSlots& slots = round.slots;
  constexpr unsigned kLongest = RoundCensus::kLongestWhole;
  // Sites the sample met a few times at least: fewer may be hash collisions of the counters
  // (Tally). Lines on their first bytes have no count: they have no site, or only common ones.
  const std::array<uint64_t, kLongest + 1>& hits = census.common_hits;
  const uint64_t pass = context_.size / kPositionsPerCheck;
  bool any = false;
  for (unsigned t = 0; t <= kLongest; ++t) any |= hits[t] > pass;
  if (!any) return;
  std::array<uint8_t, kLongest + 1> slot_of;
  for (unsigned t = 0; t <= kLongest; ++t) {
    slot_of[t] = hits[t] > pass
                     ? slots.SlotFor(t <= kShortKey ? SlotKind::kShort : SlotKind::kExact, t)
                     : kNoSlot;
  }
  taken.ForEach([&](uint32_t j) {
    Entry& e = entries_[j];
    if (e.length > kLongest || slot_of[e.length] == kNoSlot) return;
    // Lines under 8 bytes keep their keys; longer ones keyed short are on their first bytes.
    const SlotKind kind = slots[e.slot].kind;
    if (kind == SlotKind::kExact || (kind == SlotKind::kShort && e.length < 8)) return;
    e.slot = slot_of[e.length];
    e.anchor = 0;
    e.set_failure_limit(UINT64_MAX);
  });
}

}  // namespace quillmere::anchors
