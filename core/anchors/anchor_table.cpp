#include "core/anchors/anchor_table.h"

#include <algorithm>
#include <bit>

namespace quillmere::anchors {

void AnchorTable::Reserve(size_t lines) {
  // Three lanes in four taken at most, and always an empty one.
  half_ = (lines * 4 / 3 + kLanes) / kLanes + 1;
  room_[0].left = room_[1].left = lines;
  buckets_ = LargeArray<Bucket>(2 * half_, /*zeroed=*/true, Pages::kHugeApart);
  // 16 to 32 bits and 3 bits set per anchor of both halves, all in one word: about one
  // position in 200 to 2000 gets past it to the buckets for nothing.
  const unsigned filter_words = std::max(3, static_cast<int>(std::bit_width(lines / 2 + 1)));
  filter_shift_ = 64 - filter_words;
  filter_ = LargeArray<uint64_t>(size_t{1} << filter_words, /*zeroed=*/true, Pages::kHugeApart);
}

void AnchorTable::SplitFilter(const std::array<uint8_t, 256>& class_of,
                              const std::vector<size_t>& keys) {
  class_of_ = class_of;
  ranges_.assign(keys.size(), {});
  size_t total = 0;
  for (size_t k : keys) total += k;
  // Each range an even number of words, two at least; together at most the filter's words
  // and two per class. The hash's top bit, which picks the table's half, picks the half of
  // the range, as it picks the half of an unsplit filter: one thread fills each half.
  const size_t words = filter_.size();
  filter_ = LargeArray<uint64_t>(words + 2 * keys.size(), /*zeroed=*/true, Pages::kHugeApart);
  uint64_t start = 0;
  for (size_t c = 0; c < keys.size(); ++c) {
    const uint64_t share = total == 0 ? 0 : words * keys[c] / total;
    const uint64_t size = std::max<uint64_t>(2, (share + 1) & ~uint64_t{1});
    ranges_[c] = {start, size};
    start += size;
  }
  split_ = true;
}

}  // namespace quillmere::anchors
