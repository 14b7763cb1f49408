#include "core/anchors/counted_round.h"

#include <algorithm>

#include "core/anchors/anchor_table.h"
#include "core/anchors/choice.h"
#include "core/anchors/spans.h"
#include "core/parallel.h"
#include "core/trace.h"

namespace quillmere::anchors {
namespace {

// How many of each line's grams are counted at most, and of all lines' together.
constexpr uint64_t kCountedPositions = 512;
constexpr uint64_t kCountedGrams = uint64_t{1} << 22;
// Grams hashed at a time while counting a long span.
constexpr size_t kBlock = 4096;

}  // namespace

bool AnchorOnCounts(const RunContext& context, std::span<Entry> entries,
                    const std::vector<uint32_t>& live) {
  Stopwatch watch;
  std::vector<uint32_t> lines;
  for (uint32_t j : live) {
    if (entries[j].length > kShortKey) lines.push_back(j);
  }
  if (lines.empty() || lines.size() > context.limits.counted_lines) return false;
  const auto positions = [&](const Entry& e) {
    return std::min<uint64_t>({e.length - kCountedGram, kCountedPositions - 1, kFarthestAnchor}) +
           1;
  };
  // The grams' own hashes key this table: unlike anchors, they are not chosen by hash.
  const auto hash_at = [&](uint64_t at) { return GramHash(context.base + at, kCountedGram); };
  uint64_t total = 0;
  for (uint32_t j : lines) total += positions(entries[j]);
  if (total > kCountedGrams) return false;
  // Each line's grams once, then how many lines hold each gram.
  std::vector<uint64_t> grams, own;
  grams.reserve(total);
  for (uint32_t j : lines) {
    const Entry& e = entries[j];
    own.clear();
    for (uint64_t i = 0; i < positions(e); ++i) own.push_back(hash_at(e.offset() + i));
    std::sort(own.begin(), own.end());
    grams.insert(grams.end(), own.begin(), std::unique(own.begin(), own.end()));
  }
  std::sort(grams.begin(), grams.end());
  std::vector<uint32_t> holders;  // by distinct gram
  size_t kept = 0;
  for (size_t g = 0; g < grams.size(); ++g) {
    if (kept > 0 && grams[kept - 1] == grams[g]) {
      ++holders.back();
    } else {
      grams[kept++] = grams[g];
      holders.push_back(1);
    }
  }
  grams.resize(kept);
  AnchorTable table;
  table.Reserve(grams.size());
  for (size_t g = 0; g < grams.size(); ++g) {
    table.Place(grams[g], 0, static_cast<uint32_t>(g), [](uint32_t) { return true; });
  }
  // The index of `hash` in `grams`, or none.
  const auto find = [&](uint64_t hash) -> size_t {
    const uint32_t g = table.FindId(hash, [&](uint32_t id) { return grams[id] == hash; });
    return g == AnchorTable::kNoId ? SIZE_MAX : g;
  };
  // A gram held by n of these lines stands at least n times: when even the fewest holders
  // come to too many hits, the pass is not worth making (lines that all look alike).
  const uint64_t budget = std::max<uint64_t>(context.size / 8, 1 << 20);
  uint64_t least = 0;
  for (uint32_t j : lines) {
    const Entry& e = entries[j];
    uint64_t fewest = UINT64_MAX;
    for (uint64_t i = 0; i < positions(e); ++i) {
      fewest = std::min<uint64_t>(fewest, holders[find(hash_at(e.offset() + i))]);
    }
    least += fewest;
  }
  if (least > budget) {
    Trace("anchors: %zu lines share their grams too much to count them\n", lines.size());
    return false;
  }
  // Counted per thread, then summed.
  const unsigned threads = context.threads;
  const std::vector<size_t> bounds = ScanBounds(context);
  std::vector<std::vector<uint32_t>> counts(threads);
  RunParallel(threads, [&](unsigned t) {
    std::vector<uint32_t>& mine = counts[t];
    mine.assign(grams.size(), 0);
    SpanGrams span = context.Grams();
    for (size_t d = bounds[t]; d < bounds[t + 1]; ++d) {
      const auto [begin, end] = SpanOf(context.distinct[d], context.size);
      const size_t length = end - begin;
      for (size_t first = 0; first + kCountedGram <= length; first += kBlock) {
        span.Load(context.base + begin + first,
                  std::min(length - first, kBlock + kCountedGram - 1));
        const uint64_t* hashes = span.Hashes(kCountedGram);
        const size_t count = std::min(kBlock, length - first - kCountedGram + 1);
        for (size_t i = 0; i < count; ++i) {
          const uint64_t hash = hashes[i];
          if (!table.MayHold(hash)) continue;
          const size_t g = find(hash);
          if (g != SIZE_MAX && mine[g] != UINT32_MAX) ++mine[g];
        }
      }
    }
  });
  for (unsigned t = 1; t < threads; ++t) {
    for (size_t g = 0; g < grams.size(); ++g) {
      counts[0][g] = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{counts[0][g]} + counts[t][g], UINT32_MAX));
    }
  }
  uint64_t hits = 0;
  for (uint32_t j : lines) {
    Entry& e = entries[j];
    uint64_t best = UINT64_MAX;
    for (uint64_t i = 0; i < positions(e); ++i) {
      const size_t g = find(hash_at(e.offset() + i));
      const uint64_t seen = g == SIZE_MAX ? 0 : counts[0][g];
      if (seen < best) {
        best = seen;
        e.anchor = static_cast<uint16_t>(i);
      }
    }
    hits += best;
  }
  const bool take = hits <= budget;
  Trace("anchors: counted %zu grams of %zu lines in %.3f s: %llu hits to check%s\n", grams.size(),
        lines.size(), watch.Lap(), static_cast<unsigned long long>(hits), take ? "" : ", too many");
  return take;
}

}  // namespace quillmere::anchors
