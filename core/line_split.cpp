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

// Calls sink(start) for each line that starts inside [begin, end) of `text`, `begin` being a
// line start: `begin` itself, and each place just after a separator, short of `end`.
template <typename Sink>
void SplitPart(std::string_view text, bool crlf, size_t begin, size_t end, Sink&& sink) {
  if (begin >= end) return;
  const char* const base = text.data();
  sink(begin);
  size_t line = begin;
  size_t cursor = begin;
  while (cursor < end) {
    const auto* lf = static_cast<const char*>(std::memchr(base + cursor, '\n', end - cursor));
    if (lf == nullptr) break;
    const size_t at = lf - base;
    cursor = at + 1;
    if (!crlf || (at > line && base[at - 1] == '\r')) {
      line = cursor;
      if (line < end) sink(line);
    }
  }
}

#if QUILLMERE_WIDE_SPLIT
// The same, 64 bytes at a time: one compare each for CR and LF gives the separators of a block
// as bits. Lines are short, so this beats looking for each LF with memchr.
template <typename Sink>
__attribute__((target("avx512f,avx512bw"))) void SplitPartWide(std::string_view text, bool crlf,
                                                               size_t begin, size_t end,
                                                               Sink&& sink) {
  if (begin >= end) return;
  const char* const base = text.data();
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i lf = _mm512_set1_epi8('\n');
  sink(begin);
  uint64_t cr_before = 0;  // whether the byte before the block is a CR (of this part)
  for (size_t block = begin; block < end; block += 64) {
    const size_t left = end - block;
    const __mmask64 valid = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i bytes = _mm512_maskz_loadu_epi8(valid, base + block);
    const uint64_t crs = _mm512_mask_cmpeq_epi8_mask(valid, bytes, cr);
    const uint64_t lfs = _mm512_mask_cmpeq_epi8_mask(valid, bytes, lf);
    uint64_t ends = crlf ? lfs & ((crs << 1) | cr_before) : lfs;
    cr_before = crs >> 63;
    while (ends != 0) {
      const size_t next = block + static_cast<size_t>(__builtin_ctzll(ends)) + 1;
      ends &= ends - 1;
      if (next < end) sink(next);
    }
  }
}

bool WideSplitAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return available;
}
#endif

template <typename Sink>
void Split(std::string_view text, bool crlf, size_t begin, size_t end, bool wide, Sink&& sink) {
#if QUILLMERE_WIDE_SPLIT
  if (wide && WideSplitAvailable()) {
    SplitPartWide(text, crlf, begin, end, sink);
    return;
  }
#endif
  (void)wide;
  SplitPart(text, crlf, begin, end, sink);
}

}  // namespace

LineStarts SplitLines(std::string_view text, std::string_view separator, unsigned threads,
                      size_t min_part, bool wide) {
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
  // Counted first, then written in place: no part is held twice.
  std::vector<size_t> counts(threads + 1, 0);
  RunParallel(threads, [&](unsigned t) {
    size_t count = 0;
    Split(text, crlf, bounds[t], bounds[t + 1], wide, [&](size_t) { ++count; });
    counts[t + 1] = count;
  });
  for (unsigned t = 0; t < threads; ++t) counts[t + 1] += counts[t];
  LargeArray<uint64_t> starts(counts[threads]);
  RunParallel(threads, [&](unsigned t) {
    uint64_t* out = starts.data() + counts[t];
    Split(text, crlf, bounds[t], bounds[t + 1], wide, [&](size_t start) { *out++ = start; });
  });
  const bool ends_with_separator =
      text.size() >= separator.size() && text.substr(text.size() - separator.size()) == separator;
  return LineStarts(std::move(starts), counts[threads], separator.size(),
                    text.size() - (ends_with_separator ? separator.size() : 0));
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
