/*
 * Cuts and searches byte strings in place; the pieces are views into the caller's text, which must
 * outlive them.
 */
#include "runtime/text.h"

#include <cstring>

namespace quillmere {

std::vector<std::string_view> SplitText(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t sep = text.find(separator, begin);
    if (sep == std::string_view::npos) {
      pieces.push_back(text.substr(begin));
      break;
    }
    pieces.push_back(text.substr(begin, sep - begin));
    begin = sep + separator.size();
  }
  return pieces;
}

int64_t FindText(std::string_view haystack, std::string_view needle, int64_t start) {
  if (needle.empty()) return 0;
  if (start < 1) start = 1;
  const auto from = static_cast<uint64_t>(start - 1);
  if (from >= haystack.size()) return 0;
  const void* hit =
      memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return 0;
  // Counted from the start of the whole haystack, not from `from`: "b" in "abab" with start 3 is
  // searched from offset 2, found at offset 3 and reported as 4.
  return static_cast<const char*>(hit) - haystack.data() + 1;
}

}  // namespace quillmere
