/*
 * Hashes the 8, 16, 24 and 32 byte grams of one run of text and picks out the sites among them.
 * Load only records the run; Hashes fills a length's values when first asked, building longer
 * grams from the cached hashes of shorter ones, and Sites filters those values. The wide and plain
 * paths agree on every gram, but the wide one works in blocks of eight that may spill past the
 * count.
 */
#include "core/anchors/gram_sites.h"

#include <algorithm>

#include "core/anchors/keys.h"

namespace quillmere::anchors {
namespace {

#if QUILLMERE_HAS_WIDE
// out[i] = MixGram(8 bytes at p + i) for i < count; p[0 .. bytes) is all that may be read.
// Writes up to 7 values past count.
QUILLMERE_WIDE void HashEightWide(const char* p, size_t bytes, size_t count, uint64_t* out) {
  const __m512i windows = WindowsWide();
  for (size_t i = 0; i < count; i += 8) {
    // A masked load only at the end (WordsAtWide).
    const size_t left = bytes - i;
    // With 10 bytes left the mask is 0x3ff: lanes 0 to 2 hold whole grams, and the others, hashed
    // from zero-filled bytes, land past count.
    const __m128i raw = left >= 16
                            ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))
                            : _mm_maskz_loadu_epi8(static_cast<__mmask16>((1u << left) - 1), p + i);
    const __m512i words = _mm512_permutexvar_epi8(windows, _mm512_castsi128_si512(raw));
    _mm512_storeu_si512(out + i, MixGramWide(words));
  }
}

// SpanGrams::Sites of `count` hashes.
QUILLMERE_WIDE size_t SitesWide(const uint64_t* hashes, size_t count, unsigned shift, uint32_t* at,
                                uint64_t* index) {
  const __m512i limit = _mm512_set1_epi64(static_cast<long long>(1ull << (64 - kSiteBits)));
  const __m128i by = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m256i lanes = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  size_t sites = 0;
  for (size_t i = 0; i < count; i += 8) {
    // The zeros that follow the hashes would themselves pass as sites, so the last block is
    // masked: with 3 hashes left, only lanes 0 to 2 count.
    const __mmask8 valid =
        count - i >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (count - i)) - 1);
    const __m512i hash = _mm512_loadu_si512(hashes + i);
    const __mmask8 found = _mm512_mask_cmplt_epu64_mask(valid, hash, limit);
    const __m512i below = _mm512_srl_epi64(_mm512_slli_epi64(hash, kSiteBits), by);
    _mm512_storeu_si512(index + sites, _mm512_maskz_compress_epi64(found, below));
    const __m256i places = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i)), lanes);
    // Eight values are stored whatever was found, and the next block overwrites the surplus. As
    // sites never exceeds i, a store ends before count + 8.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + sites),
                        _mm256_maskz_compress_epi32(found, places));
    sites += static_cast<size_t>(__builtin_popcount(found));
  }
  return sites;
}

// Zeros in the 16 values from `out`: two stores, where a fill of 128 bytes becomes a string
// instruction whose start costs more than hashing a short line.
QUILLMERE_WIDE void ZeroSixteenWide(uint64_t* out) {
  _mm512_storeu_si512(out, _mm512_setzero_si512());
  _mm512_storeu_si512(out + 8, _mm512_setzero_si512());
}

QUILLMERE_WIDE void CombineWide(const uint64_t* head, const uint64_t* tail, size_t count,
                                uint64_t* out) {
  for (size_t i = 0; i < count; i += 8) {
    const __m512i h = _mm512_loadu_si512(head + i);
    const __m512i t = _mm512_loadu_si512(tail + i);
    _mm512_storeu_si512(out + i, CombineGramsWide(h, t));
  }
}
#endif

}  // namespace

SpanGrams::SpanGrams(bool wide) {
#if QUILLMERE_HAS_WIDE
  wide_ = wide && WideAvailable();
#else
  wide_ = false;
  (void)wide;
#endif
}

void SpanGrams::Load(const char* p, size_t bytes) {
  // The text is not copied, so it must stay readable until its grams are hashed.
  text_ = p;
  bytes_ = bytes;
  for (Level& level : levels_) level.hashed = false;
}

const uint64_t* SpanGrams::Hashes(unsigned q) {
  Level& mine = level(q);
  const size_t count = Count(q);
  if (mine.hashed) return mine.hashes.data();
  // Room for the wide code's writes past the end, and for readers of 8 at a time.
  if (mine.hashes.size() < count + 16) mine.hashes.resize(count + 16);
  uint64_t* out = mine.hashes.data();
  if (count > 0 && q == 8) {
#if QUILLMERE_HAS_WIDE
    if (wide_) {
      HashEightWide(text_, bytes_, count, out);
    } else
#endif
    {
      for (size_t i = 0; i < count; ++i) out[i] = MixGram(LoadWord(text_ + i));
    }
  } else if (count > 0) {
    const unsigned head_length = HeadOf(q);
    const uint64_t* head = Hashes(head_length);
    // For q = 24 the tail is the 8-gram 16 bytes on. Each length has its own vector, so hashing
    // the tail's length leaves head valid.
    const uint64_t* tail = Hashes(q - head_length) + head_length;
#if QUILLMERE_HAS_WIDE
    if (wide_) {
      CombineWide(head, tail, count, out);
    } else
#endif
    {
      for (size_t i = 0; i < count; ++i) out[i] = CombineGrams(head[i], tail[i]);
    }
  }
#if QUILLMERE_HAS_WIDE
  if (wide_) {
    // Must follow the hashing, whose last block may have left up to 7 stray values here.
    ZeroSixteenWide(out + count);
  } else
#endif
  {
    std::fill_n(out + count, 16, 0);
  }
  mine.hashed = true;
  return out;
}

size_t SpanGrams::Sites(unsigned q, unsigned shift, uint32_t* at, uint64_t* index) {
  const uint64_t* hashes = Hashes(q);
  const size_t count = Count(q);
#if QUILLMERE_HAS_WIDE
  if (wide_) return SitesWide(hashes, count, shift, at, index);
#endif
  size_t sites = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!IsSite(hashes[i])) continue;
    at[sites] = static_cast<uint32_t>(i);
    // The site bits are zero in every site, so they are shifted out first: a shift of 54 then
    // leaves 10 varying bits, an index below 1024.
    index[sites++] = (hashes[i] << kSiteBits) >> shift;
  }
  return sites;
}

}  // namespace quillmere::anchors
