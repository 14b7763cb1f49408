#include "core/anchors/few_lines.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include "core/anchors/spans.h"
#include "core/parallel.h"
#include "core/wide.h"

namespace quillmere::anchors {
namespace {

// The search of few_lines.h. For a handful of lines it beats the automaton's pass many times
// over (three lines of 1M real-shaped ones: 0.053 s in the automaton, 0.011 s here); past a few
// dozen, the automaton's one pass costs less than a pass for each line.
class FewLines {
 public:
  FewLines(const RunContext& context, std::span<Entry> entries, const std::vector<uint32_t>& lines)
      : context_(context),
        base_(reinterpret_cast<const uint8_t*>(context.base)),
        size_(context.size),
        entries_(entries),
        found_(std::make_unique<std::atomic<bool>[]>(lines.size())),
        open_(lines.size()) {
    const std::array<uint64_t, 256> counts = SampledByteCounts();
    for (uint32_t j : lines) {
      const Entry& e = entries[j];
      const uint8_t* text = base_ + e.offset();
      // The line's rarest bytes among its first few thousand, at kPlaces places (fewer in a
      // shorter line, the rarest then tested again): two bytes let through every place
      // where the text has both at their distance, and lines left this late are made of the
      // text's common bytes ('?' and '=' three apart in a URL's query: 350k places to compare
      // for five lines of 1M real-shaped ones).
      const uint64_t looked = std::min<uint64_t>(e.length, 4096);
      Needle needle{j, e.offset(), e.length, {}, {}};
      unsigned taken = 0;
      for (; taken < kPlaces && taken < looked; ++taken) {
        uint64_t best = UINT64_MAX;
        for (uint64_t i = 0; i < looked; ++i) {
          if (std::find(needle.at, needle.at + taken, i) != needle.at + taken) continue;
          if (best == UINT64_MAX || counts[text[i]] < counts[text[best]]) best = i;
        }
        needle.at[taken] = best;
      }
      for (unsigned k = taken; k < kPlaces; ++k) needle.at[k] = needle.at[0];
      for (unsigned k = 0; k < kPlaces; ++k) {
        needle.bytes[k] = text[needle.at[k]];
        needle.last_at = std::max(needle.last_at, needle.at[k]);
      }
      needles_.push_back(needle);
    }
    const size_t limit = context.limits.few_lines_compared;
    compare_budget_ = limit != 0 ? limit : context.size / 2 + (size_t{1} << 20);
  }

  // Looks for every line in every span: true when each is settled, false when comparing ran
  // over its bound first (the lines found so far are settled all the same).
  bool Run() {
    const unsigned threads = context_.threads;
    const unsigned parts = SharedParts(threads);
    const std::vector<size_t> bounds = ScanBounds(context_, parts);
    PartQueue queue(parts);
    RunParallel(threads, [&](unsigned) {
      std::vector<Span> ranges;
      for (unsigned part; queue.Next(part) && Going();) {
        RangesOf(context_, bounds[part], bounds[part + 1], ranges);
        for (const Span& range : ranges) LookIn(range);
      }
    });
    // The first line has no separator before it; where it stands again later, that copy has
    // one, and an occurrence may begin on it.
    if (context_.first_line_again != kNoOffset && !context_.distinct.empty() && Going()) {
      const uint64_t begin = context_.first_line_again - 1;
      LookIn({begin, std::min<uint64_t>(begin + context_.distinct[0].length + 2, size_)});
    }
    return !over_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr unsigned kPlaces = 4;
  struct Needle {
    uint32_t entry;
    uint64_t offset, length;
    uint64_t at[kPlaces];  // places in the line of the bytes looked for
    uint8_t bytes[kPlaces];
    uint64_t last_at = 0;  // the furthest of them
  };

  // Byte counts of 16 pieces of 64 KB spread over the text (all of it when smaller).
  std::array<uint64_t, 256> SampledByteCounts() const {
    std::array<uint64_t, 256> counts{};
    constexpr size_t kPieces = 16, kPiece = size_t{64} << 10;
    if (size_ <= kPieces * kPiece) {
      for (size_t i = 0; i < size_; ++i) ++counts[base_[i]];
      return counts;
    }
    for (size_t k = 0; k < kPieces; ++k) {
      const size_t from = PartBegin(size_ - kPiece, kPieces, static_cast<unsigned>(k));
      for (size_t i = from; i < from + kPiece; ++i) ++counts[base_[i]];
    }
    return counts;
  }

  bool Going() const {
    return open_.load(std::memory_order_relaxed) > 0 && !over_.load(std::memory_order_relaxed);
  }

  // Every start in [range.begin, range.end) of every line still open.
  void LookIn(const Span& range) {
    uint64_t compared = 0;
    for (size_t n = 0; n < needles_.size() && !Over(compared); ++n) {
      const Needle& needle = needles_[n];
      if (found_[n].load(std::memory_order_relaxed) || range.end - range.begin < needle.length) {
        continue;
      }
      const uint64_t last = range.end - needle.length;  // the last start that fits
      uint64_t at = range.begin;
#if QUILLMERE_HAS_WIDE
      if (context_.wide) at = LookWide(needle, n, at, last, compared);
#endif
      for (; at <= last && !found_[n].load(std::memory_order_relaxed); ++at) {
        if (BytesAt(needle, at)) {
          Check(needle, n, at, compared);
          if (Over(compared)) return;
        }
      }
    }
    Spend(compared);
  }

  // Whether the needle's bytes stand at their places from `start`.
  bool BytesAt(const Needle& needle, uint64_t start) const {
    for (unsigned k = 0; k < kPlaces; ++k) {
      if (base_[start + needle.at[k]] != needle.bytes[k]) return false;
    }
    return true;
  }

  // Adds this thread's bytes compared to the run's; true once those are over the bound.
  void Spend(uint64_t& compared) {
    if (compared > 0 && compared_.fetch_add(compared) + compared > compare_budget_) {
      over_.store(true, std::memory_order_relaxed);
    }
    compared = 0;
  }
  // Whether comparing is over its bound, counting this thread's bytes every 64 KB or so: one
  // long line may compare many times its length at places that share its first bytes.
  bool Over(uint64_t& compared) {
    if (compared >= (uint64_t{64} << 10)) Spend(compared);
    return over_.load(std::memory_order_relaxed);
  }

#if QUILLMERE_HAS_WIDE
  // The starts from `at` on, 64 at a time, while the 64 bytes at each of the line's places lie
  // inside the text; returns the first start not looked at.
  QUILLMERE_WIDE uint64_t LookWide(const Needle& needle, size_t n, uint64_t at, uint64_t last,
                                   uint64_t& compared) {
    __m512i bytes[kPlaces];
    for (unsigned k = 0; k < kPlaces; ++k) {
      bytes[k] = _mm512_set1_epi8(static_cast<char>(needle.bytes[k]));
    }
    for (; at + 64 + needle.last_at <= size_ && at <= last; at += 64) {
      // Another thread may have found it.
      if (found_[n].load(std::memory_order_relaxed)) return last + 1;
      // The two rarest bytes first: where they do not both stand, the other two need no loads
      // (8 lines of `gen_lines mixed` 10M: 0.035 → 0.024 s).
      uint64_t all =
          _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(base_ + at + needle.at[0]), bytes[0]) &
          _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(base_ + at + needle.at[1]), bytes[1]);
      if (all == 0) continue;
      for (unsigned k = 2; k < kPlaces; ++k) {
        all &= _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(base_ + at + needle.at[k]), bytes[k]);
      }
      if (last - at < 63) all &= (uint64_t{2} << (last - at)) - 1;
      for (; all != 0; all &= all - 1) {
        Check(needle, n, at + static_cast<uint64_t>(std::countr_zero(all)), compared);
        if (found_[n].load(std::memory_order_relaxed) || Over(compared)) return last + 1;
      }
    }
    return at;
  }
#endif

  // Whether the line stands at `start`, anywhere but its own place or one byte off it.
  void Check(const Needle& needle, size_t n, uint64_t start, uint64_t& compared) {
    const uint64_t p = needle.offset;
    if (start == p || start + 1 == p || start == p + 1) return;
    const uint64_t head = std::min<uint64_t>(needle.length, 16);
    compared += head;
    if (std::memcmp(base_ + start, base_ + p, head) != 0) return;
    compared += needle.length;
    if (std::memcmp(base_ + start + head, base_ + p + head, needle.length - head) != 0) return;
    if (found_[n].exchange(true, std::memory_order_relaxed)) return;
    std::atomic_ref<uint8_t>(entries_[needle.entry].state)
        .fetch_or(kFound, std::memory_order_relaxed);
    open_.fetch_sub(1, std::memory_order_relaxed);
  }

  const RunContext& context_;
  const uint8_t* base_;
  size_t size_;
  std::span<Entry> entries_;
  std::vector<Needle> needles_;
  std::unique_ptr<std::atomic<bool>[]> found_;  // by needle
  std::atomic<size_t> open_;
  std::atomic<uint64_t> compared_{0};
  uint64_t compare_budget_ = 0;
  std::atomic<bool> over_{false};
};

}  // namespace

bool SettleFewLines(const RunContext& context, std::span<Entry> entries,
                    const std::vector<uint32_t>& lines) {
  FewLines looked(context, entries, lines);
  return looked.Run();
}

}  // namespace quillmere::anchors
