// The lines the anchor rounds leave open, settled all at once: an Aho–Corasick automaton over
// their texts reads every span of the text once and meets every place where any of them
// stands.
//
// Why the result stays exact: the automaton's state after byte i is the longest string that
// ends at i and begins one of the open lines; a line ends at i exactly when it is that state's
// string or one of its suffixes, and the outputs of a state (its own line and the chain of
// suffix states that end lines) list every such line. So every place where an open line stands
// in a span is met, each compared in full by the automaton itself; a line met anywhere but at
// its own place (or one byte off it) occurs again, and one met nowhere else does not. Spans are
// the same as the scan's (spans.h), and runs of them are joined only where they meet in the
// text, so no occurrence is made up across a gap.
//
// Cost: one pass over the spans, and work in proportion to the lines: each line is met at its
// own place at most three times, and once more when it is settled, after which it leaves the
// chains of outputs; the pass goes in waves, and between them the states whose lines are all
// settled stop the pass no more where their keys stand. The shallowest states, met most often, have
// rows of transitions by byte class; the others stand in a double array, a state's children at its
// base plus their class, one line's states one after another. When the automaton would outgrow its
// budget, the lines are taken in groups, one pass each.
//
// A few lines (32 at most) are looked for one by one instead (few_lines.h), and those that
// search hands back, when it compares too much, go to the automaton.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/anchors/context.h"
#include "core/anchors/entry.h"

namespace quillmere::anchors {

// Settles every line of `all` (entry indices, of lines not settled yet, 2 bytes long at
// least): kFound when it occurs again. `budget`: the bytes the automaton may take at once.
void SettleLastLines(const RunContext& context, std::span<Entry> entries,
                     const std::vector<uint32_t>& all, size_t budget);
// The most states an automaton of one pass takes within `budget`.
size_t LastLinesStates(size_t budget);

}  // namespace quillmere::anchors
