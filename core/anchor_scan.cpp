#include "core/anchor_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <numeric>
#include <unordered_set>

#include "core/byte_hash.h"
#include "core/gram_sites.h"
#include "core/parallel.h"
#include "core/trace.h"
#include "core/wide.h"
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
// Each round gives every line it takes one anchor: the gram of q bytes at offset k of the
// line, which goes in a table that the scan probes either at every position or only at sites
// (gram_sites.h) when the anchor is a site. If L stands at Q, its anchor's bytes stand at
// Q + k, a site when the anchor is one, so the scan meets every occurrence.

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

// The key of up to 16 bytes, from the 8 bytes at a position and the 8 after them.
inline uint64_t ShortKey(uint64_t first, uint64_t second, unsigned q) {
  if (q <= 8) return MixGram(first & GramMask(q));
  return CombineGrams(MixGram(first), MixGram(second & GramMask(q - 8)));
}

// Per-line state bits.
constexpr uint8_t kFound = 0x80;   // occurs again: settled
constexpr uint8_t kGaveUp = 0x40;  // too many hits that were not the line
constexpr uint8_t kInTable = 0x20;
constexpr uint8_t kShared = 0x10;     // another line has the same anchor
constexpr uint8_t kLimitBits = 0x0f;  // below the state bits: see Entry

// How a slot's table is keyed and where it is probed.
enum class SlotKind : uint8_t {
  kShort,   // the q <= 16 bytes at every position, as they are
  kSparse,  // the hash of the q-gram, probed at sites only
  kDense,   // the hash of the q-gram, probed at every position
  kExact,   // the rolling hash of the q bytes at every position (a line's whole text)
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

  // For at most `lines` anchors in each half.
  void Reserve(size_t lines) {
    // Three lanes in four taken at most, and always an empty one.
    half_ = (lines * 4 / 3 + kLanes) / kLanes + 1;
    room_[0] = room_[1] = lines;
    buckets_ = LargeArray<Bucket>(2 * half_, /*zeroed=*/true);
    // 16 to 32 bits and 3 bits set per anchor of both halves, all in one word: about one
    // position in 200 to 2000 gets past it to the buckets for nothing.
    const unsigned filter_words = std::max(3, static_cast<int>(std::bit_width(lines / 2 + 1)));
    filter_shift_ = 64 - filter_words;
    filter_ = LargeArray<uint64_t>(size_t{1} << filter_words, /*zeroed=*/true);
  }
  // Splits the filter by a class of the key's first byte: each class's keys go in a range of
  // words of their own, sized to their share, so that a pass over the text that probes only
  // one class's positions finds that range in the cache (see ScanShortClass). `keys` counts
  // the keys of each class; a byte whose class is kNoClass begins no key.
  void SplitFilter(const std::array<uint8_t, 256>& class_of, const std::vector<size_t>& keys) {
    class_of_ = class_of;
    ranges_.assign(keys.size(), {});
    size_t total = 0;
    for (size_t k : keys) total += k;
    // Each range an even number of words, two at least; together at most the filter's words
    // and two per class. The hash's top bit, which picks the table's half, picks the half of
    // the range, as it picks the half of an unsplit filter: one thread fills each half.
    const size_t words = filter_.size();
    filter_ = LargeArray<uint64_t>(words + 2 * keys.size(), /*zeroed=*/true);
    uint64_t start = 0;
    for (size_t c = 0; c < keys.size(); ++c) {
      const uint64_t share = total == 0 ? 0 : words * keys[c] / total;
      const uint64_t size = std::max<uint64_t>(2, (share + 1) & ~uint64_t{1});
      ranges_[c] = {start, size};
      start += size;
    }
    split_ = true;
  }
  bool split() const { return split_; }
  struct Range {
    uint64_t start = 0;
    uint64_t size = 0;
  };
  // A split filter's words for class c; the hash picks one by its top 30 bits.
  Range ClassRange(unsigned c) const { return ranges_[c]; }
  static constexpr uint8_t kNoClass = UINT8_MAX;
  // The word of the key with this hash and first byte.
  size_t WordOf(uint64_t hash, uint8_t first) const {
    if (!split_) return hash >> filter_shift_;
    const Range& range = ranges_[class_of_[first]];
    return range.start + ((hash >> 34) * range.size >> 30);
  }
  // Whether a key may begin with this byte: one that begins no key of a split filter has no
  // range, and no position that begins with it is probed.
  bool TakesFirst(uint8_t first) const { return !split_ || class_of_[first] != kNoClass; }
  bool MayHoldAt(uint64_t hash, uint8_t first) const {
    if (!TakesFirst(first)) return false;
    const uint64_t bits = FilterBits(hash);
    return (filter_[WordOf(hash, first)] & bits) == bits;
  }
  void AdmitAt(uint64_t hash, uint8_t first) { filter_[WordOf(hash, first)] |= FilterBits(hash); }
  const uint64_t* filter() const { return filter_.data(); }
  size_t filter_bytes() const { return filter_.size() * sizeof(uint64_t); }
  unsigned filter_shift() const { return filter_shift_; }
  void PrefetchBucket(uint64_t hash) const { __builtin_prefetch(buckets_.data() + Home(hash)); }
  void PrefetchFilter(uint64_t hash) const {
    __builtin_prefetch(filter_.data() + (hash >> filter_shift_));
  }
  bool MayHold(uint64_t hash) const {
    const uint64_t bits = FilterBits(hash);
    return (filter_[hash >> filter_shift_] & bits) == bits;
  }
  void Admit(uint64_t hash) { filter_[hash >> filter_shift_] |= FilterBits(hash); }
  // Whether the half of `hash` has room for one more anchor; Set takes it (one thread fills a
  // half).
  bool HasRoom(uint64_t hash) const { return room_[HalfOf(hash)] > 0; }
  // Filter bits from the middle of the hash: the tag has the low 16, the word the top.
  static uint64_t FilterBits(uint64_t hash) {
    return uint64_t{1} << (hash >> 16 & 63) | uint64_t{1} << (hash >> 22 & 63) |
           uint64_t{1} << (hash >> 28 & 63);
  }
  size_t Home(uint64_t hash) const {
    const uint64_t within = static_cast<uint32_t>(hash >> 31);  // below the half's bit
    return HalfOf(hash) * half_ + static_cast<size_t>((within * half_) >> 32);
  }
  static uint16_t Tag(uint64_t hash) {
    const auto tag = static_cast<uint16_t>(hash);
    return tag < 2 ? tag + 2 : tag;
  }
  // Two halves that never spill into each other (the hash's top bit picks the half), so that
  // two threads can fill the table at once.
  static unsigned HalfOf(uint64_t hash) { return static_cast<unsigned>(hash >> 63); }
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
  uint32_t id(size_t bucket, unsigned lane) const { return buckets_[bucket].ids[lane]; }
  void SetId(size_t bucket, unsigned lane, uint32_t id) { buckets_[bucket].ids[lane] = id; }
  void Set(size_t bucket, unsigned lane, uint16_t tag) {
    --room_[bucket < half_ ? 0 : 1];
    const uint64_t clear = ~(uint64_t{0xffff} << (16 * lane));
    uint64_t& tags = buckets_[bucket].tags;
    tags = (tags & clear) | (uint64_t{tag} << (16 * lane));
  }
  void Retire(size_t bucket, unsigned lane) {
    std::atomic_ref<uint64_t> word(buckets_[bucket].tags);
    const uint64_t clear = ~(uint64_t{0xffff} << (16 * lane));
    uint64_t old = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(old, (old & clear) | (uint64_t{kRetired} << (16 * lane)),
                                       std::memory_order_relaxed)) {
    }
  }

 private:
  size_t half_ = 0;                // buckets in each half
  size_t room_[kHalves] = {0, 0};  // anchors each half may still take
  // A bucket's tags and the ids beside them: a hit costs one miss, or two for the quarter of
  // buckets whose ids end in the next cache line (the tags never do).
  struct Bucket {
    uint64_t tags;
    uint32_t ids[kLanes];
  };
  LargeArray<Bucket> buckets_;
  unsigned filter_shift_ = 64;
  LargeArray<uint64_t> filter_;
  bool split_ = false;
  std::array<uint8_t, 256> class_of_{};
  std::vector<Range> ranges_;  // by class
};

// A table and how positions are keyed to probe it.
struct Slot {
  SlotKind kind = SlotKind::kShort;
  unsigned q = 0;           // gram length
  uint64_t roll_power = 0;  // kExact: kRollBase^q
  size_t lines = 0;
  AnchorTable table;
  std::atomic<int64_t> live{0};  // kShort: lines not yet settled
  std::atomic<bool> active{false};
  // A site slot whose filter outgrows the cache: probes wait in buffers by part of the filter
  // (see ProbeSite), 2^partition_bits parts.
  unsigned partition_bits = 0;
  // Probed at every position, with a filter larger than the cache: its words are fetched
  // ahead.
  bool prefetch_filter = false;
};

// What a hit needs of a line, in one place: a hit costs one cache miss, and most hits that are
// not the line are turned away by its first bytes, next to the hit.
struct Entry {
  uint64_t head;        // the line's first bytes (up to 8)
  uint32_t offset_low;  // the line's offset, 48 bits
  uint16_t offset_high;
  uint16_t anchor;  // offset of the anchor gram in the line
  uint32_t length;  // lines of 4 GiB and more are left to the caller
  uint8_t slot;
  uint8_t state;  // kFound, kGaveUp, kInTable, kShared, and the failure limit's exponent
  uint16_t failures;

  uint64_t offset() const { return offset_low | uint64_t{offset_high} << 32; }
  // Hits that are not the line it takes before giving up: a power of two up to 2^14, or any.
  // Takes the state as loaded: other threads set its bits during a scan.
  static unsigned FailureLimit(uint8_t state) {
    const unsigned exponent = state & kLimitBits;
    return exponent == kLimitBits ? UINT32_MAX : 1u << exponent;
  }
  void set_failure_limit(uint64_t limit) {
    const auto exponent =
        static_cast<uint8_t>(std::min<unsigned>(kLimitBits, std::bit_width(limit - 1)));
    state = static_cast<uint8_t>((state & ~kLimitBits) | exponent);
  }
};
static_assert(sizeof(Entry) == 24);

constexpr uint8_t kNoSlot = UINT8_MAX;
// Anchors lie this far into their lines at most.
constexpr uint64_t kFarthestAnchor = UINT16_MAX - 64;
// Lines sharing a key in a table probed everywhere, at most.
constexpr unsigned kDenseGroup = 2;
// Round 3's grams, and how many of each line's it counts at most.
constexpr unsigned kCountedGram = 16;
constexpr uint64_t kCountedPositions = 512;
constexpr uint64_t kCountedGrams = uint64_t{1} << 22;
// Lines up to this long can be keyed on their whole text as it is, from two words.
constexpr unsigned kShortKey = 16;
constexpr unsigned kLevels = 4;  // gram lengths 8, 16, 24, 32
unsigned LevelOf(unsigned q) { return q / 8 - 1; }
// A line whose best site stands about this often, or that has none, is anchored on its first
// bytes instead, probed everywhere, and allowed about this many hits that are not the line.
constexpr uint64_t kCommonAnchor = 512;
// An anchor this rarely met is taken without looking at longer grams.
constexpr uint64_t kRareAnchor = 4;
// The most grams of one line looked at to choose its anchor: any site of the line will do.
constexpr size_t kChoiceBytes = 4096;
// Sites whose counters are fetched at once while choosing.
constexpr size_t kSitesFetched = 4;
// A hit that is not the line costs about what probing this many positions' sites of one gram
// length does.
constexpr uint64_t kPositionsPerCheck = 64;
// A count of this many in the sample is the gram's own, not the counters' collisions.
constexpr uint64_t kSampledOften = 4;
// Probes of a partitioned filter wait, per slot, in buffers of this many for each cache line
// of the filter, shared out among the threads (one at least each): twice the filter's memory
// in all, and each line fetched once for about this many probes on two threads.
constexpr size_t kProbesPerFilterLine = 8;
// The short keys' filters are split in this many classes of first bytes at most (see
// SplitShortFilters).
constexpr size_t kMaxClasses = 64;
// Spans this many bytes apart, or fewer, are one run for the short keys' probes (see
// ScanLines): about how far ahead their filter words are fetched.
constexpr uint64_t kShortRunGap = 64;
// Grams hashed at a time while scanning a long span.
constexpr size_t kBlock = 4096;
// Positions of a block of kBlock that may begin an anchor, at most, before the rest of the
// block is hashed in full (see ScanHeads).
constexpr size_t kHeadsPassed = kBlock / 32;

// How often each site stands in a sample of the distinct lines: one-byte saturating counters
// indexed by hash. Anchors are chosen where the counts are lowest, so that a line's anchor is
// rarely one that many lines share.
class GramCounts {
 public:
  // Up to 32 MB each: on large texts, a sample too thin to tell rare grams from fairly common
  // ones costs more than the misses (with 16 MB, a 3 GB text of real-shaped lines checked 1.5
  // times the hits; with 64 MB, choosing cost more than the hits saved on random lines).
  static constexpr unsigned kMaxBits = 25;
  explicit GramCounts(unsigned bits)
      : shift_(64 - bits), counts_(size_t{1} << bits, /*zeroed=*/true) {}
  void Raise(size_t index) {
    uint8_t& c = counts_[index];
    if (c != UINT8_MAX) ++c;
  }
  // Sites only: their hashes' top bits are zero, the bits below them as even as any.
  size_t Index(uint64_t hash) const { return (hash << kSiteBits) >> shift_; }
  void Prefetch(size_t index) const { __builtin_prefetch(counts_.data() + index); }
  uint8_t At(size_t index) const { return counts_[index]; }

 private:
  unsigned shift_;
  LargeArray<uint8_t> counts_;
};

// A set of entry indices, a bit each.
class LineSet {
 public:
  explicit LineSet(size_t count) : words_((count + 63) / 64, 0) {}
  void Add(uint32_t j) {
    words_[j / 64] |= uint64_t{1} << (j % 64);
    ++size_;
  }
  bool Contains(uint32_t j) const { return (words_[j / 64] >> (j % 64)) & 1; }
  size_t size() const { return size_; }
  size_t words() const { return words_.size(); }
  // Calls f(j) for each index in increasing order.
  template <typename F>
  void ForEach(F&& f) const {
    ForEachIn(0, words_.size(), f);
  }
  // The same for the indices held in words [first, last) (64 indices a word).
  template <typename F>
  void ForEachIn(size_t first, size_t last, F&& f) const {
    for (size_t w = first; w < last; ++w) {
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        f(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits))));
      }
    }
  }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

template <typename F>
void ForEachLine(const LineSet& lines, F&& f) {
  lines.ForEach(f);
}
template <typename F>
void ForEachLine(const std::vector<uint32_t>& lines, F&& f) {
  for (uint32_t j : lines) f(j);
}

class AnchorScan {
 public:
  AnchorScan(std::string_view text, std::vector<DistinctLine>& distinct, const AnchorLimits& limits,
             unsigned threads, const ProgressCallback* progress)
      : base_(text.data()),
        size_(text.size()),
        distinct_(distinct),
        limits_(limits),
        threads_(std::max(1u, threads)),
        progress_(progress) {
#if QUILLMERE_HAS_WIDE
    wide_ = limits.wide_scan && WideAvailable();
#endif
  }

  // Settles what it can of `candidates`, in rounds; returns the rest.
  std::vector<uint32_t> Run(std::vector<uint32_t> candidates, uint64_t first_line_again) {
    first_line_again_ = first_line_again;
    const size_t count = candidates.size();
    entries_ = LargeArray<Entry>(count);
    RunParallel(threads_, [&](unsigned t) {
      const size_t end = PartBegin(count, threads_, t + 1);
      for (size_t j = PartBegin(count, threads_, t); j < end; ++j) {
        const DistinctLine& line = distinct_[candidates[j]];
        const unsigned head = static_cast<unsigned>(std::min<uint64_t>(line.length, 8));
        entries_[j] = {LoadGram(base_, size_, line.offset) & GramMask(head),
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
    ChooseSample();
    sampled_ = LineSet(count);
    for (size_t j = 0; j < count; ++j) {
      (distinct_[candidates[j]].length > UINT32_MAX ? too_long : waiting)
          .push_back(static_cast<uint32_t>(j));
      if (candidates[j] % stride_ == 0) sampled_.Add(static_cast<uint32_t>(j));
    }
    // An entry's line is found again by its offset: its memory goes before the scan's comes.
    std::vector<uint32_t>().swap(candidates);

    Stopwatch watch;
    CountSites();
    Trace("anchors: counted sites in %.3f s\n", watch.Lap());
    Round(waiting, 1);
    // Round 2 is one more pass whatever it holds; whole-line keys longer than 16 bytes cost a
    // pass for each length: round 2 first unless only short lines are left.
    const bool long_left = std::any_of(waiting.begin(), waiting.end(),
                                       [&](uint32_t j) { return entries_[j].length > kShortKey; });
    if (long_left) Round(waiting, 2);
    if (std::any_of(waiting.begin(), waiting.end(),
                    [&](uint32_t j) { return entries_[j].length > kShortKey; })) {
      Round(waiting, 3);
    }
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
  SpanGrams Grams() const { return SpanGrams(limits_.wide_scan); }

  // The counters' size, and which distinct lines they count: one in stride_, evenly spread.
  void ChooseSample() {
    uint64_t bytes = 0;
    for (const DistinctLine& line : distinct_) bytes += line.length;
    // About one count in two counters are in use, for small texts too; all the counters
    // together take at most a quarter of a byte per byte of text.
    const uint64_t sites = (bytes >> kSiteBits) + 1;
    const unsigned room = static_cast<unsigned>(std::bit_width(size_ / 4 / kLevels + 1)) - 1;
    count_bits_ = std::clamp(std::min(static_cast<unsigned>(std::bit_width(sites)), room), 8u,
                             GramCounts::kMaxBits);
    stride_ = std::max<uint64_t>(1, sites >> (count_bits_ - 1));
  }

  // Counts the sites of the sampled distinct lines for each gram length.
  void CountSites() {
    for (auto& counts : counts_) counts = std::make_unique<GramCounts>(count_bits_);
    // Each thread counts some of the gram lengths, so no counter is shared. Counters are
    // fetched a batch at a time, then raised.
    RunParallel(std::min(threads_, kLevels), [&](unsigned t) {
      SpanGrams grams = Grams();
      constexpr size_t kBatch = 64;
      std::pair<GramCounts*, size_t> batch[kBatch];
      size_t pending = 0;
      auto flush = [&] {
        for (size_t i = 0; i < pending; ++i) batch[i].first->Raise(batch[i].second);
        pending = 0;
      };
      for (size_t d = 0; d < distinct_.size(); d += stride_) {
        const DistinctLine& line = distinct_[d];
        if (line.length < 8) continue;
        grams.Load(base_ + line.offset,
                   static_cast<size_t>(std::min<uint64_t>(line.length, kChoiceBytes)));
        for (unsigned q : kGramLengths) {
          if (LevelOf(q) % std::min(threads_, kLevels) != t) continue;
          GramCounts& counts = *counts_[LevelOf(q)];
          const uint64_t* hashes = grams.Hashes(q);
          for (size_t i = 0, n = grams.Count(q); i < n; ++i) {
            if (!IsSite(hashes[i])) continue;
            if (pending == kBatch) flush();
            const size_t index = counts.Index(hashes[i]);
            counts.Prefetch(index);
            batch[pending++] = {&counts, index};
          }
        }
      }
      flush();
    });
  }

  // How many hits that are not the line an anchor met about `seen` times in the sample may
  // take before its line waits for the next round.
  // A few hundred misses cost less than a round more for the line.
  uint64_t FailureLimit(uint64_t seen) const {
    if (!limits_.spend_on_failures) return limits_.failure_limit;
    return std::min<uint64_t>(4 * seen + 8 * limits_.failure_limit, UINT16_MAX);
  }

  // The slot for kind and gram length, made if this round has none yet.
  uint8_t SlotFor(SlotKind kind, unsigned q) {
    const uint8_t found = FindSlot(kind, q);
    if (found != kNoSlot) return found;
    auto slot = std::make_unique<Slot>();
    slot->kind = kind;
    slot->q = q;
    if (kind == SlotKind::kExact) slot->roll_power = RollPower(q);
    slots_.push_back(std::move(slot));
    return static_cast<uint8_t>(slots_.size() - 1);
  }
  uint8_t FindSlot(SlotKind kind, unsigned q) const {
    for (size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s]->kind == kind && slots_[s]->q == q) return static_cast<uint8_t>(s);
    }
    return kNoSlot;
  }

  // The hash a slot's table is indexed by, for the gram at p.
  uint64_t KeyHash(const Slot& slot, const char* p) const {
    switch (slot.kind) {
      case SlotKind::kShort:
        return ShortKey(LoadGram(base_, size_, p - base_), LoadGram(base_, size_, p - base_ + 8),
                        slot.q);
      case SlotKind::kSparse:
      case SlotKind::kDense:
        return TableHash(GramHash(p, slot.q));
      case SlotKind::kExact:
        return MixAll(RollingHash(p, slot.q));
    }
    return 0;
  }
  uint8_t AnchorFirst(const Entry& e) const {
    return static_cast<uint8_t>(base_[e.offset() + e.anchor]);
  }
  uint64_t AnchorHash(const Entry& e) const {
    return KeyHash(*slots_[e.slot], base_ + e.offset() + e.anchor);
  }

  // A line's site: its gram length (0 for none), where in the line, and how often the sample
  // saw it.
  struct SiteChoice {
    unsigned q = 0;
    uint64_t at = 0;
    uint64_t seen = 0;
  };

  // The site of a line of 8 bytes or more that the sample counts least often, among the gram
  // lengths in `levels` (a bit for each) and passing over the hashes in `avoid`.
  SiteChoice ChooseSite(const Entry& e, SpanGrams& grams, unsigned levels,
                        const std::unordered_set<uint64_t>* avoid) const {
    grams.Load(base_ + e.offset(), static_cast<size_t>(std::min<uint64_t>(e.length, kChoiceBytes)));
    SiteChoice best;
    uint64_t best_order = 0;
    // Ties go to a pseudo-random site of the line: by the smallest hash, lines built alike
    // would all pick the same gram.
    const uint64_t salt = MixAll(e.offset() + 1);
    // The longest grams first: a gram stands at most as often as any gram inside it, and the
    // sample cannot tell a gram that stands once from one that stands a few times. Shorter
    // ones for lines too short, or when the longer are counted common.
    for (unsigned q : {32u, 24u, 16u, 8u}) {
      if (!(levels & (1u << LevelOf(q)))) continue;
      const size_t n = grams.Count(q);
      const uint64_t* hashes = grams.Hashes(q);
      const GramCounts& counts = *counts_[LevelOf(q)];
      static thread_local std::vector<std::pair<uint32_t, size_t>> sites;
      sites.clear();
      for (size_t i = 0; i < n; ++i) {
        if (IsSite(hashes[i]))
          sites.emplace_back(static_cast<uint32_t>(i), counts.Index(hashes[i]));
      }
      // A line the sample took counts in its own sites: those counts are taken off, so that a
      // gram found nowhere else reads as unseen.
      static thread_local std::vector<size_t> own;
      own.clear();
      if (sampled_.Contains(static_cast<uint32_t>(&e - entries_.data()))) {
        for (const auto& site : sites) own.push_back(site.second);
        std::sort(own.begin(), own.end());
      }
      // The counters are fetched a few at a time, each few read before the next is fetched:
      // most lines meet a site the sample never saw among their first few, and stop there.
      for (size_t k = 0; k < sites.size(); ++k) {
        if (k % kSitesFetched == 0) {
          if (best.q == q && best.seen == 0) break;
          for (size_t g = k; g < std::min(sites.size(), k + kSitesFetched); ++g) {
            counts.Prefetch(sites[g].second);
          }
        }
        const auto [i, index] = sites[k];
        if (avoid != nullptr && avoid->contains(hashes[i])) continue;
        unsigned c = counts.At(index);
        if (!own.empty() && c != UINT8_MAX) {
          const auto [first, last] = std::equal_range(own.begin(), own.end(), index);
          c -= std::min<unsigned>(c, static_cast<unsigned>(last - first));
        }
        const uint64_t seen = c == UINT8_MAX ? UINT32_MAX : uint64_t{c} * stride_;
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

  // Gives a waiting line its anchor for this round; false when the round cannot take it.
  // Round 1: lines under 8 bytes on their last 5 bytes or fewer as they are; longer lines on the
  // site of 8, 16, 24 or 32 bytes that the sample counts least often, or, with no site of their
  // own, on their first 5 or 16 bytes, probed everywhere. Round 2 (when lines of more than 16
  // bytes are left): those lines on their last 16 or 32 bytes, or other places when crowded,
  // probed everywhere, hits spent more freely. Round 3: those left on the 16-gram that
  // AnchorOnCounts found rarest, every hit checked. Round 4: every line on its whole text.
  // The slots a round can use are made before its anchors are chosen, side by side.
  // In round 1, sites whose hashes are in `avoid` are passed over: too many lines took them.
  bool Assign(Entry& e, int round, SpanGrams& grams,
              const std::unordered_set<uint64_t>* avoid = nullptr) const {
    const uint64_t t = e.length;
    if (round == 1) {
      if (t < 8) {
        // Lines of 2 to 4 bytes whole; longer ones on their last 5 bytes. A 4-byte key would
        // meet random text everywhere in a large file, and check a line at each place.
        const unsigned q = t >= 5 ? 5 : static_cast<unsigned>(t);
        e.slot = FindSlot(SlotKind::kShort, q);
        e.anchor = static_cast<uint16_t>(t - q);
        e.set_failure_limit(FailureLimit(0));
        return true;
      }
      const SiteChoice best = ChooseSite(e, grams, site_levels_, avoid);
      // A line with only common sites, up to 16 bytes, is keyed on its whole text in round 3.
      // One with no site, or a longer one, is anchored on its first bytes and probed
      // everywhere: in records, the first bytes often differ where a field ends. Under 16
      // bytes, on its first 5 in the table of the short lines' last 5: one filter probed at
      // every position instead of two, each a miss once it outgrows the cache.
      if (best.q != 0 && best.seen > kCommonAnchor && t <= kShortKey) return false;
      if (best.q == 0 || best.seen > kCommonAnchor) {
        e.slot = t >= 16 ? FindSlot(SlotKind::kDense, 16) : FindSlot(SlotKind::kShort, 5);
        e.anchor = 0;
        e.set_failure_limit(FailureLimit(kCommonAnchor));
        return true;
      }
      e.slot = FindSlot(SlotKind::kSparse, best.q);
      e.anchor = static_cast<uint16_t>(best.at);
      e.set_failure_limit(FailureLimit(best.seen));
      e.failures = static_cast<uint16_t>(std::min<uint64_t>(best.seen, UINT16_MAX));
      return true;
    }
    if (round == 2) {
      if (t <= kShortKey) return false;
      // Its last bytes first, then others in turn when too many lines share those (see
      // Rechoose); `failures` counts the turns until the scan starts.
      const unsigned q = t >= 32 ? 32 : 16;
      const uint64_t last = std::min(t - q, kFarthestAnchor);
      static constexpr uint64_t kTurns[][2] = {{1, 1}, {0, 1}, {1, 2}, {1, 4}, {3, 4}};
      const auto& [share, of] = kTurns[std::min<size_t>(e.failures, std::size(kTurns) - 1)];
      e.slot = FindSlot(SlotKind::kDense, q);
      e.anchor = static_cast<uint16_t>(last * share / of);
      e.set_failure_limit(round_failure_limit_);
      return true;
    }
    if (round == 3) {
      // The anchor AnchorOnCounts chose; every hit is checked, however many.
      if (t <= kShortKey) return false;
      e.slot = FindSlot(SlotKind::kDense, kCountedGram);
      e.set_failure_limit(UINT64_MAX);
      return true;
    }
    if (t <= kShortKey) {
      e.slot = FindSlot(SlotKind::kShort, static_cast<unsigned>(t));
      e.anchor = 0;
      e.set_failure_limit(UINT64_MAX);
      return true;
    }
    e.slot = FindSlot(SlotKind::kExact, static_cast<unsigned>(t));
    e.anchor = 0;
    e.set_failure_limit(UINT64_MAX);
    return true;
  }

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
    round_ = round;
    slots_.clear();
    std::erase_if(live, [&](uint32_t j) {
      Entry& e = entries_[j];
      e.state &= kFound;
      e.failures = 0;
      return (e.state & kFound) != 0;
    });
    // The slots this round may use.
    if (round == 1) {
      site_levels_ = (1u << kLevels) - 1;
      for (unsigned q = 2; q <= 5; ++q) SlotFor(SlotKind::kShort, q);
      for (unsigned q : kGramLengths) SlotFor(SlotKind::kSparse, q);
      SlotFor(SlotKind::kDense, 16);
    } else if (round == 2) {
      for (unsigned q : {16u, 32u}) SlotFor(SlotKind::kDense, q);
      // Its few lines are settled even where their anchors are common: hits that are not the
      // line are spent up to a quarter of the text's size.
      round_failure_limit_ = limits_.failure_limit;
      if (limits_.spend_on_failures) {
        round_failure_limit_ = std::clamp<uint64_t>(size_ / 4 / std::max<size_t>(1, live.size()),
                                                    limits_.failure_limit, UINT16_MAX);
      }
    } else if (round == 3) {
      if (!AnchorOnCounts(live)) return;
      SlotFor(SlotKind::kDense, kCountedGram);
    } else {
      // Whole-line keys are probed at every position for every length: with too many lengths
      // left, the caller's way is cheaper.
      if (Lengths(live) > limits_.exact_lengths) return;
      for (uint32_t j : live) {
        const auto t = static_cast<unsigned>(entries_[j].length);
        SlotFor(t <= kShortKey ? SlotKind::kShort : SlotKind::kExact, t);
      }
    }
    LargeArray<uint8_t> takes(live.size());
    const unsigned parts = SharedParts(threads_);
    PartQueue queue(parts);
    RunParallel(threads_, [&](unsigned) {
      SpanGrams grams = Grams();
      for (unsigned part; queue.Next(part);) {
        const size_t end = PartBegin(live.size(), parts, part + 1);
        for (size_t i = PartBegin(live.size(), parts, part); i < end; ++i) {
          takes[i] = Assign(entries_[live[i]], round, grams);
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
      ThinSiteLevels(taken);
      KeyCommonLinesWhole(taken);
    }
    const double chosen = watch.Lap();
    Build(taken);
    if (round < 3) Rechoose(taken, round);
    if (round == 1) {
      for (auto& counts : counts_) counts.reset();  // their memory goes before the scan's comes
    }
    taken.ForEach([&](uint32_t j) { entries_[j].failures = 0; });
    const double built = watch.Lap();
    FilterHeads(taken);
    TraceMemory("before the scan");
    Scan();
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
        static_cast<unsigned long long>(walks_.exchange(0)),
        static_cast<unsigned long long>(checks_.exchange(0)));
    live.insert(live.end(), passed.begin(), passed.end());
    std::sort(live.begin(), live.end());
  }

  // Each gram length whose sites hold a line costs the scan a probe at a quarter of all
  // positions, however few lines it holds. The lengths holding fewest lines are given up, one by
  // one, while moving their lines to their best sites of the other lengths costs fewer hits
  // than the probes it saves. (Round 1 keeps each line's count as seen in `failures` until the
  // scan.)
  void ThinSiteLevels(const LineSet& taken) {
    std::array<size_t, kLevels> held{};
    taken.ForEach([&](uint32_t j) {
      const Slot& slot = *slots_[entries_[j].slot];
      if (slot.kind == SlotKind::kSparse) ++held[LevelOf(slot.q)];
    });
    const size_t sparse = std::accumulate(held.begin(), held.end(), size_t{0});
    std::array<unsigned, kLevels> order;
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return held[a] < held[b]; });
    const uint64_t budget = size_ / kPositionsPerCheck;
    for (unsigned level : order) {
      unsigned others = 0;
      for (unsigned l = 0; l < kLevels; ++l) {
        if (l != level && held[l] > 0) others |= 1u << l;
      }
      if (held[level] == 0) site_levels_ &= ~(1u << level);
      if (held[level] == 0 || others == 0 || held[level] > sparse / 16) continue;
      std::vector<uint32_t> lines;
      lines.reserve(held[level]);
      taken.ForEach([&](uint32_t j) {
        const Slot& slot = *slots_[entries_[j].slot];
        if (slot.kind == SlotKind::kSparse && LevelOf(slot.q) == level) lines.push_back(j);
      });
      // The hits a move adds are about how much more often its new site stands. The threads
      // stop once the sum is over the budget.
      std::vector<SiteChoice> moved(lines.size());
      std::atomic<uint64_t> extra{0};
      RunParallel(threads_, [&](unsigned t) {
        SpanGrams grams = Grams();
        uint64_t mine = 0;
        const size_t end = PartBegin(lines.size(), threads_, t + 1);
        for (size_t i = PartBegin(lines.size(), threads_, t); i < end; ++i) {
          const Entry& e = entries_[lines[i]];
          moved[i] = ChooseSite(e, grams, others, nullptr);
          mine += moved[i].q == 0 ? budget + 1
                                  : moved[i].seen - std::min<uint64_t>(moved[i].seen, e.failures);
          if (mine > budget / 64 || i + 1 == end) {
            if (extra.fetch_add(mine) + mine > budget) return;
            mine = 0;
          }
        }
      });
      if (extra > budget) continue;
      for (size_t i = 0; i < lines.size(); ++i) {
        Entry& e = entries_[lines[i]];
        e.slot = FindSlot(SlotKind::kSparse, moved[i].q);
        e.anchor = static_cast<uint16_t>(moved[i].at);
        e.set_failure_limit(FailureLimit(moved[i].seen));
        e.failures = static_cast<uint16_t>(std::min<uint64_t>(moved[i].seen, UINT16_MAX));
        ++held[LevelOf(moved[i].q)];
      }
      Trace("anchors: %zu lines moved off %u-grams, about %llu more hits\n", lines.size(),
            (level + 1) * 8, static_cast<unsigned long long>(extra.load()));
      held[level] = 0;
      site_levels_ &= ~(1u << level);
    }
  }

  // Lines under 32 bytes whose sites are common (text over a small alphabet) meet hits that
  // are not the line all over the text. Keyed on their whole text, each is
  // settled by its first hit instead. That costs a pass over the text for each length, taken
  // where the hits it saves cost more. (Round 1 keeps each line's count as seen in `failures`
  // until the scan.)
  void KeyCommonLinesWhole(const LineSet& taken) {
    constexpr unsigned kLongest = 31;
    std::array<uint64_t, kLongest + 1> hits{};
    // Sites the sample met a few times at least: fewer may be hash collisions of the counters.
    // (Lines on their first bytes have no count: they have no site, or only common ones.)
    taken.ForEach([&](uint32_t j) {
      const Entry& e = entries_[j];
      if (e.length <= kLongest && slots_[e.slot]->kind == SlotKind::kSparse &&
          e.failures >= kSampledOften * stride_) {
        hits[e.length] += e.failures;
      }
    });
    const uint64_t pass = size_ / kPositionsPerCheck;
    bool any = false;
    for (unsigned t = 0; t <= kLongest; ++t) any |= hits[t] > pass;
    if (!any) return;
    std::array<uint8_t, kLongest + 1> slot_of;
    for (unsigned t = 0; t <= kLongest; ++t) {
      slot_of[t] = hits[t] > pass ? SlotFor(t <= kShortKey ? SlotKind::kShort : SlotKind::kExact, t)
                                  : kNoSlot;
    }
    taken.ForEach([&](uint32_t j) {
      Entry& e = entries_[j];
      if (e.length > kLongest || slot_of[e.length] == kNoSlot) return;
      // Lines under 8 bytes keep their keys; longer ones keyed short are on their first bytes.
      const SlotKind kind = slots_[e.slot]->kind;
      if (kind == SlotKind::kExact || (kind == SlotKind::kShort && e.length < 8)) return;
      e.slot = slot_of[e.length];
      e.anchor = 0;
      e.set_failure_limit(UINT64_MAX);
    });
  }

  // When a round probes only tables keyed on 16 or 32 bytes at every position, and for few
  // lines (the later rounds), most of its time would go on hashing those grams everywhere. A
  // bit for the hash of each anchor's first 8 bytes lets only positions whose 8 bytes may
  // begin an anchor go on to be hashed in full: any place an anchor stands passes.
  void FilterHeads(const LineSet& taken) {
    heads_.clear();
    if (short_active_ || !exact_.empty()) return;
    size_t lines = 0;
    for (unsigned q : kGramLengths) {
      const Level& level = levels_[LevelOf(q)];
      if (level.sparse != kNoSlot || (level.dense != kNoSlot && q != 16 && q != 32)) return;
      if (level.dense != kNoSlot) lines += slots_[level.dense]->lines;
    }
    if (lines == 0 || lines > limits_.filtered_heads) return;
    const unsigned bits = std::max(12u, static_cast<unsigned>(std::bit_width(lines * 64)));
    heads_.assign((size_t{1} << bits) / 64, 0);
    heads_shift_ = 64 - bits;
    taken.ForEach([&](uint32_t j) {
      const Entry& e = entries_[j];
      if (slots_[e.slot]->kind != SlotKind::kDense) return;
      const uint64_t bit = GramHash(base_ + e.offset() + e.anchor, 8) >> heads_shift_;
      heads_[bit / 64] |= uint64_t{1} << (bit % 64);
    });
  }
  bool MayBeginAnchor(uint64_t head_hash) const {
    const uint64_t bit = head_hash >> heads_shift_;
    return (heads_[bit / 64] >> (bit % 64)) & 1;
  }

  // The short keys' filters are probed at every position. When together they outgrow the
  // cache, each is split by classes of the keys' first bytes, the same classes for all, and the
  // scan probes the positions of one class at a time (see ScanShortClasses). A byte's keys stay
  // in one class; the classes share out the keys about evenly. A byte that begins no key has no
  // class, and positions that begin with it are probed for none: no key can stand there.
  void SplitShortFilters(const std::vector<std::array<size_t, 256>>& firsts) {
    short_classes_ = 0;
    size_t filter_bytes = 0;
    std::array<size_t, 256> keys{};
    for (size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s]->kind != SlotKind::kShort || slots_[s]->lines == 0) continue;
      filter_bytes += slots_[s]->table.filter_bytes();
      for (unsigned b = 0; b < 256; ++b) keys[b] += firsts[s][b];
    }
    if (filter_bytes == 0 || filter_bytes <= limits_.cached_filter / 2) return;
    std::array<uint8_t, 256> bytes;
    std::iota(bytes.begin(), bytes.end(), 0);
    std::sort(bytes.begin(), bytes.end(), [&](uint8_t a, uint8_t b) { return keys[a] > keys[b]; });
    const auto used = static_cast<size_t>(
        std::count_if(keys.begin(), keys.end(), [](size_t k) { return k != 0; }));
    const size_t per_class = std::max<size_t>(1, limits_.cached_filter / 2);
    const size_t wanted = (filter_bytes + per_class - 1) / per_class;
    const auto classes =
        static_cast<unsigned>(std::clamp<size_t>(wanted, 1, std::min(used, kMaxClasses)));
    // The most keys first, each byte to the class with fewest so far.
    std::array<uint8_t, 256> class_of;
    class_of.fill(AnchorTable::kNoClass);
    std::vector<size_t> load(classes, 0);
    for (uint8_t b : bytes) {
      if (keys[b] == 0) break;
      const auto c =
          static_cast<uint8_t>(std::min_element(load.begin(), load.end()) - load.begin());
      class_of[b] = c;
      load[c] += keys[b];
    }
    for (size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s]->kind != SlotKind::kShort || slots_[s]->lines == 0) continue;
      std::vector<size_t> per_class(classes, 0);
      for (unsigned b = 0; b < 256; ++b) {
        if (class_of[b] != AnchorTable::kNoClass) per_class[class_of[b]] += firsts[s][b];
      }
      slots_[s]->table.SplitFilter(class_of, per_class);
    }
    short_classes_ = classes;
    short_class_of_ = class_of;
    Trace("anchors: short keys' filters split in %u classes of first bytes\n", classes);
  }

  void Build(const LineSet& taken) {
    // Each half of a table is sized for the lines that go to it, which need not be half.
    // Counted by each thread over its share of the lines, then summed.
    // The short keys' first bytes too (see SplitShortFilters).
    using Counts = std::vector<std::array<size_t, AnchorTable::kHalves>>;
    using Firsts = std::vector<std::array<size_t, 256>>;
    std::vector<Counts> counted(threads_, Counts(slots_.size()));
    std::vector<Firsts> firsts(threads_, Firsts(slots_.size()));
    RunParallel(threads_, [&](unsigned t) {
      Counts& mine = counted[t];
      taken.ForEachIn(PartBegin(taken.words(), threads_, t),
                      PartBegin(taken.words(), threads_, t + 1), [&](uint32_t j) {
                        const Entry& e = entries_[j];
                        ++mine[e.slot][AnchorTable::HalfOf(AnchorHash(e))];
                        if (slots_[e.slot]->kind == SlotKind::kShort) {
                          ++firsts[t][e.slot][AnchorFirst(e)];
                        }
                      });
    });
    Counts per_half(slots_.size());
    Firsts per_first(slots_.size());
    for (unsigned t = 0; t < threads_; ++t) {
      for (size_t s = 0; s < slots_.size(); ++s) {
        for (unsigned h = 0; h < AnchorTable::kHalves; ++h) per_half[s][h] += counted[t][s][h];
        for (unsigned b = 0; b < 256; ++b) per_first[s][b] += firsts[t][s][b];
      }
    }
    for (size_t s = 0; s < slots_.size(); ++s) {
      slots_[s]->lines += per_half[s][0] + per_half[s][1];
      if (slots_[s]->lines > 0) {
        slots_[s]->table.Reserve(std::max(per_half[s][0], per_half[s][1]));
      }
    }
    SplitShortFilters(per_first);
    Fill(taken);
    for (size_t s = 0; s < slots_.size(); ++s) {
      Trace("anchors: slot %zu kind %d q %u: %zu lines, filter %zu KB, parts 2^%u\n", s,
            static_cast<int>(slots_[s]->kind), slots_[s]->q, slots_[s]->lines,
            slots_[s]->table.filter_bytes() >> 10, slots_[s]->partition_bits);
    }
  }

  // Inserts `lines` into their tables. One thread fills each half of every table. Inserts go
  // in batches, each batch's home buckets fetched first: the tables are large.
  template <typename Lines>
  void Fill(const Lines& lines) {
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
      ForEachLine(lines, [&](uint32_t j) {
        const uint64_t hash = AnchorHash(entries_[j]);
        if (fillers > 1 && AnchorTable::HalfOf(hash) != t) return;
        // A table this round sized for no line has no filter to fetch from (Insert turns
        // such a line away).
        const AnchorTable& table = slots_[entries_[j].slot]->table;
        if (table.HasRoom(hash)) {
          table.PrefetchBucket(hash);
          if (!table.split()) table.PrefetchFilter(hash);
        }
        mine[pending] = j;
        hashes[pending++] = hash;
        if (pending == kBatch) insert_pending();
      });
      insert_pending();
    });
    for (size_t s = 0; s < slots_.size(); ++s) {
      int64_t live = slots_[s]->live.load(std::memory_order_relaxed);
      for (unsigned t = 0; t < fillers; ++t) live += inserted[t][s];
      slots_[s]->live.store(live, std::memory_order_relaxed);
      slots_[s]->active.store(live > 0, std::memory_order_relaxed);
      // Filters larger than the cache are probed in parts of about the cache's size.
      const size_t filter = slots_[s]->table.filter_bytes();
      const size_t part = std::max<size_t>(limits_.cached_filter / 8, 64);
      slots_[s]->prefetch_filter =
          slots_[s]->kind != SlotKind::kSparse && filter > limits_.cached_filter / 2;
      slots_[s]->partition_bits =
          slots_[s]->kind == SlotKind::kSparse && filter > limits_.cached_filter
              ? std::clamp<unsigned>(static_cast<unsigned>(std::bit_width(filter / part)), 1, 8)
              : 0;
    }
    // What the scan probes: the slots that hold a line, by kind and gram length.
    short_active_ = false;
    std::fill(std::begin(short_slot_), std::end(short_slot_), kNoSlot);
    short_longest_ = 0;
    for (auto& level : levels_) level = {};
    exact_.clear();
    for (size_t s = 0; s < slots_.size(); ++s) {
      const Slot& slot = *slots_[s];
      if (!slot.active.load(std::memory_order_relaxed)) continue;
      const auto index = static_cast<uint8_t>(s);
      switch (slot.kind) {
        case SlotKind::kShort:
          short_active_ = true;
          short_slot_[slot.q] = index;
          short_longest_ = std::max(short_longest_, slot.q);
          break;
        case SlotKind::kSparse:
          levels_[LevelOf(slot.q)].sparse = index;
          break;
        case SlotKind::kDense:
          levels_[LevelOf(slot.q)].dense = index;
          break;
        case SlotKind::kExact:
          exact_.push_back(index);
          break;
      }
    }
  }

  // Lines turned away because too many others had taken the same site choose again, passing
  // over the crowded sites: so many lines sharing a gram means the gram is common.
  // In round 2, they take the next place in the line in turn.
  void Rechoose(const LineSet& taken, int round) {
    std::unordered_set<uint64_t> avoid;
    const int passes = round == 1 ? 2 : 4;
    for (int pass = 0; pass < passes; ++pass) {
      std::vector<uint32_t> crowded;
      taken.ForEach([&](uint32_t j) {
        Entry& e = entries_[j];
        if ((e.state & (kInTable | kFound)) || slots_[e.slot]->kind == SlotKind::kShort ||
            (round == 1 && slots_[e.slot]->kind != SlotKind::kSparse)) {
          return;
        }
        crowded.push_back(j);
        if (round == 1) {
          avoid.insert(GramHash(base_ + e.offset() + e.anchor, slots_[e.slot]->q));
        } else {
          ++e.failures;
        }
      });
      if (crowded.empty()) return;
      std::vector<uint8_t> takes(crowded.size());
      RunParallel(threads_, [&](unsigned t) {
        SpanGrams grams = Grams();
        const size_t end = PartBegin(crowded.size(), threads_, t + 1);
        for (size_t i = PartBegin(crowded.size(), threads_, t); i < end; ++i) {
          takes[i] = Assign(entries_[crowded[i]], round, grams, &avoid);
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

  // Returns whether the line went into its table.
  bool Insert(uint32_t j, uint64_t hash) {
    Entry& e = entries_[j];
    AnchorTable& table = slots_[e.slot]->table;
    if (!table.HasRoom(hash)) return false;  // sized before this line chose it
    // A line that chose a short key after the split (see Rechoose), with a first byte that
    // begins none of the others, waits for the next round.
    if (table.split() && !table.TakesFirst(AnchorFirst(e))) return false;
    const uint16_t tag = AnchorTable::Tag(hash);
    unsigned same = 0;
    for (size_t bucket = table.Home(hash);; bucket = table.Next(bucket)) {
      const uint64_t word = table.Load(bucket);
      for (unsigned lane = 0; lane < AnchorTable::kLanes; ++lane) {
        const uint16_t seen = AnchorTable::Lane(word, lane);
        if (seen == AnchorTable::kEmpty) {
          e.state |= kInTable;
          table.Set(bucket, lane, tag);
          if (table.split()) {
            table.AdmitAt(hash, AnchorFirst(e));
          } else {
            table.Admit(hash);
          }
          table.SetId(bucket, lane, j);
          return true;
        }
        // Every position probes a dense table: a key shared there costs a check for each line
        // at every place the key stands.
        // Round 3 counted its hits beforehand, shared anchors included.
        const unsigned limit = round_ == 3 ? UINT_MAX
                               : slots_[e.slot]->kind == SlotKind::kDense
                                   ? std::min(limits_.group_limit, kDenseGroup)
                                   : limits_.group_limit;
        if (seen == tag && AnchorHash(entries_[table.id(bucket, lane)]) == hash) {
          if (++same > limit) return false;  // left for the next round
          // Both are probed at each other's places: the scan skips only unshared anchors'.
          e.state |= kShared;
          entries_[table.id(bucket, lane)].state |= kShared;
        }
      }
    }
  }

  // The distinct lines split in `parts` of about the same number of bytes (one a thread unless
  // asked).
  std::vector<size_t> ScanBounds(unsigned parts = 0) const {
    if (parts == 0) parts = threads_;
    std::vector<size_t> bounds(parts + 1, distinct_.size());
    bounds[0] = 0;
    for (unsigned t = 1; t < parts; ++t) {
      const uint64_t offset = PartBegin(size_, parts, t);
      bounds[t] = std::lower_bound(distinct_.begin(), distinct_.end(), offset,
                                   [](const DistinctLine& l, uint64_t v) { return l.offset < v; }) -
                  distinct_.begin();
    }
    return bounds;
  }

  // Round 3: the few long lines that the sampled counts could not settle. Every 16-gram of
  // theirs (up to kCountedPositions a line) is counted over the same spans the scan covers, and
  // each line is anchored on its rarest one. The hits the scan will check are then known: when
  // they come to more than an eighth of the text's size (a text with no rare gram, such as one
  // over two letters), the round is left to the next one. Counts only choose anchors; the
  // scan's checks decide.
  bool AnchorOnCounts(const std::vector<uint32_t>& live) {
    Stopwatch watch;
    std::vector<uint32_t> lines;
    for (uint32_t j : live) {
      if (entries_[j].length > kShortKey) lines.push_back(j);
    }
    if (lines.empty() || lines.size() > limits_.counted_lines) return false;
    const auto positions = [&](const Entry& e) {
      return std::min<uint64_t>({e.length - kCountedGram, kCountedPositions - 1, kFarthestAnchor}) +
             1;
    };
    // The grams' own hashes key this table: unlike anchors, they are not chosen by hash.
    const auto hash_at = [&](uint64_t at) { return GramHash(base_ + at, kCountedGram); };
    uint64_t total = 0;
    for (uint32_t j : lines) total += positions(entries_[j]);
    if (total > kCountedGrams) return false;
    // Each line's grams once, then how many lines hold each gram.
    std::vector<uint64_t> grams, own;
    grams.reserve(total);
    for (uint32_t j : lines) {
      const Entry& e = entries_[j];
      own.clear();
      for (uint64_t i = 0; i < positions(e); ++i) own.push_back(hash_at(e.offset() + i));
      std::sort(own.begin(), own.end());
      grams.insert(grams.end(), own.begin(), std::unique(own.begin(), own.end()));
    }
    std::sort(grams.begin(), grams.end());
    std::vector<uint32_t> holders;  // by distinct gram
    size_t kept = 0;
    for (size_t g = 0; g < grams.size(); ++g) {
      if (kept > 0 && grams[kept - 1] == grams[g]) {
        ++holders.back();
      } else {
        grams[kept++] = grams[g];
        holders.push_back(1);
      }
    }
    grams.resize(kept);
    AnchorTable table;
    table.Reserve(grams.size());
    for (size_t g = 0; g < grams.size(); ++g) {
      for (size_t bucket = table.Home(grams[g]);; bucket = table.Next(bucket)) {
        const uint64_t word = table.Load(bucket);
        if (!AnchorTable::HasEmpty(word)) continue;
        unsigned lane = 0;
        while (AnchorTable::Lane(word, lane) != AnchorTable::kEmpty) ++lane;
        table.Set(bucket, lane, AnchorTable::Tag(grams[g]));
        table.SetId(bucket, lane, static_cast<uint32_t>(g));
        table.Admit(grams[g]);
        break;
      }
    }
    // The index of `hash` in `grams`, or none.
    const auto find = [&](uint64_t hash) -> size_t {
      const uint16_t tag = AnchorTable::Tag(hash);
      for (size_t bucket = table.Home(hash);; bucket = table.Next(bucket)) {
        const uint64_t word = table.Load(bucket);
        for (unsigned lane = 0; lane < AnchorTable::kLanes; ++lane) {
          if (AnchorTable::Lane(word, lane) == tag && grams[table.id(bucket, lane)] == hash) {
            return table.id(bucket, lane);
          }
        }
        if (AnchorTable::HasEmpty(word)) return SIZE_MAX;
      }
    };
    // A gram held by n of these lines stands at least n times: when even the fewest holders
    // come to too many hits, the pass is not worth making (lines that all look alike).
    const uint64_t budget = std::max<uint64_t>(size_ / 8, 1 << 20);
    uint64_t least = 0;
    for (uint32_t j : lines) {
      const Entry& e = entries_[j];
      uint64_t fewest = UINT64_MAX;
      for (uint64_t i = 0; i < positions(e); ++i) {
        fewest = std::min<uint64_t>(fewest, holders[find(hash_at(e.offset() + i))]);
      }
      least += fewest;
    }
    if (least > budget) {
      Trace("anchors: %zu lines share their grams too much to count them\n", lines.size());
      return false;
    }
    // Counted per thread, then summed.
    const std::vector<size_t> bounds = ScanBounds();
    std::vector<std::vector<uint32_t>> counts(threads_);
    RunParallel(threads_, [&](unsigned t) {
      std::vector<uint32_t>& mine = counts[t];
      mine.assign(grams.size(), 0);
      SpanGrams span = Grams();
      for (size_t d = bounds[t]; d < bounds[t + 1]; ++d) {
        const auto [begin, end] = SpanOf(distinct_[d]);
        const size_t length = end - begin;
        for (size_t first = 0; first + kCountedGram <= length; first += kBlock) {
          span.Load(base_ + begin + first, std::min(length - first, kBlock + kCountedGram - 1));
          const uint64_t* hashes = span.Hashes(kCountedGram);
          const size_t count = std::min(kBlock, length - first - kCountedGram + 1);
          for (size_t i = 0; i < count; ++i) {
            const uint64_t hash = hashes[i];
            if (!table.MayHold(hash)) continue;
            const size_t g = find(hash);
            if (g != SIZE_MAX && mine[g] != UINT32_MAX) ++mine[g];
          }
        }
      }
    });
    for (unsigned t = 1; t < threads_; ++t) {
      for (size_t g = 0; g < grams.size(); ++g) {
        counts[0][g] = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{counts[0][g]} + counts[t][g], UINT32_MAX));
      }
    }
    uint64_t hits = 0;
    for (uint32_t j : lines) {
      Entry& e = entries_[j];
      uint64_t best = UINT64_MAX;
      for (uint64_t i = 0; i < positions(e); ++i) {
        const size_t g = find(hash_at(e.offset() + i));
        const uint64_t seen = g == SIZE_MAX ? 0 : counts[0][g];
        if (seen < best) {
          best = seen;
          e.anchor = static_cast<uint16_t>(i);
        }
      }
      hits += best;
    }
    const bool take = hits <= budget;
    Trace("anchors: counted %zu grams of %zu lines in %.3f s: %llu hits to check%s\n", grams.size(),
          lines.size(), watch.Lap(), static_cast<unsigned long long>(hits),
          take ? "" : ", too many");
    return take;
  }

  void Scan() {
    // Parts with more hits than others take longer too.
    const unsigned parts = SharedParts(threads_);
    const std::vector<size_t> bounds = ScanBounds(parts);
    PartQueue queue(parts);
    // Round 1 is most of the work; the first thread speaks for all. The short keys' classes,
    // when split, take about a third of it.
    const double from = round_ == 1 ? 0.05 : 0.9, to = round_ == 1 ? 0.9 : 1.0;
    const bool classes = short_classes_ != 0 && short_active_;
    const double middle = classes ? from + (to - from) / 3 : from;
    if (classes) {
      PhaseProgress passes(progress_, Phase::kClassifying, from, middle);
      ScanShortClasses(bounds, passes);
    }
    PhaseProgress reporter(progress_, Phase::kClassifying, middle, to);
    RunParallel(threads_, [&](unsigned t) {
      SpanGrams grams = Grams();
      for (unsigned part; queue.Next(part);) {
        if (t == 0) reporter.Reach(part, parts);
        ScanLines(bounds[part], bounds[part + 1], grams);
      }
      FlushAllDeferred();
      Drain();
    });
    // The first line has no separator before it; where it stands again later, that copy has
    // one, and an occurrence may begin on it.
    if (first_line_again_ != kNoOffset && !distinct_.empty()) {
      SpanGrams grams = Grams();
      const uint64_t begin = first_line_again_ - 1;
      ScanSpan(begin, std::min<uint64_t>(begin + distinct_[0].length + 2, size_), grams, {});
      FlushAllDeferred();
      Drain();
    }
  }

  // A distinct line widened by the bytes around it.
  struct Span {
    uint64_t begin;
    uint64_t end;
  };
  Span SpanOf(const DistinctLine& line) const {
    return {line.offset == 0 ? 0 : line.offset - 1,
            std::min<uint64_t>(line.offset + line.length + 1, size_)};
  }

  // Spans in text order, joined into runs where at most `gap` bytes part them; `scan` gets
  // each run. Probing a run's positions between spans settles no line wrongly: every hit is
  // compared in full, and a gram across a separator is no anchor's.
  template <typename Scan>
  class SpanRuns {
   public:
    SpanRuns(uint64_t gap, Scan scan) : gap_(gap), scan_(scan) {}
    void Add(Span span) {
      if (open_ && span.begin <= run_.end + gap_) {
        run_.end = std::max(run_.end, span.end);
        return;
      }
      Close();
      run_ = span;
      open_ = true;
    }
    void Close() {
      if (open_) scan_(run_.begin, run_.end);
      open_ = false;
    }

   private:
    uint64_t gap_;
    Scan scan_;
    Span run_{0, 0};
    bool open_ = false;
  };

  // Scans distinct lines [first, last), each widened by the bytes around it.
  void ScanLines(size_t first, size_t last, SpanGrams& grams) {
    if (first == last) return;
    if (!heads_.empty()) {
      // No line's own anchor is passed over here, so spans that meet or overlap (lines next
      // to each other in the text) are scanned as one: each position once, and no cost per
      // line.
      SpanRuns runs(0, [&](uint64_t begin, uint64_t end) { ScanHeads(begin, end, grams); });
      for (size_t d = first; d < last; ++d) runs.Add(SpanOf(distinct_[d]));
      runs.Close();
      return;
    }
    // The entries, in the same order as the lines: each line's own anchor is skipped when
    // no other line shares it (it can only meet the line itself there).
    const Entry* entries = entries_.data();
    const size_t count = entries_.size();
    size_t next =
        std::partition_point(entries, entries + count,
                             [&](const Entry& e) { return e.offset() < distinct_[first].offset; }) -
        entries;
    // The short keys are probed at every position, over runs: spans that meet, or that only a
    // few bytes part (later copies of short lines), go as one, so that the filter words are
    // fetched ahead across lines.
    SpanRuns short_runs(kShortRunGap, [&](uint64_t begin, uint64_t end) { ScanShort(begin, end); });
    for (size_t d = first; d < last; ++d) {
      const DistinctLine& line = distinct_[d];
      const Span span = SpanOf(line);
      if (short_active_ && short_classes_ == 0) short_runs.Add(span);
      OwnAnchor own;
      if (next < count && entries_[next].offset() == line.offset) {
        Entry& e = entries_[next++];
        // Only round 1 has sparse slots; other lines' states are from earlier rounds.
        const uint8_t state = std::atomic_ref<uint8_t>(e.state).load(std::memory_order_relaxed);
        if (round_ == 1 && (state & (kInTable | kShared)) == kInTable &&
            slots_[e.slot]->kind == SlotKind::kSparse) {
          own = {e.slot, e.offset() + e.anchor};
        }
      }
      ScanSpan(span.begin, span.end, grams, own, /*short_too=*/false);
    }
    short_runs.Close();
  }

  // A line's own anchor: where in the text, and in which slot.
  struct OwnAnchor {
    uint8_t slot = kNoSlot;
    uint64_t at = UINT64_MAX;
  };

  void ScanSpan(size_t begin, size_t end, SpanGrams& grams, const OwnAnchor& own,
                bool short_too = true) {
    if (!heads_.empty()) {
      ScanHeads(begin, end, grams);
      return;
    }
    if (short_active_ && short_too) ScanShort(begin, end);
    const size_t length = end - begin;
    for (size_t first = 0; first + 8 <= length; first += kBlock) {
      bool loaded = false;
      for (unsigned q : kGramLengths) {
        const Level& level = levels_[LevelOf(q)];
        if (level.sparse == kNoSlot && level.dense == kNoSlot) continue;
        if (first + q > length) break;
        if (!loaded) {
          grams.Load(base_ + begin + first, std::min(length - first, kBlock + 31));
          loaded = true;
        }
        const size_t count = std::min(kBlock, length - first - q + 1);
        ProbeGrams(level, grams.Hashes(q), count, begin + first, own);
      }
    }
    for (uint8_t s : exact_) ScanExact(begin, end, s);
  }

  // The dense tables, past the filter of anchors' first 8 bytes (see FilterHeads). Where the
  // filter lets many positions through (lines that are pieces of one another), the rest of the
  // block goes the usual way, all positions hashed eight at a time.
  void ScanHeads(size_t begin, size_t end, SpanGrams& grams) {
    const size_t length = end - begin;
    for (size_t first = 0; first + 16 <= length; first += kBlock) {
      grams.Load(base_ + begin + first, std::min(length - first, kBlock + 31));
      const uint64_t* heads = grams.Hashes(8);
      const size_t count = std::min(kBlock, length - first - 16 + 1);
      size_t passed = 0;
      for (size_t i = SkipHeads(heads, count); i < count;
           i += 1 + SkipHeads(heads + i + 1, count - i - 1)) {
        if (!MayBeginAnchor(heads[i])) continue;
        if (++passed > kHeadsPassed) {
          for (unsigned q : {16u, 32u}) {
            const Level& level = levels_[LevelOf(q)];
            if (level.dense == kNoSlot || first + i + q > length) continue;
            const size_t grams_here = std::min(kBlock, length - first - q + 1);
            ProbeGrams(level, grams.Hashes(q) + i, grams_here - i, begin + first + i, {});
          }
          break;
        }
        const size_t at = begin + first + i;
        for (unsigned q : {16u, 32u}) {
          const uint8_t s = levels_[LevelOf(q)].dense;
          if (s == kNoSlot || first + i + q > length) continue;
          Slot& slot = *slots_[s];
          const uint64_t hash = TableHash(GramHash(base_ + at, q));
          if (slot.table.MayHold(hash)) Probe(slot, hash, at);
        }
      }
    }
  }

  // How many of the `count` heads from `heads` on are passed over, eight at a time, as
  // unable to begin an anchor: those before the first that may, or before the last few.
  size_t SkipHeads(const uint64_t* heads, size_t count) const {
#if QUILLMERE_HAS_WIDE
    if (wide_) return SkipHeadsWide(heads, count);
#endif
    (void)heads;
    (void)count;
    return 0;
  }
#if QUILLMERE_HAS_WIDE
  // base[index] for each lane: eight plain loads, which beat one gather on this kind of
  // processor.
  QUILLMERE_WIDE static __m512i LoadWordsWide(const uint64_t* base, __m512i index) {
    alignas(64) uint64_t at[8];
    _mm512_store_si512(at, index);
    alignas(64) uint64_t words[8];
    for (unsigned lane = 0; lane < 8; ++lane) words[lane] = base[at[lane]];
    return _mm512_load_si512(words);
  }

  QUILLMERE_WIDE size_t SkipHeadsWide(const uint64_t* heads, size_t count) const {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(heads_shift_));
    const __m512i low6 = _mm512_set1_epi64(63);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      const __m512i bit = _mm512_srl_epi64(_mm512_loadu_si512(heads + i), shift);
      const __m512i words = LoadWordsWide(heads_.data(), _mm512_srli_epi64(bit, 6));
      const __mmask8 may = _mm512_test_epi64_mask(
          words, _mm512_sllv_epi64(_mm512_set1_epi64(1), _mm512_and_si512(bit, low6)));
      if (may != 0) return i + static_cast<size_t>(__builtin_ctz(may));
    }
    return i;
  }
#endif

  // The slots of one gram length that this round probes.
  struct Level {
    uint8_t sparse = kNoSlot;
    uint8_t dense = kNoSlot;
  };

  // Probes a level's slots with the `count` grams whose hashes are given, the first of them at
  // text position `at`.
  void ProbeGrams(const Level& level, const uint64_t* hashes, size_t count, size_t at,
                  const OwnAnchor& own) {
    const uint64_t skip = own.slot == level.sparse ? own.at : UINT64_MAX;
#if QUILLMERE_HAS_WIDE
    if (wide_) {
      ProbeGramsWide(level, hashes, count, at, skip);
      return;
    }
#endif
    Slot* sparse = level.sparse == kNoSlot ? nullptr : slots_[level.sparse].get();
    Slot* dense = level.dense == kNoSlot ? nullptr : slots_[level.dense].get();
    for (size_t i = 0; i < count; ++i) {
      const bool site = IsSite(hashes[i]);
      if (!dense && !site) continue;
      const uint64_t hash = TableHash(hashes[i]);
      if (site && sparse && at + i != skip) ProbeSite(*sparse, level.sparse, hash, at + i);
      if (dense && dense->table.MayHold(hash)) Probe(*dense, hash, at + i);
    }
  }

#if QUILLMERE_HAS_WIDE
  QUILLMERE_WIDE static __m512i TableHashWide(__m512i h) {
    h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 30)),
                           _mm512_set1_epi64(static_cast<long long>(0xbf58476d1ce4e5b9ull)));
    h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 27)),
                           _mm512_set1_epi64(static_cast<long long>(0x94d049bb133111ebull)));
    return _mm512_xor_si512(h, _mm512_srli_epi64(h, 31));
  }

  // Positions ahead whose filter words are fetched while probing: tables probed at every
  // position have filters too large for the cache on large texts.
  static constexpr size_t kFilterLead = 64;
  QUILLMERE_WIDE static void PrefetchFilterWide(const AnchorTable& table, __m512i hash) {
    alignas(64) uint64_t words[8];
    _mm512_store_si512(
        words, _mm512_srl_epi64(hash, _mm_cvtsi32_si128(static_cast<int>(table.filter_shift()))));
    for (uint64_t word : words) __builtin_prefetch(table.filter() + word);
  }

  // Lanes of `hash` (within `lanes`) that the table's filter lets through.
  QUILLMERE_WIDE static __mmask8 FilterWide(const AnchorTable& table, __m512i hash,
                                            __mmask8 lanes) {
    if (lanes == 0) return 0;
    return TestFilterWide(
        table, _mm512_srl_epi64(hash, _mm_cvtsi32_si128(static_cast<int>(table.filter_shift()))),
        hash, lanes);
  }
  // The same with each lane's filter word given.
  QUILLMERE_WIDE static __mmask8 TestFilterWide(const AnchorTable& table, __m512i index,
                                                __m512i hash, __mmask8 lanes) {
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i low6 = _mm512_set1_epi64(63);
    const __m512i bits = _mm512_ternarylogic_epi64(
        _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 16), low6)),
        _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 22), low6)),
        _mm512_sllv_epi64(one, _mm512_and_si512(_mm512_srli_epi64(hash, 28), low6)), 0xfe);
    const __m512i words = LoadWordsWide(table.filter(), index);
    return _mm512_mask_cmpeq_epi64_mask(lanes, _mm512_and_si512(words, bits), bits);
  }

  QUILLMERE_WIDE void ProbeHits(Slot& slot, __m512i hash, __mmask8 hits, size_t at) {
    alignas(64) uint64_t hashes[8];
    _mm512_store_si512(hashes, hash);
    while (hits != 0) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
      hits = static_cast<__mmask8>(hits & (hits - 1));
      Probe(slot, hashes[lane], at + lane);
    }
  }

  // Eight grams at a time: which are sites (they wait in their slot's queue), their table
  // hashes, and eight filter words at once for a slot probed at every position. Only filter
  // hits go on, one by one.
  QUILLMERE_WIDE void ProbeGramsWide(const Level& level, const uint64_t* hashes, size_t count,
                                     size_t at, uint64_t skip) {
    Slot* sparse = level.sparse == kNoSlot ? nullptr : slots_[level.sparse].get();
    Slot* dense = level.dense == kNoSlot ? nullptr : slots_[level.dense].get();
    const __m512i site_limit = _mm512_set1_epi64(static_cast<long long>(1ull << (64 - kSiteBits)));
    for (size_t i = 0; i < count; i += 8) {
      const __mmask8 valid =
          count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
      const __m512i raw = _mm512_loadu_si512(hashes + i);
      const __mmask8 sites = sparse ? _mm512_mask_cmplt_epu64_mask(valid, raw, site_limit) : 0;
      if (sites == 0 && !dense) continue;
      if (sites != 0) {
        __mmask8 lanes = sites;
        if (skip - at - i < 8) lanes = static_cast<__mmask8>(lanes & ~(1u << (skip - at - i)));
        QueueSitesWide(*sparse, level.sparse, TableHashWide(raw), lanes, at + i);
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

  // ShortKey of eight positions at once, from the 8 bytes at each and the 8 after them; the
  // first 8 bytes' hash is kept for all the keys longer than 8.
  struct ShortKeysWide {
    __m512i words;
    __m512i next;
    __m512i head = _mm512_setzero_si512();
    bool head_hashed = false;
    QUILLMERE_WIDE __m512i Of(unsigned q) {
      if (q <= 8) {
        return MixGramWide(
            _mm512_and_si512(words, _mm512_set1_epi64(static_cast<long long>(GramMask(q)))));
      }
      if (!head_hashed) {
        head = MixGramWide(words);
        head_hashed = true;
      }
      const __m512i tail = MixGramWide(
          _mm512_and_si512(next, _mm512_set1_epi64(static_cast<long long>(GramMask(q - 8)))));
      return MixGramWide(_mm512_xor_si512(head, _mm512_rol_epi64(tail, 23)));
    }
  };

  // The short slots eight positions at a time: the eight grams from one 16-byte load.
  QUILLMERE_WIDE void ScanShortWide(size_t begin, size_t end) {
    alignas(64) static constexpr uint8_t kWindows[64] = {
        0, 1,  2,  3,  4, 5, 6, 7, 1,  2,  3,  4,  5, 6, 7, 8,  2,  3,  4,  5, 6, 7,
        8, 9,  3,  4,  5, 6, 7, 8, 9,  10, 4,  5,  6, 7, 8, 9,  10, 11, 5,  6, 7, 8,
        9, 10, 11, 12, 6, 7, 8, 9, 10, 11, 12, 13, 7, 8, 9, 10, 11, 12, 13, 14};
    const __m512i windows = _mm512_load_si512(kWindows);
    for (size_t at = begin; at + 2 <= end; at += 8) {
      const __m512i words = WordsAt(windows, at);
      const __m512i next = short_longest_ > 8 ? WordsAt(windows, at + 8) : words;
      ShortKeysWide key{words, next};
      for (unsigned q = 2; q <= short_longest_; ++q) {
        const uint8_t s = short_slot_[q];
        if (s == kNoSlot || at + q > end) continue;
        Slot& slot = *slots_[s];
        if (!slot.active.load(std::memory_order_relaxed)) continue;
        // Lanes whose gram fits in the span.
        const size_t fits = std::min<size_t>(8, end - q - at + 1);
        const __mmask8 lanes = static_cast<__mmask8>((1u << fits) - 1);
        const __m512i hash = key.Of(q);
        if (slot.prefetch_filter && q <= 8 && at + kFilterLead + 16 <= end) {
          const __m512i ahead = WordsAt(windows, at + kFilterLead);
          PrefetchFilterWide(slot.table,
                             MixGramWide(_mm512_and_si512(
                                 ahead, _mm512_set1_epi64(static_cast<long long>(GramMask(q))))));
        }
        const __mmask8 hits = FilterWide(slot.table, hash, lanes);
        if (hits != 0) ProbeHits(slot, hash, hits, at);
      }
    }
  }

#endif

  // The short keys of split filters (see SplitShortFilters), before the rest of the scan: each
  // part's runs of spans are scanned once for each class, only that class's positions probed.
  // Through a class's pass its range of each filter stays in the cache; the part's text, read
  // once a class, comes in order.
  void ScanShortClasses(const std::vector<size_t>& bounds, PhaseProgress& reporter) {
    const auto parts = static_cast<unsigned>(bounds.size() - 1);
    PartQueue queue(parts);
    RunParallel(threads_, [&](unsigned t) {
      std::vector<Span> runs;
      for (unsigned part; queue.Next(part);) {
        if (t == 0) reporter.Reach(part, parts);
        runs.clear();
        SpanRuns joined(kShortRunGap, [&](uint64_t begin, uint64_t end) {
          runs.push_back({begin, end});
        });
        for (size_t d = bounds[part]; d < bounds[part + 1]; ++d) joined.Add(SpanOf(distinct_[d]));
        joined.Close();
        for (unsigned c = 0; c < short_classes_; ++c) {
          for (const Span& run : runs) ScanShortClass(run.begin, run.end, c);
        }
      }
      Drain();
    });
  }

  // The positions in [begin, end) whose first byte is of class c, probed in the short slots.
  void ScanShortClass(size_t begin, size_t end, unsigned c) {
#if QUILLMERE_HAS_WIDE
    if (wide_) {
      ScanShortClassWide(begin, end, c);
      return;
    }
#endif
    for (size_t at = begin; at + 2 <= end; ++at) {
      if (short_class_of_[static_cast<uint8_t>(base_[at])] == c) ProbeShortAt(at, end);
    }
  }

  // Every short slot's key at `at`, in a span or run that ends at `end`, one at a time.
  void ProbeShortAt(size_t at, size_t end) {
    const auto first = static_cast<uint8_t>(base_[at]);
    const uint64_t word = LoadGram(base_, size_, at);
    const uint64_t next = LoadGram(base_, size_, at + 8);
    for (unsigned q = 2; q <= short_longest_; ++q) {
      const uint8_t s = short_slot_[q];
      if (s == kNoSlot || at + q > end) continue;
      Slot& slot = *slots_[s];
      if (!slot.active.load(std::memory_order_relaxed)) continue;
      const uint64_t hash = ShortKey(word, next, q);
      if (slot.table.MayHoldAt(hash, first)) Probe(slot, hash, at);
    }
  }

#if QUILLMERE_HAS_WIDE
  // Positions of a class gathered from 64 bytes at a time, then probed eight at a time.
  static constexpr size_t kClassBatch = 64;
  // Bytes of text fetched ahead: read once for each class, it comes from memory each time.
  static constexpr size_t kClassTextLead = 1024;
  QUILLMERE_WIDE void ScanShortClassWide(size_t begin, size_t end, unsigned c) {
    const uint8_t* classes = short_class_of_.data();
    const __m512i table0 = _mm512_loadu_si512(classes);
    const __m512i table1 = _mm512_loadu_si512(classes + 64);
    const __m512i table2 = _mm512_loadu_si512(classes + 128);
    const __m512i table3 = _mm512_loadu_si512(classes + 192);
    const __m512i wanted = _mm512_set1_epi8(static_cast<char>(c));
    alignas(64) uint64_t ats[2 * kClassBatch];
    size_t count = 0;
    for (size_t at = begin; at + 2 <= end; at += 64) {
      // Positions from `at` on whose grams of 2 bytes fit.
      const size_t here = std::min<size_t>(64, end - 1 - at);
      const __mmask64 valid = here == 64 ? ~__mmask64{0} : (__mmask64{1} << here) - 1;
      __builtin_prefetch(base_ + at + kClassTextLead);
      const __m512i bytes = _mm512_maskz_loadu_epi8(valid, base_ + at);
      // Each byte's class: two tables of 128 by the low 7 bits, picked by the top bit.
      const __m512i low = _mm512_permutex2var_epi8(table0, bytes, table1);
      const __m512i high = _mm512_permutex2var_epi8(table2, bytes, table3);
      const __m512i of = _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), low, high);
      for (uint64_t mine = _mm512_mask_cmpeq_epi8_mask(valid, of, wanted); mine != 0;
           mine &= mine - 1) {
        ats[count++] = at + static_cast<size_t>(__builtin_ctzll(mine));
      }
      if (count >= kClassBatch) {
        ProbeClassWide(ats, count, end, c);
        count = 0;
      }
    }
    ProbeClassWide(ats, count, end, c);
  }

  // The grams at `count` positions of class c, all before `end`.
  QUILLMERE_WIDE void ProbeClassWide(const uint64_t* ats, size_t count, size_t end, unsigned c) {
    const __m512i limit = _mm512_set1_epi64(static_cast<long long>(end));
    for (size_t i = 0; i < count; i += 8) {
      const __mmask8 lanes =
          count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
      const __m512i at = _mm512_maskz_loadu_epi64(lanes, ats + i);
      const size_t last = ats[std::min(count, i + 8) - 1];
      __m512i words, next;
      if (last + 16 <= size_) {
        words = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), lanes, at, base_, 1);
        next = short_longest_ > 8
                   ? _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), lanes, at, base_ + 8, 1)
                   : words;
      } else {
        // Near the end of the text: zeros past it.
        alignas(64) uint64_t first[8] = {}, second[8] = {};
        for (size_t lane = 0; i + lane < count && lane < 8; ++lane) {
          first[lane] = LoadGram(base_, size_, ats[i + lane]);
          second[lane] = LoadGram(base_, size_, ats[i + lane] + 8);
        }
        words = _mm512_load_si512(first);
        next = _mm512_load_si512(second);
      }
      ShortKeysWide key{words, next};
      for (unsigned q = 2; q <= short_longest_; ++q) {
        const uint8_t s = short_slot_[q];
        if (s == kNoSlot) continue;
        Slot& slot = *slots_[s];
        if (!slot.active.load(std::memory_order_relaxed)) continue;
        // Lanes whose gram fits in the run.
        const __mmask8 fits =
            _mm512_mask_cmple_epu64_mask(lanes, _mm512_add_epi64(at, _mm512_set1_epi64(q)), limit);
        if (fits == 0) continue;
        const __m512i hash = key.Of(q);
        const AnchorTable::Range range = slot.table.ClassRange(c);
        const __m512i index = _mm512_add_epi64(
            _mm512_set1_epi64(static_cast<long long>(range.start)),
            _mm512_srli_epi64(
                _mm512_mul_epu32(_mm512_srli_epi64(hash, 34),
                                 _mm512_set1_epi64(static_cast<long long>(range.size))),
                30));
        const __mmask8 hits = TestFilterWide(slot.table, index, hash, fits);
        if (hits == 0) continue;
        alignas(64) uint64_t hashes[8];
        _mm512_store_si512(hashes, hash);
        for (__mmask8 left = hits; left != 0; left = static_cast<__mmask8>(left & (left - 1))) {
          const unsigned lane = static_cast<unsigned>(__builtin_ctz(left));
          Probe(slot, hashes[lane], ats[i + lane]);
        }
      }
    }
  }

  // Sites wait, packed, in a queue per slot, and go through it in a tight loop: a quarter of
  // the positions are sites, a varying few of each eight, and testing them as they come
  // branches at random.
  QUILLMERE_WIDE void QueueSitesWide(Slot& slot, uint8_t index, __m512i hash, __mmask8 lanes,
                                     size_t at) {
    SiteQueue& queue = SiteQueueOf(index);
    _mm512_storeu_si512(queue.hashes + queue.count, _mm512_maskz_compress_epi64(lanes, hash));
    const __m512i positions = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(at)),
                                               _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    _mm512_storeu_si512(queue.ats + queue.count, _mm512_maskz_compress_epi64(lanes, positions));
    queue.count += static_cast<size_t>(__builtin_popcount(lanes));
    if (queue.count > SiteQueue::kSize - 8) FlushSiteQueue(slot, index, queue);
  }

  // Lane i: the 8 bytes from `at + i`, zeros past the end of the text.
  QUILLMERE_WIDE __m512i WordsAt(__m512i windows, size_t at) const {
    const size_t left = at < size_ ? size_ - at : 0;
    const __mmask16 load_mask =
        left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
    const __m128i bytes = _mm_maskz_loadu_epi8(load_mask, base_ + at);
    return _mm512_permutexvar_epi8(windows, _mm512_castsi128_si512(bytes));
  }
#endif

  void ScanShort(size_t begin, size_t end) {
    if (short_classes_ != 0) {
      for (unsigned c = 0; c < short_classes_; ++c) ScanShortClass(begin, end, c);
      return;
    }
#if QUILLMERE_HAS_WIDE
    if (wide_) {
      ScanShortWide(begin, end);
      return;
    }
#endif
    for (size_t at = begin; at + 2 <= end; ++at) ProbeShortAt(at, end);
  }

  void ScanExact(size_t begin, size_t end, uint8_t s) {
    Slot& slot = *slots_[s];
    const uint64_t q = slot.q;
    if (end - begin < q) return;
    uint64_t rolling = RollingHash(base_ + begin, q);
    for (size_t at = begin;; ++at) {
      const uint64_t hash = MixAll(rolling);
      if (slot.table.MayHold(hash)) Probe(slot, hash, at);
      if (at + q >= end) break;
      rolling = rolling * kRollBase - static_cast<uint8_t>(base_[at]) * slot.roll_power +
                static_cast<uint8_t>(base_[at + q]);
    }
  }

  // A site's probe of a sparse table: at once when its filter stays in the cache; otherwise
  // into the thread's buffer for the part of the filter it falls in. A full buffer goes through
  // its part at once: with a few probes for each cache line of the part, the part is read
  // into the cache about once and then met there, where probes in text order would each wait
  // on memory.
  struct Deferred {
    uint64_t hash;
    uint64_t at;
  };
  struct PartBuffers {
    LargeArray<Deferred> probes;  // part p's from p * capacity on
    std::vector<uint32_t> counts;
    size_t capacity = 0;
  };
  // Sites of one slot, waiting in text order (see QueueSitesWide).
  struct SiteQueue {
    static constexpr size_t kSize = 256;
    size_t count = 0;
    uint64_t hashes[kSize];
    uint64_t ats[kSize];
  };
  struct Deferrals {
    std::vector<PartBuffers> by_slot;
    std::vector<SiteQueue> sites_by_slot;
  };
  static Deferrals& ThreadDeferrals() {
    static thread_local Deferrals deferrals;
    return deferrals;
  }

  void ProbeSite(Slot& slot, uint8_t index, uint64_t hash, size_t at) {
    if (slot.partition_bits == 0) {
      // Filters of a few MB: the word is fetched now and tested a batch later.
      SiteBatch& batch = Sites();
      slot.table.PrefetchFilter(hash);
      batch.items[batch.count++] = {&slot, hash, at};
      if (batch.count == SiteBatch::kSize) FlushSites();
      return;
    }
    PartBuffers& buffers = BuffersOf(slot, index);
    const size_t part = hash >> (64 - slot.partition_bits);
    uint32_t& count = buffers.counts[part];
    buffers.probes[part * buffers.capacity + count] = {hash, at};
    if (++count == buffers.capacity) FlushPart(slot, buffers, part);
  }

  static SiteQueue& SiteQueueOf(uint8_t index) {
    Deferrals& deferrals = ThreadDeferrals();
    if (deferrals.sites_by_slot.size() <= index) deferrals.sites_by_slot.resize(index + 1);
    return deferrals.sites_by_slot[index];
  }

  void FlushSiteQueue(Slot& slot, uint8_t index, SiteQueue& queue) {
    const size_t count = queue.count;
    queue.count = 0;
    if (slot.partition_bits != 0) {
      for (size_t i = 0; i < count; ++i) ProbeSite(slot, index, queue.hashes[i], queue.ats[i]);
      return;
    }
    // Each word fetched a little ahead, even from a filter that fits in the cache: there, too,
    // the misses are many.
    constexpr size_t kLead = 16;
    for (size_t i = 0; i < count; ++i) {
      if (i + kLead < count) slot.table.PrefetchFilter(queue.hashes[i + kLead]);
      if (slot.table.MayHold(queue.hashes[i])) Probe(slot, queue.hashes[i], queue.ats[i]);
    }
  }

  PartBuffers& BuffersOf(const Slot& slot, uint8_t index) {
    Deferrals& deferrals = ThreadDeferrals();
    if (deferrals.by_slot.size() <= index) deferrals.by_slot.resize(index + 1);
    PartBuffers& buffers = deferrals.by_slot[index];
    if (buffers.counts.empty()) {
      const size_t parts = size_t{1} << slot.partition_bits;
      const size_t part_bytes = slot.table.filter_bytes() >> slot.partition_bits;
      const size_t per_line = std::max<size_t>(1, kProbesPerFilterLine / threads_);
      buffers.capacity = std::max<size_t>(64, part_bytes / 64 * per_line);
      buffers.counts.assign(parts, 0);
      buffers.probes = LargeArray<Deferred>(parts * buffers.capacity);
    }
    return buffers;
  }

  void FlushPart(Slot& slot, PartBuffers& buffers, size_t part) {
    const Deferred* probes = buffers.probes.data() + part * buffers.capacity;
    const size_t count = buffers.counts[part];
    constexpr size_t kLead = 16;
    for (size_t i = 0; i < count; ++i) {
      if (i + kLead < count) slot.table.PrefetchFilter(probes[i + kLead].hash);
      if (slot.table.MayHold(probes[i].hash)) Probe(slot, probes[i].hash, probes[i].at);
    }
    buffers.counts[part] = 0;
  }

  // A probe of `slot` at text position `at`, waiting in a batch or a queue.
  struct PendingProbe {
    Slot* slot;
    uint64_t hash;
    size_t at;
  };
  struct SiteBatch {
    static constexpr size_t kSize = 64;
    PendingProbe items[kSize];
    size_t count = 0;
  };
  static SiteBatch& Sites() {
    static thread_local SiteBatch batch;
    return batch;
  }
  void FlushSites() {
    SiteBatch& batch = Sites();
    for (size_t i = 0; i < batch.count; ++i) {
      const PendingProbe& item = batch.items[i];
      if (item.slot->table.MayHold(item.hash)) Probe(*item.slot, item.hash, item.at);
    }
    batch.count = 0;
  }

  // Ends a thread's scan: every waiting probe goes through, and the buffers' memory goes.
  void FlushAllDeferred() {
    Deferrals& deferrals = ThreadDeferrals();
    for (size_t index = 0; index < deferrals.sites_by_slot.size(); ++index) {
      SiteQueue& queue = deferrals.sites_by_slot[index];
      if (queue.count != 0) FlushSiteQueue(*slots_[index], static_cast<uint8_t>(index), queue);
    }
    deferrals.sites_by_slot.clear();
    FlushSites();
    for (size_t index = 0; index < deferrals.by_slot.size(); ++index) {
      PartBuffers& buffers = deferrals.by_slot[index];
      for (size_t part = 0; part < buffers.counts.size(); ++part) {
        FlushPart(*slots_[index], buffers, part);
      }
    }
    deferrals.by_slot.clear();
  }

  // Probes wait in a short queue, their buckets fetched meanwhile: the tables are large, and a
  // few misses in flight cost little more than one.
  struct ProbeQueue {
    static constexpr size_t kSize = 16;
    PendingProbe items[kSize];
    size_t count = 0;
    // Hits whose entries are being fetched.
    struct Hit {
      Slot* slot;
      size_t bucket;
      unsigned lane;
      size_t at;
    };
    Hit hits[kSize];
    size_t hit_count = 0;
  };
  static ProbeQueue& Queue() {
    static thread_local ProbeQueue queue;
    return queue;
  }

  void Probe(Slot& slot, uint64_t hash, size_t at) {
    ProbeQueue& queue = Queue();
    slot.table.PrefetchBucket(hash);
    queue.items[queue.count++] = {&slot, hash, at};
    if (queue.count == ProbeQueue::kSize) Drain();
  }

  void Drain() {
    ProbeQueue& queue = Queue();
    for (size_t i = 0; i < queue.count; ++i) {
      const PendingProbe& item = queue.items[i];
      Walk(*item.slot, item.hash, item.at);
    }
    queue.count = 0;
    DrainHits();
  }

  void DrainHits() {
    ProbeQueue& queue = Queue();
    for (size_t i = 0; i < queue.hit_count; ++i) {
      const ProbeQueue::Hit& hit = queue.hits[i];
      Check(*hit.slot, hit.bucket, hit.lane, hit.at);
    }
    queue.hit_count = 0;
  }

  void Hit(Slot& slot, size_t bucket, unsigned lane, size_t at) {
    ProbeQueue& queue = Queue();
    if (queue.hit_count == ProbeQueue::kSize) DrainHits();
    __builtin_prefetch(&entries_[slot.table.id(bucket, lane)]);
    queue.hits[queue.hit_count++] = {&slot, bucket, lane, at};
  }

  void Walk(Slot& slot, uint64_t hash, size_t at) {
    if (Tracing()) walks_.fetch_add(1, std::memory_order_relaxed);
    AnchorTable& table = slot.table;
    const uint16_t tag = AnchorTable::Tag(hash);
    for (size_t bucket = table.Home(hash);; bucket = table.Next(bucket)) {
      const uint64_t word = table.Load(bucket);
      if (AnchorTable::MayMatch(word, tag)) {
        for (unsigned lane = 0; lane < AnchorTable::kLanes; ++lane) {
          if (AnchorTable::Lane(word, lane) == tag) Hit(slot, bucket, lane, at);
        }
      }
      if (AnchorTable::HasEmpty(word)) return;
    }
  }

  // Once every line of a short slot is settled, positions stop probing it: the short lines of
  // ordinary text are usually all found early in the scan.
  void Settle(std::atomic_ref<uint8_t>& state, uint8_t how, Slot& slot, size_t bucket,
              unsigned lane) {
    if (state.fetch_or(how, std::memory_order_relaxed) & (kFound | kGaveUp)) return;
    slot.table.Retire(bucket, lane);
    if (slot.kind == SlotKind::kShort && slot.live.fetch_sub(1, std::memory_order_relaxed) == 1) {
      slot.active.store(false, std::memory_order_relaxed);
    }
  }

  // A hit: is the line really at (at - its anchor's offset)? A tag collision looks like a hit
  // that fails; it is rare enough to count like one.
  void Check(Slot& slot, size_t bucket, unsigned lane, size_t at) {
    if (Tracing()) checks_.fetch_add(1, std::memory_order_relaxed);
    Entry& e = entries_[slot.table.id(bucket, lane)];
    std::atomic_ref<uint8_t> state(e.state);
    const uint8_t seen = state.load(std::memory_order_relaxed);
    if (seen & (kFound | kGaveUp)) return;
    const uint64_t p = e.offset(), m = e.length, k = e.anchor;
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
    std::atomic_ref<uint16_t> failures(e.failures);
    if (failures.fetch_add(1, std::memory_order_relaxed) + 1u >= Entry::FailureLimit(seen)) {
      Settle(state, kGaveUp, slot, bucket, lane);
    }
  }

  const char* base_;
  size_t size_;
  std::vector<DistinctLine>& distinct_;
  AnchorLimits limits_;
  unsigned threads_;
  const ProgressCallback* progress_;
  int round_ = 0;                               // the one being scanned
  std::atomic<uint64_t> walks_{0}, checks_{0};  // counted only for the traces
  bool wide_ = false;                           // eight positions at a time on the wide vector unit
  uint64_t first_line_again_ = kNoOffset;
  LargeArray<Entry> entries_;  // per candidate
  std::unique_ptr<GramCounts> counts_[kLevels];
  uint64_t stride_ = 1;               // one distinct line in this many was counted
  unsigned count_bits_ = 8;           // 2^count_bits_ counters for each gram length
  LineSet sampled_{0};                // the entries of lines counted
  uint64_t round_failure_limit_ = 1;  // round 2's
  unsigned site_levels_ = 0;          // round 1: the gram lengths whose sites may be anchors
  std::vector<std::unique_ptr<Slot>> slots_;
  // What the scan probes this round.
  bool short_active_ = false;
  unsigned short_classes_ = 0;  // the short filters are split in this many (0: not split)
  std::array<uint8_t, 256> short_class_of_{};
  unsigned short_longest_ = 0;
  uint8_t short_slot_[kShortKey + 1];  // by gram length
  Level levels_[kLevels];
  std::vector<uint8_t> exact_;
  std::vector<uint64_t> heads_;  // see FilterHeads; empty when the round does without
  unsigned heads_shift_ = 64;
};

}  // namespace

std::vector<uint32_t> SettleByAnchors(std::string_view text, std::vector<DistinctLine>& distinct,
                                      std::vector<uint32_t> candidates, uint64_t first_line_again,
                                      const AnchorLimits& limits, unsigned threads,
                                      const ProgressCallback* progress) {
  if (candidates.empty()) return {};
  AnchorLimits bounded = limits;
  bounded.failure_limit = std::clamp(bounded.failure_limit, 1u, 65535u);
  AnchorScan scan(text, distinct, bounded, threads, progress);
  return scan.Run(std::move(candidates), first_line_again);
}

}  // namespace quillmere
