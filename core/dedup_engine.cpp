#include "core/dedup_engine.h"

#include <array>

#include "core/distinct_lines.h"
#include "core/suffix_check.h"

namespace quillmere {

std::vector<AcceptedLine> Deduplicate(std::string_view text, const std::vector<LineSpan>& lines,
                                      const EngineOptions& options) {
  (void)options;
  const std::vector<DistinctLine> distinct = FindDistinctLines(text, lines);

  std::array<uint64_t, 256> byte_counts{};
  bool need_byte_counts = false;
  for (const DistinctLine& line : distinct) need_byte_counts |= line.length == 1;
  if (need_byte_counts) {
    for (unsigned char c : text) ++byte_counts[c];
  }

  std::vector<AcceptedLine> accepted;
  accepted.reserve(distinct.size());
  std::vector<UniqueLine> unsettled;
  for (const DistinctLine& line : distinct) {
    if (line.length == 0) continue;  // never found, so never written
    bool again = line.seen_twice;
    if (!again) {
      if (line.length == 1) {
        again = byte_counts[static_cast<unsigned char>(text[line.offset])] >= 2;
      } else {
        unsettled.push_back({line.offset, line.length, accepted.size()});
      }
    }
    accepted.push_back({line.offset, line.length, again});
  }

  if (!unsettled.empty()) {
    std::vector<uint8_t> answers(accepted.size(), 0);
    SettleBySuffixArray(text, unsettled, answers);
    for (const UniqueLine& line : unsettled)
      accepted[line.result_index].occurs_again = answers[line.result_index];
  }
  return accepted;
}

}  // namespace quillmere
