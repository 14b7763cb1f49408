// The short keys' filters are probed at every position. When together they outgrow the cache,
// each is split by classes of the keys' first bytes, the same classes for all, and the scan
// probes the positions of one class at a time (thread_scan.h, ScanShortClasses), so that
// through a class's pass its range of each filter stays in the cache. A byte's keys stay in
// one class; the classes share out the keys about evenly. A byte that begins no key has no
// class, and positions that begin with it are probed for none: no key can stand there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/anchors/settle_by_anchors.h"
#include "core/anchors/slots.h"

namespace quillmere::anchors {

// The short keys' filters are split in this many classes of first bytes at most.
constexpr size_t kMaxClasses = 64;

struct ShortClasses {
  unsigned count = 0;                   // 0: not split
  std::array<uint8_t, 256> class_of{};  // by first byte; AnchorTable::kNoClass for none
};

// Splits the filters of the short slots that hold lines when together they take more than
// limits.short_class_filter. `firsts[s][b]`: the keys of slot s that begin with byte b. The
// tables must be reserved and still empty.
ShortClasses SplitShortFilters(RoundSlots& slots,
                               const std::vector<std::array<size_t, 256>>& firsts,
                               const AnchorLimits& limits);

}  // namespace quillmere::anchors
