// The short keys, probed at every position: all lengths at once, eight positions at a time,
// or, when their filters are split (short_classes.h), one class of first bytes at a time.
#include <algorithm>

#include "core/anchors/keys.h"
#include "core/anchors/thread_scan.h"

namespace quillmere::anchors {
namespace {

#if QUILLMERE_HAS_WIDE
// Positions of a class gathered from 64 bytes at a time, then probed eight at a time. A batch
// goes once it holds this many, so it never holds twice as many (a block adds 64 at most).
constexpr size_t kClassBatch = 64;
static_assert(kClassBatch >= 64 && kClassBatch % 8 == 0);
// Bytes of text fetched ahead: read once for each class, it comes from memory each time.
constexpr size_t kClassTextLead = 1024;
#endif

}  // namespace

void ThreadScan::ScanShortClasses(size_t first, size_t last) {
  runs_.clear();
  SpanRuns joined(kShortRunGap, [&](uint64_t begin, uint64_t end) {
    runs_.push_back({begin, end});
  });
  for (size_t d = first; d < last; ++d) joined.Add(SpanOf(context_.distinct[d], size_));
  joined.Close();
  ListOwnShortKeys(first, last);
  // Through a class's pass its range of each filter stays in the cache; the part's text, read
  // once a class, comes in order.
  for (unsigned c = 0; c < plan_.short_classes; ++c) {
    own_next_ = 0;
    for (const Span& run : runs_) ScanShortClass(run.begin, run.end, c);
  }
  own_.clear();
}

// Every short-keyed line's key stands at its own place, and passes the filter there: on
// random tokens most of the short keys' checks were those (10M lines of `gen_lines mixed`:
// 1.20M checks for 1.20M lines, 0.24M without them). As for the gram tables' own anchors
// (entry.h, 2), such a place can hold only the line itself when no other line shares its key.
void ThreadScan::ListOwnShortKeys(size_t first, size_t last) {
  own_.clear();
  own_next_ = 0;
  if (first >= last) return;
  const std::vector<DistinctLine>& distinct = context_.distinct;
  const Entry* entries = entries_.data();
  const size_t count = entries_.size();
  for (size_t d = first, next = FirstEntryOf(first); d < last && next < count; ++d) {
    if (entries[next].offset() != distinct[d].offset) continue;
    const Entry& e = entries[next++];
    if (UnsharedInTable(e) && slots_[e.slot].kind == SlotKind::kShort) {
      own_.push_back({e.slot, e.offset() + e.anchor});
    }
  }
}

void ThreadScan::ScanShort(size_t begin, size_t end) {
  if (plan_.short_classes != 0) {
    for (unsigned c = 0; c < plan_.short_classes; ++c) ScanShortClass(begin, end, c);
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

// The positions in [begin, end) whose first byte is of class c, probed in the short slots.
void ThreadScan::ScanShortClass(size_t begin, size_t end, unsigned c) {
#if QUILLMERE_HAS_WIDE
  if (wide_) {
    ScanShortClassWide(begin, end, c);
    return;
  }
#endif
  for (size_t at = begin; at + 2 <= end; ++at) {
    if (plan_.class_of[static_cast<uint8_t>(base_[at])] == c) ProbeShortAt(at, end);
  }
}

// Every short slot's key at `at`, in a span or run that ends at `end`, one at a time.
void ThreadScan::ProbeShortAt(size_t at, size_t end) {
  const auto first = static_cast<uint8_t>(base_[at]);
  SeekOwnShortKeys(at);
  const uint64_t word = LoadGram(base_, size_, at);
  const uint64_t next = LoadGram(base_, size_, at + 8);
  for (unsigned q = 2; q <= plan_.short_longest; ++q) {
    const uint8_t s = plan_.short_slot[q];
    if (s == kNoSlot || at + q > end) continue;
    Slot& slot = slots_[s];
    if (!slot.active.load(std::memory_order_relaxed)) continue;
    const uint64_t hash = ShortKey(word, next, q);
    if (slot.table.MayHoldAt(hash, first) && !OwnShortKey(s, at)) prober_.Probe(slot, hash, at);
  }
}

#if QUILLMERE_HAS_WIDE
// The short slots eight positions at a time: the eight grams from one 16-byte load.
QUILLMERE_WIDE void ThreadScan::ScanShortWide(size_t begin, size_t end) {
  const __m512i windows = WindowsWide();
  for (size_t at = begin; at + 2 <= end; at += 8) {
    const __m512i words = WordsAtWide(windows, base_, size_, at);
    const __m512i next =
        plan_.short_longest > 8 ? WordsAtWide(windows, base_, size_, at + 8) : words;
    ShortKeysWide key{words, next};
    for (unsigned q = 2; q <= plan_.short_longest; ++q) {
      const uint8_t s = plan_.short_slot[q];
      if (s == kNoSlot || at + q > end) continue;
      Slot& slot = slots_[s];
      if (!slot.active.load(std::memory_order_relaxed)) continue;
      // Lanes whose gram fits in the span.
      const size_t fits = std::min<size_t>(8, end - q - at + 1);
      const __mmask8 lanes = static_cast<__mmask8>((1u << fits) - 1);
      const __m512i hash = key.Of(q);
      if (slot.prefetch_filter && q <= 8 && at + kFilterLead + 16 <= end) {
        const __m512i ahead = WordsAtWide(windows, base_, size_, at + kFilterLead);
        PrefetchFilterWide(slot.table,
                           MixGramWide(_mm512_and_si512(
                               ahead, _mm512_set1_epi64(static_cast<long long>(GramMask(q))))));
      }
      __mmask8 hits = FilterWide(slot.table, hash, lanes);
      if (hits == 0) continue;
      SeekOwnShortKeys(at);
      for (__mmask8 left = hits; left != 0; left = static_cast<__mmask8>(left & (left - 1))) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(left));
        if (OwnShortKey(s, at + lane)) hits = static_cast<__mmask8>(hits & ~(1u << lane));
      }
      if (hits != 0) ProbeHits(slot, hash, hits, at);
    }
  }
}

QUILLMERE_WIDE void ThreadScan::ScanShortClassWide(size_t begin, size_t end, unsigned c) {
  const uint8_t* classes = plan_.class_of.data();
  const __m512i table0 = _mm512_loadu_si512(classes);
  const __m512i table1 = _mm512_loadu_si512(classes + 64);
  const __m512i table2 = _mm512_loadu_si512(classes + 128);
  const __m512i table3 = _mm512_loadu_si512(classes + 192);
  const __m512i wanted = _mm512_set1_epi8(static_cast<char>(c));
  // Room for a block's 64 positions past a batch, which each block's eight stores may write
  // whole.
  alignas(64) uint64_t ats[2 * kClassBatch + 8];
  size_t count = 0;
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  for (size_t at = begin; at + 2 <= end; at += 64) {
    // Positions from `at` on whose grams of 2 bytes fit.
    const size_t here = std::min<size_t>(64, end - 1 - at);
    const __mmask64 valid = here == 64 ? ~__mmask64{0} : (__mmask64{1} << here) - 1;
    __builtin_prefetch(base_ + at + kClassTextLead);
    // A plain load for a whole block: a masked load at every block is slow on some processors.
    const __m512i bytes =
        here == 64 ? _mm512_loadu_si512(base_ + at) : _mm512_maskz_loadu_epi8(valid, base_ + at);
    // Each byte's class: two tables of 128 by the low 7 bits, picked by the top bit.
    const __m512i low = _mm512_permutex2var_epi8(table0, bytes, table1);
    const __m512i high = _mm512_permutex2var_epi8(table2, bytes, table3);
    const __m512i of = _mm512_mask_blend_epi8(_mm512_movepi8_mask(bytes), low, high);
    const uint64_t mine = _mm512_mask_cmpeq_epi8_mask(valid, of, wanted);
    // The positions packed eight at a time, without a branch on how many there are: taken
    // one by one, the loop's end was a branch the wrong way at nearly every block.
    for (unsigned k = 0; k < 8; ++k) {
      const auto eight = static_cast<__mmask8>(mine >> (8 * k));
      const __m512i places =
          _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(at + 8 * k)), lanes);
      _mm512_storeu_si512(ats + count, _mm512_maskz_compress_epi64(eight, places));
      count += static_cast<size_t>(__builtin_popcount(eight));
    }
    if (count >= kClassBatch) {
      ProbeClassWide(ats, count, end, c);
      count = 0;
    }
  }
  ProbeClassWide(ats, count, end, c);
}

// The grams at `count` positions of class c, all before `end`. Their text is gathered and the
// hashes of the slots whose class range lies past the core's own cache made first, for the
// whole batch, each range word fetched as its hash is made; the filters are tested after, when
// the words have come (mixed-50M: the tests waited on a quarter of the last-level cache each).
QUILLMERE_WIDE void ThreadScan::ProbeClassWide(const uint64_t* ats, size_t count, size_t end,
                                               unsigned c) {
  constexpr size_t kVectors = 2 * kClassBatch / 8;
  constexpr unsigned kMostFar = 4;
  const __m512i limit = _mm512_set1_epi64(static_cast<long long>(end));
  // The slots whose class ranges are fetched ahead (every one where the filters are split as
  // finely as they go, a test switch).
  const size_t near = context_.limits.cached_filter == 0 ? 0 : Prober::kNearFilterBytes;
  unsigned far_q[kMostFar];
  unsigned far = 0;
  for (unsigned q = 2; q <= plan_.short_longest && far < kMostFar; ++q) {
    const uint8_t s = plan_.short_slot[q];
    if (s == kNoSlot || !slots_[s].active.load(std::memory_order_relaxed)) continue;
    if (slots_[s].table.ClassRange(c).size * sizeof(uint64_t) > near) far_q[far++] = q;
  }
  __m512i words_of[kVectors], next_of[kVectors], far_hash[kMostFar][kVectors];
  for (size_t i = 0, v = 0; i < count; i += 8, ++v) {
    const __mmask8 lanes =
        count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
    const __m512i at = _mm512_maskz_loadu_epi64(lanes, ats + i);
    const size_t last = ats[std::min(count, i + 8) - 1];
    if (last + 16 <= size_) {
      words_of[v] = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), lanes, at, base_, 1);
      next_of[v] = plan_.short_longest > 8 ? _mm512_mask_i64gather_epi64(_mm512_setzero_si512(),
                                                                         lanes, at, base_ + 8, 1)
                                           : words_of[v];
    } else {
      // Near the end of the text: zeros past it.
      alignas(64) uint64_t first[8] = {}, second[8] = {};
      for (size_t lane = 0; i + lane < count && lane < 8; ++lane) {
        first[lane] = LoadGram(base_, size_, ats[i + lane]);
        second[lane] = LoadGram(base_, size_, ats[i + lane] + 8);
      }
      words_of[v] = _mm512_load_si512(first);
      next_of[v] = _mm512_load_si512(second);
    }
    ShortKeysWide key{words_of[v], next_of[v]};
    for (unsigned k = 0; k < far; ++k) {
      const Slot& slot = slots_[plan_.short_slot[far_q[k]]];
      far_hash[k][v] = key.Of(far_q[k]);
      alignas(64) uint64_t index[8];
      _mm512_store_si512(index, WordsInRangeWide(slot.table.ClassRange(c), far_hash[k][v]));
      for (uint64_t word : index) __builtin_prefetch(slot.table.filter() + word);
    }
  }
  for (size_t i = 0, v = 0; i < count; i += 8, ++v) {
    const __mmask8 lanes =
        count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
    const __m512i at = _mm512_maskz_loadu_epi64(lanes, ats + i);
    ShortKeysWide key{words_of[v], next_of[v]};
    SeekOwnShortKeys(ats[i]);
    unsigned k = 0;
    for (unsigned q = 2; q <= plan_.short_longest; ++q) {
      const uint8_t s = plan_.short_slot[q];
      if (s == kNoSlot) continue;
      Slot& slot = slots_[s];
      const bool ahead = k < far && far_q[k] == q;
      if (ahead) ++k;
      if (!slot.active.load(std::memory_order_relaxed)) continue;
      // Lanes whose gram fits in the run.
      const __mmask8 fits =
          _mm512_mask_cmple_epu64_mask(lanes, _mm512_add_epi64(at, _mm512_set1_epi64(q)), limit);
      if (fits == 0) continue;
      const __m512i hash = ahead ? far_hash[k - 1][v] : key.Of(q);
      const __m512i index = WordsInRangeWide(slot.table.ClassRange(c), hash);
      const __mmask8 hits = TestFilterWide(slot.table, index, hash, fits);
      if (hits == 0) continue;
      alignas(64) uint64_t hashes[8];
      _mm512_store_si512(hashes, hash);
      for (__mmask8 left = hits; left != 0; left = static_cast<__mmask8>(left & (left - 1))) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(left));
        if (!OwnShortKey(s, ats[i + lane])) prober_.Probe(slot, hashes[lane], ats[i + lane]);
      }
    }
  }
}
#endif

}  // namespace quillmere::anchors
