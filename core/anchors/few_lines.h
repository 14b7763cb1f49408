// A few lines the anchor rounds leave open, looked for one by one instead of by the last
// lines' automaton (last_lines.h): each by four of its bytes rarest in the text, 64 places at
// a time, compared in full wherever all four stand at their distances.
//
// Why the result stays exact: every place where a line stands has those bytes at those
// distances, so every occurrence in every span (spans.h) is compared in full; a line found
// anywhere but at its own place (or one byte off it) occurs again, and one not found after
// every span has been read does not. Comparing is bounded (more bytes than half the text's,
// counted as it goes): past the bound the search stops, and the lines still open go to the
// automaton, the lines found so far staying settled.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/anchors/context.h"
#include "core/anchors/entry.h"

namespace quillmere::anchors {

// Looks for every line of `lines` (entry indices, of lines not settled yet, 2 bytes long at
// least), setting kFound on each that occurs again. True when every line is settled; false
// when comparing ran over its bound first.
bool SettleFewLines(const RunContext& context, std::span<Entry> entries,
                    const std::vector<uint32_t>& lines);

}  // namespace quillmere::anchors
