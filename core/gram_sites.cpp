#include "core/gram_sites.h"

#include <algorithm>

namespace quillmere {

void HashGrams(const char* p, size_t count, unsigned q, uint64_t* hashes) {
  if (q == 8) {
    for (size_t i = 0; i < count; ++i) hashes[i] = MixGram(LoadWord(p + i));
    return;
  }
  for (size_t i = 0; i < count; ++i) hashes[i] = GramHash(p + i, q);
}

void ReachOf(const uint64_t* hashes, size_t count, uint8_t* reach) {
  constexpr size_t kSide = kWindow - 1;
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

}  // namespace quillmere
