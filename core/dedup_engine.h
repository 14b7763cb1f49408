// The de-duplication engine: bytes in, result records out. No files, no window.
//
// A line is accepted the first time its text appears (empty lines never are). An accepted line
// "occurs again" when its text occurs as a substring of the whole text, CR LF included, at or
// after the end of its first occurrence as a substring.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/anchor_scan.h"
#include "core/distinct_lines.h"
#include "core/line_split.h"

namespace quillmere {

// offset and length of the line's first appearance as a line, and occurs_again.
using AcceptedLine = DistinctLine;

struct EngineOptions {
  unsigned threads = 0;  // 0: one per core
  AnchorLimits anchor_limits;
  // Test switch: settle every line that stands once through the suffix-array pass.
  bool suffix_array_only = false;
};

// Accepted lines of `text` (split into `lines`) in order of first appearance.
std::vector<AcceptedLine> Deduplicate(std::string_view text, const std::vector<LineSpan>& lines,
                                      const EngineOptions& options = {});

}  // namespace quillmere
