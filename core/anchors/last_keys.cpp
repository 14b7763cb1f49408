#include "core/anchors/last_keys.h"

#include <algorithm>
#include <bit>

#include "core/anchors/keys.h"

namespace quillmere::anchors {
namespace {

// A line's key is the bytes that tell it from the lines beside it in sorted order, and this
// many more, or the whole line when shorter: a key met where the line does not stand is rare,
// and the automaton stays small where long lines share little.
constexpr uint64_t kKeyMargin = 8;

}  // namespace

SortedLines SortByText(const char* base, size_t size, std::span<Entry> entries,
                       const std::vector<uint32_t>& lines) {
  struct Item {
    uint64_t word;   // the line's next eight bytes from the depth, big-endian, zeros past it
    uint32_t valid;  // how many of them are the line's
    uint32_t line;
    uint32_t length;
    uint64_t offset;
    bool operator<(const Item& other) const {
      return word != other.word ? word < other.word : valid < other.valid;
    }
  };
  const size_t count = lines.size();
  std::vector<Item> items(count);
  auto load = [&](Item& item, uint64_t depth) {
    const uint64_t left = item.length > depth ? item.length - depth : 0;
    item.valid = static_cast<uint32_t>(std::min<uint64_t>(left, 8));
    item.word =
        item.valid == 0
            ? 0
            : __builtin_bswap64(LoadGram(base, size, item.offset + depth) & GramMask(item.valid));
  };
  for (size_t k = 0; k < count; ++k) {
    const Entry& e = entries[lines[k]];
    items[k].line = lines[k];
    items[k].length = e.length;
    items[k].offset = e.offset();
    load(items[k], 0);
  }
  SortedLines sorted;
  sorted.common.assign(count, 0);
  // Runs still to sort: [begin, end) whose lines share their first `depth` bytes.
  struct Run {
    size_t begin, end;
    uint64_t depth;
  };
  std::vector<Run> runs{{0, count, 0}};
  while (!runs.empty()) {
    const Run run = runs.back();
    runs.pop_back();
    if (run.depth != 0) {
      for (size_t k = run.begin; k < run.end; ++k) load(items[k], run.depth);
    }
    std::sort(items.begin() + run.begin, items.begin() + run.end);
    for (size_t k = run.begin; k < run.end;) {
      size_t end = k + 1;
      while (end < run.end && items[end].word == items[k].word &&
             items[end].valid == items[k].valid) {
        ++end;
      }
      if (k > run.begin) {
        const Item& a = items[k - 1];
        const Item& b = items[k];
        const uint64_t differ = a.word ^ b.word;
        const uint32_t same = differ == 0 ? 8 : static_cast<uint32_t>(std::countl_zero(differ) / 8);
        sorted.common[k] = static_cast<uint32_t>(run.depth + std::min({same, a.valid, b.valid}));
      }
      // Lines that share all eight go on to the next eight. (Distinct lines never tie
      // shorter; should they, the run is left as it is.)
      if (end - k > 1 && items[k].valid == 8) runs.push_back({k, end, run.depth + 8});
      k = end;
    }
  }
  sorted.lines.resize(count);
  for (size_t k = 0; k < count; ++k) sorted.lines[k] = items[k].line;
  return sorted;
}

std::vector<uint32_t> KeyLengths(std::span<Entry> entries, const SortedLines& sorted) {
  const size_t count = sorted.lines.size();
  std::vector<uint32_t> keys(count);
  for (size_t k = 0; k < count; ++k) {
    const uint64_t before = sorted.common[k];
    const uint64_t after = k + 1 < count ? sorted.common[k + 1] : 0;
    keys[k] = static_cast<uint32_t>(
        std::min<uint64_t>(entries[sorted.lines[k]].length, std::max(before, after) + kKeyMargin));
  }
  return keys;
}

ByteClasses ClassesOf(const char* base, std::span<Entry> entries,
                      const std::vector<uint32_t>& lines, const std::vector<uint32_t>& keys) {
  std::array<bool, 256> used{};
  for (size_t k = 0; k < lines.size(); ++k) {
    const char* text = base + entries[lines[k]].offset();
    for (uint64_t i = 0; i < keys[k]; ++i) used[static_cast<uint8_t>(text[i])] = true;
  }
  ByteClasses classes;
  for (unsigned b = 0; b < 256; ++b) {
    classes.of[b] = used[b] ? static_cast<uint8_t>(classes.count++) : 0;
  }
  return classes;
}

}  // namespace quillmere::anchors
