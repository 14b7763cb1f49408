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

void InsertPart(std::string_view text, const LineStarts& lines, LargeArray<uint8_t>& flags,
                unsigned part, unsigned parts, PhaseProgress* progress) {
  const size_t n = lines.size();
  // Sized for every line being new, at three slots in four taken.
  const size_t capacity = n * 4 / (3 * parts) + 16;
  LargeArray<Slot> slots(capacity, /*zeroed=*/true);
  const char* base = text.data();
  // The home slot from the hash's low 40 bits: the high ones chose the part.
  auto home = [&](uint64_t hash) {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash << 24) * capacity) >> 64);
  };

  auto settle = [&](size_t line, uint64_t hash) {
    const auto tag = static_cast<uint32_t>(hash);
    const LineSpan span = lines[line];
    for (size_t at = home(hash);; at = at + 1 == capacity ? 0 : at + 1) {
      Slot& slot = slots[at];
      if (slot.line_plus_one == 0) {
        slot = {tag, static_cast<uint32_t>(line + 1)};
        flags[line] = kFirst;
        return;
      }
      if (slot.tag != tag) continue;
      const size_t first = slot.line_plus_one - 1;
      const LineSpan known = lines[first];
      if (known.length == span.length &&
          std::memcmp(base + known.offset, base + span.offset, span.length) == 0) {
        flags[first] |= kTwice;
        return;
      }
    }
  };

  // Every thread hashes every line and keeps its own part: cheaper than holding the hashes.
  // Table look-ups miss the cache; keep a few in flight by prefetching ahead of use.
  constexpr size_t kAhead = 16;
  size_t pending[kAhead];
  uint64_t pending_hash[kAhead];
  size_t head = 0, count = 0;
  for (size_t line = 0; line < n; ++line) {
    if (progress) progress->Reach(line, n);
    const uint64_t hash = HashBytes(base + lines.Offset(line), lines.Length(line));
    if (PartOf(hash, parts) != part) continue;
    __builtin_prefetch(&slots[home(hash)]);
    if (count == kAhead) {
      settle(pending[head], pending_hash[head]);
      pending[head] = line;
      pending_hash[head] = hash;
      head = (head + 1) % kAhead;
    } else {
      const size_t at = (head + count++) % kAhead;
      pending[at] = line;
      pending_hash[at] = hash;
    }
  }
  for (; count > 0; --count, head = (head + 1) % kAhead) settle(pending[head], pending_hash[head]);
}

}  // namespace

std::vector<DistinctLine> FindDistinctLines(std::string_view text, const LineStarts& lines,
                                            unsigned threads, const ProgressCallback* progress) {
  const size_t n = lines.size();
  if (n >= UINT32_MAX - 1) throw std::length_error("too many lines");
  threads = std::max(1u, threads);
  // Each thread marks its own array: threads marking neighbouring lines in one array would
  // fight over the cache lines they share.
  std::vector<LargeArray<uint8_t>> flags;
  for (unsigned t = 0; t < threads; ++t) flags.emplace_back(n, /*zeroed=*/true);
  // The first thread speaks for all: they go through the same lines.
  PhaseProgress reporter(progress, Phase::kDeduplicating);
  RunParallel(threads, [&](unsigned t) {
    InsertPart(text, lines, flags[t], t, threads, t == 0 ? &reporter : nullptr);
  });

  auto marks = [&](size_t i) {
    uint8_t all = 0;
    for (const LargeArray<uint8_t>& mine : flags) all |= mine[i];
    return all;
  };
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += (marks(i) & kFirst) != 0;
  std::vector<DistinctLine> distinct;
  distinct.reserve(count);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t all = marks(i);
    if (all & kFirst)
      distinct.push_back({lines.Offset(i), lines.Length(i), (all & kTwice) != 0, 0});
  }
  return distinct;
}

}  // namespace quillmere
