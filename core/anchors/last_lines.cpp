#include "core/anchors/last_lines.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "core/anchors/spans.h"
#include "core/parallel.h"
#include "core/trace.h"
#include "runtime/byte_buffer.h"

namespace quillmere::anchors {
namespace {

// In a transition: the state it leads to ends an open line, or has a suffix that does.
constexpr uint32_t kOutputs = 1u << 31;
constexpr uint32_t kNoLine = UINT32_MAX;
// Spans this many bytes apart, or fewer, are read as one range, the bytes between them too
// (real text, so whatever is met there is an occurrence), up to about kRangeBytes: a range ends
// only where a span does, and every occurrence lies inside one span. Many ranges of a few KB
// keep the eight lanes of a scan busy.
constexpr uint64_t kRangeGap = 256;
constexpr uint64_t kRangeBytes = 4096;
// Bytes a state takes besides its row of transitions, while the automaton is built and used.
constexpr size_t kStateBytes = 32;

// The byte classes of a set of lines: class 0 for bytes in none of them (from any state such
// a byte leads back to the start), 1.. for the others, in byte order.
struct ByteClasses {
  std::array<uint8_t, 256> of{};
  unsigned count = 1;
};

// Bytes in common at the start of two lines.
uint64_t CommonPrefix(const char* a, uint64_t a_length, const char* b, uint64_t b_length) {
  const uint64_t most = std::min(a_length, b_length);
  uint64_t n = 0;
  while (n + 8 <= most && std::memcmp(a + n, b + n, 8) == 0) n += 8;
  while (n < most && a[n] == b[n]) ++n;
  return n;
}

class Automaton {
 public:
  // Over `count` lines (entry indices) from `lines`, in the order of their texts.
  Automaton(const RunContext& context, std::span<Entry> entries, const uint32_t* lines,
            size_t count, const ByteClasses& classes)
      : base_(context.base), size_(context.size), entries_(entries), classes_(classes) {
    Build(lines, count);
  }

  // Meets every open line standing in the ranges of the text. Eight ranges are read side by
  // side, a byte of each in turn: their transitions are independent loads, whose misses in a
  // large automaton overlap.
  void Scan(const Span* ranges, size_t count) {
    constexpr unsigned kLanes = 8;
    struct Lane {
      uint64_t at, end;
      uint32_t row;  // the state's row: its number times the classes
    };
    Lane lanes[kLanes];
    unsigned active = 0;
    size_t next = 0;
    const uint32_t* rows = rows_.data();
    const uint8_t* of = classes_.of.data();
    const auto* text = reinterpret_cast<const uint8_t*>(base_);
    while (true) {
      // Once every line is settled, the rest of the text has nothing to tell.
      if (open_.load(std::memory_order_relaxed) == 0) return;
      // Lanes at the end of their range take the next, from the start state.
      for (unsigned l = 0; l < active;) {
        if (lanes[l].at < lanes[l].end) {
          ++l;
        } else if (next < count) {
          lanes[l] = {ranges[next].begin, ranges[next].end, 0};
          ++next;
        } else {
          lanes[l] = lanes[--active];
        }
      }
      while (active < kLanes && next < count) {
        if (ranges[next].begin < ranges[next].end) {
          lanes[active++] = {ranges[next].begin, ranges[next].end, 0};
        }
        ++next;
      }
      if (active == 0) return;
      uint64_t steps = UINT64_MAX;
      for (unsigned l = 0; l < active; ++l) steps = std::min(steps, lanes[l].end - lanes[l].at);
      for (uint64_t step = 0; step < steps; ++step) {
        for (unsigned l = 0; l < active; ++l) {
          Lane& lane = lanes[l];
          const uint32_t to = rows[lane.row + of[text[lane.at++]]];
          lane.row = to & ~kOutputs;
          if (to & kOutputs) Report(StateOf(lane.row), lane.at);
        }
      }
    }
  }

  size_t states() const { return out_.size(); }

 private:
  void Build(const uint32_t* lines, size_t count);

  // row / classes, by a multiply: rows are below 2^31, so the product's top half is exact.
  uint32_t StateOf(uint32_t row) const {
    return static_cast<uint32_t>((uint64_t{row} * reciprocal_) >> 32);
  }
  bool Live(uint32_t state) const {
    return std::atomic_ref<const uint8_t>(live_[state]).load(std::memory_order_relaxed) != 0;
  }
  // The next state on the chain of suffixes of `state` that ends a line still open. States
  // passed over end only settled lines: the chain is shortened past them.
  uint32_t NextLive(uint32_t state) {
    std::atomic_ref<uint32_t> link(dict_[state]);
    const uint32_t first = link.load(std::memory_order_relaxed);
    uint32_t next = first;
    while (next != 0 && !Live(next)) {
      next = std::atomic_ref<uint32_t>(dict_[next]).load(std::memory_order_relaxed);
    }
    if (next != first) link.store(next, std::memory_order_relaxed);
    return next;
  }
  // The lines ending at text position `end` (exclusive) in `state` or its suffixes.
  void Report(uint32_t state, uint64_t end) {
    for (uint32_t s = Live(state) ? state : NextLive(state); s != 0; s = NextLive(s)) {
      Entry& e = entries_[out_[s]];
      const uint64_t start = end - e.length, p = e.offset();
      // The line itself, or overlapping it: no occurrence after its first.
      if (start == p || start + 1 == p || start == p + 1) continue;
      std::atomic_ref<uint8_t>(e.state).fetch_or(kFound, std::memory_order_relaxed);
      if (std::atomic_ref<uint8_t>(live_[s]).exchange(0, std::memory_order_relaxed) != 0) {
        open_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  const char* base_;
  size_t size_;
  std::span<Entry> entries_;
  const ByteClasses& classes_;
  LargeArray<uint32_t> rows_;    // by state and class: the next state's row, and kOutputs
  std::vector<uint32_t> out_;    // by state: the entry of the line it ends, or kNoLine
  std::vector<uint32_t> dict_;   // by state: the next suffix state that ends a line (0: none)
  std::vector<uint8_t> live_;    // by state: it ends a line not settled yet
  std::atomic<size_t> open_{0};  // lines not settled yet
  uint64_t reciprocal_ = 0;      // 2^32 / classes, rounded up
};

void Automaton::Build(const uint32_t* lines, size_t count) {
  // The trie of the lines, from their sorted order: each line shares the path of its common
  // prefix with the one before it. States are numbered as they are made (depth first).
  std::vector<uint32_t> parent{0}, depth{0};
  std::vector<uint8_t> edge{0};  // the class of the byte into the state
  std::vector<uint32_t> ends{kNoLine};
  std::vector<uint32_t> path{0};
  const char* previous = nullptr;
  uint64_t previous_length = 0;
  for (size_t k = 0; k < count; ++k) {
    const Entry& e = entries_[lines[k]];
    const char* text = base_ + e.offset();
    const uint64_t shared = previous ? CommonPrefix(previous, previous_length, text, e.length) : 0;
    path.resize(shared + 1);
    for (uint64_t d = shared; d < e.length; ++d) {
      parent.push_back(path[d]);
      depth.push_back(static_cast<uint32_t>(d + 1));
      edge.push_back(classes_.of[static_cast<uint8_t>(text[d])]);
      ends.push_back(kNoLine);
      path.push_back(static_cast<uint32_t>(parent.size() - 1));
    }
    ends[path[e.length]] = lines[k];
    previous = text;
    previous_length = e.length;
  }
  const size_t states = parent.size();
  // Breadth first: by depth, depth first within a depth, so that the children of each state
  // stand together, in class order, after the states of its depth.
  std::vector<uint32_t> by_depth(states);
  {
    std::vector<uint32_t> starts;
    for (uint32_t d : depth) {
      if (d + 2 > starts.size()) starts.resize(d + 2, 0);
      ++starts[d + 1];
    }
    for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
    for (uint32_t s = 0; s < states; ++s) by_depth[s] = starts[depth[s]]++;
  }
  std::vector<uint32_t>().swap(depth);
  std::vector<uint32_t> order(states);  // states in breadth-first order, by their first number
  for (uint32_t s = 0; s < states; ++s) order[by_depth[s]] = s;
  out_.assign(states, kNoLine);
  std::vector<uint32_t> first_child(states, 0), children(states, 0);
  std::vector<uint8_t> child_edge(states, 0);
  std::vector<uint32_t> child_parent(states, 0);
  for (uint32_t n = 0; n < states; ++n) {
    const uint32_t s = order[n];
    out_[n] = ends[s];
    if (n == 0) continue;
    const uint32_t p = by_depth[parent[s]];
    if (children[p]++ == 0) first_child[p] = n;
    child_edge[n] = edge[s];
    child_parent[n] = p;
  }
  std::vector<uint32_t>().swap(order);
  std::vector<uint32_t>().swap(by_depth);
  std::vector<uint32_t>().swap(parent);
  std::vector<uint8_t>().swap(edge);
  std::vector<uint32_t>().swap(ends);

  // Each state's row is its longest proper suffix's (its failure state), with its own children
  // over it; that suffix is shallower, so its row is whole by then.
  const unsigned width = classes_.count;
  rows_ = LargeArray<uint32_t>(states * width);
  std::vector<uint32_t> fail(states, 0);
  dict_.assign(states, 0);
  for (uint32_t s = 0; s < states; ++s) {
    uint32_t* row = rows_.data() + size_t{s} * width;
    if (s == 0) {
      std::fill_n(row, width, 0);
    } else {
      std::copy_n(rows_.data() + size_t{fail[s]} * width, width, row);
      dict_[s] = out_[fail[s]] != kNoLine ? fail[s] : dict_[fail[s]];
    }
    for (uint32_t c = first_child[s], n = 0; n < children[s]; ++c, ++n) {
      fail[c] = s == 0 ? 0 : rows_[size_t{fail[s]} * width + child_edge[c]] / width;
      row[child_edge[c]] = c * width;
    }
  }
  live_.resize(states);
  for (uint32_t s = 0; s < states; ++s) live_[s] = out_[s] != kNoLine;
  open_ = count;
  reciprocal_ = ((uint64_t{1} << 32) + width - 1) / width;
  // The transitions into states with outputs carry the mark.
  for (size_t i = 0, n = states * width; i < n; ++i) {
    const uint32_t to = rows_[i] / width;
    if (out_[to] != kNoLine || dict_[to] != 0) rows_[i] |= kOutputs;
  }
}

// Classes of the bytes of these lines.
ByteClasses ClassesOf(const char* base, std::span<Entry> entries,
                      const std::vector<uint32_t>& lines) {
  std::array<bool, 256> used{};
  for (uint32_t j : lines) {
    const Entry& e = entries[j];
    for (uint64_t i = 0; i < e.length; ++i) used[static_cast<uint8_t>(base[e.offset() + i])] = true;
  }
  ByteClasses classes;
  for (unsigned b = 0; b < 256; ++b) {
    classes.of[b] = used[b] ? static_cast<uint8_t>(classes.count++) : 0;
  }
  return classes;
}

}  // namespace

size_t LastLinesNeed(uint64_t lines, uint64_t bytes) {
  // A row of up to 256 classes and kStateBytes for each state, and the sorted list.
  return static_cast<size_t>((bytes + 1) * (4 * 256 + kStateBytes) + 8 * lines);
}

void SettleLastLines(const RunContext& context, std::span<Entry> entries,
                     const std::vector<uint32_t>& lines, size_t budget) {
  if (lines.empty()) return;
  Stopwatch watch;
  const char* base = context.base;
  std::vector<uint32_t> sorted(lines);
  std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
    const Entry& x = entries[a];
    const Entry& y = entries[b];
    const int order =
        std::memcmp(base + x.offset(), base + y.offset(), std::min(x.length, y.length));
    return order != 0 ? order < 0 : x.length < y.length;
  });
  const ByteClasses classes = ClassesOf(base, entries, sorted);
  // Groups of lines, each with an automaton within the budget.
  const size_t per_state = 4 * size_t{classes.count} + kStateBytes;
  const size_t most_states = std::max<size_t>(budget / per_state, 1);
  size_t first = 0, groups = 0, states = 0;
  while (first < sorted.size()) {
    size_t last = first, made = 1;
    const char* previous = nullptr;
    uint64_t previous_length = 0;
    for (; last < sorted.size(); ++last) {
      const Entry& e = entries[sorted[last]];
      const char* text = base + e.offset();
      const uint64_t shared =
          previous ? CommonPrefix(previous, previous_length, text, e.length) : 0;
      if (last > first && made + (e.length - shared) > most_states) break;
      made += e.length - shared;
      previous = text;
      previous_length = e.length;
    }
    Automaton automaton(context, entries, sorted.data() + first, last - first, classes);
    states += automaton.states();
    ++groups;
    const unsigned threads = context.threads;
    const unsigned parts = SharedParts(threads);
    const std::vector<size_t> bounds = ScanBounds(context, parts);
    PartQueue queue(parts);
    RunParallel(threads, [&](unsigned) {
      std::vector<Span> ranges;
      for (unsigned part; queue.Next(part);) {
        ranges.clear();
        for (size_t d = bounds[part]; d < bounds[part + 1]; ++d) {
          const Span span = SpanOf(context.distinct[d], context.size);
          if (!ranges.empty() && span.begin <= ranges.back().end + kRangeGap &&
              ranges.back().end - ranges.back().begin < kRangeBytes) {
            ranges.back().end = std::max(ranges.back().end, span.end);
          } else {
            ranges.push_back(span);
          }
        }
        automaton.Scan(ranges.data(), ranges.size());
      }
    });
    // The first line has no separator before it; where it stands again later, that copy has
    // one, and an occurrence may begin on it.
    if (context.first_line_again != kNoOffset && !context.distinct.empty()) {
      const uint64_t begin = context.first_line_again - 1;
      const Span copy{begin,
                      std::min<uint64_t>(begin + context.distinct[0].length + 2, context.size)};
      automaton.Scan(&copy, 1);
    }
    first = last;
  }
  Trace("anchors: the last %zu lines in %zu group%s, %zu states, %u byte classes: %.3f s\n",
        lines.size(), groups, groups == 1 ? "" : "s", states, classes.count, watch.Lap());
}

}  // namespace quillmere::anchors
