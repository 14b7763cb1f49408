#include "core/anchor_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include "core/byte_hash.h"
#include "core/gram_sites.h"
#include "core/parallel.h"
#include "core/trace.h"
#include "runtime/byte_buffer.h"

namespace quillmere {
namespace {

// Why a hit settles a line, and why probing only some positions misses none of its hits.
//
// A candidate line L stands once, at P, with t >= 2 bytes. It occurs again exactly when its
// bytes stand anywhere but at P - 1, P or P + 1 (the caller's argument): so every hit at such
// a place that compares equal settles it as "occurs again", and a line whose anchor has been
// looked up at every place its anchor gram could stand, without such a hit, does not occur
// again. Occurrences never hold a whole separator, so each lies inside one distinct line
// widened by the bytes around it (the spans scanned); a repeated line's later copies hold
// nothing its first copy lacks, except the separator before a copy of the text's first line,
// which is scanned as a span of its own.
//
// Each round gives every line it takes one anchor: a gram of q bytes at offset k of the line,
// and a reach R (see gram_sites.h). If L stands at Q, its anchor's bytes stand at Q + k with a
// reach of at least R, so probing every position of reach >= R finds every occurrence.

constexpr uint64_t GramMask(unsigned bytes) {
  return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

// The 8 bytes from `at`, zeros past the end of the text.
inline uint64_t LoadGram(const char* base, size_t size, size_t at) {
  if (at + 8 <= size) return LoadWord(base + at);
  uint64_t word = 0;
  if (at < size) std::memcpy(&word, base + at, size - at);
  return word;
}

// A polynomial hash of the t bytes at p that can be rolled along the text one byte at a time.
constexpr uint64_t kRollBase = 0x100000001b3ull;
inline uint64_t RollPower(uint64_t t) {
  uint64_t power = 1, base = kRollBase;
  for (; t > 0; t >>= 1, base *= base) {
    if (t & 1) power *= base;
  }
  return power;
}
inline uint64_t RollingHash(const char* p, uint64_t t) {
  uint64_t hash = 0;
  for (uint64_t i = 0; i < t; ++i) hash = hash * kRollBase + static_cast<uint8_t>(p[i]);
  return hash;
}

// Per-line state bits.
constexpr uint8_t kFound = 0x80;   // occurs again: settled
constexpr uint8_t kGaveUp = 0x40;  // too many hits that were not the line, or a crowded anchor
constexpr uint8_t kInTable = 0x20;

// How a slot's positions are keyed.
enum class SlotKind : uint8_t {
  kShort,   // the q <= 4 bytes at the position, as they are
  kHashed,  // the hash of the q bytes at the position (q a multiple of 8)
  kExact,   // the rolling hash of the q bytes at the position (a line's whole text)
};

// Anchors by key hash, in buckets of four 16-bit tags packed in one word, with a blocked Bloom
// filter in front: most positions are turned away by one load.
// Tags: 0 empty, 1 retired (settled or given up; the lane stays taken so that searches through
// the bucket go on working), 2.. live. A bucket with an empty lane ends a search.
class AnchorTable {
 public:
  static constexpr unsigned kLanes = 4;
  static constexpr unsigned kHalves = 2;
  static constexpr uint64_t kLaneOnes = 0x0001000100010001ull;
  static constexpr uint64_t kLaneHighs = 0x8000800080008000ull;
  static constexpr uint16_t kEmpty = 0;
  static constexpr uint16_t kRetired = 1;

  void Reserve(size_t lines) {
    const unsigned bits = std::max(3, static_cast<int>(std::bit_width(lines / 2 + 1)));
    shift_ = 64 - bits;
    mask_ = (size_t{1} << bits) - 1;
    tags_ = LargeArray<uint64_t>(mask_ + 1, /*zeroed=*/true);
    ids_ = LargeArray<uint32_t>((mask_ + 1) * kLanes);
    const unsigned filter_words = std::max(3, static_cast<int>(std::bit_width(lines / 8 + 1)));
    filter_shift_ = 64 - filter_words;
    filter_ = LargeArray<uint64_t>(size_t{1} << filter_words, /*zeroed=*/true);
  }
  bool empty() const { return tags_.size() == 0; }
  size_t filter_bytes() const { return filter_.size() * sizeof(uint64_t); }
  void PrefetchBucket(uint64_t hash) const { __builtin_prefetch(tags_.data() + Home(hash)); }
  bool MayHold(uint64_t hash) const {
    const uint64_t bits = FilterBits(hash);
    return (filter_[hash >> filter_shift_] & bits) == bits;
  }
  void Admit(uint64_t hash) { filter_[hash >> filter_shift_] |= FilterBits(hash); }
  // Filter bits from the middle of the hash: the tag has the low 16, the word the top.
  static uint64_t FilterBits(uint64_t hash) {
    return uint64_t{1} << (hash >> 16 & 63) | uint64_t{1} << (hash >> 22 & 63);
  }
  size_t Home(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  static uint16_t Tag(uint64_t hash) {
    const auto tag = static_cast<uint16_t>(hash);
    return tag < 2 ? tag + 2 : tag;
  }
  // Two halves that never spill into each other (the hash's top bit picks the half), so that
  // two threads can fill the table at once.
  static unsigned HalfOf(uint64_t hash) { return static_cast<unsigned>(hash >> 63); }
  size_t Next(size_t bucket) const {
    const size_t half_mask = mask_ >> 1;
    return (bucket & ~half_mask) | ((bucket + 1) & half_mask);
  }
  uint64_t Load(size_t bucket) const {
    return std::atomic_ref<const uint64_t>(tags_[bucket]).load(std::memory_order_relaxed);
  }
  static uint16_t Lane(uint64_t word, unsigned lane) {
    return static_cast<uint16_t>(word >> (16 * lane));
  }
  // Nonzero when some lane may equal `tag` (exact for "none").
  static uint64_t MayMatch(uint64_t word, uint16_t tag) {
    const uint64_t x = word ^ (kLaneOnes * tag);
    return (x - kLaneOnes) & ~x & kLaneHighs;
  }
  static bool HasEmpty(uint64_t word) { return ((word - kLaneOnes) & ~word & kLaneHighs) != 0; }
  uint32_t id(size_t bucket, unsigned lane) const { return ids_[bucket * kLanes + lane]; }
  void SetId(size_t bucket, unsigned lane, uint32_t id) { ids_[bucket * kLanes + lane] = id; }
  void Set(size_t bucket, unsigned lane, uint16_t tag) {
    const uint64_t clear = ~(uint64_t{0xffff} << (16 * lane));
    tags_[bucket] = (tags_[bucket] & clear) | (uint64_t{tag} << (16 * lane));
  }
  void Retire(size_t bucket, unsigned lane) {
    std::atomic_ref<uint64_t> word(tags_[bucket]);
    const uint64_t clear = ~(uint64_t{0xffff} << (16 * lane));
    uint64_t old = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(old, (old & clear) | (uint64_t{kRetired} << (16 * lane)),
                                       std::memory_order_relaxed)) {
    }
  }

 private:
  unsigned shift_ = 64;
  size_t mask_ = 0;
  LargeArray<uint64_t> tags_;
  LargeArray<uint32_t> ids_;
  unsigned filter_shift_ = 64;
  LargeArray<uint64_t> filter_;
};

// A table and what positions probe it.
struct Slot {
  SlotKind kind = SlotKind::kShort;
  unsigned q = 0;           // gram length
  unsigned reach = 1;       // least reach of the positions that probe it
  uint64_t roll_power = 0;  // kExact: kRollBase^q
  size_t lines = 0;
  AnchorTable table;
  std::atomic<int64_t> live{0};  // kShort: lines not yet settled
  std::atomic<bool> active{false};
};

// What a hit needs of a line, in one place: a hit costs one cache miss, and most hits that are
// not the line are turned away by its first bytes, next to the hit.
struct Entry {
  uint64_t offset;
  uint64_t length;
  uint64_t head;    // the line's first bytes (up to 8)
  uint64_t anchor;  // offset of the anchor gram in the line
  uint16_t slot;
  uint8_t state;
  uint8_t failures;
};

constexpr uint16_t kNoSlot = UINT16_MAX;

// The hashed slots of one gram length, probed from one pass over a span's grams.
struct GramSlots {
  unsigned q;
  std::vector<uint16_t> slots;
  unsigned least_reach = kWindow;
};
constexpr unsigned kReachClasses = 4;  // tables for reach 1, 2, 4 and 8
constexpr unsigned kClassReach[kReachClasses] = {1, 2, 4, 8};
constexpr uint64_t kLongLine = 16 + kWindow - 1;  // round 1 anchors these on 16-grams
// Gram lengths whose counts guide the choice of anchors.
constexpr unsigned kCounted = 3;
constexpr unsigned kCountedGram[kCounted] = {8, 16, 32};
// The most grams of one line looked at to choose its anchor: any run of kWindow of them
// inside the line will do.
constexpr size_t kChoiceGrams = 4096;
// Scan buffers: grams hashed per block, with the neighbours a reach needs on either side.
constexpr size_t kBlock = 4096;
constexpr size_t kMargin = kWindow - 1;

unsigned ClassOf(unsigned reach) { return reach >= 8 ? 3 : reach >= 4 ? 2 : reach >= 2 ? 1 : 0; }

// How often each gram stands at a position of full reach in a sample of the distinct lines:
// one-byte saturating counters indexed by hash. Anchors are chosen where the counts are
// lowest, so that a line's anchor is rarely one that most lines share.
class GramCounts {
 public:
  static constexpr unsigned kMaxBits = 22;  // 4 MB: stays near the core
  explicit GramCounts(unsigned bits)
      : shift_(64 - bits), counts_(size_t{1} << bits, /*zeroed=*/true) {}
  void Add(uint64_t hash) {
    uint8_t& c = counts_[TableHash(hash) >> shift_];
    if (c != UINT8_MAX) ++c;
  }
  uint8_t Get(uint64_t hash) const { return counts_[TableHash(hash) >> shift_]; }

 private:
  unsigned shift_;
  LargeArray<uint8_t> counts_;
};

struct Anchor {
  uint64_t offset;  // in the line
  unsigned reach;
};

// The anchor of the line at p with t >= q bytes among its q-grams: of those that are the
// smallest of min(grams, kWindow) consecutive grams of the line, the one counted least often
// (with `counts`), then the one with the smallest hash. Very long lines choose among their
// first grams: any run of kWindow grams inside the line will do.
Anchor ChooseAnchor(const char* p, uint64_t t, unsigned q, const GramCounts* counts,
                    SpanGrams& grams) {
  const uint64_t all = t - q + 1;
  const unsigned reach = static_cast<unsigned>(std::min<uint64_t>(all, kWindow));
  grams.Load(p, static_cast<size_t>(std::min<uint64_t>(t, kChoiceGrams + q - 1)));
  const size_t looked = grams.Count(q);
  const uint64_t* hashes = grams.Hashes(q);
  const uint8_t* reaches = grams.Reaches(q);
  size_t best = SIZE_MAX;
  unsigned best_count = 0;
  for (size_t i = 0; i < looked; ++i) {
    if (reaches[i] < reach) continue;
    const unsigned count = counts ? counts->Get(hashes[i]) : 0;
    if (best == SIZE_MAX || count < best_count ||
        (count == best_count && hashes[i] < hashes[best])) {
      best = i;
      best_count = count;
    }
  }
  return {best, reach};
}

class AnchorScan {
 public:
  AnchorScan(std::string_view text, std::vector<DistinctLine>& distinct, const AnchorLimits& limits,
             unsigned threads)
      : base_(text.data()),
        size_(text.size()),
        distinct_(distinct),
        limits_(limits),
        threads_(std::max(1u, threads)) {}

  SpanGrams Grams() const { return SpanGrams(limits_.wide_scan); }

  // Settles what it can of `candidates`, in rounds; returns the rest.
  std::vector<uint32_t> Run(const std::vector<uint32_t>& candidates, uint64_t first_line_again) {
    candidates_ = &candidates;
    first_line_again_ = first_line_again;
    const size_t count = candidates.size();
    entries_ = LargeArray<Entry>(count);
    RunParallel(threads_, [&](unsigned t) {
      const size_t end = PartBegin(count, threads_, t + 1);
      for (size_t j = PartBegin(count, threads_, t); j < end; ++j) {
        const DistinctLine& line = distinct_[candidates[j]];
        const unsigned head = static_cast<unsigned>(std::min<uint64_t>(line.length, 8));
        entries_[j] = {line.offset,
                       line.length,
                       LoadGram(base_, size_, line.offset) & GramMask(head),
                       0,
                       kNoSlot,
                       0,
                       0};
      }
    });
    std::vector<uint32_t> waiting(count);
    for (size_t j = 0; j < count; ++j) waiting[j] = static_cast<uint32_t>(j);

    Stopwatch watch;
    CountGrams();
    Trace("anchors: counted grams in %.3f s\n", watch.Lap());
    waiting = Round(waiting, 1);
    if (!waiting.empty()) waiting = Round(waiting, 2);
    if (!waiting.empty()) waiting = Round(waiting, 3);

    std::vector<uint32_t> unsettled;
    for (size_t j = 0; j < count; ++j) {
      const uint32_t c = candidates[j];
      if (entries_[j].state & kFound) {
        distinct_[c].occurs_again = 1;
      } else {
        distinct_[c].occurs_again = 0;
      }
    }
    for (uint32_t j : waiting) unsettled.push_back(candidates[j]);
    return unsettled;
  }

 private:
  // Counts the full-reach grams of about 2M positions' worth of distinct lines, evenly spread:
  // 8-grams, and 16-grams of the lines long enough to be anchored on those.
  void CountGrams() {
    uint64_t bytes = 0;
    for (const DistinctLine& line : distinct_) bytes += line.length;
    // About one count in two counters are in use, for small texts too.
    const uint64_t positions = bytes * 2 / (kWindow + 1) + 1;
    const unsigned bits =
        std::clamp(static_cast<unsigned>(std::bit_width(positions)), 8u, GramCounts::kMaxBits);
    const uint64_t stride = std::max<uint64_t>(1, positions >> (bits - 1));
    for (unsigned g = 0; g < kCounted; ++g) counts_[g] = std::make_unique<GramCounts>(bits);
    SpanGrams grams = Grams();
    for (size_t d = 0; d < distinct_.size(); d += stride) {
      const DistinctLine& line = distinct_[d];
      if (line.length < 8 + kWindow - 1) continue;
      grams.Load(base_ + line.offset,
                 static_cast<size_t>(std::min<uint64_t>(line.length, kChoiceGrams + 31)));
      for (unsigned g = 0; g < kCounted; ++g) {
        const unsigned q = kCountedGram[g];
        if (line.length < q + kWindow - 1) break;
        const uint64_t* hashes = grams.Hashes(q);
        const uint8_t* reaches = grams.Reaches(q);
        for (size_t i = 0, n = grams.Count(q); i < n; ++i) {
          if (reaches[i] >= kWindow) counts_[g]->Add(hashes[i]);
        }
      }
    }
  }

  // The slot of a short, hashed or exact kind for gram length q and reach class.
  uint16_t SlotFor(SlotKind kind, unsigned q, unsigned reach) {
    for (size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s]->kind == kind && slots_[s]->q == q && slots_[s]->reach == reach) {
        return static_cast<uint16_t>(s);
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->kind = kind;
    slot->q = q;
    slot->reach = reach;
    if (kind == SlotKind::kExact) slot->roll_power = RollPower(q);
    slots_.push_back(std::move(slot));
    return static_cast<uint16_t>(slots_.size() - 1);
  }

  // The hash a slot's table is indexed by, for the gram at p.
  uint64_t KeyHash(const Slot& slot, const char* p) const {
    switch (slot.kind) {
      case SlotKind::kShort:
        return MixGram(LoadGram(base_, size_, p - base_) & GramMask(slot.q));
      case SlotKind::kHashed:
        return TableHash(GramHash(p, slot.q));
      case SlotKind::kExact:
        return TableHash(RollingHash(p, slot.q));
    }
    return 0;
  }
  uint64_t AnchorHash(const Entry& e) const {
    return KeyHash(*slots_[e.slot], base_ + e.offset + e.anchor);
  }

  // Gives each waiting line its anchor for this round; false when the round cannot take it.
  // Round 1: lines under 8 bytes on their last bytes as they are, lines up to 22 bytes on an
  // 8-gram, longer ones on a 16-gram (two fields of a record together are seldom common).
  // Round 2: lines of 16 bytes or more on a gram of 16, 24 or 32 bytes. Round 3: every line on
  // its whole text.
  bool Assign(Entry& e, int round, SpanGrams& grams) {
    const uint64_t t = e.length;
    if (round == 1) {
      if (t < 8) {
        const unsigned q = t >= 4 ? 4 : static_cast<unsigned>(t);
        e.slot = SlotFor(SlotKind::kShort, q, 1);
        e.anchor = t - q;
        return true;
      }
      const unsigned q = t >= kLongLine ? 16 : 8;
      const Anchor a = ChooseAnchor(base_ + e.offset, t, q, counts_[q / 16].get(), grams);
      // The hashed slots of round 1 come first: 8-grams by reach class, then 16-grams.
      e.slot = static_cast<uint16_t>(q == 16 ? kReachClasses : ClassOf(a.reach));
      e.anchor = a.offset;
      return true;
    }
    if (round == 2) {
      if (t < 16) return false;
      const unsigned q = t >= 32 ? 32 : t >= 24 ? 24 : 16;
      const Anchor a =
          ChooseAnchor(base_ + e.offset, t, q, q == 32 ? counts_[2].get() : nullptr, grams);
      e.slot = SlotFor(SlotKind::kHashed, q, kClassReach[ClassOf(a.reach)]);
      e.anchor = a.offset;
      return true;
    }
    e.slot = SlotFor(SlotKind::kExact, static_cast<unsigned>(t), 1);
    e.anchor = 0;
    return true;
  }

  std::vector<uint32_t> Round(const std::vector<uint32_t>& waiting, int round) {
    Stopwatch watch;
    slots_.clear();
    if (round == 1) {
      for (unsigned c = 0; c < kReachClasses; ++c) SlotFor(SlotKind::kHashed, 8, kClassReach[c]);
      SlotFor(SlotKind::kHashed, 16, kWindow);
    }
    std::vector<uint32_t> taken, passed;
    if (round == 3) {
      std::vector<uint64_t> lengths;
      for (uint32_t j : waiting) lengths.push_back(entries_[j].length);
      std::sort(lengths.begin(), lengths.end());
      lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
      // Whole-line keys are probed once per position for every length: with too many lengths
      // left, the caller's way is cheaper.
      if (lengths.size() > limits_.exact_lengths) return waiting;
    }
    // Slots are made on this thread; anchors are chosen side by side.
    SpanGrams grams = Grams();
    for (uint32_t j : waiting) {
      Entry& e = entries_[j];
      e.state &= kFound;
      e.failures = 0;
      if (e.state & kFound) continue;
      const uint64_t t = e.length;
      if (round == 1 && t >= 8) {
        taken.push_back(j);  // anchored below, in parallel
        continue;
      }
      if (Assign(e, round, grams)) {
        taken.push_back(j);
      } else {
        passed.push_back(j);
      }
    }
    if (round == 1) {
      RunParallel(threads_, [&](unsigned t) {
        SpanGrams mine = Grams();
        const size_t end = PartBegin(taken.size(), threads_, t + 1);
        for (size_t i = PartBegin(taken.size(), threads_, t); i < end; ++i) {
          Entry& e = entries_[taken[i]];
          if (e.length >= 8) Assign(e, 1, mine);
        }
      });
    }
    const double chosen = watch.Lap();
    Build(taken);
    const double built = watch.Lap();
    Scan();
    if (Tracing()) {
      size_t found = 0, gave_up = 0, crowded = 0;
      for (uint32_t j : taken) {
        found += (entries_[j].state & kFound) != 0;
        gave_up += (entries_[j].state & kGaveUp) != 0;
        crowded += !(entries_[j].state & kInTable);
      }
      Trace(
          "anchors: round %d took %zu lines (%zu passed on): %zu found, %zu gave up, %zu "
          "crowded out; chose %.3f s, built %.3f s, scanned %.3f s\n",
          round, taken.size(), passed.size(), found, gave_up, crowded, chosen, built, watch.Lap());
    }
    std::vector<uint32_t> left;
    for (uint32_t j : taken) {
      if (!(entries_[j].state & kFound) &&
          ((entries_[j].state & kGaveUp) || !(entries_[j].state & kInTable))) {
        left.push_back(j);
      }
    }
    left.insert(left.end(), passed.begin(), passed.end());
    std::sort(left.begin(), left.end());
    return left;
  }

  void Build(const std::vector<uint32_t>& taken) {
    for (uint32_t j : taken) ++slots_[entries_[j].slot]->lines;
    for (auto& slot : slots_) {
      if (slot->lines > 0) slot->table.Reserve(slot->lines);
    }
    // One thread fills each half of every table. Inserts go in batches, each batch's home
    // buckets fetched first: the tables are large.
    const unsigned fillers = std::min(threads_, AnchorTable::kHalves);
    std::vector<std::vector<int64_t>> inserted(fillers, std::vector<int64_t>(slots_.size()));
    RunParallel(fillers, [&](unsigned t) {
      constexpr size_t kBatch = 32;
      uint32_t mine[kBatch];
      uint64_t hashes[kBatch];
      size_t pending = 0;
      auto insert_pending = [&] {
        for (size_t i = 0; i < pending; ++i) {
          if (Insert(mine[i], hashes[i])) ++inserted[t][entries_[mine[i]].slot];
        }
        pending = 0;
      };
      for (uint32_t j : taken) {
        const uint64_t hash = AnchorHash(entries_[j]);
        if (fillers > 1 && AnchorTable::HalfOf(hash) != t) continue;
        slots_[entries_[j].slot]->table.PrefetchBucket(hash);
        mine[pending] = j;
        hashes[pending++] = hash;
        if (pending == kBatch) insert_pending();
      }
      insert_pending();
    });
    for (size_t s = 0; s < slots_.size(); ++s) {
      int64_t live = 0;
      for (unsigned t = 0; t < fillers; ++t) live += inserted[t][s];
      slots_[s]->live.store(live, std::memory_order_relaxed);
      slots_[s]->active.store(live > 0, std::memory_order_relaxed);
    }
    // What the scan probes: the slots that hold a line, by kind and gram length.
    short_active_ = false;
    std::fill(std::begin(short_slot_), std::end(short_slot_), kNoSlot);
    grams_.clear();
    exact_.clear();
    for (size_t s = 0; s < slots_.size(); ++s) {
      const Slot& slot = *slots_[s];
      if (!slot.active.load(std::memory_order_relaxed)) continue;
      const auto index = static_cast<uint16_t>(s);
      if (slot.kind == SlotKind::kShort) {
        short_active_ = true;
        short_slot_[slot.q] = index;
      } else if (slot.kind == SlotKind::kExact) {
        exact_.push_back(index);
      } else {
        auto same = std::find_if(grams_.begin(), grams_.end(),
                                 [&](const GramSlots& g) { return g.q == slot.q; });
        if (same == grams_.end()) same = grams_.insert(grams_.end(), GramSlots{slot.q, {}});
        same->slots.push_back(index);
        same->least_reach = std::min(same->least_reach, slot.reach);
      }
    }
    std::sort(grams_.begin(), grams_.end(),
              [](const GramSlots& a, const GramSlots& b) { return a.q < b.q; });
  }

  // Returns whether the line went into its table.
  bool Insert(uint32_t j, uint64_t hash) {
    Entry& e = entries_[j];
    AnchorTable& table = slots_[e.slot]->table;
    const uint16_t tag = AnchorTable::Tag(hash);
    unsigned same = 0;
    for (size_t bucket = table.Home(hash);; bucket = table.Next(bucket)) {
      const uint64_t word = table.Load(bucket);
      for (unsigned lane = 0; lane < AnchorTable::kLanes; ++lane) {
        const uint16_t seen = AnchorTable::Lane(word, lane);
        if (seen == AnchorTable::kEmpty) {
          if (same >= limits_.group_limit) return false;  // left for the next round
          e.state |= kInTable;
          table.Set(bucket, lane, tag);
          table.Admit(hash);
          table.SetId(bucket, lane, j);
          return true;
        }
        if (seen == tag && AnchorHash(entries_[table.id(bucket, lane)]) == hash &&
            ++same > limits_.group_limit) {
          return false;  // left for the next round
        }
      }
    }
  }

  void Scan() {
    // Split the lines so that each thread scans about the same number of bytes.
    std::vector<size_t> bounds(threads_ + 1, distinct_.size());
    bounds[0] = 0;
    for (unsigned t = 1; t < threads_; ++t) {
      const uint64_t offset = PartBegin(size_, threads_, t);
      bounds[t] = std::lower_bound(distinct_.begin(), distinct_.end(), offset,
                                   [](const DistinctLine& l, uint64_t v) { return l.offset < v; }) -
                  distinct_.begin();
    }
    RunParallel(threads_, [&](unsigned t) {
      SpanGrams grams = Grams();
      for (size_t d = bounds[t]; d < bounds[t + 1]; ++d) {
        const DistinctLine& line = distinct_[d];
        const size_t begin = line.offset == 0 ? 0 : line.offset - 1;
        ScanSpan(begin, std::min<uint64_t>(line.offset + line.length + 1, size_), grams);
      }
    });
    // The first line has no separator before it; where it stands again later, that copy has
    // one, and an occurrence may begin on it.
    if (first_line_again_ != kNoOffset && !distinct_.empty()) {
      SpanGrams grams = Grams();
      const uint64_t begin = first_line_again_ - 1;
      ScanSpan(begin, std::min<uint64_t>(begin + distinct_[0].length + 2, size_), grams);
    }
  }

  void ScanSpan(size_t begin, size_t end, SpanGrams& grams) {
    if (short_active_) ScanShort(begin, end);
    const size_t length = end - begin;
    if (!grams_.empty() && length >= grams_.front().q) {
      // In blocks, each with the neighbours its grams' reaches look at.
      const unsigned longest = grams_.back().q;
      for (size_t first = 0; first < length; first += kBlock) {
        const size_t from = first >= kMargin ? first - kMargin : 0;
        const size_t to = std::min(length, first + kBlock + kMargin + longest - 1);
        grams.Load(base_ + begin + from, to - from);
        for (const GramSlots& g : grams_) {
          if (length < g.q) break;
          const size_t stop = std::min(first + kBlock, length - g.q + 1);
          if (stop <= first) break;
          const uint64_t* hashes = grams.Hashes(g.q);
          const uint8_t* reaches = grams.Reaches(g.q);
          for (size_t i = first - from; i < stop - from; ++i) {
            const unsigned reach = reaches[i];
            if (reach < g.least_reach) continue;
            const uint64_t hash = TableHash(hashes[i]);
            for (uint16_t s : g.slots) {
              Slot& slot = *slots_[s];
              if (reach >= slot.reach && slot.table.MayHold(hash)) {
                Probe(slot, hash, begin + from + i);
              }
            }
          }
        }
      }
    }
    for (uint16_t s : exact_) ScanExact(begin, end, s);
  }

  void ScanShort(size_t begin, size_t end) {
    for (size_t at = begin; at + 2 <= end; ++at) {
      const uint64_t word = LoadGram(base_, size_, at);
      for (unsigned q = 2; q <= 4; ++q) {
        const uint16_t s = short_slot_[q];
        if (s == kNoSlot || at + q > end) continue;
        Slot& slot = *slots_[s];
        if (!slot.active.load(std::memory_order_relaxed)) continue;
        const uint64_t hash = MixGram(word & GramMask(q));
        if (slot.table.MayHold(hash)) Probe(slot, hash, at);
      }
    }
  }

  void ScanExact(size_t begin, size_t end, uint16_t s) {
    Slot& slot = *slots_[s];
    const uint64_t q = slot.q;
    if (end - begin < q) return;
    uint64_t rolling = RollingHash(base_ + begin, q);
    for (size_t at = begin;; ++at) {
      const uint64_t hash = TableHash(rolling);
      if (slot.table.MayHold(hash)) Probe(slot, hash, at);
      if (at + q >= end) break;
      rolling = rolling * kRollBase - static_cast<uint8_t>(base_[at]) * slot.roll_power +
                static_cast<uint8_t>(base_[at + q]);
    }
  }

  void Probe(Slot& slot, uint64_t hash, size_t at) {
    AnchorTable& table = slot.table;
    const uint16_t tag = AnchorTable::Tag(hash);
    for (size_t bucket = table.Home(hash);; bucket = table.Next(bucket)) {
      const uint64_t word = table.Load(bucket);
      if (AnchorTable::MayMatch(word, tag)) {
        for (unsigned lane = 0; lane < AnchorTable::kLanes; ++lane) {
          if (AnchorTable::Lane(word, lane) == tag) Check(slot, bucket, lane, at);
        }
      }
      if (AnchorTable::HasEmpty(word)) return;
    }
  }

  // Once every line of a short slot is settled, positions stop probing it: the lines of 2 and
  // 3 bytes of ordinary text are usually all found early in the scan.
  void Settle(std::atomic_ref<uint8_t>& state, uint8_t how, Slot& slot, size_t bucket,
              unsigned lane) {
    if (state.fetch_or(how, std::memory_order_relaxed) & (kFound | kGaveUp)) return;
    slot.table.Retire(bucket, lane);
    if (slot.kind == SlotKind::kShort && slot.q < 4 &&
        slot.live.fetch_sub(1, std::memory_order_relaxed) == 1) {
      slot.active.store(false, std::memory_order_relaxed);
    }
  }

  // A hit: is the line really at (at - its anchor's offset)? A tag collision looks like a hit
  // that fails; it is rare enough to count like one.
  void Check(Slot& slot, size_t bucket, unsigned lane, size_t at) {
    Entry& e = entries_[slot.table.id(bucket, lane)];
    std::atomic_ref<uint8_t> state(e.state);
    if (state.load(std::memory_order_relaxed) & (kFound | kGaveUp)) return;
    const uint64_t p = e.offset, m = e.length, k = e.anchor;
    if (at >= k) {
      const uint64_t q = at - k;
      if (q == p || q + 1 == p || q == p + 1) return;  // the line itself, or overlapping it
      const unsigned head = static_cast<unsigned>(std::min<uint64_t>(m, 8));
      if (q + m <= size_ && (LoadGram(base_, size_, q) & GramMask(head)) == e.head &&
          (m <= 8 || std::memcmp(base_ + q, base_ + p, m) == 0)) {
        Settle(state, kFound, slot, bucket, lane);
        return;
      }
    }
    std::atomic_ref<uint8_t> failures(e.failures);
    if (slot.kind != SlotKind::kExact &&
        failures.fetch_add(1, std::memory_order_relaxed) + 1u >= limits_.failure_limit) {
      Settle(state, kGaveUp, slot, bucket, lane);
    }
  }

  const char* base_;
  size_t size_;
  std::vector<DistinctLine>& distinct_;
  AnchorLimits limits_;
  unsigned threads_;
  const std::vector<uint32_t>* candidates_ = nullptr;
  uint64_t first_line_again_ = kNoOffset;
  LargeArray<Entry> entries_;                     // per candidate
  std::unique_ptr<GramCounts> counts_[kCounted];  // by kCountedGram
  std::vector<std::unique_ptr<Slot>> slots_;
  // What the scan probes this round.
  bool short_active_ = false;
  uint16_t short_slot_[5] = {kNoSlot, kNoSlot, kNoSlot, kNoSlot, kNoSlot};
  std::vector<GramSlots> grams_;
  std::vector<uint16_t> exact_;
};

}  // namespace

std::vector<uint32_t> SettleByAnchors(std::string_view text, std::vector<DistinctLine>& distinct,
                                      const std::vector<uint32_t>& candidates,
                                      uint64_t first_line_again, const AnchorLimits& limits,
                                      unsigned threads) {
  if (candidates.empty()) return {};
  AnchorLimits bounded = limits;
  bounded.failure_limit = std::clamp(bounded.failure_limit, 1u, 255u);
  AnchorScan scan(text, distinct, bounded, threads);
  return scan.Run(candidates, first_line_again);
}

}  // namespace quillmere
