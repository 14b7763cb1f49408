// A hit, checked: is the line really there? Settles the line when it is, and counts the miss
// when it is not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/anchors/entry.h"
#include "core/anchors/keys.h"
#include "core/anchors/slots.h"

namespace quillmere::anchors {

// Settles a line found or given up, once: its lane is retired, and once every line of a short
// slot is settled, positions stop probing it (the short lines of ordinary text are usually all
// found early in the scan). The lines left live in the tables probed at every position are
// counted for their filters (scan.cpp).
inline void Settle(std::atomic_ref<uint8_t>& state, uint8_t how, Slot& slot, size_t bucket,
                   unsigned lane) {
  if (state.fetch_or(how, std::memory_order_relaxed) & (kFound | kGaveUp)) return;
  slot.table.Retire(bucket, lane);
  if (slot.kind == SlotKind::kShort && slot.live.fetch_sub(1, std::memory_order_relaxed) == 1) {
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
