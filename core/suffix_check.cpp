#include "core/suffix_check.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/byte_buffer.h"

extern "C" {
int32_t divsufsort(const unsigned char* text, int32_t* suffix_array, int32_t n);
int32_t divsufsort64(const unsigned char* text, int64_t* suffix_array, int64_t n);
}

namespace quillmere {
namespace {

bool Sort(const unsigned char* text, int32_t* sa, size_t n) {
  return divsufsort(text, sa, static_cast<int32_t>(n)) == 0;
}
bool Sort(const unsigned char* text, int64_t* sa, size_t n) {
  return divsufsort64(text, sa, static_cast<int64_t>(n)) == 0;
}

template <typename Index>
void Settle(std::string_view text, const std::vector<UniqueLine>& lines,
            std::vector<uint8_t>& answers) {
  const size_t n = text.size();
  LargeArray<Index> sa(n);
  if (!Sort(reinterpret_cast<const unsigned char*>(text.data()), sa.data(), n)) {
    throw std::bad_alloc();
  }
  // Which suffixes start a line we must answer: a bit per position, then a binary search for
  // the line's index among the (sorted) offsets.
  std::vector<uint64_t> starts((n + 64) / 64, 0);
  for (const UniqueLine& line : lines)
    starts[line.offset / 64] |= uint64_t{1} << (line.offset % 64);

  const char* base = text.data();
  for (size_t rank = 0; rank < n; ++rank) {
    const auto p = static_cast<uint64_t>(sa[rank]);
    if ((starts[p / 64] >> (p % 64) & 1) == 0) continue;
    const auto it = std::lower_bound(lines.begin(), lines.end(), p,
                                     [](const UniqueLine& l, uint64_t v) { return l.offset < v; });
    const UniqueLine& line = *it;
    const uint64_t m = line.length;
    // Occurrences of the line are neighbours of its own suffix in the suffix array. At most
    // one of them may be at offset -1 or +1 (never both), so looking two ranks each way is
    // enough to find one that counts.
    auto occurs_at = [&](size_t r) {
      const auto q = static_cast<uint64_t>(sa[r]);
      return q + m <= n && std::memcmp(base + q, base + p, m) == 0;
    };
    bool found = false;
    for (int direction : {-1, 1}) {
      for (size_t step = 1; step <= 2 && !found; ++step) {
        if (direction < 0 ? rank < step : rank + step >= n) break;
        const size_t r = direction < 0 ? rank - step : rank + step;
        if (!occurs_at(r)) break;
        const auto q = static_cast<uint64_t>(sa[r]);
        if (q + 1 != p && q != p + 1) found = true;
      }
    }
    answers[line.result_index] = found;
  }
}

}  // namespace

void SettleBySuffixArray(std::string_view text, const std::vector<UniqueLine>& lines,
                         std::vector<uint8_t>& answers) {
  if (lines.empty()) return;
  if (text.size() < (size_t{1} << 31)) {
    Settle<int32_t>(text, lines, answers);
  } else {
    Settle<int64_t>(text, lines, answers);
  }
}

}  // namespace quillmere
