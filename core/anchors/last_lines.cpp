#include "core/anchors/last_lines.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "core/anchors/few_lines.h"
#include "core/anchors/keys.h"
#include "core/anchors/last_keys.h"
#include "core/anchors/spans.h"
#include "core/parallel.h"
#include "core/trace.h"
#include "runtime/byte_buffer.h"

namespace quillmere::anchors {
namespace {

// A transition's value is the next state's row (its number times the classes) for a state with
// a row, or kSparse and the state's place for one without, and kOutputs when that state has
// outputs: it, or a suffix of it, ends the key of an open line.
constexpr uint32_t kOutputs = 1u << 31;
constexpr uint32_t kSparse = 1u << 30;
constexpr uint32_t kStateMask = kSparse - 1;
constexpr uint32_t kNoLine = UINT32_MAX;
// Bytes a state takes at most, while the automaton is built and after.
constexpr size_t kStateBytes = 64;
// Rows for the states met most often, the shallowest: a transition from them is one load with
// no branch. The rows of the shallowest stay in the nearest cache, and a deeper state's row,
// even from memory, costs less than a state without one, whose transition looks for the child
// and then follows failure links, a miss or more each (C source, 33k lines: 1 MB of rows, 2.7k
// states, 0.89 s; 8 MB, 21.6k states, 0.72 s). The rows take what the budget leaves after the
// states, up to kMostRowsBytes, and kRowsBytes at least (the kernel's sources, 99k lines and
// 511k states: 8 MB of rows 1.72 s, 32 MB 1.35 s, 128 MB 1.10 s, a row for every state, 198
// MB, 1.23 s). (A small budget, a test's, leaves fewer, down to the start state's.)
constexpr size_t kRowsBytes = size_t{8} << 20;
constexpr size_t kMostRowsBytes = size_t{128} << 20;
// Parts of the text at least, for the waves of the pass.
constexpr unsigned kWaveParts = 64;

class Automaton {
 public:
  // Over `count` lines (entry indices) from `lines`, in the order of their texts, with their
  // key lengths.
  Automaton(const RunContext& context, std::span<Entry> entries, const uint32_t* lines,
            const uint32_t* common, const uint32_t* keys, size_t count, const ByteClasses& classes,
            size_t rows_bytes)
      : base_(context.base), size_(context.size), entries_(entries), classes_(classes) {
    Build(lines, common, keys, count, rows_bytes);
  }

  // Meets every open line standing in the ranges of the text. Eight ranges are read side by
  // side, a byte of each in turn: their states' loads are independent, and their misses in a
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
      const auto advance = [&](Lane& lane) {
        const unsigned c = of[text[lane.at++]];
        // Most bytes are met in the shallow states, which have rows, and end no key.
        const uint32_t to = __builtin_expect((lane.state & kSparse) == 0, 1)
                                ? rows[lane.state + c]
                                : SparseNext(lane.state & kStateMask, c);
        lane.state = to & ~kOutputs;
        if (__builtin_expect((to & kOutputs) != 0, 0)) Report(PlaceOf(lane.state), lane.at);
      };
      if (active == kLanes) {
        // All lanes busy, as they are for most of a large text: unrolled over the lanes.
        for (uint64_t step = 0; step < steps; ++step) {
#pragma GCC unroll 8
          for (unsigned l = 0; l < kLanes; ++l) advance(lanes[l]);
        }
      } else {
        for (uint64_t step = 0; step < steps; ++step) {
          for (unsigned l = 0; l < active; ++l) advance(lanes[l]);
        }
      }
    }
  }

  // The transitions into states whose lines are all settled no longer stop the scan: a line's
  // key is met again and again once the line is found (the first 10M lines of the kernel's
  // sources: 50M reports in 572 MB, all but 110k of them for nothing). Lines are only ever
  // settled, so a state found quiet stays so. Between passes: no scan runs meanwhile.
  void QuietSettled(unsigned threads) {
    const size_t places = nodes_.size();
    std::vector<uint8_t> quiet(places, 0);
    for (size_t p = 0; p < places; ++p) {
      if ((nodes_[p].value & kOutputs) == 0) continue;
      const auto s = static_cast<uint32_t>(p);
      quiet[p] = !Live(s) && NextLive(s) == 0;
    }
    RunParallel(threads, [&](unsigned t) {
      const size_t first = PartBegin(rows_.size(), threads, t);
      const size_t last = PartBegin(rows_.size(), threads, t + 1);
      for (size_t i = first; i < last; ++i) {
        const uint32_t value = rows_[i];
        if ((value & kOutputs) != 0 && quiet[PlaceOf(value & ~kOutputs)]) {
          rows_[i] = value & ~kOutputs;
        }
      }
    });
    for (size_t p = 0; p < places; ++p) {
      if (quiet[p]) nodes_[p].value &= ~kOutputs;
    }
  }

  size_t open() const { return open_.load(std::memory_order_relaxed); }
  size_t states() const { return states_; }
  size_t places() const { return nodes_.size(); }
  size_t rows() const { return dense_; }

 private:
  // A state at its place in the double array: the children of the state at place p stand at
  // base + their byte class, each with check == p.
  struct Node {
    uint32_t check = kFree;
    uint32_t base = 0;
    // The longest proper suffix that is a state: its place while the automaton is built, the
    // transition's value into it after.
    uint32_t fail = 0;
    uint32_t value = 0;  // the transition's value into it
  };
  static constexpr uint32_t kFree = UINT32_MAX;

  void Build(const uint32_t* lines, const uint32_t* common, const uint32_t* keys, size_t count,
             size_t rows_bytes);
  // Places the children (with classes `classes`) of the state at place `parent`: returns the
  // base.
  uint32_t Place(uint32_t parent, const uint8_t* classes, size_t count);
  bool Used(size_t place) const {
    return place < used_.size() * 64 && (used_[place / 64] >> (place % 64)) & 1;
  }
  void Use(size_t place) {
    if (place / 64 >= used_.size()) used_.resize(place / 64 + 1 + used_.size() / 2, 0);
    used_[place / 64] |= uint64_t{1} << (place % 64);
    top_ = std::max(top_, place + 1);
  }
  // The first free place at `from` or after.
  size_t FreeFrom(size_t from) const {
    size_t w = from / 64;
    if (w >= used_.size()) return from;
    uint64_t free = ~used_[w] & (~uint64_t{0} << (from % 64));
    while (free == 0) {
      if (++w == used_.size()) return w * 64;
      free = ~used_[w];
    }
    return w * 64 + static_cast<size_t>(std::countr_zero(free));
  }
  // The transition from the state at place s (one without a row) on class c: its child, or
  // its failure state's transition.
  uint32_t SparseNext(uint32_t s, unsigned c) const {
    while (true) {
      const Node& n = nodes_[s];
      const uint32_t to = n.base + c;
      if (nodes_[to].check == s) return nodes_[to].value;
      if ((n.fail & kSparse) == 0) return rows_[n.fail + c];
      s = n.fail & kStateMask;
    }
  }
  uint32_t PlaceOf(uint32_t value) const {
    if (value & kSparse) return value & kStateMask;
    // row / classes, by a multiply: rows are below 2^30, so the product's top half is exact.
    return row_place_[static_cast<uint32_t>((uint64_t{value} * reciprocal_) >> 32)];
  }
  uint32_t Goto(uint32_t state, unsigned c) const {
    while (true) {
      const uint32_t to = nodes_[state].base + c;
      if (nodes_[to].check == state) return to;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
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
  size_t states_ = 0;
  std::vector<Node> nodes_;
  size_t dense_ = 0;                 // states with rows: the first in breadth-first order
  LargeArray<uint32_t> rows_;        // by class, the transitions' values
  std::vector<uint32_t> row_place_;  // the place of the state of each row
  uint64_t reciprocal_ = 0;          // 2^32 / classes, rounded up
  std::vector<uint64_t> used_;       // while built: a bit by place
  size_t top_ = 0;                   // past the last place taken
  // By place:
  std::vector<uint32_t> out_;    // the entry of the line whose key it is, or kNoLine
  std::vector<uint32_t> depth_;  // its length
  std::vector<uint32_t> dict_;   // the next suffix state that is a line's key (0: none)
  std::vector<uint8_t> live_;    // it is the key of a line not settled yet
  std::atomic<size_t> open_{0};  // lines not settled yet
};

uint32_t Automaton::Place(uint32_t parent, const uint8_t* classes, size_t count) {
  // Near the parent, so that a line's own states, one after another, share cache lines; the
  // search is cut short where the places there are taken, and goes on past the last one.
  constexpr size_t kNear = 64, kTries = 16;
  size_t from = std::max<size_t>(parent > kNear ? parent - kNear : 0, classes[0]);
  size_t place = FreeFrom(from);
  for (size_t tries = 0;; ++tries) {
    const size_t base = place - classes[0];
    bool fits = true;
    for (size_t k = 1; k < count && fits; ++k) fits = !Used(base + classes[k]);
    if (fits) {
      for (size_t k = 0; k < count; ++k) Use(base + classes[k]);
      return static_cast<uint32_t>(base);
    }
    place = tries < kTries ? FreeFrom(place + 1) : std::max(top_, size_t{classes[0]});
  }
}

void Automaton::Build(const uint32_t* lines, const uint32_t* common, const uint32_t* keys,
                      size_t count, size_t rows_bytes) {
  // The trie of the keys, from their sorted order: each key shares the path of its common
  // prefix with the one before it. States are numbered as they are made (depth first), and so
  // the children of each come in class order.
  std::vector<uint32_t> parent{0}, depth{0};
  std::vector<uint8_t> edge{0};
  std::vector<uint32_t> ends{kNoLine};
  std::vector<uint32_t> path{0};
  for (size_t k = 0; k < count; ++k) {
    const Entry& e = entries_[lines[k]];
    const char* text = base_ + e.offset();
    const uint64_t key = keys[k];
    const uint64_t shared = k > 0 ? std::min({common[k], keys[k - 1], keys[k]}) : 0;
    path.resize(shared + 1);
    for (uint64_t d = shared; d < key; ++d) {
      parent.push_back(path[d]);
      depth.push_back(static_cast<uint32_t>(d + 1));
      edge.push_back(classes_.of[static_cast<uint8_t>(text[d])]);
      ends.push_back(kNoLine);
      path.push_back(static_cast<uint32_t>(parent.size() - 1));
    }
    ends[path[key]] = lines[k];
  }
  const size_t states = parent.size();
  states_ = states;
  // Children by parent, in class order.
  std::vector<uint32_t> first(states + 1, 0), children(states);
  for (size_t s = 1; s < states; ++s) ++first[parent[s] + 1];
  for (size_t s = 0; s < states; ++s) first[s + 1] += first[s];
  {
    std::vector<uint32_t> fill(first.begin(), first.end() - 1);
    for (uint32_t s = 1; s < states; ++s) children[fill[parent[s]]++] = s;
  }
  // Places in the double array, in the order the states were made (so that a line's own
  // states lie one after another): the root at 0, the children of each state as it comes.
  std::vector<uint32_t> place(states, 0);
  std::vector<uint32_t> bases(states, 0);
  used_.assign(states / 64 + 4, 0);
  Use(0);
  std::vector<uint8_t> classes;
  for (uint32_t s = 0; s < states; ++s) {
    const uint32_t n = first[s + 1] - first[s];
    if (n == 0) continue;
    classes.clear();
    for (uint32_t k = first[s]; k < first[s + 1]; ++k) classes.push_back(edge[children[k]]);
    bases[s] = Place(place[s], classes.data(), n);
    for (uint32_t k = first[s]; k < first[s + 1]; ++k) {
      place[children[k]] = bases[s] + edge[children[k]];
    }
  }
  const size_t places = top_ + classes_.count;
  std::vector<uint64_t>().swap(used_);
  nodes_.assign(places, Node{});
  out_.assign(places, kNoLine);
  depth_.assign(places, 0);
  dict_.assign(places, 0);
  live_.assign(places, 0);
  for (uint32_t s = 0; s < states; ++s) {
    Node& n = nodes_[place[s]];
    n.check = s == 0 ? kFree : place[parent[s]];
    n.base = bases[s];
    out_[place[s]] = ends[s];
    depth_[place[s]] = depth[s];
  }
  std::vector<uint32_t>().swap(bases);
  std::vector<uint32_t>().swap(parent);
  std::vector<uint32_t>().swap(depth);
  std::vector<uint32_t>().swap(ends);
  // Failure states breadth first: each is shallower than its state, and whole by then.
  std::vector<uint32_t> queue{0};
  queue.reserve(states);
  for (size_t q = 0; q < queue.size(); ++q) {
    const uint32_t s = queue[q], p = place[s];
    for (uint32_t k = first[s]; k < first[s + 1]; ++k) {
      const uint32_t child = children[k], c = place[child];
      const uint32_t fail = s == 0 ? 0 : Goto(nodes_[p].fail, edge[child]);
      nodes_[c].fail = fail;
      dict_[c] = out_[fail] != kNoLine ? fail : dict_[fail];
      queue.push_back(child);
    }
  }
  // Rows for the shallowest states, met most often: the first in breadth-first order.
  const unsigned width = classes_.count;
  dense_ = std::clamp<size_t>(rows_bytes / (4 * size_t{width}), 1, states);
  reciprocal_ = ((uint64_t{1} << 32) + width - 1) / width;
  row_place_.resize(dense_);
  for (size_t p = 0; p < places; ++p) {
    const bool outputs = out_[p] != kNoLine || dict_[p] != 0;
    nodes_[p].value = (kSparse | static_cast<uint32_t>(p)) | (outputs ? kOutputs : 0);
    live_[p] = out_[p] != kNoLine;
  }
  for (size_t r = 0; r < dense_; ++r) {
    row_place_[r] = place[queue[r]];
    uint32_t& value = nodes_[row_place_[r]].value;
    value = static_cast<uint32_t>(r * width) | (value & kOutputs);
  }
  rows_ = LargeArray<uint32_t>(dense_ * width);
  for (size_t r = 0; r < dense_; ++r) {
    const uint32_t p = row_place_[r];
    uint32_t* row = rows_.data() + r * width;
    if (r == 0) {
      std::fill_n(row, width, nodes_[0].value);
    } else {
      // Its failure state is shallower, and has its row by then.
      const uint32_t fail = nodes_[p].fail;
      std::copy_n(rows_.data() + size_t{nodes_[fail].value & ~kOutputs}, width, row);
    }
    const uint32_t s = queue[r];
    for (uint32_t k = first[s]; k < first[s + 1]; ++k) {
      row[edge[children[k]]] = nodes_[place[children[k]]].value;
    }
  }
  // Failure states by the transitions' values into them, as the scan takes them.
  for (Node& n : nodes_) n.fail = nodes_[n.fail].value & ~kOutputs;
  open_ = count;
}

}  // namespace

// A state with children moves the last place taken on by 256 at most, so places stay below
// kSparse.
size_t LastLinesStates(size_t budget) {
  return std::clamp<size_t>(budget / kStateBytes, 1, kStateMask / 257);
}

void SettleLastLines(const RunContext& context, std::span<Entry> entries,
                     const std::vector<uint32_t>& all, size_t budget) {
  if (all.empty()) return;
  Stopwatch watch;
  const size_t few = context.limits.few_last_lines;
  std::vector<uint32_t> left;
  if (all.size() <= few && (context.wide || few == SIZE_MAX)) {
    const bool done = SettleFewLines(context, entries, all);
    Trace("anchors: the last %zu lines looked for one by one%s: %.3f s\n", all.size(),
          done ? "" : ", too many places to compare", watch.Lap());
    if (done) return;
    for (uint32_t j : all) {
      if (!(entries[j].state & kFound)) left.push_back(j);
    }
    if (left.empty()) return;
  }
  const std::vector<uint32_t>& lines = left.empty() ? all : left;
  const char* base = context.base;
  const SortedLines by_text = SortByText(base, context.size, entries, lines);
  const std::vector<uint32_t>& sorted = by_text.lines;
  const std::vector<uint32_t> keys = KeyLengths(entries, by_text);
  const ByteClasses classes = ClassesOf(base, entries, sorted, keys);
  // Groups of lines, each with an automaton within the budget.
  const size_t most_states = LastLinesStates(budget);
  std::vector<size_t> group_starts, group_states;
  for (size_t first = 0; first < sorted.size();) {
    group_starts.push_back(first);
    size_t last = first, made = 1;
    for (; last < sorted.size(); ++last) {
      const uint64_t shared =
          last > first ? std::min({by_text.common[last], keys[last - 1], keys[last]}) : 0;
      if (last > first && made + (keys[last] - shared) > most_states) break;
      made += keys[last] - shared;
    }
    group_states.push_back(made);
    first = last;
  }
  group_starts.push_back(sorted.size());
  const size_t groups = group_starts.size() - 1;
  size_t states = 0, rows = 0;
  for (size_t g = 0; g < groups; ++g) {
    const size_t first = group_starts[g], last = group_starts[g + 1];
    const size_t states_bytes = group_states[g] * kStateBytes;
    const size_t rows_bytes =
        std::max(std::min(kRowsBytes, budget / 16),
                 budget > states_bytes ? std::min(kMostRowsBytes, budget - states_bytes) : 0);
    Automaton automaton(context, entries, sorted.data() + first, by_text.common.data() + first,
                        keys.data() + first, last - first, classes, rows_bytes);
    states += automaton.states();
    rows += automaton.rows();
    const unsigned threads = context.threads;
    const unsigned parts = std::max(SharedParts(threads), kWaveParts);
    const std::vector<size_t> bounds = ScanBounds(context, parts);
    // The first thread speaks for all.
    const double share = (1 - kScannedAt) / static_cast<double>(groups);
    PhaseProgress reporter(context.progress, Phase::kClassifying,
                           kScannedAt + share * static_cast<double>(g),
                           kScannedAt + share * static_cast<double>(g + 1));
    // In waves, the states of the lines settled in one made quiet before the next.
    unsigned begin = 0;
    for (unsigned end : {parts / 64, parts / 16, parts / 4, parts}) {
      if (end <= begin) continue;
      PartQueue queue(end, begin);
      RunParallel(threads, [&](unsigned t) {
        std::vector<Span> ranges;
        for (unsigned part; queue.Next(part);) {
          if (t == 0) reporter.Reach(part, parts);
          RangesOf(context, bounds[part], bounds[part + 1], ranges);
          automaton.Scan(ranges.data(), ranges.size());
        }
      });
      if (automaton.open() == 0) break;
      if (end != parts) automaton.QuietSettled(threads);
      begin = end;
    }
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
