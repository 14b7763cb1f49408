#include "core/anchors/tables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <unordered_set>

#include "core/anchors/verify.h"
#include "core/parallel.h"
#include "core/trace.h"

namespace quillmere::anchors {
namespace {

// Lines sharing a key in a table probed everywhere, at most.
constexpr unsigned kDenseGroup = 2;
// The longest anchor a table keys: a gram of 32 bytes.
constexpr unsigned kLongestKey = 32;

}  // namespace

void TableBuilder::Build(const LineSet& taken) {
  RoundSlots& slots = round_.slots;
  const unsigned threads = context_.threads;
  // Each half of a table is sized for the lines that go to it, which need not be half.
  // Counted by each thread over its share of the lines, then summed.
  // The short keys' first bytes too (short_classes.h).
  using Counts = std::vector<std::array<size_t, AnchorTable::kHalves>>;
  using Firsts = std::vector<std::array<size_t, 256>>;
  std::vector<Counts> counted(threads, Counts(slots.size()));
  std::vector<Firsts> firsts(threads, Firsts(slots.size()));
  // Which half each line goes to, a bit each, so that each filler takes only its own lines.
  // Each line's key and the bytes beside it are kept here too, where each thread reads a
  // stretch of the text of its own in order, when the heap has room for them in blocks freed
  // before (AnchorLimits::kept_keys). Made by the fillers, each reading the anchors of all the
  // lines to take half of them, they were waits on the text (real-shaped 1M lines: the tables
  // built in 0.049 s then, 0.033 s so); but in fresh pages, 10 bytes a line cost more than that
  // (10M lines: `gen_lines mixed` 0.244 → 0.263 s, real-shaped the same run time; 120M: 4.7 →
  // 6.1 s, 630 MB more at the peak).
  upper_half_.assign(taken.words(), 0);
  keep_keys_ = entries_.size() * sizeof(uint64_t) <= context_.limits.kept_keys;
  if (keep_keys_) {
    hashes_ = LargeArray<uint64_t>(entries_.size());
    nears_ = LargeArray<uint16_t>(entries_.size());
  }
  RunParallel(threads, [&](unsigned t) {
    Counts& mine = counted[t];
    taken.ForEachIn(PartBegin(taken.words(), threads, t), PartBegin(taken.words(), threads, t + 1),
                    [&](uint32_t j) {
                      const Entry& e = entries_[j];
                      const uint64_t hash = slots.AnchorHash(e);
                      if (keep_keys_) {
                        hashes_[j] = hash;
                        nears_[j] = LineNearKey(context_.base, context_.size, e, slots[e.slot].q);
                      }
                      const unsigned half = AnchorTable::HalfOf(hash);
                      ++mine[e.slot][half];
                      upper_half_[j / 64] |= uint64_t{half} << (j % 64);
                      if (slots[e.slot].kind == SlotKind::kShort) {
                        ++firsts[t][e.slot][slots.AnchorFirst(e)];
                      }
                    });
  });
  Counts per_half(slots.size());
  Firsts per_first(slots.size());
  for (unsigned t = 0; t < threads; ++t) {
    for (size_t s = 0; s < slots.size(); ++s) {
      for (unsigned h = 0; h < AnchorTable::kHalves; ++h) per_half[s][h] += counted[t][s][h];
      for (unsigned b = 0; b < 256; ++b) per_first[s][b] += firsts[t][s][b];
    }
  }
  for (size_t s = 0; s < slots.size(); ++s) {
    slots[s].lines += per_half[s][0] + per_half[s][1];
    // Room for a few more: lines crowded off other anchors choose again and may come here.
    const size_t most = std::max(per_half[s][0], per_half[s][1]);
    if (slots[s].lines > 0) slots[s].table.Reserve(most + most / 64 + 16);
  }
  classes_ = SplitShortFilters(slots, per_first, context_.limits);
  Fill(taken);
  std::vector<uint64_t>().swap(upper_half_);
  hashes_ = LargeArray<uint64_t>();
  nears_ = LargeArray<uint16_t>();
  for (size_t s = 0; s < slots.size(); ++s) {
    Trace("anchors: slot %zu kind %d q %u: %zu lines, filter %zu KB, parts 2^%u\n", s,
          static_cast<int>(slots[s].kind), slots[s].q, slots[s].lines,
          slots[s].table.filter_bytes() >> 10, slots[s].partition_bits);
  }
}

// Calls f(j, key) for the lines of `taken` whose anchors go in this half (kBothHalves: all),
// by the bits Build set, and the keys it kept, if it did.
template <typename F>
void TableBuilder::ForEachInHalf(const LineSet& taken, unsigned half, F&& f) const {
  const RoundSlots& slots = round_.slots;
  // Keys made here: the anchors' bytes, and the bytes beside them (NearKey), are fetched a few
  // lines ahead, across words too: lines far apart in a large text are far apart in memory,
  // and the hashes wait on them.
  constexpr unsigned kAhead = 8;
  const char* base = context_.base;
  const uint64_t last = context_.size == 0 ? 0 : context_.size - 1;
  const auto fetch = [&](uint32_t j) {
    if (keep_keys_) return;
    const Entry& e = entries_[j];
    const uint64_t at = e.offset() + e.anchor;
    __builtin_prefetch(base + (at >= kNearBytes ? at - kNearBytes : 0));
    __builtin_prefetch(base + std::min<uint64_t>(at + kLongestKey + kNearBytes - 1, last));
  };
  const auto key = [&](uint32_t j) {
    if (keep_keys_) return Key{hashes_[j], nears_[j]};
    const Entry& e = entries_[j];
    return Key{slots.AnchorHash(e), LineNearKey(base, context_.size, e, slots[e.slot].q)};
  };
  // The lines of word w in this half, in order.
  const auto list = [&](size_t w, uint32_t* out) {
    uint64_t bits = taken.word(w);
    if (half != kBothHalves) bits &= half == 1 ? upper_half_[w] : ~upper_half_[w];
    unsigned count = 0;
    for (; bits != 0; bits &= bits - 1) {
      out[count++] = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits)));
    }
    return count;
  };
  uint32_t lines[2][64];
  unsigned counts[2] = {taken.words() > 0 ? list(0, lines[0]) : 0, 0};
  for (unsigned i = 0; i < std::min(kAhead, counts[0]); ++i) fetch(lines[0][i]);
  for (size_t w = 0; w < taken.words(); ++w) {
    const unsigned now = w % 2, next = now ^ 1;
    counts[next] = w + 1 < taken.words() ? list(w + 1, lines[next]) : 0;
    const unsigned count = counts[now];
    for (unsigned i = 0; i < count; ++i) {
      if (i + kAhead < count) {
        fetch(lines[now][i + kAhead]);
      } else if (i + kAhead - count < counts[next]) {
        fetch(lines[next][i + kAhead - count]);
      }
      f(lines[now][i], key(lines[now][i]));
    }
  }
}

template <typename F>
void TableBuilder::ForEachInHalf(const std::vector<uint32_t>& lines, unsigned half, F&& f) const {
  const RoundSlots& slots = round_.slots;
  for (uint32_t j : lines) {
    const Entry& e = entries_[j];
    const uint64_t hash = slots.AnchorHash(e);
    if (half == kBothHalves || AnchorTable::HalfOf(hash) == half) {
      f(j, Key{hash, LineNearKey(context_.base, context_.size, e, slots[e.slot].q)});
    }
  }
}

// Inserts `lines` into their tables. One thread fills each half of every table. Inserts go in
// batches, each batch's home buckets fetched first: the tables are large. The lines' state bits
// are set after: lines of both halves lie side by side, and two threads writing them would
// fight over their cache lines.
template <typename Lines>
void TableBuilder::Fill(const Lines& lines) {
  RoundSlots& slots = round_.slots;
  const AnchorLimits& limits = context_.limits;
  const unsigned fillers = std::min(context_.threads, AnchorTable::kHalves);
  std::vector<std::vector<int64_t>> inserted(fillers);
  std::vector<LineSet> placed(fillers, LineSet(0));
  std::vector<LineSet> shared(fillers, LineSet(0));
  RunParallel(fillers, [&](unsigned t) {
    // The thread's own sets, moved in at the end: side by side in the vectors, two threads
    // counting their lines in them would share a cache line at every insert.
    LineSet mine_placed(entries_.size()), mine_shared(entries_.size());
    std::vector<int64_t> counts(slots.size());
    constexpr size_t kBatch = 32;
    uint32_t mine[kBatch];
    Key keys[kBatch];
    size_t pending = 0;
    auto insert_pending = [&] {
      for (size_t i = 0; i < pending; ++i) {
        if (Insert(mine[i], keys[i], mine_shared)) {
          mine_placed.Add(mine[i]);
          ++counts[entries_[mine[i]].slot];
        }
      }
      pending = 0;
    };
    ForEachInHalf(lines, fillers > 1 ? t : kBothHalves, [&](uint32_t j, const Key& key) {
      // A table this round sized for no line has no filter to fetch from (Insert turns
      // such a line away).
      const AnchorTable& table = slots[entries_[j].slot].table;
      if (table.HasRoom(key.hash)) {
        table.PrefetchBucket(key.hash);
        if (!table.split()) table.PrefetchFilter(key.hash);
      }
      mine[pending] = j;
      keys[pending++] = key;
      if (pending == kBatch) insert_pending();
    });
    insert_pending();
    placed[t] = std::move(mine_placed);
    shared[t] = std::move(mine_shared);
    inserted[t] = std::move(counts);
  });
  const size_t words = placed[0].words();
  RunParallel(context_.threads, [&](unsigned t) {
    const size_t first = PartBegin(words, context_.threads, t);
    const size_t last = PartBegin(words, context_.threads, t + 1);
    for (unsigned f = 0; f < fillers; ++f) {
      placed[f].ForEachIn(first, last, [&](uint32_t j) { entries_[j].state |= kInTable; });
      shared[f].ForEachIn(first, last, [&](uint32_t j) { entries_[j].state |= kShared; });
    }
  });
  for (size_t s = 0; s < slots.size(); ++s) {
    Slot& slot = slots[s];
    int64_t live = slot.live.load(std::memory_order_relaxed);
    for (unsigned t = 0; t < fillers; ++t) live += inserted[t][s];
    slot.live.store(live, std::memory_order_relaxed);
    slot.filtered_live = live;
    slot.active.store(live > 0, std::memory_order_relaxed);
    // Filters larger than the cache are probed in parts of about the cache's size.
    const size_t filter = slot.table.filter_bytes();
    const size_t part = std::max<size_t>(limits.cached_filter / 8, 64);
    slot.prefetch_filter = slot.kind != SlotKind::kSparse && filter > limits.cached_filter / 2;
    slot.partition_bits =
        slot.kind == SlotKind::kSparse && filter > limits.cached_filter
            ? std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(filter / part)), 1, 8)
            : 0;
  }
}

// Returns whether the line went into its table. Lines found sharing its anchor go in `shared`,
// with it.
bool TableBuilder::Insert(uint32_t j, const Key& key, LineSet& shared) {
  const uint64_t hash = key.hash;
  RoundSlots& slots = round_.slots;
  const Entry& e = entries_[j];
  Slot& slot = slots[e.slot];
  AnchorTable& table = slot.table;
  // Every position probes a dense table: a key shared there costs a check for each line at
  // every place the key stands.
  const unsigned limit = slot.kind == SlotKind::kDense
                             ? std::min(context_.limits.group_limit, kDenseGroup)
                             : context_.limits.group_limit;
  unsigned same = 0;
  // A line that chose a short key after the split (see Rechoose), with a first byte that
  // begins none of the others, finds no room: the automaton settles it. Only a split
  // filter reads the first byte.
  const uint8_t first = table.split() ? slots.AnchorFirst(e) : 0;
  bool sharing = false;
  const bool placed = table.Place(hash, first, j, key.near, [&](uint32_t other) {
    if (slots.AnchorHash(entries_[other]) != hash) return true;
    if (++same > limit) return false;  // left to the automaton
    // Both are probed at each other's places: the scan skips only unshared anchors'.
    sharing = true;
    shared.Add(other);
    return true;
  });
  if (sharing) shared.Add(j);
  return placed;
}

// Lines turned away because too many others had taken the same site choose again, passing
// over the crowded sites: so many lines sharing a gram means the gram is common.
void TableBuilder::Rechoose(const LineSet& taken) {
  RoundSlots& slots = round_.slots;
  const unsigned threads = context_.threads;
  std::unordered_set<uint64_t> avoid;
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<uint32_t> crowded;
    taken.ForEach([&](uint32_t j) {
      Entry& e = entries_[j];
      if ((e.state & (kInTable | kFound)) || slots[e.slot].kind != SlotKind::kSparse) return;
      crowded.push_back(j);
      avoid.insert(GramHash(context_.base + e.offset() + e.anchor, slots[e.slot].q));
    });
    if (crowded.empty()) return;
    std::vector<uint8_t> takes(crowded.size());
    RunParallel(threads, [&](unsigned t) {
      AnchorChooser::Scratch scratch(context_);
      const size_t end = PartBegin(crowded.size(), threads, t + 1);
      for (size_t i = PartBegin(crowded.size(), threads, t); i < end; ++i) {
        takes[i] = chooser_.Assign(entries_[crowded[i]], round_, scratch, &avoid);
      }
    });
    size_t kept = 0;
    for (size_t i = 0; i < crowded.size(); ++i) {
      if (takes[i]) crowded[kept++] = crowded[i];
    }
    crowded.resize(kept);
    Fill(crowded);
  }
}

ScanPlan TableBuilder::PlanScan() const {
  const RoundSlots& slots = round_.slots;
  ScanPlan plan;
  std::fill(std::begin(plan.short_slot), std::end(plan.short_slot), kNoSlot);
  for (size_t s = 0; s < slots.size(); ++s) {
    const Slot& slot = slots[s];
    if (!slot.active.load(std::memory_order_relaxed)) continue;
    const auto index = static_cast<uint8_t>(s);
    switch (slot.kind) {
      case SlotKind::kShort:
        plan.short_active = true;
        plan.short_slot[slot.q] = index;
        plan.short_longest = std::max(plan.short_longest, slot.q);
        break;
      case SlotKind::kSparse:
        plan.levels[LevelOf(slot.q)].sparse = index;
        plan.longest_gram = std::max(plan.longest_gram, slot.q);
        break;
      case SlotKind::kDense:
        plan.levels[LevelOf(slot.q)].dense = index;
        plan.longest_gram = std::max(plan.longest_gram, slot.q);
        break;
      case SlotKind::kExact:
        plan.exact.push_back(index);
        break;
    }
  }
  plan.short_classes = classes_.count;
  plan.class_of = classes_.class_of;
  return plan;
}

}  // namespace quillmere::anchors
