// What every stage of the anchor run reads and none writes: the text, its distinct lines, the
// limits and the threads. Made once by the driver (settle_by_anchors.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/anchors/gram_sites.h"
#include "core/anchors/settle_by_anchors.h"
#include "core/distinct_lines.h"
#include "core/progress.h"

namespace quillmere::anchors {

struct RunContext {
  const char* base;  // the text
  size_t size;
  // The text's distinct lines, in order of first appearance (and so of offset). The driver
  // writes their answers once every line is settled.
  const std::vector<DistinctLine>& distinct;
  AnchorLimits limits;
  unsigned threads;  // one at least
  const ProgressCallback* progress;
  bool wide;  // eight positions at a time on the wide vector unit
  // The offset of a later copy of the text's first line, or kNoOffset.
  uint64_t first_line_again;

  SpanGrams Grams() const { return SpanGrams(limits.wide_scan); }
};

}  // namespace quillmere::anchors
