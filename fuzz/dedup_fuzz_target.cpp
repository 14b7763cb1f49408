// Arbitrary bytes through the engine, compared byte for byte with the literal run. The first
// byte picks the options, the rest is the text:
//   bits 0-1  line end: automatic, CR LF, LF, automatic
//   bit 2     the whole-line rule instead of the substring rule
//   bit 3     lines of more than 8 bytes searched for one by one, as lines of 4 GiB are
//   bit 4     two threads instead of one
//   bit 5     tiny anchor limits, so lines fall through to the last lines' automaton
//   bit 6     the plain scan instead of the wide one
//   bit 7     no anchor round: every line through the last lines' automaton (with bit 5, one
//             line to an automaton)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/dedup_engine.h"
#include "tests/literal_run.h"

namespace {

using quillmere::testing::ResultTexts;

// The separator the automatic mode must pick, worked out here on its own.
std::string_view ExpectedSeparator(std::string_view text, quillmere::Newline mode) {
  if (mode == quillmere::Newline::kCrLf) return "\r\n";
  if (mode == quillmere::Newline::kLf) return "\n";
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  return text.find('\n') != std::string_view::npos ? "\n" : "\r\n";
}

[[noreturn]] void Differ(const char* what, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "engine and literal run differ in %s: %zu bytes against %zu\n", what,
               got.size(), want.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  EngineOptions options;
  constexpr Newline kNewlines[] = {Newline::kAuto, Newline::kCrLf, Newline::kLf, Newline::kAuto};
  options.newline = kNewlines[mode & 3];
  options.rule = mode & 4 ? Rule::kWholeLine : Rule::kSubstring;
  if (mode & 8) options.anchor_limits.longest_line = 8;
  options.threads = mode & 16 ? 2 : 1;
  if (mode & 32) options.anchor_limits.group_limit = options.anchor_limits.failure_limit = 1;
  options.anchor_limits.wide_scan = (mode & 64) == 0;
  // Short lines keyed on their own bytes, or left to the automaton when few.
  if (mode & 96) options.anchor_limits.few_short_lines = 0;
  options.anchor_limits.last_lines_only = (mode & 128) != 0;
  if ((mode & 128) && (mode & 32)) options.anchor_limits.last_lines_budget = 1;
  // The fourth separator mode is the automatic one again: with it the last lines are looked
  // for one by one (all of them when the anchors are off), and with bit 32 handed on to the
  // automaton after the first comparisons.
  if ((mode & 3) == 3) {
    options.anchor_limits.few_last_lines = SIZE_MAX;
    if (mode & 32) options.anchor_limits.few_lines_compared = 1;
  }

  const DedupResult result = Deduplicate(text, options);
  const std::string_view separator = ExpectedSeparator(text, options.newline);
  if (result.separator != separator) Differ("the separator", result.separator, separator);

  ResultTexts got;
  for (const AcceptedLine& line : result.accepted) {
    const std::string_view bytes = text.substr(line.offset, line.length);
    (line.occurs_again ? got.again : got.once).append(bytes).append(separator);
    got.distinct.append(bytes).append(separator);
  }
  const ResultTexts want = options.rule == Rule::kWholeLine
                               ? testing::LiteralWholeLineRun(text, separator)
                               : testing::LiteralRun(text, separator);
  if (got.distinct != want.distinct) Differ("过滤重复.txt", got.distinct, want.distinct);
  if (got.again != want.again) Differ("出现过重复.txt", got.again, want.again);
  if (got.once != want.once) Differ("未出现过重复.txt", got.once, want.once);
  if (result.stats.distinct != result.accepted.size() ||
      result.stats.again + result.stats.once != result.stats.distinct) {
    Differ("the counts", "", "");
  }
  return 0;
}
