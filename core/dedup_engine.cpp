#include "core/dedup_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "core/memory_need.h"
#include "core/parallel.h"
#include "core/periodic_lines.h"
#include "core/trace.h"
#include "runtime/byte_buffer.h"

namespace quillmere {
namespace {

// Which of the byte values in `asked` stand at least twice in the text. The text is counted a
// block at a time until each of them has (in most texts, within the first block), four
// counters a byte so that equal bytes in a row do not wait on each other.
std::array<bool, 256> BytesStandingTwice(std::string_view text,
                                         const std::array<bool, 256>& asked) {
  constexpr size_t kBlock = size_t{1} << 20;
  std::array<uint64_t, 256> counts{};
  std::array<bool, 256> twice{};
  for (size_t begin = 0; begin < text.size(); begin += kBlock) {
    const std::string_view block = text.substr(begin, kBlock);
    uint32_t lanes[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= block.size(); i += 4) {
      for (unsigned lane = 0; lane < 4; ++lane) {
        ++lanes[lane][static_cast<unsigned char>(block[i + lane])];
      }
    }
    for (; i < block.size(); ++i) ++lanes[0][static_cast<unsigned char>(block[i])];
    bool all = true;
    for (unsigned b = 0; b < 256; ++b) {
      counts[b] += uint64_t{lanes[0][b]} + lanes[1][b] + lanes[2][b] + lanes[3][b];
      twice[b] = counts[b] >= 2;
      all &= twice[b] || !asked[b];
    }
    if (all) break;
  }
  return twice;
}

// Where the first line stands again as a whole line, if it does.
uint64_t FirstLineAgain(std::string_view text, const LineStarts& lines) {
  if (lines.empty()) return kNoOffset;
  const uint64_t length = lines.Length(0);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines.Length(i) == length &&
        std::memcmp(text.data() + lines.Offset(i), text.data(), length) == 0) {
      return lines.Offset(i);
    }
  }
  return kNoOffset;
}

// Lines too long for the anchors' entries (4 GiB and more), one by one: whether the text holds
// the line anywhere but at its own place or one byte off. Such a line is at most a few of the
// text's lines.
void SettleLongLines(std::string_view text, std::vector<DistinctLine>& distinct,
                     const std::vector<uint32_t>& lines) {
  for (uint32_t d : lines) {
    DistinctLine& line = distinct[d];
    const std::string_view bytes = text.substr(line.offset, line.length);
    const std::boyer_moore_horspool_searcher searcher(bytes.begin(), bytes.end());
    bool again = false;
    for (auto from = text.begin(); !again;) {
      const auto found = std::search(from, text.end(), searcher);
      if (found == text.end()) break;
      const auto q = static_cast<uint64_t>(found - text.begin());
      again = q + 1 < line.offset || q > line.offset + 1;
      from = found + 1;
    }
    line.occurs_again = again;
  }
}

void Classify(std::string_view text, std::vector<DistinctLine>& distinct, uint64_t first_line_again,
              const EngineOptions& options, unsigned threads);

}  // namespace

std::string_view SeparatorFor(std::string_view text, Newline mode) {
  switch (mode) {
    case Newline::kCrLf:
      return "\r\n";
    case Newline::kLf:
      return "\n";
    case Newline::kAuto:
      break;
  }
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\n') != std::string_view::npos) return "\n";
  return "\r\n";  // one line either way; its record ends as ever
}

double OverallFraction(Phase phase, double fraction) {
  // Splitting, de-duplicating, classifying, writing.
  constexpr double kStart[] = {0, 0.04, 0.2, 0.9, 1};
  const auto index = static_cast<size_t>(phase);
  return kStart[index] + std::clamp(fraction, 0.0, 1.0) * (kStart[index + 1] - kStart[index]);
}

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kSplitting:
      return "splitting";
    case Phase::kDeduplicating:
      return "de-duplicating";
    case Phase::kClassifying:
      return "classifying";
    case Phase::kWriting:
      return "writing";
  }
  return "";
}

namespace {

// Threads only pay for themselves on texts of a few megabytes.
unsigned EngineThreads(std::string_view text, const EngineOptions& options) {
  constexpr size_t kBytesPerThread = size_t{4} << 20;
  return options.threads ? options.threads
                         : static_cast<unsigned>(std::min<size_t>(
                               DefaultThreadCount(), 1 + text.size() / kBytesPerThread));
}

}  // namespace

LineParts CountLinesFor(std::string_view text, const EngineOptions& options) {
  return CountLineParts(text, SeparatorFor(text, options.newline), EngineThreads(text, options),
                        kMinSplitPart, /*wide=*/true, /*one_thread=*/true);
}

DedupResult Deduplicate(std::string_view text, const EngineOptions& options) {
  return Deduplicate(text, options, CountLinesFor(text, options));
}

DedupResult Deduplicate(std::string_view text, const EngineOptions& options,
                        const LineParts& counted) {
  auto report = [&](Phase phase, double fraction) {
    if (options.progress) options.progress(phase, fraction);
  };
  const unsigned threads = EngineThreads(text, options);
  DedupResult result;
  result.separator = counted.separator;
  report(Phase::kSplitting, 0);
  Stopwatch watch;
  LineStarts lines = SplitLines(text, counted);
  result.stats.lines = lines.size();
  result.stats.blank =
      CountInParallel(lines.size(), threads, [&](size_t i) { return lines.Length(i) == 0; });
  Trace("engine: %zu lines split in %.3f s\n", lines.size(), watch.Lap());

  report(Phase::kDeduplicating, 0);
  TraceMemory("before de-duplicating");
  std::vector<DistinctLine> distinct = FindDistinctLines(text, lines, threads, &options.progress);
  TraceMemory("after de-duplicating");
  Trace("engine: %zu distinct lines of %zu in %.3f s\n", distinct.size(), lines.size(),
        watch.Lap());
  if (options.rule == Rule::kWholeLine) {
    for (AcceptedLine& line : distinct) line.occurs_again = line.seen_twice;
  } else {
    const uint64_t first_line_again =
        distinct.empty() || !distinct[0].seen_twice ? kNoOffset : FirstLineAgain(text, lines);
    // The lines are not needed any more: their memory goes before the classification's comes.
    lines = LineStarts();
    report(Phase::kClassifying, 0);
    Classify(text, distinct, first_line_again, options, threads);
  }
  std::erase_if(distinct, [](const DistinctLine& line) { return line.length == 0; });
  result.accepted = std::move(distinct);
  report(Phase::kClassifying, 1);
  result.stats.distinct = result.accepted.size();
  result.stats.again = CountInParallel(result.accepted.size(), threads, [&](size_t i) {
    return result.accepted[i].occurs_again != 0;
  });
  result.stats.once = result.stats.distinct - result.stats.again;
  return result;
}

namespace {

void Classify(std::string_view text, std::vector<DistinctLine>& distinct, uint64_t first_line_again,
              const EngineOptions& options, unsigned threads) {
  Stopwatch watch;
  // A line that stands twice always occurs again. One byte long: whether its byte occurs
  // anywhere else. Longer: whether it occurs anywhere but where it stands (or one byte off,
  // which overlaps it and so is not "after").
  // Each thread goes over a stretch of the lines, and the stretches' candidates are joined in
  // order.
  std::vector<std::vector<uint32_t>> found(threads);
  std::vector<std::array<bool, 256>> bytes_of(threads);
  RunParallel(threads, [&](unsigned t) {
    std::vector<uint32_t>& mine = found[t];
    std::array<bool, 256>& single = bytes_of[t];
    single.fill(false);
    const size_t first = PartBegin(distinct.size(), threads, t);
    const size_t last = PartBegin(distinct.size(), threads, t + 1);
    mine.reserve(last - first);
    for (size_t d = first; d < last; ++d) {
      DistinctLine& line = distinct[d];
      line.occurs_again = line.seen_twice;
      if (line.seen_twice || line.length == 0) continue;
      if (line.length == 1) {
        single[static_cast<unsigned char>(text[line.offset])] = true;
      } else {
        mine.push_back(static_cast<uint32_t>(d));
      }
    }
  });
  std::array<bool, 256> single_bytes{};
  bool any_single_byte = false;
  size_t total = 0;
  for (unsigned t = 0; t < threads; ++t) {
    total += found[t].size();
    for (unsigned b = 0; b < 256; ++b) {
      single_bytes[b] = single_bytes[b] || bytes_of[t][b];
      any_single_byte = any_single_byte || bytes_of[t][b];
    }
  }
  std::vector<uint32_t> candidates;
  candidates.reserve(total);
  AdviseSmallPages(candidates.data(), total * sizeof(uint32_t));
  PrefaultInParallel(candidates.data(), total * sizeof(uint32_t), threads);
  candidates.resize(total);
  std::vector<size_t> at(threads, 0);
  for (unsigned t = 1; t < threads; ++t) at[t] = at[t - 1] + found[t - 1].size();
  RunParallel(threads, [&](unsigned t) {
    std::copy(found[t].begin(), found[t].end(), candidates.begin() + static_cast<ptrdiff_t>(at[t]));
    std::vector<uint32_t>().swap(found[t]);
  });
  if (any_single_byte) {
    const std::array<bool, 256> twice = BytesStandingTwice(text, single_bytes);
    for (DistinctLine& line : distinct) {
      if (line.length == 1 && !line.seen_twice) {
        line.occurs_again = twice[static_cast<unsigned char>(text[line.offset])];
      }
    }
  }

  if (!options.anchor_limits.last_lines_only) {
    candidates = SettlePeriodicLines(text, distinct, std::move(candidates), threads,
                                     options.anchor_limits.wide_scan);
    Trace("engine: %zu lines left after the periodic ones, %.3f s\n", candidates.size(),
          watch.Lap());
  }
  const std::vector<uint32_t> long_lines =
      SettleByAnchors(text, distinct, std::move(candidates), first_line_again,
                      options.anchor_limits, threads, &options.progress);
  Trace("engine: anchors and the last lines in %.3f s\n", watch.Lap());
  TraceMemory("after the anchors");
  if (!long_lines.empty()) {
    SettleLongLines(text, distinct, long_lines);
    Trace("engine: %zu lines of 4 GiB or more in %.3f s\n", long_lines.size(), watch.Lap());
  }
}

}  // namespace

}  // namespace quillmere
