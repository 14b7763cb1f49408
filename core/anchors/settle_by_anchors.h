// Lines that stand once: anchor each on a gram of its own bytes, scan the text for that gram,
// and confirm each hit with a byte comparison. Lines whose anchors turn out common in the text
// are settled all at once by an automaton over their whole texts (last_lines.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/distinct_lines.h"
#include "core/progress.h"
#include "runtime/byte_buffer.h"

namespace quillmere {

struct AnchorLimits {
  // Lines whose anchor gram is shared by this many others are left to the automaton (each hit
  // of a shared anchor checks every line on it).
  unsigned group_limit = 4;
  // Lines whose anchor hit this many times without the line being there are left too...
  unsigned failure_limit = 32;
  // ...or twice as many when the sample saw their anchor. A test switch when false.
  bool spend_on_failures = true;
  // Test switch: false keeps the scan off the processor's wide vector unit.
  bool wide_scan = true;
  // A site table's filter larger than this is probed in parts, its probes waiting in a buffer
  // for each part (0 always does that; a test switch).
  size_t cached_filter = size_t{4} << 20;
  // The short keys' filters, once split by classes of first bytes (short_classes.h), take
  // about this much of each class (0: a quarter of the processor's largest cache, 2 MB to
  // 16 MB). With cached_filter 0 they are split as finely as they go (a test switch).
  size_t short_class_filter = 0;
  // Lines keyed on their first or last few bytes go to the automaton instead when there are
  // at most this many, and a 64th of the lines or fewer (0: never; a test switch).
  size_t few_short_lines = 16384;
  // Test switch: the gram length (8, 16, 24 or 32) whose sites a line tries first, whatever
  // the sample finds (0: the sample's choice).
  unsigned first_gram_length = 0;
  // Test switch: no anchors at all, every line straight to the automaton.
  bool last_lines_only = false;
  // At most this many open lines after the rounds are looked for one by one, 64 places at a
  // time, instead of by the automaton (SIZE_MAX: every time, also without the wide vector unit;
  // a test switch). `few_lines_compared`: the bytes those may compare before the automaton
  // takes over (0: about half the text; a test switch otherwise).
  size_t few_last_lines = 32;
  size_t few_lines_compared = 0;
  // The bytes the automaton may take at once, past which the lines go in groups, a pass each
  // (0: what the anchors' tables took; a test switch otherwise).
  size_t last_lines_budget = 0;
  // Lines longer than this are left to the caller (an entry holds 32 bits of length; a test
  // switch when lower).
  uint64_t longest_line = UINT32_MAX;
  // Texts of this many bytes or more end the scan's waves at every doubling of the parts
  // scanned, not every fourfold (scan.cpp; a test switch when small).
  size_t doubling_waves = size_t{256} << 20;
  // The lines' keys, made while the tables are sized, are kept for their fill when their
  // hashes take at most this many bytes, 8 a line (tables.cpp; 0: never, a test switch).
  size_t kept_keys = kHeapArrayLimit;
};

inline constexpr uint64_t kNoOffset = UINT64_MAX;

// `candidates` are indices of lines in `distinct` that stand once, with length >= 2, in
// increasing order; `first_line_again` is the offset of a later copy of the text's first line,
// or kNoOffset. Sets occurs_again for every candidate it settles and returns the ones longer
// than limits.longest_line, which it leaves, in increasing order.
std::vector<uint32_t> SettleByAnchors(std::string_view text, std::vector<DistinctLine>& distinct,
                                      std::vector<uint32_t> candidates, uint64_t first_line_again,
                                      const AnchorLimits& limits, unsigned threads,
                                      const ProgressCallback* progress = nullptr);

}  // namespace quillmere
