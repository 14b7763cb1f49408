// A hit, checked: is the line really there? Settles the line when it is, and counts the miss
// when it is not.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/anchors/entry.h"
#include "core/anchors/keys.h"
#include "core/anchors/slots.h"

namespace quillmere::anchors {

// Up to kNearBytes bytes on each side of a line's anchor, within the line, kept beside the
// anchor in its bucket: wherever the line stands, they stand beside its anchor too, so a place
// where they do not is turned away before the line's entry is fetched. Lines of real text share
// grams (boilerplate, indentation, calls that differ in one argument), and at such a place each
// line sharing the gram was a check, most of them ending otherwise within a few bytes of the
// anchor: on 1.19 GB of C source, 34.3M checks for 11.6M lines, and 11.5M with four bytes each
// side. Eight each side, hashed in 8 bits instead of four in 10: C source 10M lines 7.04M checks
// → 5.33M, scanned 1.305 → 1.247 s; URLs 1M 778k → 681k, real-shaped 1M 130k → 111k. Bits 0-3
// count the bytes before, 4-7 those after, 8-15 hash them.
inline constexpr unsigned kNearBytes = 8;
inline uint16_t NearKey(const char* base, size_t size, uint64_t anchor_at, unsigned q,
                        unsigned before, unsigned after) {
  const uint64_t bytes_before =
      before == 0 ? 0 : LoadGram(base, size, anchor_at - before) & GramMask(before);
  const uint64_t bytes_after = LoadGram(base, size, anchor_at + q) & GramMask(after);
  const uint64_t mixed = ((bytes_before * 0x9e3779b97f4a7c15ull) ^
                          (bytes_after * 0xbf58476d1ce4e5b9ull) ^ (before << 4 | after)) *
                         0x94d049bb133111ebull;
  return static_cast<uint16_t>((before | after << 4) | (mixed >> 56) << 8);
}
// A line's own: the anchor's q bytes at its offset in the line.
inline uint16_t LineNearKey(const char* base, size_t size, const Entry& e, unsigned q) {
  const unsigned before = std::min<unsigned>(kNearBytes, e.anchor);
  const unsigned after =
      static_cast<unsigned>(std::min<uint64_t>(kNearBytes, e.length - e.anchor - q));
  return NearKey(base, size, e.offset() + e.anchor, q, before, after);
}
// Whether the bytes beside a key met at `at` are those `near` keeps.
inline bool NearMatches(const char* base, size_t size, uint64_t at, unsigned q, uint16_t near) {
  const unsigned before = near & 15, after = near >> 4 & 15;
  if (at < before || at + q + after > size) return false;
  return NearKey(base, size, at, q, before, after) == near;
}

// Settles a line found or given up, once: its lane is retired, and once every line of a short
// or whole-line slot is settled, positions stop probing it (the short lines of ordinary text
// are usually all found early in the scan, and so are whole lines of text over a small
// alphabet, each length a pass of its own). The lines left live in the tables probed at every
// position are counted for their filters (scan.cpp).
inline void Settle(std::atomic_ref<uint8_t>& state, uint8_t how, Slot& slot, size_t bucket,
                   unsigned lane) {
  if (state.fetch_or(how, std::memory_order_relaxed) & (kFound | kGaveUp)) return;
  slot.table.Retire(bucket, lane);
  if ((slot.kind == SlotKind::kShort || slot.kind == SlotKind::kExact) &&
      slot.live.fetch_sub(1, std::memory_order_relaxed) == 1) {
    slot.active.store(false, std::memory_order_relaxed);
  } else if (slot.kind == SlotKind::kDense) {
    slot.live.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The line of the anchor in `lane` of `bucket`, hit at text position `at`: is it at (at - its
// anchor's offset)? A tag collision looks like a hit that fails; it is rare enough to count
// like one.
inline void CheckHit(const char* base, size_t size, Entry& e, Slot& slot, size_t bucket,
                     unsigned lane, size_t at) {
  std::atomic_ref<uint8_t> state(e.state);
  const uint8_t seen = state.load(std::memory_order_relaxed);
  if (seen & (kFound | kGaveUp)) return;
  const uint64_t p = e.offset(), m = e.length, k = e.anchor;
  if (at >= k) {
    const uint64_t q = at - k;
    if (q == p || q + 1 == p || q == p + 1) return;  // the line itself, or overlapping it
    if (q + m <= size && LineEnds(base, size, q, m) == e.ends &&
        (m <= 8 || std::memcmp(base + q, base + p, m) == 0)) {
      Settle(state, kFound, slot, bucket, lane);
      return;
    }
  }
  std::atomic_ref<uint16_t> misses(e.misses);
  if (misses.fetch_add(1, std::memory_order_relaxed) + 1u >= Entry::FailureLimit(seen)) {
    Settle(state, kGaveUp, slot, bucket, lane);
  }
}

}  // namespace quillmere::anchors
