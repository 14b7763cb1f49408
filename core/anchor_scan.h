// The fast path for lines that stand once: anchor each on a short gram of its own bytes, scan
// the text once, and confirm each anchor hit with a full byte comparison.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/distinct_lines.h"

namespace quillmere {

struct AnchorLimits {
  // Lines whose anchor gram is shared by this many others are left to the caller.
  unsigned group_limit = 16;
  // Lines whose anchor hit this many times without the line being there are left too.
  unsigned failure_limit = 32;
  // Test switch: false keeps the scan off the processor's wide vector unit.
  bool wide_scan = true;
};

inline constexpr uint64_t kNoOffset = UINT64_MAX;

// `candidates` are indices of lines in `distinct` that stand once, with length >= 2, in
// increasing order; `first_line_again` is the offset of a later copy of the text's first line,
// or kNoOffset. Sets occurs_again for every candidate it settles and returns the ones it could
// not settle cheaply, in increasing order.
std::vector<uint32_t> SettleByAnchors(std::string_view text, std::vector<DistinctLine>& distinct,
                                      const std::vector<uint32_t>& candidates,
                                      uint64_t first_line_again, const AnchorLimits& limits,
                                      unsigned threads);

}  // namespace quillmere
