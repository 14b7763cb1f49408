// Cutting a text into lines at CR LF or at LF.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/byte_buffer.h"

namespace quillmere {

struct LineSpan {
  uint64_t offset;
  uint64_t length;
  std::string_view In(std::string_view text) const { return text.substr(offset, length); }
};

// The lines of a text, kept as the offsets where they start: 4 bytes a line in a text under
// 4 GiB, 8 bytes in a larger one. A line ends where the separator before the next one begins.
class LineStarts {
 public:
  LineStarts() = default;
  LineStarts(LargeArray<uint32_t> starts, size_t count, uint64_t separator, uint64_t last_end)
      : narrow_(std::move(starts)), count_(count), separator_(separator), last_end_(last_end) {}
  LineStarts(LargeArray<uint64_t> starts, size_t count, uint64_t separator, uint64_t last_end)
      : wide_(std::move(starts)),
        count_(count),
        separator_(separator),
        last_end_(last_end),
        is_wide_(true) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint64_t Offset(size_t i) const { return is_wide_ ? wide_[i] : narrow_[i]; }
  uint64_t Length(size_t i) const {
    return (i + 1 < count_ ? Offset(i + 1) - separator_ : last_end_) - Offset(i);
  }
  LineSpan operator[](size_t i) const { return {Offset(i), Length(i)}; }
  void PrefetchOffset(size_t i) const {
    if (is_wide_) {
      __builtin_prefetch(&wide_[i]);
    } else {
      __builtin_prefetch(&narrow_[i]);
    }
  }

 private:
  LargeArray<uint32_t> narrow_;
  LargeArray<uint64_t> wide_;
  size_t count_ = 0;
  uint64_t separator_ = 2;
  uint64_t last_end_ = 0;
  bool is_wide_ = false;
};

// A text's parts for splitting side by side, one a thread, and the lines starting in each,
// counted: parts start at line starts. counts[t] is the lines before part t, counts.back() all
// of them. Counted once, it serves both the memory check before a run and the split.
struct LineParts {
  std::string_view separator;
  std::vector<size_t> bounds;
  std::vector<size_t> counts;
  uint64_t lines() const { return counts.back(); }
};

// Parts smaller than this are not split side by side.
constexpr size_t kMinSplitPart = size_t{4} << 20;

// Counts the lines of `text` at `separator` ("\r\n" or "\n") in parts of at least `min_part`
// bytes, `threads` of them at most, side by side unless `one_thread`. `wide` (a test switch
// when false) lets it use the processor's wide vector unit where there is one.
LineParts CountLineParts(std::string_view text, std::string_view separator, unsigned threads = 1,
                         size_t min_part = kMinSplitPart, bool wide = true,
                         bool one_thread = false);

// Lines of `text` split at `separator`, with the conventions of SplitText: no line for the empty
// text, no trailing empty line after a final separator. `threads` > 1 splits parts of at least
// `min_part` bytes side by side. `narrow` (a test switch when false) keeps the starts in 4 bytes
// where they fit.
LineStarts SplitLines(std::string_view text, std::string_view separator = "\r\n",
                      unsigned threads = 1, size_t min_part = kMinSplitPart, bool wide = true,
                      bool narrow = true);
// The same in the parts counted for it.
LineStarts SplitLines(std::string_view text, const LineParts& parts, bool wide = true,
                      bool narrow = true);

}  // namespace quillmere
