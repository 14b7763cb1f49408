#include "core/line_split.h"

#include <cstring>

namespace quillmere {

std::vector<LineSpan> SplitLines(std::string_view text) {
  std::vector<LineSpan> lines;
  lines.reserve(text.size() / 32 + 1);
  const char* const base = text.data();
  const char* const end = base + text.size();
  const char* line = base;
  const char* cursor = base;
  while (cursor < end) {
    const auto* lf = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
    if (lf == nullptr) break;
    cursor = lf + 1;
    if (lf > line && lf[-1] == '\r') {
      lines.push_back({static_cast<uint64_t>(line - base), static_cast<uint64_t>(lf - 1 - line)});
      line = cursor;
    }
  }
  if (line < end)
    lines.push_back({static_cast<uint64_t>(line - base), static_cast<uint64_t>(end - line)});
  return lines;
}

}  // namespace quillmere
