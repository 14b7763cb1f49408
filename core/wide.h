// The wide vector unit (AVX-512 with VBMI): what the gram hashing and the anchor scan share.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILLMERE_HAS_WIDE 1
#define QUILLMERE_WIDE __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vbmi")))
#else
#define QUILLMERE_HAS_WIDE 0
#endif

namespace quillmere {

#if QUILLMERE_HAS_WIDE
// Whether this processor has it; the compiler is asked for it function by function.
inline bool WideAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi");
  return available;
}

// MixGram (core/gram_sites.h), eight lanes at a time.
QUILLMERE_WIDE inline __m512i MixGramWide(__m512i key) {
  __m512i h =
      _mm512_mullo_epi64(key, _mm512_set1_epi64(static_cast<long long>(0x9e3779b97f4a7c15ull)));
  h = _mm512_mullo_epi64(_mm512_xor_si512(h, _mm512_srli_epi64(h, 29)),
                         _mm512_set1_epi64(static_cast<long long>(0xbf58476d1ce4e5b9ull)));
  return _mm512_xor_si512(h, _mm512_srli_epi64(h, 32));
}
#endif

}  // namespace quillmere
