/*
 * Adds up the filter sizes of the short slots that hold lines and counts their keys by first byte,
 * then deals those bytes into classes. Each such table gets the same byte-to-class map but its own
 * key counts per class.
 */
#include "core/anchors/short_classes.h"

#include <algorithm>
#include <numeric>

#include "core/trace.h"

namespace quillmere::anchors {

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
  // At the default limit of 4 MB, filters of 2 MB or less together stay whole.
  if (filter_bytes == 0 || filter_bytes <= limits.cached_filter / 2) return split;
  std::array<uint8_t, 256> bytes;
  std::iota(bytes.begin(), bytes.end(), 0);
  std::sort(bytes.begin(), bytes.end(), [&](uint8_t a, uint8_t b) { return keys[a] > keys[b]; });
  const auto used =
      static_cast<size_t>(std::count_if(keys.begin(), keys.end(), [](size_t k) { return k != 0; }));
  // At least 1, as a cached_filter of 0 or 1 would make the next line divide by zero.
  const size_t per_class = std::max<size_t>(1, limits.cached_filter / 2);
  // Rounded up: 5 MB of filters at 2 MB a class want 3 classes.
  const size_t wanted = (filter_bytes + per_class - 1) / per_class;
  // With no more classes than bytes in use, each class gets at least one byte.
  const auto classes =
      static_cast<unsigned>(std::clamp<size_t>(wanted, 1, std::min(used, kMaxClasses)));
  // The most keys first, each byte to the class with fewest so far.
  std::array<uint8_t, 256>& class_of = split.class_of;
  class_of.fill(AnchorTable::kNoClass);
  std::vector<size_t> load(classes, 0);
  for (uint8_t b : bytes) {
    // Counts fall from here on, so the remaining bytes begin no key either and keep kNoClass.
    if (keys[b] == 0) break;
    const auto c = static_cast<uint8_t>(std::min_element(load.begin(), load.end()) - load.begin());
    class_of[b] = c;
    load[c] += keys[b];
  }
  for (size_t s = 0; s < slots.size(); ++s) {
    if (slots[s].kind != SlotKind::kShort || slots[s].lines == 0) continue;
    // One slot's share can be uneven, since the classes were balanced over all the slots' keys
    // together.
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
