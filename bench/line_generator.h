// Deterministic benchmark inputs. Every kind yields text with CR LF line ends, and the same
// options always yield the same bytes, on any machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::bench {

enum class InputKind {
  kMixed,    // ~70% new lines of 5-40 printable bytes, ~20% repeats, ~10% pieces of lines
  kPrefix,   // lines sharing one 30-byte prefix, then a distinct tail
  kRuns,     // 'a' repeated 1..count times, one line each, shuffled
  kOneLine,  // one line of `count` random printable bytes
  // Shaped like real files (bench/real_text.h):
  kLog,    // web-server access log lines
  kProse,  // sentences of Zipf-distributed words
  kUrl,    // URLs under shared hosts and sections
  kCjk,    // Chinese phrases in UTF-8
  kReal,   // a mix of the four
  // Built to hurt an anchored search:
  kTail,      // 5-20 random printable bytes and one shared 12-byte tail
  kAb,        // 8-48 random bytes over the alphabet {a, b}
  kPrefixes,  // the prefixes of one random line of `count` bytes, shuffled
  kShort,     // 2 or 3 random printable bytes
};

std::optional<InputKind> ParseInputKind(std::string_view name);

struct GeneratorOptions {
  InputKind kind = InputKind::kMixed;
  uint64_t count = 0;  // lines; for kOneLine, bytes of the line
  uint64_t seed = 1;
};

std::string GenerateLines(const GeneratorOptions& options);

// Calls `sink` with consecutive pieces of `crlf_text` whose CR LF ends became LF.
template <typename Sink>
void ForEachLfChunk(std::string_view crlf_text, Sink&& sink) {
  // Generated lines hold no CR of their own, so dropping every CR is exact.
  std::string chunk;
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; at < crlf_text.size(); at += kChunk) {
    const std::string_view piece = crlf_text.substr(at, kChunk);
    chunk.clear();
    for (char c : piece) {
      if (c != '\r') chunk.push_back(c);
    }
    sink(std::string_view(chunk));
  }
}

}  // namespace quillmere::bench
