// One thread's probes of a round's tables. A probe that gets past a table's filter walks its
// bucket chain, and each lane with the key's tag is a hit for checking (verify.h). Probes and
// hits wait in short queues, their buckets and entries fetched meanwhile: the tables are
// large, and a few misses in flight cost little more than one. Site probes wait longer, by
// slot and by part of a large filter. Everything waiting goes through in Finish.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/anchors/context.h"
#include "core/anchors/entry.h"
#include "core/anchors/slots.h"
#include "core/anchors/verify.h"
#include "core/trace.h"
#include "runtime/byte_buffer.h"

namespace quillmere::anchors {

// Counted only for the traces.
struct ScanCounters {
  std::atomic<uint64_t> walks{0};   // probes past a filter
  std::atomic<uint64_t> checks{0};  // hits checked
};

class Prober {
 public:
  Prober(const RunContext& context, std::span<Entry> entries, RoundSlots& slots,
         ScanCounters& counters)
      : base_(context.base),
        size_(context.size),
        threads_(context.threads),
        wide_(context.wide),
        entries_(entries),
        slots_(slots),
        counters_(counters),
        site_queues_(slots.size()) {}
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // A probe of `slot`, past its filter, at text position `at`.
  void Probe(Slot& slot, uint64_t hash, size_t at) {
    slot.table.PrefetchBucket(hash);
    queue_.items[queue_.count++] = {&slot, hash, at};
    if (queue_.count == ProbeQueue::kSize) Drain();
  }

  // A site's probe of a sparse table: at once when its filter stays in the cache; otherwise
  // into the buffer for the part of the filter it falls in. A full buffer goes through its
  // part at once: with a few probes for each cache line of the part, the part is read into the
  // cache about once and then met there, where probes in text order would each wait on memory.
  void ProbeSite(Slot& slot, uint8_t index, uint64_t hash, size_t at) {
    if (slot.partition_bits == 0) {
      // Filters of a few MB: the word is fetched now and tested a batch later.
      slot.table.PrefetchFilter(hash);
      sites_.items[sites_.count++] = {&slot, hash, at};
      if (sites_.count == SiteBatch::kSize) FlushSites();
      return;
    }
    Defer(slot, BuffersOf(slot, index), hash, at);
  }

  // A filter up to this size stays in the cache of the core that probes it.
  static constexpr size_t kNearFilterBytes = size_t{256} << 10;

  // Sites of one slot, waiting in text order (QueueSitesWide): their gram hashes, which
  // FlushSiteQueue makes table hashes.
  struct SiteQueue {
    static constexpr size_t kSize = 256;
    size_t count = 0;
    uint64_t hashes[kSize];
    uint64_t ats[kSize];
  };
  // Slot `index`'s queue, where it stays until Finish.
  SiteQueue& SiteQueueOf(uint8_t index) { return site_queues_[index]; }

#if QUILLMERE_HAS_WIDE
  // Sites wait, packed, in a queue per slot, and go through it in a tight loop: a quarter of
  // the positions are sites, a varying few of each eight, and testing them as they come
  // branches at random. `gram`: the gram hashes of the eight positions from `at`, mixed into
  // table hashes only once packed, a quarter as many. `queue`: slot `index`'s.
  QUILLMERE_WIDE void QueueSitesWide(Slot& slot, uint8_t index, SiteQueue& queue, __m512i gram,
                                     __mmask8 lanes, size_t at) {
    _mm512_storeu_si512(queue.hashes + queue.count, _mm512_maskz_compress_epi64(lanes, gram));
    const __m512i positions = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(at)),
                                               _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
    _mm512_storeu_si512(queue.ats + queue.count, _mm512_maskz_compress_epi64(lanes, positions));
    queue.count += static_cast<size_t>(__builtin_popcount(lanes));
    if (queue.count > SiteQueue::kSize - 8) FlushSiteQueue(slot, index, queue);
  }
#endif

  // Every probe and hit still waiting goes through, and the buffers' memory goes.
  void Finish() {
    for (size_t index = 0; index < site_queues_.size(); ++index) {
      SiteQueue& queue = site_queues_[index];
      if (queue.count != 0) FlushSiteQueue(slots_[index], static_cast<uint8_t>(index), queue);
    }
    site_queues_.clear();
    FlushSites();
    for (size_t index = 0; index < part_buffers_.size(); ++index) {
      PartBuffers& buffers = part_buffers_[index];
      for (size_t part = 0; part < buffers.counts.size(); ++part) {
        FlushPart(slots_[index], buffers, part);
      }
    }
    part_buffers_.clear();
    Drain();
  }

 private:
  // A probe of `slot` at text position `at`, waiting in a batch or a queue.
  struct PendingProbe {
    Slot* slot;
    uint64_t hash;
    size_t at;
  };
  // Probes whose buckets are being fetched, then hits whose entries are.
  struct ProbeQueue {
    static constexpr size_t kSize = 16;
    PendingProbe items[kSize];
    size_t count = 0;
    struct Hit {
      Slot* slot;
      size_t bucket;
      unsigned lane;
      size_t at;
    };
    Hit hits[kSize];
    size_t hit_count = 0;
  };
  // Site probes of filters of a few MB, their filter words being fetched.
  struct SiteBatch {
    static constexpr size_t kSize = 64;
    PendingProbe items[kSize];
    size_t count = 0;
  };
  // Site probes of one slot whose filter is in parts, waiting by part.
  struct Deferred {
    uint64_t hash;
    uint64_t at;
  };
  struct PartBuffers {
    LargeArray<Deferred> probes;  // part p's from p * capacity on
    std::vector<uint32_t> counts;
    size_t capacity = 0;
  };
  // Probes of a filter in parts wait, per slot, in buffers of this many for each cache line of
  // the filter, shared out among the threads (one at least each): twice the filter's memory in
  // all, and each line fetched once for about this many probes on two threads.
  static constexpr size_t kProbesPerFilterLine = 8;

  void Drain() {
    for (size_t i = 0; i < queue_.count; ++i) {
      const PendingProbe& item = queue_.items[i];
      Walk(*item.slot, item.hash, item.at);
    }
    queue_.count = 0;
    DrainHits();
  }
  void DrainHits() {
    for (size_t i = 0; i < queue_.hit_count; ++i) {
      const ProbeQueue::Hit& hit = queue_.hits[i];
      if (Tracing()) {
        counters_.checks.fetch_add(1, std::memory_order_relaxed);
        hit.slot->checks.fetch_add(1, std::memory_order_relaxed);
      }
      Entry& e = entries_[hit.slot->table.id(hit.bucket, hit.lane)];
      CheckHit(base_, size_, e, *hit.slot, hit.bucket, hit.lane, hit.at);
    }
    queue_.hit_count = 0;
  }
  void Walk(Slot& slot, uint64_t hash, size_t at) {
    if (Tracing()) {
      counters_.walks.fetch_add(1, std::memory_order_relaxed);
      slot.walks.fetch_add(1, std::memory_order_relaxed);
    }
    slot.table.ForEachTagged(hash, [&](size_t bucket, unsigned lane) {
      if (!NearMatches(base_, size_, at, slot.q, slot.table.near(bucket, lane))) return;
      if (queue_.hit_count == ProbeQueue::kSize) DrainHits();
      __builtin_prefetch(&entries_[slot.table.id(bucket, lane)]);
      queue_.hits[queue_.hit_count++] = {&slot, bucket, lane, at};
    });
  }

  void FlushSites() {
    for (size_t i = 0; i < sites_.count; ++i) {
      const PendingProbe& item = sites_.items[i];
      if (item.slot->table.MayHold(item.hash)) Probe(*item.slot, item.hash, item.at);
    }
    sites_.count = 0;
  }
  void FlushSiteQueue(Slot& slot, uint8_t index, SiteQueue& queue) {
    const size_t count = queue.count;
    queue.count = 0;
#if QUILLMERE_HAS_WIDE
    ToTableHashesWide(queue.hashes, count);
#else
    for (size_t i = 0; i < count; ++i) queue.hashes[i] = TableHash(queue.hashes[i]);
#endif
    if (slot.partition_bits != 0) {
      // ProbeSite's buffers, looked up once for the whole queue.
      PartBuffers& buffers = BuffersOf(slot, index);
      for (size_t i = 0; i < count; ++i) Defer(slot, buffers, queue.hashes[i], queue.ats[i]);
      return;
    }
#if QUILLMERE_HAS_WIDE
    // Only the wide scan queues sites (QueueSitesWide), so the wide unit is there.
    FlushSiteQueueWide(slot, queue, count);
#else
    // Each word fetched a little ahead, even from a filter that fits in the cache: there, too,
    // the misses are many.
    constexpr size_t kLead = 16;
    for (size_t i = 0; i < count; ++i) {
      if (i + kLead < count) slot.table.PrefetchFilter(queue.hashes[i + kLead]);
      if (slot.table.MayHold(queue.hashes[i])) Probe(slot, queue.hashes[i], queue.ats[i]);
    }
#endif
  }
#if QUILLMERE_HAS_WIDE
  // The first `count` hashes of a queue, gram hashes, made table hashes in place; the queue
  // has room for the eight at a time.
  QUILLMERE_WIDE static void ToTableHashesWide(uint64_t* hashes, size_t count) {
    for (size_t i = 0; i < count; i += 8) {
      _mm512_storeu_si512(hashes + i, TableHashWide(_mm512_loadu_si512(hashes + i)));
    }
  }
  // The same eight sites at a time, their words fetched 16 sites ahead from a filter beyond
  // the core's own cache. Past `count` the queue holds earlier sites' hashes (or zeros),
  // whose words lie in the filter too: they are fetched and tested harmlessly, their hits
  // masked off.
  QUILLMERE_WIDE void FlushSiteQueueWide(Slot& slot, const SiteQueue& queue, size_t count) {
    constexpr size_t kLead = 16;
    static_assert(SiteQueue::kSize % 8 == 0);
    // A filter that stays in the core's own cache is not fetched ahead: the fetches cost
    // more than they save there (real-shaped 1M lines, whose 8-, 16- and 24-byte grams'
    // filters take 8-128 KB: scanned 0.136 → 0.133 s; URLs 0.105 → 0.103 s).
    const bool fetch = slot.table.filter_bytes() > kNearFilterBytes;
    for (size_t i = 0; i < count; i += 8) {
      if (fetch && i + kLead + 8 <= SiteQueue::kSize) {
        PrefetchFilterWide(slot.table, _mm512_loadu_si512(queue.hashes + i + kLead));
      }
      const __mmask8 valid =
          count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
      __mmask8 hits = FilterWide(slot.table, _mm512_loadu_si512(queue.hashes + i), valid);
      while (hits != 0) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
        hits = static_cast<__mmask8>(hits & (hits - 1));
        Probe(slot, queue.hashes[i + lane], queue.ats[i + lane]);
      }
    }
  }
#endif
  PartBuffers& BuffersOf(const Slot& slot, uint8_t index) {
    if (part_buffers_.size() <= index) part_buffers_.resize(index + 1);
    PartBuffers& buffers = part_buffers_[index];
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
  // A site probe into the buffer for the part of the filter it falls in; a full buffer goes
  // through its part at once.
  void Defer(Slot& slot, PartBuffers& buffers, uint64_t hash, size_t at) {
    const size_t part = hash >> (64 - slot.partition_bits);
    uint32_t& count = buffers.counts[part];
    buffers.probes[part * buffers.capacity + count] = {hash, at};
    if (++count == buffers.capacity) FlushPart(slot, buffers, part);
  }
  void FlushPart(Slot& slot, PartBuffers& buffers, size_t part) {
    const Deferred* probes = buffers.probes.data() + part * buffers.capacity;
    const size_t count = buffers.counts[part];
    buffers.counts[part] = 0;
#if QUILLMERE_HAS_WIDE
    if (wide_) {
      FlushPartWide(slot, probes, count);
      return;
    }
#endif
    constexpr size_t kLead = 16;
    for (size_t i = 0; i < count; ++i) {
      if (i + kLead < count) slot.table.PrefetchFilter(probes[i + kLead].hash);
      if (slot.table.MayHold(probes[i].hash)) Probe(slot, probes[i].hash, probes[i].at);
    }
  }
#if QUILLMERE_HAS_WIDE
  // The hashes of `count` probes from `probes`, eight at a time: the even words of eight
  // probes. Lanes past `count` are loaded as zeros.
  QUILLMERE_WIDE static __m512i DeferredHashesWide(const Deferred* probes, size_t count) {
    const auto* words = reinterpret_cast<const uint64_t*>(probes);
    const auto mask = [](size_t n) {
      return n >= 4 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (2 * n)) - 1);
    };
    const __m512i low = _mm512_maskz_loadu_epi64(mask(count), words);
    const __m512i high = _mm512_maskz_loadu_epi64(count > 4 ? mask(count - 4) : 0, words + 8);
    return _mm512_permutex2var_epi64(low, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), high);
  }
  // FlushPart's probes eight at a time, their words fetched 16 probes ahead.
  QUILLMERE_WIDE void FlushPartWide(Slot& slot, const Deferred* probes, size_t count) {
    constexpr size_t kLead = 16;
    for (size_t i = 0; i < count; i += 8) {
      if (i + kLead + 8 <= count) {
        PrefetchFilterWide(slot.table, DeferredHashesWide(probes + i + kLead, 8));
      }
      const size_t left = count - i;
      const __mmask8 valid = left >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << left) - 1);
      __mmask8 hits = FilterWide(slot.table, DeferredHashesWide(probes + i, left), valid);
      while (hits != 0) {
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(hits));
        hits = static_cast<__mmask8>(hits & (hits - 1));
        Probe(slot, probes[i + lane].hash, probes[i + lane].at);
      }
    }
  }
#endif

  const char* base_;
  size_t size_;
  unsigned threads_;
  bool wide_;
  std::span<Entry> entries_;
  RoundSlots& slots_;
  ScanCounters& counters_;
  ProbeQueue queue_;
  SiteBatch sites_;
  std::vector<SiteQueue> site_queues_;     // by slot
  std::vector<PartBuffers> part_buffers_;  // by slot
};

}  // namespace quillmere::anchors
