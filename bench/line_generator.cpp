/*
 * Turns an input kind, a count and a seed into one string of lines that end in CR LF.
 * GenerateLines seeds a Random and passes it to the function for the chosen kind, so the draws
 * made there decide the bytes: adding, dropping or moving one changes the output for the same
 * seed. The kinds shaped like real files are handed to RealLines with the same Random. A new kind
 * needs a name in ParseInputKind as well as a case in the switch.
 */
#include "bench/line_generator.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "bench/random.h"
#include "bench/real_text.h"

namespace quillmere::bench {
namespace {

constexpr uint64_t kMinLine = 5;
// Also the size of the copy buffer in Mixed, and it must stay below 256 because line lengths are
// packed into 8 bits there.
constexpr uint64_t kMaxLine = 40;
constexpr size_t kPrefixLength = 30;

void EndLine(std::string& out) { out.append("\r\n"); }

std::string Mixed(uint64_t count, Random& random) {
  std::string out;
  out.reserve(count * 26);
  // Offset << 8 | length of every line so far; lines are at most 40 bytes.
  std::vector<uint64_t> lines;
  lines.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // One roll decides the line: 0-69 a new one, 70-89 a repeat, 90-99 a piece. The first line is
    // new whatever the roll, as there is nothing to copy yet.
    const uint64_t roll = random.Below(100);
    const uint64_t at = out.size();
    if (roll < 70 || lines.empty()) {
      random.AppendPrintable(out, random.Between(kMinLine, kMaxLine));
    } else {
      // Repeats and pieces are in the list too, so a text that already occurs several times is
      // more likely to be picked again.
      const uint64_t earlier = lines[random.Below(lines.size())];
      const uint64_t offset = earlier >> 8;
      uint64_t length = earlier & 0xff;
      uint64_t start = 0;
      // A one-byte source cannot be shortened and is repeated whole.
      if (roll >= 90 && length > 1) {
        // A piece: shorter than its source, so not a plain repeat.
        const uint64_t piece = random.Between(1, length - 1);
        // Keeps the piece inside its source: with length 10 and piece 4 the start falls in 0..6.
        start = random.Below(length - piece + 1);
        length = piece;
      }
      // Copied out first: appending from itself may reallocate under the source.
      char copy[kMaxLine];
      out.copy(copy, length, offset + start);
      out.append(copy, length);
    }
    // Recorded before the line end is added, so the length covers the text alone. A 12-byte line
    // at offset 300 is stored as 300 * 256 + 12 = 76812.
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
  // Finds the fewest digits whose 95^digits reaches count: 95 lines need one digit, 96 need two
  // and 20000 need three.
  for (uint64_t reach = 95; reach < count; reach *= 95) ++digits;
  std::vector<uint64_t> order(count);
  for (uint64_t i = 0; i < count; ++i) order[i] = i;
  // Fisher-Yates shuffle: Below(i) can return i - 1, so an entry may stay where it is.
  for (uint64_t i = count; i > 1; --i) std::swap(order[i - 1], order[random.Below(i)]);
  std::string out;
  out.reserve(count * (kPrefixLength + digits + 8));
  for (uint64_t index : order) {
    out.append(prefix);
    // Lowest digit first: with two digits, index 200 gives 200 % 95 = 10 and then 2, the
    // characters '*' and '"'.
    for (int d = 0; d < digits; ++d, index /= 95)
      out.push_back(static_cast<char>(0x20 + index % 95));
    // Zero to eight extra bytes vary the length. They cannot make two lines equal, because the
    // digits before them sit at a fixed place and differ.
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
  // The exact size: lengths 1..count add up to count * (count + 1) / 2, plus two bytes a line end.
  // For 300 lines that is 45150 + 600 bytes, so memory grows with the square of count.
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

std::string Tail(uint64_t count, Random& random) {
  std::string tail;
  // Drawn once, before the lines, so that they all share it.
  random.AppendPrintable(tail, 12);
  std::string out;
  out.reserve(count * 28);
  for (uint64_t i = 0; i < count; ++i) {
    random.AppendPrintable(out, random.Between(5, 20));
    out.append(tail);
    EndLine(out);
  }
  return out;
}

std::string Ab(uint64_t count, Random& random) {
  std::string out;
  out.reserve(count * 30);
  for (uint64_t i = 0; i < count; ++i) {
    for (uint64_t n = random.Between(8, 48); n > 0;) {
      uint64_t bits = random.Next();
      // One draw supplies 64 letters, more than the longest line needs, so each line costs one
      // draw for its length and one for its letters; unused bits are dropped.
      for (int b = 0; b < 64 && n > 0; ++b, --n, bits >>= 1) out.push_back("ab"[bits & 1]);
    }
    EndLine(out);
  }
  return out;
}

std::string Prefixes(uint64_t count, Random& random) {
  std::string line;
  // Here count is both the length of the source line and the number of prefixes, so the output
  // grows with its square, as in Runs.
  random.AppendPrintable(line, count);
  std::vector<uint64_t> lengths(count);
  for (uint64_t i = 0; i < count; ++i) lengths[i] = i + 1;
  for (uint64_t i = count; i > 1; --i) std::swap(lengths[i - 1], lengths[random.Below(i)]);
  std::string out;
  out.reserve(count * (count + 1) / 2 + 2 * count);
  for (uint64_t length : lengths) {
    out.append(line, 0, length);
    EndLine(out);
  }
  return out;
}

std::string Short(uint64_t count, Random& random) {
  std::string out;
  out.reserve(count * 5);
  for (uint64_t i = 0; i < count; ++i) {
    random.AppendPrintable(out, random.Between(2, 3));
    EndLine(out);
  }
  return out;
}

}  // namespace

// Names match exactly, case included; for an unknown one the caller gets nullopt and does the
// reporting.
std::optional<InputKind> ParseInputKind(std::string_view name) {
  if (name == "mixed") return InputKind::kMixed;
  if (name == "prefix") return InputKind::kPrefix;
  if (name == "runs") return InputKind::kRuns;
  if (name == "oneline") return InputKind::kOneLine;
  if (name == "log") return InputKind::kLog;
  if (name == "prose") return InputKind::kProse;
  if (name == "url") return InputKind::kUrl;
  if (name == "cjk") return InputKind::kCjk;
  if (name == "real") return InputKind::kReal;
  if (name == "tail") return InputKind::kTail;
  if (name == "ab") return InputKind::kAb;
  if (name == "prefixes") return InputKind::kPrefixes;
  if (name == "short") return InputKind::kShort;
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
    case InputKind::kLog:
      return RealLines(RealKind::kLog, options.count, random);
    case InputKind::kProse:
      return RealLines(RealKind::kProse, options.count, random);
    case InputKind::kUrl:
      return RealLines(RealKind::kUrl, options.count, random);
    case InputKind::kCjk:
      return RealLines(RealKind::kCjk, options.count, random);
    case InputKind::kReal:
      return RealLines(RealKind::kMix, options.count, random);
    case InputKind::kTail:
      return Tail(options.count, random);
    case InputKind::kAb:
      return Ab(options.count, random);
    case InputKind::kPrefixes:
      return Prefixes(options.count, random);
    case InputKind::kShort:
      return Short(options.count, random);
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new kind is left out of the switch.
  return {};
}

}  // namespace quillmere::bench
