// Lines made of one short pattern repeated ("--------", "abababab"): all their grams are the
// same few, so no anchor tells one of them from another. Whether such a line occurs again is
// read off the text's periodic runs instead.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/distinct_lines.h"

namespace quillmere {

// Settles each line of `candidates` (as for SettleByAnchors) of at least 8 bytes that repeats
// a pattern of at most 8 bytes (and at most half the line), setting occurs_again; returns the
// others, in order. `threads` threads look for the periodic lines; `wide` (a test switch when
// false) lets it use the processor's wide vector unit.
std::vector<uint32_t> SettlePeriodicLines(std::string_view text,
                                          std::vector<DistinctLine>& distinct,
                                          std::vector<uint32_t> candidates, unsigned threads,
                                          bool wide = true);

}  // namespace quillmere
