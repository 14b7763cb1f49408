// The fast path for lines that stand once: anchor each on a gram of its own bytes, scan the
// text for that gram, and confirm each hit with a byte comparison. Lines whose anchor turns out
// common in the text are tried again with longer grams, then with their whole text as the key.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/distinct_lines.h"
#include "core/progress.h"

namespace quillmere {

struct AnchorLimits {
  // Lines whose anchor gram is shared by this many others wait for the next round.
  unsigned group_limit = 32;
  // Lines whose anchor hit this many times without the line being there wait too...
  unsigned failure_limit = 32;
  // ...or more, when a round has few lines: a round spends up to a quarter of the text's size
  // on such hits. A test switch when false.
  bool spend_on_failures = true;
  // The last round keys each line on its whole text, one probe per position for every length
  // left; with more lengths than this left, the caller settles them another way.
  unsigned exact_lengths = 24;
  // Before that, while at most this many lines of more than 16 bytes are left, the text's
  // 16-grams of those lines are counted exactly, and each line is anchored on its rarest one,
  // however common (0: never; a test switch).
  size_t counted_lines = size_t{1} << 17;
  // Test switch: false keeps the scan off the processor's wide vector unit.
  bool wide_scan = true;
  // A site table's filter larger than this is probed in parts, its probes waiting in a buffer
  // for each part (0 always does that; a test switch).
  size_t cached_filter = size_t{4} << 20;
  // A round that probes only tables keyed on 16 or 32 bytes, for at most this many lines, lets
  // only positions whose first 8 bytes may begin an anchor go on (0: never; a test switch).
  size_t filtered_heads = size_t{1} << 16;
};

inline constexpr uint64_t kNoOffset = UINT64_MAX;

// `candidates` are indices of lines in `distinct` that stand once, with length >= 2, in
// increasing order; `first_line_again` is the offset of a later copy of the text's first line,
// or kNoOffset. Sets occurs_again for every candidate it settles and returns the ones it could
// not settle, in increasing order.
std::vector<uint32_t> SettleByAnchors(std::string_view text, std::vector<DistinctLine>& distinct,
                                      std::vector<uint32_t> candidates, uint64_t first_line_again,
                                      const AnchorLimits& limits, unsigned threads,
                                      const ProgressCallback* progress = nullptr);

}  // namespace quillmere
