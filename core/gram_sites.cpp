/*
 * Hashes the 8-, 16-, 24- and 32-byte grams of a loaded span and measures each gram's reach,
 * working out a length when it is first asked for and keeping it until the next Load. Reaches
 * pulls in Hashes, which builds a longer length from the one 8 bytes shorter and the 8-grams. Each
 * step has a scalar form and a 512-bit one that gives equal values for the span's grams; the wide
 * one handles eight at a time and spills past the end, so the buffers carry spare room.
 */
#include "core/gram_sites.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILLMERE_WIDE_GRAMS 1
#else
#define QUILLMERE_WIDE_GRAMS 0
#endif

#include <algorithm>
#include <cstring>

namespace quillmere {
namespace {

// A window holding a given gram stretches at most this far to either side of it.
constexpr unsigned kSide = kWindow - 1;

#if QUILLMERE_WIDE_GRAMS
bool WideAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi");
  return available;
}

#define QUILLMERE_WIDE __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi")))

// Must equal MixGram bit for bit, since hashes from either path are compared with each other;
// mullo keeps the low 64 bits, as the scalar product does.
QUILLMERE_WIDE inline __m512i MixWide(__m512i key) {
  const __m512i product =
      _mm512_mullo_epi64(key, _mm512_set1_epi64(static_cast<long long>(0x9e3779b97f4a7c15ull)));
  return _mm512_xor_si512(product, _mm512_srli_epi64(product, 32));
}

// out[i] = MixGram(8 bytes at p + i) for i < count; p[0 .. bytes) is all that may be read.
// Writes up to 7 values past count.
QUILLMERE_WIDE void HashEightWide(const char* p, size_t bytes, size_t count, uint64_t* out) {
  // Lane i of the permuted load holds the 8 bytes from position i.
  alignas(64) static constexpr uint8_t kWindows[64] = {
      0, 1,  2,  3,  4, 5, 6, 7, 1,  2,  3,  4,  5, 6, 7, 8,  2,  3,  4,  5, 6, 7,
      8, 9,  3,  4,  5, 6, 7, 8, 9,  10, 4,  5,  6, 7, 8, 9,  10, 11, 5,  6, 7, 8,
      9, 10, 11, 12, 6, 7, 8, 9, 10, 11, 12, 13, 7, 8, 9, 10, 11, 12, 13, 14};
  const __m512i windows = _mm512_load_si512(kWindows);
  for (size_t i = 0; i < count; i += 8) {
    // At least 8, as i < count = bytes - 7. Near the end the mask drops bytes past the span, which
    // are then neither read nor able to fault.
    const size_t left = bytes - i;
    const __mmask16 mask =
        left >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << left) - 1);
    const __m128i raw = _mm_maskz_loadu_epi8(mask, p + i);
    const __m512i words = _mm512_permutexvar_epi8(windows, _mm512_castsi128_si512(raw));
    _mm512_storeu_si512(out + i, MixWide(words));
  }
}

QUILLMERE_WIDE void CombineWide(const uint64_t* head, const uint64_t* tail, size_t count,
                                uint64_t* out) {
  for (size_t i = 0; i < count; i += 8) {
    const __m512i h = _mm512_loadu_si512(head + i);
    const __m512i t = _mm512_loadu_si512(tail + i);
    _mm512_storeu_si512(out + i, MixWide(_mm512_xor_si512(h, _mm512_rol_epi64(t, 23))));
  }
}

// Reaches of hashes[0 .. count), with kSide zero hashes readable on either side.
QUILLMERE_WIDE void ReachWide(const uint64_t* hashes, size_t count, uint8_t* reach) {
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i cap = _mm512_set1_epi64(kWindow);
  for (size_t i = 0; i < count; i += 8) {
    const __m512i h = _mm512_loadu_si512(hashes + i);
    // left: how many neighbours running left are greater; right: how many running right are
    // not smaller. The running minimum makes each count a prefix.
    __m512i left = _mm512_setzero_si512(), right = _mm512_setzero_si512();
    __m512i low_left = _mm512_set1_epi64(-1), low_right = _mm512_set1_epi64(-1);
    for (unsigned j = 1; j <= kSide; ++j) {
      low_left = _mm512_min_epu64(low_left, _mm512_loadu_si512(hashes + i - j));
      low_right = _mm512_min_epu64(low_right, _mm512_loadu_si512(hashes + i + j));
      left = _mm512_mask_add_epi64(left, _mm512_cmpgt_epu64_mask(low_left, h), left, one);
      right = _mm512_mask_add_epi64(right, _mm512_cmpge_epu64_mask(low_right, h), right, one);
    }
    // The span ends where it ends, whatever the padding held.
    const __m512i at = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(i)), lanes);
    // The right side needs this cut: eight zero bytes hash to 0, and 0 >= 0 would count the zero
    // padding as neighbours. Lanes past the last gram wrap around here, and their results are
    // spill.
    const __m512i to_end =
        _mm512_sub_epi64(_mm512_set1_epi64(static_cast<long long>(count - 1)), at);
    left = _mm512_min_epu64(left, at);
    right = _mm512_min_epu64(right, to_end);
    const __m512i total =
        _mm512_min_epu64(_mm512_add_epi64(_mm512_add_epi64(left, right), one), cap);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(reach + i), _mm512_cvtepi64_epi8(total));
  }
}
#endif

}  // namespace

// For hashes 5, 3, 3, 9 the reaches are 1, 4, 2, 1: the first 3 passes the 5 on its left and the 3
// and 9 on its right, while the second 3 is stopped by its equal on the left.
void ReachOf(const uint64_t* hashes, size_t count, uint8_t* reach) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t h = hashes[i];
    // Greater to the left, not smaller to the right: the leftmost smallest wins a tie.
    size_t left = 0;
    while (left < kSide && left < i && hashes[i - left - 1] > h) ++left;
    size_t right = 0;
    while (right < kSide && i + right + 1 < count && hashes[i + right + 1] >= h) ++right;
    reach[i] = static_cast<uint8_t>(std::min<size_t>(kWindow, left + right + 1));
  }
}

SpanGrams::SpanGrams(bool wide) : wide_(wide) {
#if QUILLMERE_WIDE_GRAMS
  wide_ = wide && WideAvailable();
#else
  wide_ = false;
#endif
}

// Keeps the pointer, not a copy, so the bytes must stay in place while grams are still asked for.
// Buffers keep their size, and later calls overwrite what earlier pointers showed.
void SpanGrams::Load(const char* p, size_t bytes) {
  text_ = p;
  bytes_ = bytes;
  for (Level& level : levels_) level.hashed = level.reached = false;
}

const uint64_t* SpanGrams::Hashes(unsigned q) {
  Level& mine = level(q);
  const size_t count = Count(q);
  if (mine.hashed || count == 0) return mine.hashes.data() + kPad;
  // Room for the padding and for the wide code's writes past the end.
  const size_t room = count + 2 * kPad + 8;
  // Done before the recursive calls below, which touch other levels only, so `out` stays valid
  // through them.
  if (mine.hashes.size() < room) mine.hashes.resize(room);
  std::fill_n(mine.hashes.begin(), kPad, 0);
  uint64_t* out = mine.hashes.data() + kPad;
  if (q == 8) {
#if QUILLMERE_WIDE_GRAMS
    if (wide_) {
      HashEightWide(text_, bytes_, count, out);
    } else
#endif
    {
      for (size_t i = 0; i < count; ++i) out[i] = MixGram(LoadWord(text_ + i));
    }
  } else {
    const uint64_t* head = Hashes(q - 8);
    // With q = 24, the gram at i is the 16-gram at i followed by the 8-gram at i + 16.
    const uint64_t* tail = Hashes(8) + (q - 8);
#if QUILLMERE_WIDE_GRAMS
    if (wide_) {
      CombineWide(head, tail, count, out);
    } else
#endif
    {
      for (size_t i = 0; i < count; ++i) out[i] = CombineGrams(head[i], tail[i]);
    }
  }
  // Written after the hashes, to wipe the wide code's spill and anything left by a longer span.
  // ReachWide reads up to 14 values past the last hash, within these 16.
  std::fill_n(out + count, kPad + 8, 0);
  mine.hashed = true;
  return out;
}

const uint8_t* SpanGrams::Reaches(unsigned q) {
  Level& mine = level(q);
  const size_t count = Count(q);
  if (mine.reached || count == 0) return mine.reach.data();
  const uint64_t* hashes = Hashes(q);
  // The wide code stores eight reaches at once, up to 7 of them past count.
  if (mine.reach.size() < count + 8) mine.reach.resize(count + 8);
#if QUILLMERE_WIDE_GRAMS
  if (wide_) {
    ReachWide(hashes, count, mine.reach.data());
  } else
#endif
  {
    ReachOf(hashes, count, mine.reach.data());
  }
  mine.reached = true;
  return mine.reach.data();
}

}  // namespace quillmere
