// Anchors by key hash, in buckets of four 16-bit tags packed in one word, with a blocked Bloom
// filter in front: most positions are turned away by one load. The filter's eight-lane tests
// stand beside the plain ones.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/wide.h"
#include "runtime/byte_buffer.h"

namespace quillmere::anchors {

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
  static constexpr uint8_t kNoClass = UINT8_MAX;

  // For at most `lines` anchors in each half.
  void Reserve(size_t lines);
  // Splits the filter by a class of the key's first byte: each class's keys go in a range of
  // words of their own, sized to their share, so that a pass over the text that probes only
  // one class's positions finds that range in the cache (short_classes.h). `keys` counts the
  // keys of each class; a byte whose class is kNoClass begins no key.
  void SplitFilter(const std::array<uint8_t, 256>& class_of, const std::vector<size_t>& keys);
  bool split() const { return split_; }
  struct Range {
    uint64_t start = 0;
    uint64_t size = 0;
  };
  // A split filter's words for class c; the hash picks one by its top 30 bits.
  Range ClassRange(unsigned c) const { return ranges_[c]; }
  static uint64_t WordInRange(const Range& range, uint64_t hash) {
    return range.start + ((hash >> 34) * range.size >> 30);
  }

  // The filter. An unsplit filter's word is picked by the hash's top bits; a split one's by the
  // key's first byte too.
  static uint64_t FilterBits(uint64_t hash) {
    // From the middle of the hash: the tag has the low 16 bits, the word the top.
    return uint64_t{1} << (hash >> 16 & 63) | uint64_t{1} << (hash >> 22 & 63) |
           uint64_t{1} << (hash >> 28 & 63);
  }
  size_t WordOf(uint64_t hash, uint8_t first) const {
    if (!split_) return hash >> filter_shift_;
    return WordInRange(ranges_[class_of_[first]], hash);
  }
  // Whether a key may begin with this byte: one that begins no key of a split filter has no
  // range, and no position that begins with it is probed.
  bool TakesFirst(uint8_t first) const { return !split_ || class_of_[first] != kNoClass; }
  bool MayHoldAt(uint64_t hash, uint8_t first) const {
    if (!TakesFirst(first)) return false;
    const uint64_t bits = FilterBits(hash);
    return (filter_[WordOf(hash, first)] & bits) == bits;
  }
  bool MayHold(uint64_t hash) const {
    const uint64_t bits = FilterBits(hash);
    return (filter_[hash >> filter_shift_] & bits) == bits;
  }
  const uint64_t* filter() const { return filter_.data(); }
  size_t filter_bytes() const { return filter_.size() * sizeof(uint64_t); }
  unsigned filter_shift() const { return filter_shift_; }
  void PrefetchFilter(uint64_t hash) const {
    __builtin_prefetch(filter_.data() + (hash >> filter_shift_));
  }
  void PrefetchBucket(uint64_t hash) const { __builtin_prefetch(buckets_.data() + Home(hash)); }

  // Two halves that never spill into each other (the hash's top bit picks the half), so that
  // two threads can fill the table at once, one each.
  static unsigned HalfOf(uint64_t hash) { return static_cast<unsigned>(hash >> 63); }
  // Whether the half of `hash` has room for one more anchor.
  bool HasRoom(uint64_t hash) const { return room_[HalfOf(hash)].left > 0; }
  static uint16_t Tag(uint64_t hash) {
    const auto tag = static_cast<uint16_t>(hash);
    return tag < 2 ? tag + 2 : tag;
  }

  // Puts anchor `id` with this hash, first byte (read only by a split filter) and the bytes
  // beside it in its line (NearKey, verify.h) in the first empty lane of its half, and admits
  // it to the filter. Lanes met on the way that hold the same tag are shown to same(id there)
  // first; when it returns false, nothing is put. Returns whether the anchor went in. One
  // thread at a time in each half.
  template <typename Same>
  bool Place(uint64_t hash, uint8_t first, uint32_t id, uint16_t near, Same&& same) {
    if (!HasRoom(hash) || !TakesFirst(first)) return false;
    const uint16_t tag = Tag(hash);
    for (size_t bucket = Home(hash);; bucket = Next(bucket)) {
      const uint64_t word = Load(bucket);
      for (unsigned lane = 0; lane < kLanes; ++lane) {
        const uint16_t seen = Lane(word, lane);
        if (seen == kEmpty) {
          Set(bucket, lane, tag);
          filter_[WordOf(hash, first)] |= FilterBits(hash);
          buckets_[bucket].ids[lane] = id;
          buckets_[bucket].near[lane] = near;
          return true;
        }
        if (seen == tag && !same(buckets_[bucket].ids[lane])) return false;
      }
    }
  }
  // Calls hit(bucket, lane) for each lane on the hash's chain whose tag is the hash's, live or
  // not yet retired. Safe beside Retire on other threads.
  template <typename Hit>
  void ForEachTagged(uint64_t hash, Hit&& hit) const {
    const uint16_t tag = Tag(hash);
    for (size_t bucket = Home(hash);; bucket = Next(bucket)) {
      const uint64_t word = Load(bucket);
      if (MayMatch(word, tag)) {
        for (unsigned lane = 0; lane < kLanes; ++lane) {
          if (Lane(word, lane) == tag) hit(bucket, lane);
        }
      }
      if (HasEmpty(word)) return;
    }
  }
  uint32_t id(size_t bucket, unsigned lane) const { return buckets_[bucket].ids[lane]; }
  uint16_t near(size_t bucket, unsigned lane) const { return buckets_[bucket].near[lane]; }
  // Clears the filter and admits the anchors of live lanes again, key(id) giving an anchor's
  // hash and first byte: positions stop getting through for anchors already settled. No thread
  // may probe or place meanwhile.
  template <typename Key>
  void Refilter(Key&& key) {
    std::fill_n(filter_.data(), filter_.size(), uint64_t{0});
    for (size_t bucket = 0; bucket < 2 * half_; ++bucket) {
      const uint64_t word = buckets_[bucket].tags;
      for (unsigned lane = 0; lane < kLanes; ++lane) {
        if (Lane(word, lane) <= kRetired) continue;
        const auto [hash, first] = key(buckets_[bucket].ids[lane]);
        filter_[WordOf(hash, first)] |= FilterBits(hash);
      }
    }
  }
  // Takes a settled anchor out: later walks meet a retired lane. Any thread, any time.
  void Retire(size_t bucket, unsigned lane) {
    std::atomic_ref<uint64_t> word(buckets_[bucket].tags);
    const uint64_t clear = ~(uint64_t{0xffff} << (16 * lane));
    uint64_t old = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(old, (old & clear) | (uint64_t{kRetired} << (16 * lane)),
                                       std::memory_order_relaxed)) {
    }
  }

 private:
  size_t Home(uint64_t hash) const {
    const uint64_t within = static_cast<uint32_t>(hash >> 31);  // below the half's bit
    return HalfOf(hash) * half_ + static_cast<size_t>((within * half_) >> 32);
  }
  size_t Next(size_t bucket) const {
    ++bucket;
    return bucket == half_ ? 0 : bucket == 2 * half_ ? half_ : bucket;
  }
  uint64_t Load(size_t bucket) const {
    return std::atomic_ref<const uint64_t>(buckets_[bucket].tags).load(std::memory_order_relaxed);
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
  void Set(size_t bucket, unsigned lane, uint16_t tag) {
    --room_[bucket < half_ ? 0 : 1].left;
    const uint64_t clear = ~(uint64_t{0xffff} << (16 * lane));
    uint64_t& tags = buckets_[bucket].tags;
    tags = (tags & clear) | (uint64_t{tag} << (16 * lane));
  }

  size_t half_ = 0;  // buckets in each half
  // Anchors each half may still take: a cache line each, since two threads fill the halves
  // at once and each counts down its own.
  struct alignas(64) Room {
    size_t left = 0;
  };
  Room room_[kHalves];
  // A bucket's tags, the bytes beside each lane's anchor and the ids: a walk costs one miss,
  // or two for buckets whose ids end in the next cache line (the tags and the bytes beside
  // never do: the array starts on 16 bytes at least).
  struct Bucket {
    uint64_t tags;
    uint16_t near[kLanes];
    uint32_t ids[kLanes];
  };
  LargeArray<Bucket> buckets_;
  unsigned filter_shift_ = 64;
  LargeArray<uint64_t> filter_;
  bool split_ = false;
  std::array<uint8_t, 256> class_of_{};
  std::vector<Range> ranges_;  // by class
};

#if QUILLMERE_HAS_WIDE
// base[index] for each lane: eight plain loads, which beat one gather on this kind of
// processor.
QUILLMERE_WIDE inline __m512i LoadWordsWide(const uint64_t* base, __m512i index) {
  alignas(64) uint64_t at[8];
  _mm512_store_si512(at, index);
  alignas(64) uint64_t words[8];
  for (unsigned lane = 0; lane < 8; ++lane) words[lane] = base[at[lane]];
  return _mm512_load_si512(words);
}

// Lanes of `hash` (within `lanes`) whose bits are all set in the filter words at `index`:
// MayHold, eight at a time, given each lane's word.
QUILLMERE_WIDE inline __mmask8 TestFilterWide(const AnchorTable& table, __m512i index, __m512i hash,
                                              __mmask8 lanes) {
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i low6 = _mm512_set1_epi64(63);
  const __m512i bits = _mm512_ternarylogic_epi64(
      _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 16), low6)),
      _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 22), low6)),
      _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 28), low6)), 0xfe);
  const __m512i words = LoadWordsWide(table.filter(), index);
  return _mm512_mask_cmpeq_epi64_mask(lanes, _mm512_and_si512(words, bits), bits);
}

// The same for an unsplit filter, whose words the hashes pick.
QUILLMERE_WIDE inline __mmask8 FilterWide(const AnchorTable& table, __m512i hash, __mmask8 lanes) {
  if (lanes == 0) return 0;
  return TestFilterWide(
      table, _mm512_srl_epi64(hash, _mm_cvtsi32_si128(static_cast<int>(table.filter_shift()))),
      hash, lanes);
}

// WordInRange, eight at a time: the words of a split filter's class range.
QUILLMERE_WIDE inline __m512i WordsInRangeWide(const AnchorTable::Range& range, __m512i hash) {
  return _mm512_add_epi64(
      _mm512_set1_epi64(static_cast<long long>(range.start)),
      _mm512_srli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(hash, 34),
                                         _mm512_set1_epi64(static_cast<long long>(range.size))),
                        30));
}

// Fetches the unsplit filter's words of eight hashes: for tables probed at every position,
// whose filters outgrow the cache on large texts.
QUILLMERE_WIDE inline void PrefetchFilterWide(const AnchorTable& table, __m512i hash) {
  alignas(64) uint64_t words[8];
  _mm512_store_si512(
      words, _mm512_srl_epi64(hash, _mm_cvtsi32_si128(static_cast<int>(table.filter_shift()))));
  for (uint64_t word : words) __builtin_prefetch(table.filter() + word);
}
#endif

}  // namespace quillmere::anchors
