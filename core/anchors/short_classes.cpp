#include "core/anchors/short_classes.h"

#include <algorithm>
#include <numeric>

#include "core/trace.h"
#include "runtime/memory.h"

namespace quillmere::anchors {
namespace {

// A class takes a quarter of the processor's largest cache (2 to 16 MB): its range of the
// filters stays there through the class's pass while the text streams past. With 32 MB of
// last-level cache, 120M lines of `gen_lines mixed` (32 MB of short keys' filter) took 42.1,
// 34.2, 34.1 and 37.8 s with classes of 2, 8, 16 and 32 MB; 50M lines 13.9 s with 2 MB, 14.8
// with 1 MB, 13.5 with 8 MB.
size_t ClassFilterBytes(const AnchorLimits& limits) {
  if (limits.cached_filter == 0) return 1;
  if (limits.short_class_filter != 0) return limits.short_class_filter;
  constexpr uint64_t kLeast = uint64_t{2} << 20, kMost = uint64_t{16} << 20;
  static const auto from_cache =
      static_cast<size_t>(std::clamp<uint64_t>(LastLevelCacheBytes() / 4, kLeast, kMost));
  return from_cache;
}

}  // namespace

ShortClasses SplitShortFilters(RoundSlots& slots,
                               const std::vector<std::array<size_t, 256>>& firsts,
                               const AnchorLimits& limits) {
  ShortClasses split;
  size_t filter_bytes = 0;
  std::array<size_t, 256> keys{};
  for (size_t s = 0; s < slots.size(); ++s) {
    if (slots[s].kind != SlotKind::kShort || slots[s].lines == 0) continue;
    filter_bytes += slots[s].table.filter_bytes();
    for (unsigned b = 0; b < 256; ++b) keys[b] += firsts[s][b];
  }
  const size_t per_class = ClassFilterBytes(limits);
  if (filter_bytes == 0 || filter_bytes <= per_class) return split;
  std::array<uint8_t, 256> bytes;
  std::iota(bytes.begin(), bytes.end(), 0);
  std::sort(bytes.begin(), bytes.end(), [&](uint8_t a, uint8_t b) { return keys[a] > keys[b]; });
  const auto used =
      static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [](size_t k) { return k != 0; }));
  const size_t wanted = (filter_bytes + per_class - 1) / per_class;
  const auto classes =
      static_cast<unsigned>(std::clamp<size_t>(wanted, 1, std::min(used, kMaxClasses)));
  // The most keys first, each byte to the class with fewest so far.
  std::array<uint8_t, 256>& class_of = split.class_of;
  class_of.fill(AnchorTable::kNoClass);
  std::vector<size_t> load(classes, 0);
  for (uint8_t b : bytes) {
    if (keys[b] == 0) break;
    const auto c = static_cast<uint8_t>(std::min_element(load.begin(), load.end()) - load.begin());
    class_of[b] = c;
    load[c] += keys[b];
  }
  for (size_t s = 0; s < slots.size(); ++s) {
    if (slots[s].kind != SlotKind::kShort || slots[s].lines == 0) continue;
    std::vector<size_t> per_class_keys(classes, 0);
    for (unsigned b = 0; b < 256; ++b) {
      if (class_of[b] != AnchorTable::kNoClass) per_class_keys[class_of[b]] += firsts[s][b];
    }
    slots[s].table.SplitFilter(class_of, per_class_keys);
  }
  split.count = classes;
  Trace("anchors: short keys' filters split in %u classes of first bytes\n", classes);
  return split;
}

}  // namespace quillmere::anchors
