#include "core/line_split.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILLMERE_WIDE_SPLIT 1
#else
#define QUILLMERE_WIDE_SPLIT 0
#endif

#include <cstring>
#include <type_traits>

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
// Calls f(block, ends) for each 64-byte block of [begin, end), `ends` holding a bit for each byte
// of the block that ends a separator: one compare each for CR and LF gives them all.
template <typename F>
__attribute__((target("avx512f,avx512bw,popcnt"))) inline void ForEachBlockWide(
    std::string_view text, bool crlf, size_t begin, size_t end, F&& f) {
  const char* const base = text.data();
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i lf = _mm512_set1_epi8('\n');
  uint64_t cr_before = 0;  // whether the byte before the block is a CR (of this part)
  const auto step = [&](size_t block, __m512i bytes, __mmask64 valid)
      __attribute__((target("avx512f,avx512bw,popcnt"), always_inline)) {
    const uint64_t crs = _mm512_mask_cmpeq_epi8_mask(valid, bytes, cr);
    const uint64_t lfs = _mm512_mask_cmpeq_epi8_mask(valid, bytes, lf);
    f(block, crlf ? lfs & ((crs << 1) | cr_before) : lfs);
    cr_before = crs >> 63;
  };
  // Whole blocks with plain loads: a masked load at every block made counting CR LF lines
  // four times as slow as LF ones on the development machine (74 MB: 8.3 ms against 2.0).
  size_t block = begin;
  for (; block + 64 <= end; block += 64) {
    step(block, _mm512_loadu_si512(base + block), ~__mmask64{0});
  }
  if (block < end) {
    const __mmask64 valid = (__mmask64{1} << (end - block)) - 1;
    step(block, _mm512_maskz_loadu_epi8(valid, base + block), valid);
  }
}

// SplitPart, 64 bytes at a time. Lines are short, so this beats looking for each LF with
// memchr.
template <typename Sink>
__attribute__((target("avx512f,avx512bw,popcnt"))) void SplitPartWide(std::string_view text,
                                                                      bool crlf, size_t begin,
                                                                      size_t end, Sink&& sink) {
  if (begin >= end) return;
  sink(begin);
  ForEachBlockWide(text, crlf, begin, end, [&](size_t block, uint64_t ends) {
    while (ends != 0) {
      const size_t next = block + static_cast<size_t>(__builtin_ctzll(ends)) + 1;
      ends &= ends - 1;
      if (next < end) sink(next);
    }
  });
}

// The number of lines SplitPartWide gives, by counting the separators' bits.
__attribute__((target("avx512f,avx512bw,popcnt"))) size_t CountPartWide(std::string_view text,
                                                                        bool crlf, size_t begin,
                                                                        size_t end) {
  if (begin >= end) return 0;
  size_t count = 1;
  uint64_t last_ends = 0;  // the last block's separator ends
  size_t last_block = begin;
  ForEachBlockWide(text, crlf, begin, end, [&](size_t block, uint64_t ends) {
    count += static_cast<size_t>(__builtin_popcountll(ends));
    last_ends = ends;
    last_block = block;
  });
  // A separator that ends the part starts no line in it.
  const size_t final_bit = end - 1 - last_block;
  return count - ((last_ends >> final_bit) & 1);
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

LineParts CountLineParts(std::string_view text, std::string_view separator, unsigned threads,
                         size_t min_part, bool wide, bool one_thread) {
  const bool crlf = separator == "\r\n";
  threads = static_cast<unsigned>(
      std::max<size_t>(1, std::min<size_t>(threads, text.size() / std::max<size_t>(min_part, 1))));
  LineParts parts{separator, std::vector<size_t>(threads + 1, text.size()),
                  std::vector<size_t>(threads + 1, 0)};
  std::vector<size_t>& bounds = parts.bounds;
  bounds[0] = 0;
  // Each part starts just after the first separator at or past an even split.
  for (unsigned t = 1; t < threads; ++t) {
    const size_t sep = text.find(separator, PartBegin(text.size(), threads, t) - 1);
    bounds[t] = sep == std::string_view::npos ? text.size()
                                              : std::max(sep + separator.size(), bounds[t - 1]);
  }
  const auto count_part = [&](unsigned t) {
#if QUILLMERE_WIDE_SPLIT
    if (wide && WideSplitAvailable()) {
      parts.counts[t + 1] = CountPartWide(text, crlf, bounds[t], bounds[t + 1]);
      return;
    }
#endif
    size_t count = 0;
    SplitPart(text, crlf, bounds[t], bounds[t + 1], [&](size_t) { ++count; });
    parts.counts[t + 1] = count;
  };
  if (one_thread) {
    for (unsigned t = 0; t < threads; ++t) count_part(t);
  } else {
    RunParallel(threads, count_part);
  }
  for (unsigned t = 0; t < threads; ++t) parts.counts[t + 1] += parts.counts[t];
  return parts;
}

LineStarts SplitLines(std::string_view text, std::string_view separator, unsigned threads,
                      size_t min_part, bool wide, bool narrow) {
  // Counted first, then written in place: no part is held twice.
  return SplitLines(text, CountLineParts(text, separator, threads, min_part, wide), wide, narrow);
}

LineStarts SplitLines(std::string_view text, const LineParts& parts, bool wide, bool narrow) {
  const std::string_view separator = parts.separator;
  const bool crlf = separator == "\r\n";
  const std::vector<size_t>& bounds = parts.bounds;
  const std::vector<size_t>& counts = parts.counts;
  const auto threads = static_cast<unsigned>(bounds.size() - 1);
  const bool ends_with_separator =
      text.size() >= separator.size() && text.substr(text.size() - separator.size()) == separator;
  const uint64_t last_end = text.size() - (ends_with_separator ? separator.size() : 0);
  // Each thread writes its part's starts in place; offsets take 4 bytes while they fit.
  const auto split_into = [&](auto starts) {
    RunParallel(threads, [&](unsigned t) {
      auto* out = starts.data() + counts[t];
      Split(text, crlf, bounds[t], bounds[t + 1], wide, [&](size_t start) {
        *out++ = static_cast<std::remove_reference_t<decltype(*out)>>(start);
      });
    });
    return LineStarts(std::move(starts), counts[threads], separator.size(), last_end);
  };
  if (narrow && text.size() <= UINT32_MAX) {
    return split_into(LargeArray<uint32_t>(counts[threads], false, Pages::kSmall));
  }
  return split_into(LargeArray<uint64_t>(counts[threads], false, Pages::kSmall));
}

}  // namespace quillmere
