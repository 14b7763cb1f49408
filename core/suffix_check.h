// Exact "occurs elsewhere" answers from a suffix array of the whole text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere {

// A line that stands exactly once as a whole line, at `offset`, with length >= 2.
struct UniqueLine {
  uint64_t offset;
  uint64_t length;
  uint64_t result_index;  // where its answer goes
};

// For each line (sorted by offset), sets answers[result_index] to whether its text occurs in
// `text` at a position other than offset - 1, offset and offset + 1. (Any other occurrence
// lies at least a whole line's length away from the first one, since no occurrence can span
// CR LF; so this is exactly "occurs again after the first occurrence".)
void SettleBySuffixArray(std::string_view text, const std::vector<UniqueLine>& lines,
                         std::vector<uint8_t>& answers);

}  // namespace quillmere
