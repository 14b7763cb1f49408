// The keys that anchor tables are indexed by, each with its eight-lane twin beside it: short
// keys (a line's first or last bytes as they are), rolling hashes of whole lines, and the mixes
// of gram hashes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/anchors/gram_sites.h"
#include "core/byte_hash.h"
#include "core/wide.h"

namespace quillmere::anchors {

constexpr uint64_t GramMask(unsigned bytes) {
  return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
}

// The 8 bytes from `at`, zeros past the end of the text.
inline uint64_t LoadGram(const char* base, size_t size, size_t at) {
  if (at + 8 <= size) return LoadWord(base + at);
  uint64_t word = 0;
  if (at < size) std::memcpy(&word, base + at, size - at);
  return word;
}

// The first 4 of the `length` bytes at `at` and, above them, their last 4 (each all of them
// when fewer): together, all of a line up to 8 bytes long. A hit is compared on both before
// the rest of the line: both lie next to the hit, where the line's own text is a cache miss
// away, and in real text a place that shares a line's first bytes and its anchor often still
// ends otherwise (at 10M lines of real-shaped text, 1.9M of 2.0M such checks).
inline uint64_t LineEnds(const char* base, size_t size, uint64_t at, uint64_t length) {
  const unsigned end = static_cast<unsigned>(std::min<uint64_t>(length, 4));
  const uint64_t head = LoadGram(base, size, at) & GramMask(end);
  const uint64_t tail = LoadGram(base, size, at + length - end) & GramMask(end);
  return head | tail << 32;
}

// A polynomial hash of the t bytes at p that can be rolled along the text one byte at a time.
constexpr uint64_t kRollBase = 0x100000001b3ull;
inline uint64_t RollPower(uint64_t t) {
  uint64_t power = 1, base = kRollBase;
  for (; t > 0; t >>= 1, base *= base) {
    if (t & 1) power *= base;
  }
  return power;
}
inline uint64_t RollingHash(const char* p, uint64_t t) {
  uint64_t hash = 0;
  for (uint64_t i = 0; i < t; ++i) hash = hash * kRollBase + static_cast<uint8_t>(p[i]);
  return hash;
}

// The key of up to 16 bytes, from the 8 bytes at a position and the 8 after them.
inline uint64_t ShortKey(uint64_t first, uint64_t second, unsigned q) {
  if (q <= 8) return MixGram(first & GramMask(q));
  return CombineGrams(MixGram(first), MixGram(second & GramMask(q - 8)));
}

#if QUILLMERE_HAS_WIDE
// Byte indices that put the 8 bytes from position i in lane i, from a 16-byte load.
alignas(64) inline constexpr uint8_t kWindows[64] = {
    0, 1,  2,  3,  4, 5, 6, 7, 1,  2,  3,  4,  5, 6, 7, 8,  2,  3,  4,  5, 6, 7,
    8, 9,  3,  4,  5, 6, 7, 8, 9,  10, 4,  5,  6, 7, 8, 9,  10, 11, 5,  6, 7, 8,
    9, 10, 11, 12, 6, 7, 8, 9, 10, 11, 12, 13, 7, 8, 9, 10, 11, 12, 13, 14};

QUILLMERE_WIDE inline __m512i WindowsWide() { return _mm512_load_si512(kWindows); }

// Lane i: the 8 bytes from `at + i`, zeros past the end of the text. A masked load only near
// the end: a masked load at every step is slow on some processors (the scan of real-shaped
// 1M lines on the development machine: 0.130 s so, 0.124 s with plain loads).
QUILLMERE_WIDE inline __m512i WordsAtWide(__m512i windows, const char* base, size_t size,
                                          size_t at) {
  const size_t left = at < size ? size - at : 0;
  const __m128i bytes =
      left >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at))
                 : _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << left) - 1), base + at);
  return _mm512_permutexvar_epi8(windows, _mm512_castsi128_si512(bytes));
}

// MixGram, eight lanes at a time.
QUILLMERE_WIDE inline __m512i MixGramWide(__m512i key) {
  __m512i h =
      _mm512_mullo_epi64(key, _mm512_set1_epi64(static_cast<long long>(0x9e3779b97f4a7c15ull)));
  h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 29)),
                         _mm512_set1_epi64(static_cast<long long>(0xbf58476d1ce4e5b9ull)));
  return _mm512_xor_si512(h, _mm512_srli_epi64(h, 32));
}

// CombineGrams, eight lanes at a time.
QUILLMERE_WIDE inline __m512i CombineGramsWide(__m512i head, __m512i tail) {
  return MixGramWide(_mm512_xor_si512(head, _mm512_rol_epi64(tail, 23)));
}

// TableHash (MixAll), eight lanes at a time.
QUILLMERE_WIDE inline __m512i TableHashWide(__m512i h) {
  h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 30)),
                         _mm512_set1_epi64(static_cast<long long>(0xbf58476d1ce4e5b9ull)));
  h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 27)),
                         _mm512_set1_epi64(static_cast<long long>(0x94d049bb133111ebull)));
  return _mm512_xor_si512(h, _mm512_srli_epi64(h, 31));
}

// ShortKey of eight positions at once, from the 8 bytes at each and the 8 after them; the
// first 8 bytes' hash is kept for all the keys longer than 8.
struct ShortKeysWide {
  __m512i words;
  __m512i next;
  __m512i head = _mm512_setzero_si512();
  bool head_hashed = false;
  QUILLMERE_WIDE __m512i Of(unsigned q) {
    if (q <= 8) {
      return MixGramWide(
          _mm512_and_si512(words, _mm512_set1_epi64(static_cast<long long>(GramMask(q)))));
    }
    if (!head_hashed) {
      head = MixGramWide(words);
      head_hashed = true;
    }
    const __m512i tail = MixGramWide(
        _mm512_and_si512(next, _mm512_set1_epi64(static_cast<long long>(GramMask(q - 8)))));
    return CombineGramsWide(head, tail);
  }
};
#endif

}  // namespace quillmere::anchors
