// The de-duplication engine: bytes in, result records out. No files, no window.
//
// The text is cut into lines at the separator in effect (CR LF, or LF; see Newline). A line is
// accepted the first time its text appears (empty lines never are). Under the substring rule an
// accepted line "occurs again" when its text occurs as a substring of the whole text,
// separators included, at or after the end of its first occurrence as a substring; under the
// whole-line rule, when the same whole line stands again later.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/anchors/settle_by_anchors.h"
#include "core/distinct_lines.h"
#include "core/line_split.h"
#include "core/progress.h"

namespace quillmere {

enum class Newline : uint8_t {
  kAuto,  // CR LF when the text holds any CR LF, else LF when it holds any LF, else CR LF
  kCrLf,
  kLf,
};

// The separator `mode` puts in effect for `text`: "\r\n" or "\n". It also ends every record.
std::string_view SeparatorFor(std::string_view text, Newline mode);

enum class Rule : uint8_t {
  kSubstring,  // the program's own: the text occurs again anywhere later
  kWholeLine,  // the same whole line stands again later
};

// offset and length of the line's first appearance as a line, and occurs_again.
using AcceptedLine = DistinctLine;

struct EngineOptions {
  Newline newline = Newline::kAuto;
  Rule rule = Rule::kSubstring;
  ProgressCallback progress;
  unsigned threads = 0;  // 0: one per core
  AnchorLimits anchor_limits;
};

struct DedupStats {
  uint64_t lines = 0;     // lines read
  uint64_t distinct = 0;  // accepted lines: every distinct non-empty line
  uint64_t again = 0;     // of those, occur again
  uint64_t once = 0;      // of those, do not
  uint64_t blank = 0;     // empty lines, never written
};

struct DedupResult {
  std::string_view separator = "\r\n";
  std::vector<AcceptedLine> accepted;  // in order of first appearance
  DedupStats stats;
};

// The lines of `text` counted as the run will split them: a caller checks the run's memory
// need on lines() before anything is held, then hands the count on. Counted on the calling
// thread alone: a thread's stack, kept mapped for the next, would take from an address-space
// limit before the check reads it.
LineParts CountLinesFor(std::string_view text, const EngineOptions& options = {});

DedupResult Deduplicate(std::string_view text, const EngineOptions& options = {});
// The same with the lines already counted by CountLinesFor for this text and these options.
DedupResult Deduplicate(std::string_view text, const EngineOptions& options,
                        const LineParts& counted);

}  // namespace quillmere
