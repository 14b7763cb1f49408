/*
 * Tests eight head hashes at once against the filter's bitmap, each lane checking its own bit as
 * MayBegin does for one.
 */
#include "core/anchors/heads_filter.h"

#include "core/anchors/anchor_table.h"

namespace quillmere::anchors {

#if QUILLMERE_HAS_WIDE
QUILLMERE_WIDE size_t HeadsFilter::SkipWide(const uint64_t* heads, size_t count) const {
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(shift_));
  const __m512i low6 = _mm512_set1_epi64(63);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512i bit = _mm512_srl_epi64(_mm512_loadu_si512(heads + i), shift);
    const __m512i words = LoadWordsWide(bits_.data(), _mm512_srli_epi64(bit, 6));
    const __mmask8 may = _mm512_test_epi64_mask(
        words, _mm512_sllv_epi64(_mm512_set1_epi64(1), _mm512_and_si512(bit, low6)));
    // Lanes follow the order of the heads, so the lowest set bit is the first candidate: may =
    // 0x28 at i = 8 returns 11.
    if (may != 0) return i + static_cast<size_t>(__builtin_ctz(may));
  }
  return i;
}
#endif

}  // namespace quillmere::anchors
