#include "core/anchors/site_sample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>
#include <vector>

#include "core/parallel.h"

namespace quillmere::anchors {
namespace {

// The key counters' size at most: 1 MB each.
constexpr unsigned kKeyCountBits = 20;
// Counters read to tell whether a gram length's sites repeat: any million of them, the sites
// spread over all by their hashes.
constexpr size_t kCountersRead = size_t{1} << 20;
// Counters in use, at least, for their share that counts two or more to say anything.
constexpr uint64_t kCountersInUse = 4096;
// How far that share may stand above the collisions' for the grams to be taken as unique: on
// random tokens it stood 0.003-0.004 above; on real text and text shaped like it, 0.03-0.42
// above for 8-grams and 0.014-0.08 for 32-grams (generated prose and CJK phrases: 0.000-0.013
// for 16-grams and longer).
constexpr double kRepeatsAboveChance = 0.01;

}  // namespace

void ChooseSample(const RunContext& context, SiteSample& sample) {
  uint64_t bytes = 0;
  for (const DistinctLine& line : context.distinct) bytes += line.length;
  // About one count in two counters are in use, for small texts too; all the counters
  // together take at most a quarter of a byte per byte of text.
  const uint64_t sites = (bytes >> kSiteBits) + 1;
  const unsigned room = static_cast<unsigned>(std::bit_width(context.size / 4 / kLevels + 1)) - 1;
  sample.count_bits = std::clamp(std::min(static_cast<unsigned>(std::bit_width(sites)), room), 8u,
                                 GramCounts::kMaxBits);
  sample.stride = std::max<uint64_t>(1, sites >> (sample.count_bits - 1));
}

void CountSites(const RunContext& context, SiteSample& sample) {
  for (auto& counts : sample.counts) counts = std::make_unique<GramCounts>(sample.count_bits);
  const unsigned key_bits = std::min(sample.count_bits, kKeyCountBits);
  sample.heads5 = std::make_unique<GramCounts>(key_bits);
  sample.tails5 = std::make_unique<GramCounts>(key_bits);
  sample.heads16 = std::make_unique<GramCounts>(key_bits);
  const char* base = context.base;
  const size_t size = context.size;
  const unsigned threads = std::min(context.threads, kLevels);
  // Each thread counts some of the gram lengths and some of the keys, so no counter is
  // shared. Each counter is fetched when its site is met and raised kLead sites later: in
  // batches, 64 fetched at once and then raised, the batch's first waited on a fetch issued
  // behind many others (counted, real-shaped 1M lines 0.033 → 0.030 s, logs 0.042 → 0.032 s,
  // C source 3M 0.028 → 0.024 s; noisy).
  RunParallel(threads, [&](unsigned t) {
    constexpr size_t kLead = 64;
    std::pair<GramCounts*, size_t> ring[kLead];
    size_t met = 0;
    auto flush = [&] {
      for (size_t i = met > kLead ? met - kLead : 0; i < met; ++i) {
        ring[i % kLead].first->Raise(ring[i % kLead].second);
      }
      met = 0;
    };
    auto raise = [&](GramCounts& counts, size_t index) {
      counts.Prefetch(index);
      std::pair<GramCounts*, size_t>& slot = ring[met % kLead];
      if (met >= kLead) slot.first->Raise(slot.second);
      slot = {&counts, index};
      ++met;
    };
    const bool heads5 = t == 0, tails5 = 1 % threads == t, heads16 = 2 % threads == t;
    uint64_t key_lines = 0;
    auto count_keys = [&](const DistinctLine& line) {
      if (heads5) {
        ++key_lines;
        raise(*sample.heads5,
              sample.heads5->IndexOfKey(ShortKey(LoadGram(base, size, line.offset), 0, 5)));
      }
      if (tails5) {
        raise(*sample.tails5, sample.tails5->IndexOfKey(ShortKey(
                                  LoadGram(base, size, line.offset + line.length - 5), 0, 5)));
      }
      if (heads16 && line.length >= 16) {
        raise(*sample.heads16,
              sample.heads16->IndexOfKey(TableHash(GramHash(base + line.offset, 16))));
      }
    };
    SpanGrams grams = context.Grams();
    std::vector<uint32_t> site_at(kChoiceBytes + 8);
    std::vector<uint64_t> site_index(kChoiceBytes + 8);
    // The sampled lines lie apart in the text: each one's bytes are fetched a few lines
    // ahead, its first few cache lines and its last bytes (a line's last 5 bytes, when only its
    // first were fetched, were a third of the counting on real-shaped text).
    constexpr size_t kAhead = 4;
    constexpr size_t kFetchedBytes = 256;
    const size_t lines = context.distinct.size();
    for (size_t d = 0; d < lines; d += sample.stride) {
      const size_t ahead = d + kAhead * sample.stride;
      if (ahead < lines) {
        const DistinctLine& next = context.distinct[ahead];
        const char* text = base + next.offset;
        const size_t fetched = static_cast<size_t>(std::min<uint64_t>(next.length, kFetchedBytes));
        for (size_t b = 0; b < fetched; b += 64) __builtin_prefetch(text + b);
        __builtin_prefetch(text + next.length - 1);
      }
      const DistinctLine& line = context.distinct[d];
      if (line.length < 5) continue;
      count_keys(line);
      if (line.length < 8) continue;
      grams.Load(context.base + line.offset,
                 static_cast<size_t>(std::min<uint64_t>(line.length, kChoiceBytes)));
      for (unsigned q : kGramLengths) {
        if (LevelOf(q) % threads != t) continue;
        GramCounts& counts = *sample.counts[LevelOf(q)];
        const size_t sites = grams.Sites(q, counts.shift(), site_at.data(), site_index.data());
        for (size_t k = 0; k < sites; ++k) raise(counts, site_index[k]);
      }
    }
    flush();
    if (heads5) sample.key_lines = key_lines;
  });
}

// A gram that stands once in the sample counts one in its counter, unless another shares the
// counter: with n counts spread at random over N counters (load l = n / N), the share of used
// counters at two or more is (1 - e^-l - l e^-l) / (1 - e^-l). Grams that stand twice or more
// raise that share; a gram length whose share is no higher has sites that are the lines' own.
void FindUniqueLevel(SiteSample& sample) {
  sample.unique_level = kLevels;
  for (unsigned level = 0; level < kLevels; ++level) {
    const GramCounts& counts = *sample.counts[level];
    const size_t read = std::min(counts.size(), kCountersRead);
    uint64_t used = 0, twice = 0, total = 0;
    for (size_t i = 0; i < read; ++i) {
      const unsigned c = counts.At(i);
      total += c;
      used += c != 0;
      twice += c >= 2;
    }
    if (used < kCountersInUse) continue;
    const double load = static_cast<double>(total) / static_cast<double>(read);
    const double chance = (1 - std::exp(-load) - load * std::exp(-load)) / (1 - std::exp(-load));
    if (static_cast<double>(twice) / static_cast<double>(used) <= chance + kRepeatsAboveChance) {
      sample.unique_level = level;
      return;
    }
  }
}

}  // namespace quillmere::anchors
