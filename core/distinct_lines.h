// First-appearance de-duplication of lines by their bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/line_split.h"

namespace quillmere {

struct DistinctLine {
  uint64_t offset;  // first appearance
  uint64_t length;
  bool seen_twice;  // stands as a whole line more than once
};

// Distinct lines (empty one included) in order of first appearance.
std::vector<DistinctLine> FindDistinctLines(std::string_view text,
                                            const std::vector<LineSpan>& lines);

}  // namespace quillmere
