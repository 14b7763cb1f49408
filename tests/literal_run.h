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

inline ResultTexts LiteralRun(std::string_view text) {
  ResultTexts out;
  TextKeyedContainer seen;
  for (std::string_view line : SplitText(text)) {
    if (!seen.Insert(line)) continue;
    const int64_t g = FindText(text, line);
    if (g <= 0) continue;
    const int64_t s = g + TextLength(line);
    const int64_t h = FindText(text, line, s);
    std::string& classified = h > 0 ? out.again : out.once;
    classified.append(line).append("\r\n");
    out.distinct.append(line).append("\r\n");
  }
  return out;
}

}  // namespace quillmere::testing
