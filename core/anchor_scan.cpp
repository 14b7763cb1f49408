#include "core/anchor_scan.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILLMERE_WIDE_SCAN 1
#else
#define QUILLMERE_WIDE_SCAN 0
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "core/byte_hash.h"
#include "core/parallel.h"
#include "runtime/byte_buffer.h"

namespace quillmere {
namespace {

// Anchor lengths: lines of 8 bytes or more are anchored on their last 8 bytes, lines of 4 to 7
// on their last 4, shorter lines on themselves. Few lengths keep the probes per position few.
constexpr unsigned kLongGram = 8;
constexpr unsigned kMidGram = 4;
constexpr unsigned kShortestGram = 2;
// The anchor lengths in probing order ("slots"); a slot whose table is empty is skipped.
constexpr unsigned kSlots = 4;
constexpr unsigned kSlotGram[kSlots] = {kLongGram, kMidGram, 3, kShortestGram};
// Which slots fit in the room left in a line (index: room, at most 8).
constexpr uint8_t kSlotsByRoom[kLongGram + 1] = {0,      0,      0b1000, 0b1100, 0b1110,
                                                 0b1110, 0b1110, 0b1110, 0b1111};

inline unsigned GramLength(uint64_t line_length) {
  if (line_length >= kLongGram) return kLongGram;
  if (line_length >= kMidGram) return kMidGram;
  return static_cast<unsigned>(line_length);
}

inline unsigned SlotOf(unsigned gram) {
  return gram == kLongGram ? 0 : gram == kMidGram ? 1 : gram == 3 ? 2 : 3;
}

constexpr uint64_t GramMask(unsigned bytes) {
  return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

// The 8 bytes from `at`, zeros past the end of the text.
inline uint64_t LoadGram(const char* base, size_t size, size_t at) {
  if (at + 8 <= size) return LoadWord(base + at);
  uint64_t word = 0;
  std::memcpy(&word, base + at, size - at);
  return word;
}

// Per-line state bits.
constexpr uint8_t kFound = 0x80;    // occurs again: settled
constexpr uint8_t kGaveUp = 0x40;   // too many anchor hits that were not the line
constexpr uint8_t kShared = 0x20;   // another line has the same anchor gram
constexpr uint8_t kInTable = 0x10;  // anchored (else left to the caller)

// Anchors by gram, in buckets of four 16-bit tags packed in one word, so that a probe (done at
// every text position the filter lets through) is one load and a few register operations, and
// a false match is rare.
// Tags: 0 empty, 1 retired (its line is settled or given up; the slot stays taken so that
// searches through the bucket go on working), 2.. live. A bucket with an empty lane ends a
// search: entries only ever go into the first empty lane on their way.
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
    // A blocked Bloom filter, about 8 bits and 2 bits set per anchor, all in one word: most
    // text positions are turned away by one load, and few reach the buckets.
    const unsigned filter_words = std::max(3, static_cast<int>(std::bit_width(lines / 8 + 1)));
    filter_shift_ = 64 - filter_words;
    filter_ = LargeArray<uint64_t>(size_t{1} << filter_words, /*zeroed=*/true);
  }
  bool empty() const { return tags_.size() == 0; }
  const uint64_t* filter() const { return filter_.data(); }
  unsigned filter_shift() const { return filter_shift_; }
  void PrefetchBucket(uint64_t hash) const { __builtin_prefetch(tags_.data() + Home(hash)); }
  void PrefetchFilter(uint64_t hash) const {
    __builtin_prefetch(filter_.data() + (hash >> filter_shift_));
  }
  // False when no anchor has this hash; true when one may have.
  bool MayHold(uint64_t hash) const {
    const uint64_t bits = FilterBits(hash);
    return (filter_[hash >> filter_shift_] & bits) == bits;
  }
  void Admit(uint64_t hash) { filter_[hash >> filter_shift_] |= FilterBits(hash); }

  // A multiply and a fold: the home bucket from the high bits, the tag from the low ones. The
  // wide scan computes the same, eight lanes at a time.
  static constexpr uint64_t kHashMultiplier = 0x9e3779b97f4a7c15ull;
  static uint64_t Hash(uint64_t key) {
    const uint64_t product = key * kHashMultiplier;
    return product ^ (product >> 32);
  }
  // Filter bits come from the middle of the hash: the tag has the low 16, the word the top.
  static uint64_t FilterBits(uint64_t hash) {
    return uint64_t{1} << (hash >> 16 & 63) | uint64_t{1} << (hash >> 22 & 63);
  }
  size_t Home(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }
  static uint16_t Tag(uint64_t hash) {
    const auto tag = static_cast<uint16_t>(hash);
    return tag < 2 ? tag + 2 : tag;
  }
  // The table is two halves that never spill into each other (the hash's top bit picks the
  // half), so that two threads can fill it at once.
  static unsigned HalfOf(uint64_t hash) { return static_cast<unsigned>(hash >> 63); }
  size_t Next(size_t bucket) const {
    const size_t half_mask = mask_ >> 1;
    return (bucket & ~half_mask) | ((bucket + 1) & half_mask);
  }

  uint64_t Load(size_t bucket) {
    return std::atomic_ref<uint64_t>(tags_[bucket]).load(std::memory_order_relaxed);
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

  uint32_t& id(size_t bucket, unsigned lane) { return ids_[bucket * kLanes + lane]; }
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

class AnchorScan {
 public:
  static constexpr size_t kCachedAnchors = size_t{32} << 10;
  static constexpr size_t kPrefetchAhead = 48;

  AnchorScan(std::string_view text, std::vector<DistinctLine>& distinct, const AnchorLimits& limits)
      : base_(text.data()),
        size_(text.size()),
        distinct_(distinct),
        limits_(limits),
        state_(distinct.size(), /*zeroed=*/true) {
#if QUILLMERE_WIDE_SCAN
    wide_ = limits.wide_scan && __builtin_cpu_supports("avx512f") &&
            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
#endif
  }

  void Build(const std::vector<uint32_t>& candidates, unsigned threads) {
    candidates_ = &candidates;
    const size_t count = candidates.size();
    entries_ = LargeArray<Entry>(count);
    RunParallel(threads, [&](unsigned t) {
      const size_t end = PartBegin(count, threads, t + 1);
      for (size_t j = PartBegin(count, threads, t); j < end; ++j) {
        const DistinctLine& line = distinct_[candidates[j]];
        const unsigned head = static_cast<unsigned>(std::min<uint64_t>(line.length, 8));
        entries_[j] = {line.offset, line.length,
                       LoadGram(base_, size_, line.offset) & GramMask(head), 0, 0};
      }
    });
    size_t per_class[kLongGram + 1] = {};
    for (size_t j = 0; j < count; ++j) ++per_class[GramLength(entries_[j].length)];
    for (unsigned slot = 0; slot < kSlots; ++slot) {
      const unsigned g = kSlotGram[slot];
      if (per_class[g] == 0) continue;
      tables_[g].Reserve(per_class[g]);
      // Small tables stay in the cache by themselves.
      if (per_class[g] > kCachedAnchors) prefetched_ |= 1u << slot;
    }
    // One thread fills each half of every table. Inserts go in batches, each batch's home
    // buckets fetched first: the tables are large.
    const unsigned fillers = std::min(threads, AnchorTable::kHalves);
    RunParallel(fillers, [&](unsigned t) {
      constexpr size_t kBatch = 32;
      uint32_t mine[kBatch];
      uint64_t keys[kBatch];
      size_t pending = 0;
      int64_t inserted[kSlots] = {};  // counted here: a shared counter would bounce between cores
      auto insert_pending = [&] {
        for (size_t i = 0; i < pending; ++i) {
          if (Insert((*candidates_)[mine[i]], mine[i], keys[i])) {
            ++inserted[SlotOf(GramLength(entries_[mine[i]].length))];
          }
        }
        pending = 0;
      };
      for (size_t j = 0; j < count; ++j) {
        const uint64_t key = AnchorKey(static_cast<uint32_t>(j));
        const uint64_t hash = AnchorTable::Hash(key);
        if (fillers > 1 && AnchorTable::HalfOf(hash) != t) continue;
        tables_[GramLength(entries_[j].length)].PrefetchBucket(hash);
        mine[pending] = static_cast<uint32_t>(j);
        keys[pending++] = key;
        if (pending == kBatch) insert_pending();
      }
      insert_pending();
      for (unsigned slot = 0; slot < kSlots; ++slot) {
        live_[slot].fetch_add(inserted[slot], std::memory_order_relaxed);
      }
    });
    for (unsigned slot = 0; slot < kSlots; ++slot) {
      if (live_[slot].load(std::memory_order_relaxed) > 0) active_ |= 1u << slot;
    }
  }

  // Scans the lines [first, last) of `distinct`, each widened by the LF before it and the CR
  // after it: every occurrence of any line lies inside one such widened line (an occurrence
  // cannot span CR LF), and a repeated line's copies add nothing its first copy lacks, except
  // the LF that the very first line has no room for (see SettleByAnchors).
  void ScanLines(size_t first, size_t last) {
    for (size_t d = first; d < last; ++d) {
      const DistinctLine& line = distinct_[d];
      const size_t begin = line.offset == 0 ? 0 : line.offset - 1;
      const size_t end = std::min<uint64_t>(line.offset + line.length + 1, size_);
#if QUILLMERE_WIDE_SCAN
      if (wide_) {
        ScanSpanWide(begin, end, d);
        continue;
      }
#endif
      ScanSpan(begin, end, d);
    }
  }

  // A line's own anchor position matches itself: where it is and in which slot, so that the
  // scan skips it, unless another line shares the gram (then it must be probed for that one).
  size_t OwnAnchor(size_t own, unsigned* slot) const {
    if (own >= distinct_.size() || (state_[own] & (kInTable | kShared)) != kInTable) {
      return SIZE_MAX;
    }
    const DistinctLine& line = distinct_[own];
    const unsigned g = GramLength(line.length);
    *slot = SlotOf(g);
    return line.offset + line.length - g;
  }

#if QUILLMERE_WIDE_SCAN
  // The scan eight positions at a time: the eight grams from one 16-byte load, their hashes,
  // and one gather of filter words per anchor length. Only filter hits go on, one by one.
  __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi"))) void ScanSpanWide(
      size_t begin, size_t end, size_t own) {
    unsigned skip_slot = kSlots;
    const size_t skip_at = OwnAnchor(own, &skip_slot);
    const uint8_t active = active_.load(std::memory_order_relaxed);
    // Lane i of the permuted load holds the 8 bytes from position i.
    alignas(64) static constexpr uint8_t kWindows[64] = {
        0, 1,  2,  3,  4, 5, 6, 7, 1,  2,  3,  4,  5, 6, 7, 8,  2,  3,  4,  5, 6, 7,
        8, 9,  3,  4,  5, 6, 7, 8, 9,  10, 4,  5,  6, 7, 8, 9,  10, 11, 5,  6, 7, 8,
        9, 10, 11, 12, 6, 7, 8, 9, 10, 11, 12, 13, 7, 8, 9, 10, 11, 12, 13, 14};
    const __m512i windows = _mm512_load_si512(kWindows);
    const __m512i multiplier =
        _mm512_set1_epi64(static_cast<long long>(AnchorTable::kHashMultiplier));
    const __m512i low6 = _mm512_set1_epi64(63);
    const __m512i one = _mm512_set1_epi64(1);
    alignas(64) uint64_t hashes[8];
    for (size_t at = begin; at + kShortestGram <= end; at += 8) {
      const size_t left = size_ - at;
      const __mmask16 load_mask =
          left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
      const __m128i bytes = _mm_maskz_loadu_epi8(load_mask, base_ + at);
      const __m512i words = _mm512_permutexvar_epi8(windows, _mm512_castsi128_si512(bytes));
      for (unsigned slot = 0; slot < kSlots; ++slot) {
        if (!(active >> slot & 1)) continue;
        const unsigned g = kSlotGram[slot];
        if (at + g > end) continue;
        // Lanes whose gram fits in the line.
        const size_t fits = std::min<size_t>(8, end - g - at + 1);
        __mmask8 lanes = static_cast<__mmask8>((1u << fits) - 1);
        if (slot == skip_slot && skip_at >= at && skip_at < at + 8) {
          lanes = static_cast<__mmask8>(lanes & ~(1u << (skip_at - at)));
        }
        const AnchorTable& table = tables_[g];
        const __m512i keys =
            g == kLongGram
                ? words
                : _mm512_and_si512(words, _mm512_set1_epi64(static_cast<long long>(GramMask(g))));
        const __m512i product = _mm512_mullo_epi64(keys, multiplier);
        const __m512i hash = _mm512_xor_si512(product, _mm512_srli_epi64(product, 32));
        const __m512i word_index =
            _mm512_srl_epi64(hash, _mm_cvtsi32_si128(static_cast<int>(table.filter_shift())));
        const __m512i filter_words = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), lanes,
                                                                 word_index, table.filter(), 8);
        const __m512i bits = _mm512_or_si512(
            _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 16), low6)),
            _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 22), low6)));
        __mmask8 hits =
            _mm512_mask_cmpeq_epi64_mask(lanes, _mm512_and_si512(filter_words, bits), bits);
        if (hits == 0) continue;
        _mm512_store_si512(hashes, hash);
        while (hits != 0) {
          const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
          hits = static_cast<__mmask8>(hits & (hits - 1));
          Probe(g, hashes[lane], at + lane);
        }
      }
    }
  }
#endif

  void ScanSpan(size_t begin, size_t end, size_t own) {
    unsigned skip_slot = kSlots;
    const size_t skip_at = OwnAnchor(own, &skip_slot);
    const uint8_t active = active_.load(std::memory_order_relaxed);
    const uint8_t prefetched = prefetched_ & active;
    for (size_t at = begin; at + kShortestGram <= end; ++at) {
      // The large filters are far larger than the cache: fetch what the position a little way
      // on will test. Distinct lines mostly follow each other, so that position is scanned soon.
      if (prefetched && at + kPrefetchAhead + 8 <= size_) {
        const uint64_t ahead = LoadWord(base_ + at + kPrefetchAhead);
        if (prefetched & 1) tables_[kSlotGram[0]].PrefetchFilter(AnchorTable::Hash(ahead));
        if (prefetched & 2) {
          tables_[kSlotGram[1]].PrefetchFilter(AnchorTable::Hash(ahead & GramMask(kSlotGram[1])));
        }
      }
      uint8_t slots = active & kSlotsByRoom[std::min<size_t>(end - at, kLongGram)];
      if (at == skip_at) slots &= static_cast<uint8_t>(~(1u << skip_slot));
      if (slots == 0) continue;
      const uint64_t word = LoadGram(base_, size_, at);
      ProbeSlot<0>(word, slots, at);
      ProbeSlot<1>(word, slots, at);
      ProbeSlot<2>(word, slots, at);
      ProbeSlot<3>(word, slots, at);
    }
  }

  // One slot's probe at one position, with its anchor length known when compiled.
  template <unsigned kSlot>
  void ProbeSlot(uint64_t word, uint8_t slots, size_t at) {
    if (!(slots >> kSlot & 1)) return;
    constexpr unsigned g = kSlotGram[kSlot];
    const uint64_t hash = AnchorTable::Hash(word & GramMask(g));
    if (tables_[g].MayHold(hash)) Probe(g, hash, at);
  }

  // Writes the settled answers; returns the lines left unsettled.
  std::vector<uint32_t> Finish(const std::vector<uint32_t>& candidates) {
    std::vector<uint32_t> unsettled;
    for (size_t j = 0; j < candidates.size(); ++j) {
      const uint32_t c = candidates[j];
      const uint8_t state = state_[c] | entries_[j].state;
      if (state & kFound) {
        distinct_[c].occurs_again = 1;
      } else if ((state & kGaveUp) || !(state & kInTable)) {
        unsettled.push_back(c);
      } else {
        distinct_[c].occurs_again = 0;
      }
    }
    return unsettled;
  }

 private:
  // What a probe needs of an anchored line, in one place: a hit costs one cache miss, and
  // most hits that are not the line are turned away by its first bytes, next to the hit.
  struct Entry {
    uint64_t offset;
    uint64_t length;
    uint64_t head;  // the line's first bytes (up to 8)
    uint8_t state;  // kFound, kGaveUp
    uint8_t failures;
  };

  uint64_t AnchorKey(uint32_t entry) const {
    const Entry& e = entries_[entry];
    const unsigned g = GramLength(e.length);
    return LoadGram(base_, size_, e.offset + e.length - g) & GramMask(g);
  }

  // Returns whether the line went into the table.
  bool Insert(uint32_t c, uint32_t entry, uint64_t key) {
    AnchorTable& table = tables_[GramLength(entries_[entry].length)];
    const uint64_t hash = AnchorTable::Hash(key);
    const uint16_t tag = AnchorTable::Tag(hash);
    unsigned same = 0;
    for (size_t bucket = table.Home(hash);; bucket = table.Next(bucket)) {
      const uint64_t word = table.Load(bucket);
      for (unsigned lane = 0; lane < AnchorTable::kLanes; ++lane) {
        const uint16_t seen = AnchorTable::Lane(word, lane);
        if (seen == AnchorTable::kEmpty) {
          if (same >= limits_.group_limit) return false;  // left to the caller
          if (same > 0) state_[c] |= kShared;
          state_[c] |= kInTable;
          table.Set(bucket, lane, tag);
          table.Admit(hash);
          table.id(bucket, lane) = entry;
          return true;
        }
        const uint32_t other = table.id(bucket, lane);
        if (seen == tag && AnchorKey(other) == key) {
          ++same;
          state_[(*candidates_)[other]] |= kShared;
        }
      }
    }
  }

  void Probe(unsigned g, uint64_t hash, size_t at) {
    AnchorTable& table = tables_[g];
    const uint16_t tag = AnchorTable::Tag(hash);
    for (size_t bucket = table.Home(hash);; bucket = table.Next(bucket)) {
      const uint64_t word = table.Load(bucket);
      if (AnchorTable::MayMatch(word, tag)) {
        for (unsigned lane = 0; lane < AnchorTable::kLanes; ++lane) {
          if (AnchorTable::Lane(word, lane) == tag) Check(table, bucket, lane, g, at);
        }
      }
      if (AnchorTable::HasEmpty(word)) return;
    }
  }

  // Once every line of a slot is settled, positions stop probing it: the lines of 2 and 3
  // bytes of ordinary text are usually all found early in the scan. Longer lines seldom all
  // are, and counting them down would have both threads fight over one counter.
  void Retire(AnchorTable& table, size_t bucket, unsigned lane, unsigned g) {
    table.Retire(bucket, lane);
    const unsigned slot = SlotOf(g);
    if (g < kMidGram && live_[slot].fetch_sub(1, std::memory_order_relaxed) == 1) {
      active_.fetch_and(static_cast<uint8_t>(~(1u << slot)), std::memory_order_relaxed);
    }
  }

  // Marks a line settled. Threads may settle the same line at once; only the first retires
  // its slot, so that the count of live lines stays true.
  void Settle(std::atomic_ref<uint8_t>& state, uint8_t how, AnchorTable& table, size_t bucket,
              unsigned lane, unsigned g) {
    if (state.fetch_or(how, std::memory_order_relaxed) & (kFound | kGaveUp)) return;
    Retire(table, bucket, lane, g);
  }

  // An anchor hit: is the line really at (at - its anchor offset)? A tag collision looks like
  // a hit that fails; it is rare enough to count like one.
  void Check(AnchorTable& table, size_t bucket, unsigned lane, unsigned g, size_t at) {
    Entry& e = entries_[table.id(bucket, lane)];
    std::atomic_ref<uint8_t> state(e.state);
    if (state.load(std::memory_order_relaxed) & (kFound | kGaveUp)) return;
    const uint64_t p = e.offset, m = e.length, k = m - g;
    if (at >= k) {
      const uint64_t q = at - k;
      if (q == p || q + 1 == p || q == p + 1) return;  // the line itself, or overlapping it
      if (q + m <= size_ &&
          (LoadGram(base_, size_, q) & GramMask(static_cast<unsigned>(std::min<uint64_t>(m, 8)))) ==
              e.head &&
          std::memcmp(base_ + q, base_ + p, m) == 0) {
        Settle(state, kFound, table, bucket, lane, g);
        return;
      }
    }
    std::atomic_ref<uint8_t> failures(e.failures);
    if (failures.fetch_add(1, std::memory_order_relaxed) + 1u >= limits_.failure_limit) {
      Settle(state, kGaveUp, table, bucket, lane, g);
    }
  }

  const char* base_;
  size_t size_;
  std::vector<DistinctLine>& distinct_;
  AnchorLimits limits_;
  LargeArray<uint8_t> state_;  // per distinct line: kInTable, kShared
  LargeArray<Entry> entries_;  // per candidate
  const std::vector<uint32_t>* candidates_ = nullptr;
  AnchorTable tables_[kLongGram + 1];  // by anchor length
  std::atomic<uint8_t> active_{0};     // slots with lines still unsettled
  std::atomic<int64_t> live_[kSlots] = {};
  uint8_t prefetched_ = 0;  // slots whose tables outgrow the cache
  bool wide_ = false;       // scan eight positions at a time
};

}  // namespace

std::vector<uint32_t> SettleByAnchors(std::string_view text, std::vector<DistinctLine>& distinct,
                                      const std::vector<uint32_t>& candidates,
                                      uint64_t first_line_again, const AnchorLimits& limits,
                                      unsigned threads) {
  if (candidates.empty()) return {};
  AnchorLimits bounded = limits;
  bounded.failure_limit = std::clamp(bounded.failure_limit, 1u, 255u);
  AnchorScan scan(text, distinct, bounded);
  threads = std::max(1u, threads);
  scan.Build(candidates, threads);

  // Split the lines so that each thread scans about the same number of bytes.
  std::vector<size_t> bounds(threads + 1, distinct.size());
  bounds[0] = 0;
  for (unsigned t = 1; t < threads; ++t) {
    const uint64_t offset = PartBegin(text.size(), threads, t);
    bounds[t] = std::lower_bound(distinct.begin(), distinct.end(), offset,
                                 [](const DistinctLine& l, uint64_t v) { return l.offset < v; }) -
                distinct.begin();
  }
  RunParallel(threads, [&](unsigned t) { scan.ScanLines(bounds[t], bounds[t + 1]); });

  // The first line has no LF before it; where it stands again later, that copy has one, and
  // an occurrence may begin on it.
  if (first_line_again != kNoOffset) {
    const uint64_t begin = first_line_again - 1;
    scan.ScanSpan(begin, std::min<uint64_t>(begin + distinct[0].length + 2, text.size()), SIZE_MAX);
  }
  return scan.Finish(candidates);
}

}  // namespace quillmere
