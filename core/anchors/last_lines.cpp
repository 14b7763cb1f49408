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

// A transition is the next state's row (its number times the classes) for a state with a row,
// or kSparse and the state's number for one without, and kOutputs when that state has outputs:
// it, or a suffix of it, ends the key of an open line.
constexpr uint32_t kOutputs = 1u << 31;
constexpr uint32_t kSparse = 1u << 30;
constexpr uint32_t kStateMask = kSparse - 1;
constexpr uint32_t kNoLine = UINT32_MAX;
// A line's key is the bytes that tell it from the lines beside it in sorted order, and this
// many more, or the whole line when shorter: a key met where the line does not stand is rare,
// and the automaton stays small where long lines share little.
constexpr uint64_t kKeyMargin = 8;
// Spans this many bytes apart, or fewer, are read as one range, the bytes between them too
// (real text, so whatever is met there is an occurrence), up to about kRangeBytes: a range ends
// only where a span does, and every occurrence lies inside one span. Many ranges of a few KB
// keep the eight lanes of a scan busy.
constexpr uint64_t kRangeGap = 256;
constexpr uint64_t kRangeBytes = 4096;
// Bytes a state takes without its row: while the trie is built and after.
constexpr size_t kStateBytes = 48;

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

// The key lengths of lines in sorted order: what tells each from its neighbours, and the
// margin. A line that begins another is its whole self.
std::vector<uint32_t> KeyLengths(const char* base, std::span<Entry> entries, const uint32_t* lines,
                                 size_t count) {
  std::vector<uint32_t> keys(count);
  uint64_t before = 0;
  for (size_t k = 0; k < count; ++k) {
    const Entry& e = entries[lines[k]];
    uint64_t after = 0;
    if (k + 1 < count) {
      const Entry& next = entries[lines[k + 1]];
      after = CommonPrefix(base + e.offset(), e.length, base + next.offset(), next.length);
    }
    keys[k] =
        static_cast<uint32_t>(std::min<uint64_t>(e.length, std::max(before, after) + kKeyMargin));
    before = after;
  }
  return keys;
}

class Automaton {
 public:
  // Over `count` lines (entry indices) from `lines`, in the order of their texts, with their
  // key lengths; `budget`: the bytes it may take.
  Automaton(const RunContext& context, std::span<Entry> entries, const uint32_t* lines,
            const uint32_t* keys, size_t count, const ByteClasses& classes, size_t budget)
      : base_(context.base), size_(context.size), entries_(entries), classes_(classes) {
    Build(lines, keys, count, budget);
  }

  // Meets every open line standing in the ranges of the text. Eight ranges are read side by
  // side, a byte of each in turn: their transitions are independent loads, whose misses in a
  // large automaton overlap.
  void Scan(const Span* ranges, size_t count) {
    constexpr unsigned kLanes = 8;
    struct Lane {
      uint64_t at, end;
      uint32_t state;  // a transition's value, without kOutputs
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
          const unsigned c = of[text[lane.at++]];
          const uint32_t to = (lane.state & kSparse) == 0 ? rows[lane.state + c]
                                                          : SparseNext(lane.state & kStateMask, c);
          lane.state = to & ~kOutputs;
          if (to & kOutputs) Report(StateOf(lane.state), lane.at);
        }
      }
    }
  }

  size_t states() const { return out_.size(); }
  size_t rows() const { return dense_; }

 private:
  void Build(const uint32_t* lines, const uint32_t* keys, size_t count, size_t budget);

  // The transition from state s (one without a row) on class c: its child, or its failure
  // state's transition.
  uint32_t SparseNext(uint32_t s, unsigned c) const {
    while (true) {
      for (uint32_t k = first_child_[s], n = k + children_[s]; k < n; ++k) {
        if (edge_[k] == c) return Value(k);
      }
      s = fail_[s];
      if (s < dense_) return rows_[size_t{s} * classes_.count + c];
    }
  }
  uint32_t Value(uint32_t s) const {
    const uint32_t value = s < dense_ ? s * classes_.count : kSparse | s;
    return outputs_[s] ? value | kOutputs : value;
  }
  uint32_t StateOf(uint32_t value) const {
    if (value & kSparse) return value & kStateMask;
    // row / classes, by a multiply: rows are below 2^30, so the product's top half is exact.
    return static_cast<uint32_t>((uint64_t{value} * reciprocal_) >> 32);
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
  // Whether the rest of line e, past its key, stands after the key met at `start`. Its last
  // bytes first: where the key stands at every turn (runs of one byte, say), they tell most
  // places apart at once, where the bytes from the key on would go on matching for long.
  bool RestStands(uint64_t start, const Entry& e, uint64_t key) const {
    const uint64_t p = e.offset(), length = e.length;
    if (start + length > size_) return false;
    const uint64_t tail = std::min<uint64_t>(8, length - key);
    return std::memcmp(base_ + start + length - tail, base_ + p + length - tail, tail) == 0 &&
           std::memcmp(base_ + start + key, base_ + p + key, length - key - tail) == 0;
  }

  // The keys ending at text position `end` (exclusive) in `state` or its suffixes: each line
  // whose key it is, compared in full, is settled when it stands there and that is not its
  // own place.
  void Report(uint32_t state, uint64_t end) {
    for (uint32_t s = Live(state) ? state : NextLive(state); s != 0; s = NextLive(s)) {
      Entry& e = entries_[out_[s]];
      const uint64_t key = depth_[s];
      const uint64_t start = end - key, p = e.offset();
      // The line itself, or overlapping it: no occurrence after its first.
      if (start == p || start + 1 == p || start == p + 1) continue;
      if (key < e.length && !RestStands(start, e, key)) continue;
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
  // By state, in breadth-first order; the first dense_ have a row of transitions by class,
  // the others find theirs among their children and then their failure states'.
  size_t dense_ = 0;
  LargeArray<uint32_t> rows_;
  std::vector<uint32_t> first_child_;  // children stand together, in class order
  std::vector<uint16_t> children_;
  std::vector<uint8_t> edge_;     // the class of the byte into the state
  std::vector<uint32_t> fail_;    // the longest proper suffix that is a state
  std::vector<uint32_t> depth_;   // its length
  std::vector<uint32_t> out_;     // the entry of the line whose key it is, or kNoLine
  std::vector<uint32_t> dict_;    // the next suffix state that is a line's key (0: none)
  std::vector<uint8_t> outputs_;  // it, or a suffix of it, is a line's key (set once built)
  std::vector<uint8_t> live_;     // it is the key of a line not settled yet
  std::atomic<size_t> open_{0};   // lines not settled yet
  uint64_t reciprocal_ = 0;       // 2^32 / classes, rounded up
};

void Automaton::Build(const uint32_t* lines, const uint32_t* keys, size_t count, size_t budget) {
  // The trie of the keys, from their sorted order: each key shares the path of its common
  // prefix with the one before it. States are numbered as they are made (depth first).
  std::vector<uint32_t> parent{0}, depth{0};
  std::vector<uint8_t> edge{0};
  std::vector<uint32_t> ends{kNoLine};
  std::vector<uint32_t> path{0};
  const char* previous = nullptr;
  uint64_t previous_key = 0;
  for (size_t k = 0; k < count; ++k) {
    const Entry& e = entries_[lines[k]];
    const char* text = base_ + e.offset();
    const uint64_t key = keys[k];
    const uint64_t shared = previous ? CommonPrefix(previous, previous_key, text, key) : 0;
    path.resize(shared + 1);
    for (uint64_t d = shared; d < key; ++d) {
      parent.push_back(path[d]);
      depth.push_back(static_cast<uint32_t>(d + 1));
      edge.push_back(classes_.of[static_cast<uint8_t>(text[d])]);
      ends.push_back(kNoLine);
      path.push_back(static_cast<uint32_t>(parent.size() - 1));
    }
    ends[path[key]] = lines[k];
    previous = text;
    previous_key = key;
  }
  const size_t states = parent.size();
  // Breadth first: by depth, depth first within a depth, so that the children of each state
  // stand together, in class order.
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
  out_.assign(states, kNoLine);
  depth_.assign(states, 0);
  edge_.assign(states, 0);
  first_child_.assign(states, 0);
  children_.assign(states, 0);
  for (uint32_t s = 0; s < states; ++s) {
    const uint32_t n = by_depth[s];
    out_[n] = ends[s];
    depth_[n] = depth[s];
    edge_[n] = edge[s];
  }
  for (uint32_t s = 1; s < states; ++s) {
    const uint32_t n = by_depth[s], p = by_depth[parent[s]];
    if (children_[p]++ == 0 || n < first_child_[p]) first_child_[p] = n;
  }
  std::vector<uint32_t>().swap(by_depth);
  std::vector<uint32_t>().swap(parent);
  std::vector<uint32_t>().swap(depth);
  std::vector<uint8_t>().swap(edge);
  std::vector<uint32_t>().swap(ends);

  // Rows for the shallowest states (met most often), as many as the budget allows beside the
  // rest; the start state always.
  const unsigned width = classes_.count;
  const size_t spare = budget > states * kStateBytes ? budget - states * kStateBytes : 0;
  dense_ = std::clamp<size_t>(spare / (4 * size_t{width}), 1, states);
  rows_ = LargeArray<uint32_t>(dense_ * width);
  reciprocal_ = ((uint64_t{1} << 32) + width - 1) / width;
  fail_.assign(states, 0);
  dict_.assign(states, 0);
  outputs_.assign(states, 0);
  // In breadth-first order, each state's failure state is shallower and whole by then: a state
  // with a row starts from its failure state's transitions, its children over them.
  for (uint32_t s = 0; s < states; ++s) {
    if (s != 0) dict_[s] = out_[fail_[s]] != kNoLine ? fail_[s] : dict_[fail_[s]];
    if (s < dense_) {
      uint32_t* row = rows_.data() + size_t{s} * width;
      if (s == 0) {
        std::fill_n(row, width, 0);
      } else {
        std::copy_n(rows_.data() + size_t{fail_[s]} * width, width, row);
      }
      // Children are set below, once their outputs are known.
    }
    for (uint32_t k = first_child_[s], n = k + children_[s]; k < n; ++k) {
      // The transition on k's class from s's failure state, taken before s's own children
      // are in its row.
      if (s == 0) {
        fail_[k] = 0;
      } else {
        const uint32_t to = fail_[s] < dense_ ? rows_[size_t{fail_[s]} * width + edge_[k]]
                                              : SparseNext(fail_[s], edge_[k]);
        fail_[k] = StateOf(to & ~kOutputs);
      }
    }
    if (s < dense_) {
      uint32_t* row = rows_.data() + size_t{s} * width;
      for (uint32_t k = first_child_[s], n = k + children_[s]; k < n; ++k) {
        row[edge_[k]] = k < dense_ ? k * width : kSparse | k;
      }
    }
  }
  // The mark of outputs on every transition into a state that has them; the scan reads it
  // there and, for states without rows, from outputs_, which shortened chains leave as it is.
  for (uint32_t s = 0; s < states; ++s) outputs_[s] = out_[s] != kNoLine || dict_[s] != 0;
  for (size_t i = 0, n = dense_ * width; i < n; ++i) {
    const uint32_t to = StateOf(rows_[i]);
    rows_[i] = Value(to);
  }
  live_.resize(states);
  for (uint32_t s = 0; s < states; ++s) live_[s] = out_[s] != kNoLine;
  open_ = count;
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
  const std::vector<uint32_t> keys = KeyLengths(base, entries, sorted.data(), sorted.size());
  const ByteClasses classes = ClassesOf(base, entries, sorted);
  // Groups of lines, each with an automaton within the budget.
  const size_t most_states = std::max<size_t>(budget / kStateBytes, 1);
  std::vector<size_t> group_starts;
  for (size_t first = 0; first < sorted.size();) {
    group_starts.push_back(first);
    size_t last = first, made = 1;
    const char* previous = nullptr;
    uint64_t previous_key = 0;
    for (; last < sorted.size(); ++last) {
      const Entry& e = entries[sorted[last]];
      const char* text = base + e.offset();
      const uint64_t shared = previous ? CommonPrefix(previous, previous_key, text, keys[last]) : 0;
      if (last > first && made + (keys[last] - shared) > most_states) break;
      made += keys[last] - shared;
      previous = text;
      previous_key = keys[last];
    }
    first = last;
  }
  group_starts.push_back(sorted.size());
  const size_t groups = group_starts.size() - 1;
  size_t states = 0, rows = 0;
  for (size_t g = 0; g < groups; ++g) {
    const size_t first = group_starts[g], last = group_starts[g + 1];
    Automaton automaton(context, entries, sorted.data() + first, keys.data() + first, last - first,
                        classes, budget);
    states += automaton.states();
    rows += automaton.rows();
    const unsigned threads = context.threads;
    const unsigned parts = SharedParts(threads);
    const std::vector<size_t> bounds = ScanBounds(context, parts);
    PartQueue queue(parts);
    // The first thread speaks for all.
    const double share = (1 - kScannedAt) / static_cast<double>(groups);
    PhaseProgress reporter(context.progress, Phase::kClassifying,
                           kScannedAt + share * static_cast<double>(g),
                           kScannedAt + share * static_cast<double>(g + 1));
    RunParallel(threads, [&](unsigned t) {
      std::vector<Span> ranges;
      for (unsigned part; queue.Next(part);) {
        if (t == 0) reporter.Reach(part, parts);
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
  }
  Trace(
      "anchors: the last %zu lines in %zu group%s, %zu states (%zu with rows), %u byte "
      "classes: %.3f s\n",
      lines.size(), groups, groups == 1 ? "" : "s", states, rows, classes.count, watch.Lap());
}

}  // namespace quillmere::anchors
