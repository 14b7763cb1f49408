// Round 3: the few long lines that the sampled counts could not settle. Every 16-gram of
// theirs (up to a few hundred a line) is counted over the same spans the scan covers, and each
// line is anchored on its rarest one. The hits the scan will check are then known: when they
// come to more than an eighth of the text's size (a text with no rare gram, such as one over
// two letters), the round is left to the next one. Counts only choose anchors; the scan's
// checks decide.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/anchors/context.h"
#include "core/anchors/entry.h"

namespace quillmere::anchors {

// Sets the anchor offset of each line of `live` longer than kShortKey to its rarest 16-gram
// (the slot is the round's to give); returns false when the round is not worth making (some
// anchors may have moved then: the next round gives its own).
bool AnchorOnCounts(const RunContext& context, std::span<Entry> entries,
                    const std::vector<uint32_t>& live);

}  // namespace quillmere::anchors
