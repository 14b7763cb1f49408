#include "core/distinct_lines.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "core/byte_hash.h"
#include "core/parallel.h"
#include "runtime/byte_buffer.h"

namespace quillmere {
namespace {

constexpr uint8_t kFirst = 1;  // the line is the first appearance of its text
constexpr uint8_t kTwice = 2;  // ...and its text stands again later

struct Slot {
  uint32_t tag;            // high hash bits, to skip most byte comparisons
  uint32_t line_plus_one;  // 0: empty
};

// Which thread owns a hash: the lines are partitioned by hash, so each thread has its own
// table and no two threads ever touch the same text.
inline unsigned PartOf(uint64_t hash, unsigned parts) {
  return static_cast<unsigned>(((hash >> 40) * parts) >> 24);
}

void InsertPart(std::string_view text, const std::vector<LineSpan>& lines,
                const LargeArray<uint64_t>& hashes, LargeArray<uint8_t>& flags, unsigned part,
                unsigned parts) {
  const size_t n = lines.size();
  const size_t capacity = std::bit_ceil(n * 3 / (2 * parts) + 16);
  const size_t mask = capacity - 1;
  LargeArray<Slot> slots(capacity, /*zeroed=*/true);
  const char* base = text.data();

  auto settle = [&](size_t line) {
    const uint64_t hash = hashes[line];
    const auto tag = static_cast<uint32_t>(hash >> 32);
    const LineSpan& span = lines[line];
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots[at];
      if (slot.line_plus_one == 0) {
        slot = {tag, static_cast<uint32_t>(line + 1)};
        flags[line] = kFirst;
        return;
      }
      if (slot.tag != tag) continue;
      const size_t first = slot.line_plus_one - 1;
      const LineSpan& known = lines[first];
      if (known.length == span.length &&
          std::memcmp(base + known.offset, base + span.offset, span.length) == 0) {
        flags[first] |= kTwice;
        return;
      }
    }
  };

  // Table look-ups miss the cache; keep a few in flight by prefetching ahead of use.
  constexpr size_t kAhead = 16;
  size_t pending[kAhead];
  size_t head = 0, count = 0;
  for (size_t line = 0; line < n; ++line) {
    const uint64_t hash = hashes[line];
    if (PartOf(hash, parts) != part) continue;
    __builtin_prefetch(&slots[hash & mask]);
    if (count == kAhead) {
      settle(pending[head]);
      pending[head] = line;
      head = (head + 1) % kAhead;
    } else {
      pending[(head + count++) % kAhead] = line;
    }
  }
  for (; count > 0; --count, head = (head + 1) % kAhead) settle(pending[head]);
}

}  // namespace

std::vector<DistinctLine> FindDistinctLines(std::string_view text,
                                            const std::vector<LineSpan>& lines, unsigned threads) {
  const size_t n = lines.size();
  if (n >= UINT32_MAX - 1) throw std::length_error("too many lines");
  threads = std::max(1u, threads);
  LargeArray<uint64_t> hashes(n);
  RunParallel(threads, [&](unsigned t) {
    const size_t end = PartBegin(n, threads, t + 1);
    for (size_t i = PartBegin(n, threads, t); i < end; ++i) {
      hashes[i] = HashBytes(text.data() + lines[i].offset, lines[i].length);
    }
  });
  // Each thread marks its own array: threads marking neighbouring lines in one array would
  // fight over the cache lines they share.
  std::vector<LargeArray<uint8_t>> flags;
  for (unsigned t = 0; t < threads; ++t) flags.emplace_back(n, /*zeroed=*/true);
  RunParallel(threads, [&](unsigned t) { InsertPart(text, lines, hashes, flags[t], t, threads); });

  std::vector<DistinctLine> distinct;
  distinct.reserve(n);  // address space only: untouched pages cost nothing
  for (size_t i = 0; i < n; ++i) {
    uint8_t marks = 0;
    for (const LargeArray<uint8_t>& mine : flags) marks |= mine[i];
    if (marks & kFirst) {
      distinct.push_back({lines[i].offset, lines[i].length, (marks & kTwice) != 0, 0});
    }
  }
  return distinct;
}

}  // namespace quillmere
