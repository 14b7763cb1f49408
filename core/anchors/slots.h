// The anchors' tables: each holds the anchors of one kind and gram length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/anchors/anchor_table.h"
#include "core/anchors/context.h"
#include "core/anchors/entry.h"
#include "core/anchors/keys.h"

namespace quillmere::anchors {

// How a slot's table is keyed and where it is probed.
enum class SlotKind : uint8_t {
  kShort,   // the q <= 16 bytes at every position, as they are
  kSparse,  // the hash of the q-gram, probed at sites only
  kDense,   // the hash of the q-gram, probed at every position
  kExact,   // the rolling hash of the q bytes at every position (a line's whole text)
};

// A table and how positions are keyed to probe it.
struct Slot {
  SlotKind kind = SlotKind::kShort;
  unsigned q = 0;           // gram length
  uint64_t roll_power = 0;  // kExact: kRollBase^q
  size_t lines = 0;         // anchors it was sized for
  AnchorTable table;
  std::atomic<int64_t> live{0};  // kShort, kDense, kExact: lines not yet settled
  int64_t filtered_live = 0;     // `live` when the filter was last made (scan.cpp)
  // Whether the scan probes it: it holds a line (and, for short slots, one not yet settled).
  std::atomic<bool> active{false};
  // A site slot whose filter outgrows the cache: probes wait in buffers by part of the filter
  // (prober.h), 2^partition_bits parts.
  unsigned partition_bits = 0;
  // Probed at every position, with a filter larger than the cache: its words are fetched
  // ahead.
  bool prefetch_filter = false;
  std::atomic<uint64_t> walks{0}, checks{0};  // counted only for the traces
};

// The round's slots, made by the driver before the anchors are chosen (and by the choice of
// whole-line keys), filled by tables.cpp, probed by the scan.
class RoundSlots {
 public:
  explicit RoundSlots(const RunContext& context) : context_(context) {}
  size_t size() const { return slots_.size(); }
  Slot& operator[](size_t s) { return *slots_[s]; }
  const Slot& operator[](size_t s) const { return *slots_[s]; }

  // The slot for kind and gram length, made if this round has none yet.
  uint8_t SlotFor(SlotKind kind, unsigned q) {
    const uint8_t found = Find(kind, q);
    if (found != kNoSlot) return found;
    auto slot = std::make_unique<Slot>();
    slot->kind = kind;
    slot->q = q;
    if (kind == SlotKind::kExact) slot->roll_power = RollPower(q);
    slots_.push_back(std::move(slot));
    return static_cast<uint8_t>(slots_.size() - 1);
  }
  uint8_t Find(SlotKind kind, unsigned q) const {
    for (size_t s = 0; s < slots_.size(); ++s) {
      if (slots_[s]->kind == kind && slots_[s]->q == q) return static_cast<uint8_t>(s);
    }
    return kNoSlot;
  }

  // The hash a slot's table is indexed by, for the gram at p.
  uint64_t KeyHash(const Slot& slot, const char* p) const {
    const char* base = context_.base;
    switch (slot.kind) {
      case SlotKind::kShort:
        return ShortKey(LoadGram(base, context_.size, p - base),
                        LoadGram(base, context_.size, p - base + 8), slot.q);
      case SlotKind::kSparse:
      case SlotKind::kDense:
        return TableHash(GramHash(p, slot.q));
      case SlotKind::kExact:
        return MixAll(RollingHash(p, slot.q));
    }
    return 0;
  }
  uint64_t AnchorHash(const Entry& e) const {
    return KeyHash(*slots_[e.slot], context_.base + e.offset() + e.anchor);
  }
  uint8_t AnchorFirst(const Entry& e) const {
    return static_cast<uint8_t>(context_.base[e.offset() + e.anchor]);
  }

 private:
  const RunContext& context_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace quillmere::anchors
