// The parts of the text the scan reads: each distinct line widened by the bytes around it
// (entry.h says why that is enough), joined into runs, and shared out among threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/anchors/context.h"
#include "core/parallel.h"

namespace quillmere::anchors {

struct Span {
  uint64_t begin;
  uint64_t end;
};

// A distinct line widened by the bytes around it.
inline Span SpanOf(const DistinctLine& line, size_t size) {
  return {line.offset == 0 ? 0 : line.offset - 1,
          std::min<uint64_t>(line.offset + line.length + 1, size)};
}

// Spans in text order, joined into runs where at most `gap` bytes part them; `scan` gets each
// run. Probing a run's positions between spans settles no line wrongly: every hit is compared
// in full, and a gram across a separator is no anchor's.
template <typename Scan>
class SpanRuns {
 public:
  SpanRuns(uint64_t gap, Scan scan) : gap_(gap), scan_(scan) {}
  void Add(Span span) {
    if (open_ && span.begin <= run_.end + gap_) {
      run_.end = std::max(run_.end, span.end);
      return;
    }
    Close();
    run_ = span;
    open_ = true;
  }
  void Close() {
    if (open_) scan_(run_.begin, run_.end);
    open_ = false;
  }

 private:
  uint64_t gap_;
  Scan scan_;
  Span run_{0, 0};
  bool open_ = false;
};

// Spans this many bytes apart, or fewer, are read as one range by the last lines' passes, the
// bytes between them too (real text, so whatever is met there is an occurrence), up to about
// kRangeBytes: a range ends only where a span does, and every occurrence lies inside one span.
// Many ranges of a few KB keep the eight lanes of the automaton's scan busy.
constexpr uint64_t kRangeGap = 256;
constexpr uint64_t kRangeBytes = 4096;

// The spans of distinct lines [first, last), joined into ranges where they meet or nearly.
inline void RangesOf(const RunContext& context, size_t first, size_t last,
                     std::vector<Span>& ranges) {
  ranges.clear();
  for (size_t d = first; d < last; ++d) {
    const Span span = SpanOf(context.distinct[d], context.size);
    if (!ranges.empty() && span.begin <= ranges.back().end + kRangeGap &&
        ranges.back().end - ranges.back().begin < kRangeBytes) {
      ranges.back().end = std::max(ranges.back().end, span.end);
    } else {
      ranges.push_back(span);
    }
  }
}

// The distinct lines split in `parts` of about the same number of bytes (one a thread unless
// asked): part i is lines [bounds[i], bounds[i + 1]).
inline std::vector<size_t> ScanBounds(const RunContext& context, unsigned parts = 0) {
  if (parts == 0) parts = context.threads;
  const std::vector<DistinctLine>& distinct = context.distinct;
  std::vector<size_t> bounds(parts + 1, distinct.size());
  bounds[0] = 0;
  for (unsigned t = 1; t < parts; ++t) {
    const uint64_t offset = PartBegin(context.size, parts, t);
    bounds[t] = std::lower_bound(distinct.begin(), distinct.end(), offset,
                                 [](const DistinctLine& l, uint64_t v) { return l.offset < v; }) -
                distinct.begin();
  }
  return bounds;
}

}  // namespace quillmere::anchors
