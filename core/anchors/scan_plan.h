// What the scan probes: made by tables.cpp (PlanScan) once the tables are filled, and constant
// through the scan.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/anchors/entry.h"

namespace quillmere::anchors {

constexpr unsigned kLevels = 4;  // gram lengths 8, 16, 24, 32
inline unsigned LevelOf(unsigned q) { return q / 8 - 1; }

// The slots of one gram length that the round probes.
struct Level {
  uint8_t sparse = kNoSlot;
  uint8_t dense = kNoSlot;
};

struct ScanPlan {
  Level levels[kLevels];              // by LevelOf(gram length)
  unsigned longest_gram = 0;          // the longest gram length probed (0: none)
  std::vector<uint8_t> exact;         // whole-line slots longer than kShortKey, one pass each
  bool short_active = false;          // some short slot holds a line
  unsigned short_longest = 0;         // the longest short key held
  uint8_t short_slot[kShortKey + 1];  // by key length
  // The short filters are split in this many classes of first bytes (0: not split), each byte
  // in class_of (AnchorTable::kNoClass: none). See short_classes.h.
  unsigned short_classes = 0;
  std::array<uint8_t, 256> class_of{};
};

}  // namespace quillmere::anchors
