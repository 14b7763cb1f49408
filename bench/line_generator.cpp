#include "bench/line_generator.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quillmere::bench {
namespace {

constexpr uint64_t kMinLine = 5;
constexpr uint64_t kMaxLine = 40;
constexpr size_t kPrefixLength = 30;

// xoshiro256**, seeded through splitmix64: the standard library's distributions differ
// between implementations, this does not.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (uint64_t& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  uint64_t Next() {
    const uint64_t result = Rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotl(state_[3], 45);
    return result;
  }

  // Uniform enough in [0, bound) for test data (multiply-shift, no rejection).
  uint64_t Below(uint64_t bound) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(Next()) * bound) >> 64);
  }

  uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }

  // Appends `n` bytes from ' ' to '~'.
  void AppendPrintable(std::string& out, uint64_t n) {
    while (n > 0) {
      uint64_t bits = Next();
      for (int i = 0; i < 8 && n > 0; ++i, --n) {
        out.push_back(static_cast<char>(0x20 + (((bits & 0xff) * 95) >> 8)));
        bits >>= 8;
      }
    }
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

void EndLine(std::string& out) { out.append("\r\n"); }

std::string Mixed(uint64_t count, Random& random) {
  std::string out;
  out.reserve(count * 26);
  // Offset << 8 | length of every line so far; lines are at most 40 bytes.
  std::vector<uint64_t> lines;
  lines.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t roll = random.Below(100);
    const uint64_t at = out.size();
    if (roll < 70 || lines.empty()) {
      random.AppendPrintable(out, random.Between(kMinLine, kMaxLine));
    } else {
      const uint64_t earlier = lines[random.Below(lines.size())];
      const uint64_t offset = earlier >> 8;
      uint64_t length = earlier & 0xff;
      uint64_t start = 0;
      if (roll >= 90 && length > 1) {
        // A piece: shorter than its source, so not a plain repeat.
        const uint64_t piece = random.Between(1, length - 1);
        start = random.Below(length - piece + 1);
        length = piece;
      }
      // Copied out first: appending from itself may reallocate under the source.
      char copy[kMaxLine];
      out.copy(copy, length, offset + start);
      out.append(copy, length);
    }
    lines.push_back((at << 8) | (out.size() - at));
    EndLine(out);
  }
  return out;
}

std::string Prefix(uint64_t count, Random& random) {
  std::string prefix;
  random.AppendPrintable(prefix, kPrefixLength);
  // Fixed-width base-95 digits of a shuffled index keep every tail distinct.
  int digits = 1;
  for (uint64_t reach = 95; reach < count; reach *= 95) ++digits;
  std::vector<uint64_t> order(count);
  for (uint64_t i = 0; i < count; ++i) order[i] = i;
  for (uint64_t i = count; i > 1; --i) std::swap(order[i - 1], order[random.Below(i)]);
  std::string out;
  out.reserve(count * (kPrefixLength + digits + 8));
  for (uint64_t index : order) {
    out.append(prefix);
    for (int d = 0; d < digits; ++d, index /= 95)
      out.push_back(static_cast<char>(0x20 + index % 95));
    random.AppendPrintable(out, random.Below(9));
    EndLine(out);
  }
  return out;
}

std::string Runs(uint64_t count, Random& random) {
  std::vector<uint64_t> lengths(count);
  for (uint64_t i = 0; i < count; ++i) lengths[i] = i + 1;
  for (uint64_t i = count; i > 1; --i) std::swap(lengths[i - 1], lengths[random.Below(i)]);
  std::string out;
  out.reserve(count * (count + 1) / 2 + 2 * count);
  for (uint64_t length : lengths) {
    out.append(length, 'a');
    EndLine(out);
  }
  return out;
}

std::string OneLine(uint64_t bytes, Random& random) {
  std::string out;
  out.reserve(bytes + 2);
  random.AppendPrintable(out, bytes);
  EndLine(out);
  return out;
}

}  // namespace

std::optional<InputKind> ParseInputKind(std::string_view name) {
  if (name == "mixed") return InputKind::kMixed;
  if (name == "prefix") return InputKind::kPrefix;
  if (name == "runs") return InputKind::kRuns;
  if (name == "oneline") return InputKind::kOneLine;
  return std::nullopt;
}

std::string GenerateLines(const GeneratorOptions& options) {
  Random random(options.seed);
  switch (options.kind) {
    case InputKind::kMixed:
      return Mixed(options.count, random);
    case InputKind::kPrefix:
      return Prefix(options.count, random);
    case InputKind::kRuns:
      return Runs(options.count, random);
    case InputKind::kOneLine:
      return OneLine(options.count, random);
  }
  return {};
}

}  // namespace quillmere::bench
