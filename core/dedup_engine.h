// The de-duplication engine: bytes in, result records out. No files, no window.
//
// A line is accepted the first time its text appears (empty lines never are). An accepted line
// "occurs again" when its text occurs as a substring of the whole text, CR LF included, at or
// after the end of its first occurrence as a substring.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/line_split.h"

namespace quillmere {

struct AcceptedLine {
  uint64_t offset;  // of the line's first appearance as a line
  uint64_t length;
  bool occurs_again;
};

struct EngineOptions {
  // Test switch: settle every line through the suffix-array pass.
  bool suffix_array_only = false;
};

// Accepted lines of `text` (split into `lines`) in order of first appearance.
std::vector<AcceptedLine> Deduplicate(std::string_view text, const std::vector<LineSpan>& lines,
                                      const EngineOptions& options = {});

}  // namespace quillmere
