// Cutting a text into lines at CR LF or at LF.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere {

struct LineSpan {
  uint64_t offset;
  uint64_t length;
  std::string_view In(std::string_view text) const { return text.substr(offset, length); }
};

// Lines of `text` split at `separator` ("\r\n" or "\n"), with the conventions of SplitText: no
// line for the empty text, no trailing empty line after a final separator. `threads` > 1 splits
// parts of at least `min_part` bytes side by side. `wide` (a test switch when false) lets it use
// the processor's wide vector unit where there is one.
std::vector<LineSpan> SplitLines(std::string_view text, std::string_view separator = "\r\n",
                                 unsigned threads = 1, size_t min_part = size_t{4} << 20,
                                 bool wide = true);

// The number of lines SplitLines gives, counted without storing them.
uint64_t CountLines(std::string_view text, std::string_view separator);

}  // namespace quillmere
