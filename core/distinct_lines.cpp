#include "core/distinct_lines.h"

#include <bit>
#include <cstring>

#include "core/byte_hash.h"

namespace quillmere {

std::vector<DistinctLine> FindDistinctLines(std::string_view text,
                                            const std::vector<LineSpan>& lines) {
  std::vector<DistinctLine> distinct;
  const size_t capacity = std::bit_ceil(lines.size() * 2 + 16);
  const size_t mask = capacity - 1;
  // Each slot holds the low hash bits (to skip most byte comparisons) and index + 1.
  struct Slot {
    uint32_t tag;
    uint32_t index_plus_one;
  };
  std::vector<Slot> slots(capacity, Slot{0, 0});
  const char* base = text.data();
  for (const LineSpan& line : lines) {
    const uint64_t hash = HashBytes(base + line.offset, line.length);
    const auto tag = static_cast<uint32_t>(hash);
    size_t at = static_cast<size_t>(hash >> 32) & mask;
    for (;;) {
      Slot& slot = slots[at];
      if (slot.index_plus_one == 0) {
        slot = {tag, static_cast<uint32_t>(distinct.size() + 1)};
        distinct.push_back({line.offset, line.length, false});
        break;
      }
      if (slot.tag == tag) {
        DistinctLine& known = distinct[slot.index_plus_one - 1];
        if (known.length == line.length &&
            std::memcmp(base + known.offset, base + line.offset, line.length) == 0) {
          known.seen_twice = true;
          break;
        }
      }
      at = (at + 1) & mask;
    }
  }
  return distinct;
}

}  // namespace quillmere
