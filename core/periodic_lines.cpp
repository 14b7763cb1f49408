#include "core/periodic_lines.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/byte_hash.h"
#include "core/parallel.h"
#include "core/wide.h"
#include "runtime/byte_buffer.h"

namespace quillmere {
namespace {

constexpr unsigned kLongestPattern = 8;
// Shorter lines are keyed on their whole text by the anchors, at little cost.
constexpr uint64_t kShortestLine = 8;
// Runs a line looks at before it is left to the anchors: only runs a few bytes longer than the
// line can fail to hold it, so this many failing means a text built against it.
constexpr unsigned kRunsTried = 16;
// A period's pass over the text is made for this many lines at least, or for one line this
// long: the anchors and the automaton take a few short periodic lines at little cost, but long
// ones can cost the automaton a state for each byte (lines of one letter that differ only in
// length, megabytes each, share all but their ends).
constexpr size_t kLinesForAPass = 64;
constexpr uint64_t kLongPeriodicLine = 256;
// Runs found before their count so far is projected over the whole text.
constexpr size_t kRunsBeforeProjecting = 4096;

// The line's smallest period if it is at most kLongestPattern and half the line, else 0. In
// longer lines, the first 16 bytes turn most lines away with two loads a period; in shorter
// ones, the first byte.
unsigned SmallestPeriod(const char* line, uint64_t length) {
  if (length < kShortestLine) return 0;
  const uint64_t head = length >= 16 ? LoadWord(line) : 0;
  const auto longest = static_cast<unsigned>(std::min<uint64_t>(kLongestPattern, length / 2));
  for (unsigned period = 1; period <= longest; ++period) {
    if (length >= 16 ? LoadWord(line + period) != head : line[period] != line[0]) continue;
    if (std::memcmp(line, line + period, length - period) == 0) return period;
  }
  return 0;
}

// A maximal stretch of text with text[i] == text[i + period] throughout.
struct Run {
  uint64_t begin, end;
  uint64_t length() const { return end - begin; }
};

// Finds the runs of `period` at least `shortest` bytes long (shortest >= 2 * period). Such a
// run holds shortest - period matches (text[i] == text[i + period]) in a row, so one at a
// multiple of that: only those places are tried.
class RunFinder {
 public:
  RunFinder(std::string_view text, unsigned period, uint64_t shortest, std::vector<Run>& runs)
      : t_(text.data()),
        period_(period),
        shortest_(shortest),
        step_(shortest - period),
        matches_end_(text.size() >= shortest ? text.size() - period : 0),
        most_(text.size() / 256 + 1024),
        runs_(runs) {}

  // False when there are too many runs to keep.
  bool Find(bool wide) {
#if QUILLMERE_HAS_WIDE
    if (wide && WideAvailable()) return FindWide();
#endif
    (void)wide;
    return Probe(0, matches_end_);
  }

 private:
  // Tries the multiples of the step in [from, to) from the end of the last stretch followed on:
  // the calls go forward, and every place before that end was tried or lies in a stretch.
  bool Probe(uint64_t from, uint64_t to) {
    from = std::max(from, done_);
    to = std::min(to, matches_end_);
    for (uint64_t i = (from + step_ - 1) / step_ * step_; i < to; i += step_) {
      if (t_[i] != t_[i + period_]) continue;
      uint64_t first = i, last = i;
      while (first > 0 && t_[first - 1] == t_[first - 1 + period_]) --first;
      while (last < matches_end_ && t_[last] == t_[last + period_]) ++last;
      const Run run{first, last + period_};
      if (run.length() >= shortest_ && !RepeatsShorterPattern(run.begin)) {
        // Too many to keep, or on course for too many by the text read so far: the period's
        // lines are left to the anchors, and the pass ends here.
        if (runs_.size() == most_ ||
            (runs_.size() >= kRunsBeforeProjecting &&
             runs_.size() * static_cast<__uint128_t>(matches_end_) > most_ * __uint128_t{last})) {
          return false;
        }
        runs_.push_back(run);
      }
      done_ = last;
      i = last / step_ * step_;  // the next multiple of the step after the stretch comes next
    }
    return true;
  }

  // Whether the run at `begin` repeats a pattern shorter than the period, dividing it (a run
  // of tabs is a run of every period): then every stretch of it has that shorter period, and
  // no line whose smallest period is this one lies in it. Such runs are neither kept nor
  // counted.
  bool RepeatsShorterPattern(uint64_t begin) const {
    for (uint64_t d = 1; d < period_; ++d) {
      if (period_ % d != 0) continue;
      uint64_t i = 0;
      while (i + d < period_ && t_[begin + i] == t_[begin + i + d]) ++i;
      if (i + d == period_) return true;
    }
    return false;
  }

  // Bit i of the result: step_ bits set in a row from bit i of `bits` on.
  uint64_t InARow(uint64_t bits) const {
    for (uint64_t have = 1; have < step_ && bits != 0;) {
      const uint64_t more = std::min(have, step_ - have);
      bits &= bits >> more;
      have += more;
    }
    return bits;
  }

#if QUILLMERE_HAS_WIDE
  // 64 places at a time: the places are tried only around `step` matches in a row, within a
  // block or reaching into it from the blocks before.
  QUILLMERE_WIDE bool FindWide() {
    uint64_t at = 0;
    uint64_t ones_before = 0;  // matches in a row up to the block's start
    for (; at + 64 <= matches_end_; at += 64) {
      const uint64_t matches = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(t_ + at),
                                                      _mm512_loadu_si512(t_ + at + period_));
      uint64_t in_a_row = InARow(step_ <= 64 ? matches : 0);
      // Places where one byte stands step + 1 times: the run there is a run of one byte,
      // which holds no line of a longer period (RepeatsShorterPattern), so it is not tried.
      if (period_ > 1 && in_a_row != 0) {
        in_a_row &= ~InARow(
            _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(t_ + at), _mm512_loadu_si512(t_ + at + 1)));
      }
      const unsigned leading = static_cast<unsigned>(std::countr_one(matches));
      // Across first: a probe passes over the places before the last stretch it followed.
      if (ones_before > 0 && ones_before + leading >= step_ && !Probe(at - ones_before, at + 64)) {
        return false;
      }
      if (in_a_row != 0 && !Probe(at, at + 64)) return false;
      ones_before = matches == ~uint64_t{0} ? ones_before + 64
                                            : static_cast<unsigned>(std::countl_one(matches));
    }
    return Probe(at - ones_before, matches_end_);
  }
#endif

  const char* t_;
  uint64_t period_, shortest_, step_, matches_end_;
  size_t most_;  // runs kept at most: 16 bytes each, a sixteenth of a byte per byte of text
  std::vector<Run>& runs_;
  uint64_t done_ = 0;  // places before this are inside a stretch already followed
};

// Whether `run` holds the periodic line at p somewhere but at p, p - 1 or p + 1. The run and
// the line repeat the same pattern of `period` bytes, whose turns all differ (the period is the
// smallest), so the line fits at one place in every `period` of the run.
bool Holds(const char* t, const Run& run, const char* line, uint64_t p, uint64_t length,
           unsigned period) {
  for (uint64_t r = 0; r < period && run.begin + r + length <= run.end; ++r) {
    if (std::memcmp(t + run.begin + r, line, period) != 0) continue;
    for (uint64_t q = run.begin + r; q + length <= run.end; q += period) {
      if (q != p && q + 1 != p && q != p + 1) return true;
    }
    return false;
  }
  return false;
}

// The pattern of `period` bytes at p (a run's or a line's), turned to its least rotation: a run
// can hold a line only when both repeat the same pattern from some turn, that is when their
// least rotations agree. Bytes packed high first, so that the order is the bytes' order.
uint64_t PatternKey(const char* p, unsigned period) {
  uint64_t best = UINT64_MAX;
  for (unsigned turn = 0; turn < period; ++turn) {
    uint64_t key = 0;
    for (unsigned i = 0; i < period; ++i) {
      key = key << 8 | static_cast<uint8_t>(p[(turn + i) % period]);
    }
    best = std::min(best, key);
  }
  return best;
}

}  // namespace

// A line of period P occurs at q exactly when text[q, q + length) repeats the line's first P
// bytes, that is, when it lies in a run of period P where those bytes stand at q. Every run
// that long is found, so a line that no run holds does not occur again.
std::vector<uint32_t> SettlePeriodicLines(std::string_view text,
                                          std::vector<DistinctLine>& distinct,
                                          std::vector<uint32_t> candidates, unsigned threads,
                                          bool wide) {
  const char* t = text.data();
  LargeArray<uint8_t> periods(candidates.size());
  std::vector<uint8_t> any(threads, 0);
  RunParallel(threads, [&](unsigned part) {
    const size_t end = PartBegin(candidates.size(), threads, part + 1);
    unsigned found = 0;
    for (size_t c = PartBegin(candidates.size(), threads, part); c < end; ++c) {
      const DistinctLine& line = distinct[candidates[c]];
      periods[c] = static_cast<uint8_t>(SmallestPeriod(t + line.offset, line.length));
      found |= periods[c];
    }
    any[part] = found != 0;
  });
  // Most texts have no such line: then the passes over the candidates below, on one thread,
  // have nothing to find (1M lines: the step 9 → 8 ms).
  if (std::find(any.begin(), any.end(), 1) == any.end()) return candidates;
  uint64_t shortest[kLongestPattern + 1];
  uint64_t longest[kLongestPattern + 1] = {};
  std::fill(std::begin(shortest), std::end(shortest), UINT64_MAX);
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (periods[c] != 0) {
      const uint64_t length = distinct[candidates[c]].length;
      shortest[periods[c]] = std::min(shortest[periods[c]], length);
      longest[periods[c]] = std::max(longest[periods[c]], length);
    }
  }
  // Each period's candidates, in order.
  std::vector<std::vector<uint32_t>> of_period(kLongestPattern + 1);
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (periods[c] != 0) of_period[periods[c]].push_back(static_cast<uint32_t>(c));
  }
  // A period with a few short lines is not worth a pass over the text: they are left to the
  // anchors, and from there to the last lines' automaton, which takes them in its one pass.
  std::vector<unsigned> active;
  for (unsigned period = 1; period <= kLongestPattern; ++period) {
    if (of_period[period].size() >= kLinesForAPass || longest[period] >= kLongPeriodicLine) {
      active.push_back(period);
    }
  }
  // The periods side by side, each a pass over the text of its own.
  LargeArray<uint8_t> settled(candidates.size(), /*zeroed=*/true);
  PartQueue queue(static_cast<unsigned>(active.size()));
  RunParallel(std::min<unsigned>(threads, static_cast<unsigned>(active.size())), [&](unsigned) {
    for (unsigned next; queue.Next(next);) {
      const unsigned period = active[next];
      std::vector<Run> found_runs;
      if (!RunFinder(text, period, shortest[period], found_runs).Find(wide)) continue;
      // By pattern, the longest first: a line tries only the runs of its own pattern.
      std::vector<std::pair<uint64_t, Run>> runs;
      runs.reserve(found_runs.size());
      for (const Run& run : found_runs) runs.push_back({PatternKey(t + run.begin, period), run});
      std::vector<Run>().swap(found_runs);
      std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.length() > b.second.length();
      });
      for (uint32_t c : of_period[period]) {
        DistinctLine& line = distinct[candidates[c]];
        const char* bytes = t + line.offset;
        const uint64_t key = PatternKey(bytes, period);
        auto run = std::lower_bound(runs.begin(), runs.end(), key,
                                    [](const auto& r, uint64_t k) { return r.first < k; });
        const auto mine = [&] { return run != runs.end() && run->first == key; };
        unsigned tried = 0;
        bool found = false;
        for (; mine() && run->second.length() >= line.length && tried < kRunsTried;
             ++run, ++tried) {
          found = Holds(t, run->second, bytes, line.offset, line.length, period);
          if (found) break;
        }
        // Settled when a run holds it, or when every run of its pattern long enough was tried.
        if (found || !mine() || run->second.length() < line.length) {
          line.occurs_again = found;
          settled[c] = 1;
        }
      }
    }
  });
  size_t kept = 0;
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (!settled[c]) candidates[kept++] = candidates[c];
  }
  candidates.resize(kept);
  return candidates;
}

}  // namespace quillmere
