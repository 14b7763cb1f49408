#include "core/line_split.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILLMERE_WIDE_SPLIT 1
#else
#define QUILLMERE_WIDE_SPLIT 0
#endif

#include <cstring>

#include "core/parallel.h"

namespace quillmere {
namespace {

// Appends the lines that end in a separator inside [begin, end) of `text`, `begin` being a line
// start; returns where the last of them ended (the start of the next line).
size_t SplitPart(std::string_view text, bool crlf, size_t begin, size_t end,
                 std::vector<LineSpan>& lines) {
  const char* const base = text.data();
  size_t line = begin;
  size_t cursor = begin;
  while (cursor < end) {
    const auto* lf = static_cast<const char*>(std::memchr(base + cursor, '\n', end - cursor));
    if (lf == nullptr) break;
    const size_t at = lf - base;
    cursor = at + 1;
    if (!crlf) {
      lines.push_back({line, at - line});
      line = cursor;
    } else if (at > line && base[at - 1] == '\r') {
      lines.push_back({line, at - 1 - line});
      line = cursor;
    }
  }
  return line;
}

#if QUILLMERE_WIDE_SPLIT
// The same, 64 bytes at a time: one compare each for CR and LF gives the separators of a block
// as bits. Lines are short, so this beats looking for each LF with memchr.
__attribute__((target("avx512f,avx512bw"))) size_t SplitPartWide(std::string_view text, bool crlf,
                                                                 size_t begin, size_t end,
                                                                 std::vector<LineSpan>& lines) {
  const char* const base = text.data();
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i lf = _mm512_set1_epi8('\n');
  size_t line = begin;
  uint64_t cr_before = 0;  // whether the byte before the block is a CR (of this part)
  for (size_t block = begin; block < end; block += 64) {
    const size_t left = end - block;
    const __mmask64 valid = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(valid, base + block);
    const uint64_t crs = _mm512_mask_cmpeq_epi8_mask(valid, bytes, cr);
    const uint64_t lfs = _mm512_mask_cmpeq_epi8_mask(valid, bytes, lf);
    uint64_t ends = crlf ? lfs & ((crs << 1) | cr_before) : lfs;
    cr_before = crs >> 63;
    const size_t cut = crlf ? 1 : 0;  // separator bytes before the LF
    while (ends != 0) {
      const size_t at = block + static_cast<size_t>(__builtin_ctzll(ends));
      ends &= ends - 1;
      lines.push_back({line, at - cut - line});
      line = at + 1;
    }
  }
  return line;
}

bool WideSplitAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return available;
}
#endif

}  // namespace

std::vector<LineSpan> SplitLines(std::string_view text, std::string_view separator,
                                 unsigned threads, size_t min_part, bool wide) {
  const bool crlf = separator == "\r\n";
  threads = static_cast<unsigned>(
      std::max<size_t>(1, std::min<size_t>(threads, text.size() / std::max<size_t>(min_part, 1))));
  // Parts start at line starts: just after the first separator at or past an even split.
  std::vector<size_t> bounds(threads + 1, text.size());
  bounds[0] = 0;
  for (unsigned t = 1; t < threads; ++t) {
    const size_t sep = text.find(separator, PartBegin(text.size(), threads, t) - 1);
    bounds[t] = sep == std::string_view::npos ? text.size()
                                              : std::max(sep + separator.size(), bounds[t - 1]);
  }
  std::vector<std::vector<LineSpan>> parts(threads);
  std::vector<size_t> tails(threads);
  RunParallel(threads, [&](unsigned t) {
    parts[t].reserve((bounds[t + 1] - bounds[t]) / 24 + 16);
#if QUILLMERE_WIDE_SPLIT
    if (wide && WideSplitAvailable()) {
      tails[t] = SplitPartWide(text, crlf, bounds[t], bounds[t + 1], parts[t]);
      return;
    }
#endif
    tails[t] = SplitPart(text, crlf, bounds[t], bounds[t + 1], parts[t]);
  });
  std::vector<LineSpan> lines = std::move(parts[0]);
  size_t total = lines.size();
  for (unsigned t = 1; t < threads; ++t) total += parts[t].size();
  lines.reserve(total + 1);
  for (unsigned t = 1; t < threads; ++t)
    lines.insert(lines.end(), parts[t].begin(), parts[t].end());
  // What follows the last separator is the last line; it lies in the last part that has bytes.
  for (unsigned t = threads; t-- > 0;) {
    if (bounds[t] == bounds[t + 1]) continue;
    if (tails[t] < text.size()) lines.push_back({tails[t], text.size() - tails[t]});
    break;
  }
  return lines;
}

uint64_t CountLines(std::string_view text, std::string_view separator) {
  if (text.empty()) return 0;
  uint64_t count = 0;
  size_t at = 0;
  for (;;) {
    const size_t found = text.find(separator, at);
    if (found == std::string_view::npos) break;
    ++count;
    at = found + separator.size();
  }
  return count + (at < text.size() ? 1 : 0);
}

}  // namespace quillmere
