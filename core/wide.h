// The wide vector unit (AVX-512 with VBMI): whether the processor has it, and how a function
// asks the compiler for it.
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
#endif

}  // namespace quillmere
