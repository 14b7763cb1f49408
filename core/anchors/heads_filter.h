// The filter of anchors' first 8 bytes. When a round probes only tables keyed on 16 or 32 bytes
// at every position, and for few lines (the later rounds), most of its time would go on
// hashing those grams everywhere. A bit for the hash of each anchor's first 8 bytes lets only
// positions whose 8 bytes may begin an anchor go on to be hashed in full: any place an anchor
// stands passes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/wide.h"

namespace quillmere::anchors {

class HeadsFilter {
 public:
  HeadsFilter() = default;
  // Room for about `anchors` anchors.
  explicit HeadsFilter(size_t anchors) {
    const unsigned bits = std::max(12u, static_cast<unsigned>(std::bit_width(anchors * 64)));
    bits_.assign((size_t{1} << bits) / 64, 0);
    shift_ = 64 - bits;
  }
  bool empty() const { return bits_.empty(); }
  // `head_hash`: GramHash of the 8 bytes an anchor begins with.
  void Admit(uint64_t head_hash) {
    const uint64_t bit = head_hash >> shift_;
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool MayBegin(uint64_t head_hash) const {
    const uint64_t bit = head_hash >> shift_;
    return (bits_[bit / 64] >> (bit % 64)) & 1;
  }
  // How many of the `count` heads from `heads` on may be passed over as unable to begin an
  // anchor: those before the first that may, eight at a time (none but on the wide unit). The
  // last count % 8 are never passed over: the caller tests them one by one.
  size_t Skip(const uint64_t* heads, size_t count, bool wide) const {
#if QUILLMERE_HAS_WIDE
    if (wide) return SkipWide(heads, count);
#endif
    (void)heads;
    (void)count;
    (void)wide;
    return 0;
  }

 private:
#if QUILLMERE_HAS_WIDE
  QUILLMERE_WIDE size_t SkipWide(const uint64_t* heads, size_t count) const;
#endif
  std::vector<uint64_t> bits_;
  unsigned shift_ = 64;
};

}  // namespace quillmere::anchors
