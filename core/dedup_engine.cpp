#include "core/dedup_engine.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/memory_need.h"
#include "core/parallel.h"
#include "core/periodic_lines.h"
#include "core/suffix_check.h"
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

// The suffix array's memory depends on the lines left to it, so it is checked only here, before
// it is taken: a run too large for the room is refused with its whole need (the text and
// what the run holds already are counted in both the need and the room), not ended by the
// kernel. Small needs fit in the margin checked before the run.
void CheckSuffixStep(uint64_t text_bytes, uint64_t distinct, uint64_t unsettled,
                     uint64_t sorted_bytes, bool copied) {
  const unsigned index_bytes = sorted_bytes < (uint64_t{1} << 31) ? 4 : 8;
  const uint64_t need = SuffixStepNeed(sorted_bytes, index_bytes, copied, distinct, unsettled);
  // Held already: the distinct lines and the list of those left.
  const uint64_t held = 16 * distinct + 4 * unsettled;
  if (need - held < kRunOverhead / 2) return;
  if (auto shortfall =
          CheckMemory(need - held, text_bytes + held, text_bytes + need + kRunOverhead)) {
    throw NotEnoughMemory(shortfall);
  }
}

// The lines the anchors left, settled with a suffix array of the text, or, when its repeated
// lines make up more than a fifth of it, of the distinct lines only: each with
// the separator after it as in the text, so that every widened distinct line stands as it does
// there, and no two bytes meet that do not meet in the text. Where the first line stands again,
// its later copy has a separator before it: one LF before the first line stands for it (the
// first line itself stands twice then, so it is not asked about).
void SettleByDistinctText(std::string_view text, std::vector<DistinctLine>& distinct,
                          const std::vector<uint32_t>& unsettled, uint64_t first_line_again) {
  uint64_t size = first_line_again != kNoOffset ? 1 : 0;
  for (const DistinctLine& line : distinct) {
    size += std::min<uint64_t>(text.size() - line.offset, line.length + 2);
  }
  // The text itself answers the same: its repeated lines' copies only add places to look. When
  // they add little, a suffix array of the text costs less than one of a copy plus the copy.
  const auto narrow = [](uint64_t bytes) { return bytes < (uint64_t{1} << 31); };
  const bool whole_text = size * 5 >= text.size() * 4 && narrow(size) == narrow(text.size());
  CheckSuffixStep(text.size(), distinct.size(), unsettled.size(), whole_text ? text.size() : size,
                  !whole_text);
  std::vector<uint8_t> answers(distinct.size(), 0);
  if (whole_text) {
    std::vector<UniqueLine> unique;
    unique.reserve(unsettled.size());
    for (uint32_t d : unsettled) unique.push_back({distinct[d].offset, distinct[d].length, d});
    SettleBySuffixArray(text, unique, answers);
    for (uint32_t d : unsettled) distinct[d].occurs_again = answers[d];
    return;
  }
  ByteBuffer joined(size);
  std::vector<UniqueLine> unique;
  unique.reserve(unsettled.size());
  uint64_t at = 0;
  if (first_line_again != kNoOffset) joined.data()[at++] = '\n';
  size_t next = 0;
  for (size_t d = 0; d < distinct.size(); ++d) {
    const DistinctLine& line = distinct[d];
    // The line and what follows it up to and including the next LF: the separator, CR LF or
    // LF (the bytes after a line always begin with its separator).
    uint64_t end = line.offset + line.length;
    while (end < text.size() && end < line.offset + line.length + 2 && text[end] != '\n') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    if (next < unsettled.size() && unsettled[next] == d) {
      unique.push_back({at, line.length, d});
      ++next;
    }
    std::memcpy(joined.data() + at, text.data() + line.offset, end - line.offset);
    at += end - line.offset;
  }
  joined.Truncate(at);
  SettleBySuffixArray(joined.view(), unique, answers);
  for (uint32_t d : unsettled) distinct[d].occurs_again = answers[d];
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

DedupResult Deduplicate(std::string_view text, const EngineOptions& options) {
  auto report = [&](Phase phase, double fraction) {
    if (options.progress) options.progress(phase, fraction);
  };
  // Threads only pay for themselves on texts of a few megabytes.
  constexpr size_t kBytesPerThread = size_t{4} << 20;
  const unsigned threads = options.threads
                               ? options.threads
                               : static_cast<unsigned>(std::min<size_t>(
                                     DefaultThreadCount(), 1 + text.size() / kBytesPerThread));
  DedupResult result;
  result.separator = SeparatorFor(text, options.newline);
  report(Phase::kSplitting, 0);
  LineStarts lines = SplitLines(text, result.separator, threads);
  result.stats.lines = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) result.stats.blank += lines.Length(i) == 0;

  report(Phase::kDeduplicating, 0);
  Stopwatch watch;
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
  for (const AcceptedLine& line : result.accepted) result.stats.again += line.occurs_again;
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
  std::vector<uint32_t> candidates;
  candidates.reserve(distinct.size());
  AdviseHugePages(candidates.data(), distinct.size() * sizeof(uint32_t));
  std::array<bool, 256> single_bytes{};
  bool any_single_byte = false;
  for (size_t d = 0; d < distinct.size(); ++d) {
    DistinctLine& line = distinct[d];
    line.occurs_again = line.seen_twice;
    if (line.seen_twice || line.length == 0) continue;
    if (line.length == 1) {
      any_single_byte = true;
      single_bytes[static_cast<unsigned char>(text[line.offset])] = true;
    } else {
      candidates.push_back(static_cast<uint32_t>(d));
    }
  }
  if (any_single_byte) {
    const std::array<bool, 256> twice = BytesStandingTwice(text, single_bytes);
    for (DistinctLine& line : distinct) {
      if (line.length == 1 && !line.seen_twice) {
        line.occurs_again = twice[static_cast<unsigned char>(text[line.offset])];
      }
    }
  }

  if (!options.suffix_array_only) {
    candidates = SettlePeriodicLines(text, distinct, std::move(candidates), threads,
                                     options.anchor_limits.wide_scan);
    Trace("engine: %zu lines left after the periodic ones, %.3f s\n", candidates.size(),
          watch.Lap());
  }
  std::vector<uint32_t> unsettled =
      options.suffix_array_only
          ? std::move(candidates)
          : SettleByAnchors(text, distinct, std::move(candidates), first_line_again,
                            options.anchor_limits, threads, &options.progress);
  Trace("engine: anchors settled all but %zu lines in %.3f s\n", unsettled.size(), watch.Lap());
  TraceMemory("after the anchors");
  if (!unsettled.empty()) {
    SettleByDistinctText(text, distinct, unsettled, first_line_again);
    Trace("engine: suffix array in %.3f s\n", watch.Lap());
  }
}

}  // namespace

}  // namespace quillmere
