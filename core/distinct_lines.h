// First-appearance de-duplication of lines by their bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/line_split.h"
#include "core/progress.h"

namespace quillmere {

struct DistinctLine {
  uint64_t offset;  // of the first appearance
  uint64_t length : 62;
  uint64_t seen_twice : 1;  // stands as a whole line more than once
  uint64_t occurs_again : 1;
};
static_assert(sizeof(DistinctLine) == 16);

// Distinct lines (the empty one included) in order of first appearance, found with `threads`
// threads. Throws std::length_error past 2^32 - 2 lines. `tag_mask` (a test switch) narrows the
// hash bits that spare most byte comparisons, so that lines of different text are compared.
std::vector<DistinctLine> FindDistinctLines(std::string_view text, const LineStarts& lines,
                                            unsigned threads,
                                            const ProgressCallback* progress = nullptr,
                                            uint32_t tag_mask = UINT32_MAX);

}  // namespace quillmere
