// The run exactly as the program describes it, step by step with plain searches over the whole
// text: the reference every faster path is compared against.
#pragma once

#include <string>
#include <string_view>

#include "runtime/text.h"
#include "runtime/text_keyed_container.h"

namespace quillmere::testing {

struct ResultTexts {
  std::string distinct;  // 过滤重复.txt
  std::string again;     // 出现过重复.txt
  std::string once;      // 未出现过重复.txt
  bool operator==(const ResultTexts&) const = default;
};

// `separator` cuts the lines and ends every record.
inline ResultTexts LiteralRun(std::string_view text, std::string_view separator = "\r\n") {
  ResultTexts out;
  TextKeyedContainer seen;
  for (std::string_view line : SplitText(text, separator)) {
    if (!seen.Insert(line)) continue;
    const int64_t g = FindText(text, line);
    if (g <= 0) continue;
    const int64_t s = g + TextLength(line);
    const int64_t h = FindText(text, line, s);
    std::string& classified = h > 0 ? out.again : out.once;
    classified.append(line).append(separator);
    out.distinct.append(line).append(separator);
  }
  return out;
}

// The whole-line rule: a distinct line occurs again when the same whole line stands later.
inline ResultTexts LiteralWholeLineRun(std::string_view text, std::string_view separator) {
  ResultTexts out;
  const std::vector<std::string_view> lines = SplitText(text, separator);
  TextKeyedContainer seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || !seen.Insert(lines[i])) continue;
    bool again = false;
    for (size_t j = i + 1; j < lines.size() && !again; ++j) again = lines[j] == lines[i];
    (again ? out.again : out.once).append(lines[i]).append(separator);
    out.distinct.append(lines[i]).append(separator);
  }
  return out;
}

}  // namespace quillmere::testing
