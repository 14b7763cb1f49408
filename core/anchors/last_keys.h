// The last lines' keys: the lines in the order of their texts, the bytes that tell each from
// its neighbours, and the classes of the bytes those keys hold. The automaton (last_lines.h)
// is the trie of these keys; a key met in the text is compared with the rest of its line, so
// a key only needs to be a prefix of its line.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/anchors/entry.h"

namespace quillmere::anchors {

// The byte classes of a set of lines: class 0 for bytes in none of them (from any state such
// a byte leads back to the start), 1.. for the others, in byte order.
struct ByteClasses {
  std::array<uint8_t, 256> of{};
  unsigned count = 1;
};

// Lines in the order of their texts (a line before those it begins), with the bytes each has
// in common with the one before it. Eight bytes at a time: lines are sorted by their first
// eight, then each run that shares them by the next eight, and so on, so that a line's text is
// read only as far as it shares it with another.
struct SortedLines {
  std::vector<uint32_t> lines;
  std::vector<uint32_t> common;  // with the line before; 0 for the first
};

// Sorts `lines` (entry indices) by their texts.
SortedLines SortByText(const char* base, size_t size, std::span<Entry> entries,
                       const std::vector<uint32_t>& lines);
// The key lengths of lines in sorted order: what tells each from its neighbours, and a margin.
// A line that begins another is its whole self.
std::vector<uint32_t> KeyLengths(std::span<Entry> entries, const SortedLines& sorted);
// Classes of the bytes of these lines' keys: no other byte is read by the automaton.
ByteClasses ClassesOf(const char* base, std::span<Entry> entries,
                      const std::vector<uint32_t>& lines, const std::vector<uint32_t>& keys);

}  // namespace quillmere::anchors
