// Lines shaped like the files people de-duplicate: web-server logs, prose with a natural word
// distribution, URLs under shared prefixes, Chinese phrases in UTF-8, and a mix of them. Every
// kind has some whole-line repeats, as real files do.
#pragma once

#include <cstdint>
#include <string>

#include "bench/random.h"

namespace quillmere::bench {

enum class RealKind { kLog, kProse, kUrl, kCjk, kMix };

// `count` lines, each ended by CR LF.
std::string RealLines(RealKind kind, uint64_t count, Random& random);

}  // namespace quillmere::bench
