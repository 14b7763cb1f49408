// gen_lines: writes a deterministic benchmark input with CR LF line ends and, if asked, the same
// lines with LF ends for tools that split at LF.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/line_generator.h"

namespace {

constexpr char kUsage[] =
    "usage: gen_lines KIND --count N [--seed S] [--out FILE] [--lf-out FILE]\n"
    "\n"
    "KIND is one of\n"
    "  mixed    N lines: ~70% new lines of 5-40 printable bytes, ~20% repeats of earlier\n"
    "           lines, ~10% pieces of earlier lines\n"
    "  prefix   N distinct lines sharing one 30-byte prefix\n"
    "  runs     N distinct lines 'a', 'aa', ... of lengths 1..N, shuffled\n"
    "  oneline  one line of N random printable bytes\n"
    "  log      N web-server access log lines\n"
    "  prose    N lines of sentences with Zipf-distributed words\n"
    "  url      N URLs under shared hosts and sections\n"
    "  cjk      N lines of Chinese phrases in UTF-8\n"
    "  real     N lines mixing the four above (each kind ~10% repeats, ~2% blank)\n"
    "  tail     N lines: 5-20 random printable bytes and one shared 12-byte tail\n"
    "  ab       N lines of 8-48 random bytes over {a, b}\n"
    "  prefixes the N prefixes of one random N-byte line, shuffled\n"
    "  short    N lines of 2 or 3 random printable bytes\n"
    "--out writes the lines with CR LF ends, --lf-out with LF ends; at least one is needed.\n"
    "The same KIND, N and S (default 1) always give the same bytes.\n";

// Returns the exit status so that main can report and leave in one statement; 2 means wrong usage,
// while 1 is used for a file that could not be written.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "gen_lines: %s\n(try 'gen_lines --help')\n", message.c_str());
  return 2;
}

// Splits the text at its first 'e' or 'E' and reads each side as plain digits: "1e6" is mantissa 1
// and exponent 6, giving 1000000. Signs, spaces and fractions are refused, so "1.5e3" fails.
// `value` is written only on success.
bool ParseNumber(std::string_view text, uint64_t& value) {
  // Accepts 1e6-style counts too, as the benchmark script spells them.
  const size_t e = text.find_first_of("eE");
  uint64_t mantissa = 0;
  uint64_t exponent = 0;
  // Without an exponent `e` is npos, and the head is then the whole text.
  const std::string_view head = text.substr(0, e);
  auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), mantissa);
  // from_chars stops quietly at the first character that is not a digit, so the end must be
  // compared too; otherwise "12x" would pass as 12.
  if (error != std::errc() || end != head.data() + head.size() || head.empty()) return false;
  if (e != std::string_view::npos) {
    const std::string_view tail = text.substr(e + 1);
    auto [tail_end, tail_error] = std::from_chars(tail.data(), tail.data() + tail.size(), exponent);
    // An exponent that is missing, as in "1e", or above 18 is refused; 10 to the 18th still fits
    // in 64 bits.
    if (tail_error != std::errc() || tail_end != tail.data() + tail.size() || exponent > 18) {
      return false;
    }
  }
  value = mantissa;
  for (uint64_t i = 0; i < exponent; ++i) value *= 10;
  return true;
}

bool WriteAll(std::FILE* file, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool WriteFile(const std::string& path, std::string_view text, bool lf_ends) {
  // Binary mode keeps the line ends exactly as generated, and an existing file is replaced.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = true;
  if (lf_ends) {
    // The sink cannot stop the walk, so after a failed write `ok` makes the remaining chunks do
    // nothing.
    quillmere::bench::ForEachLfChunk(
        text, [&](std::string_view chunk) { ok = ok && WriteAll(file, chunk); });
  } else {
    ok = WriteAll(file, text);
  }
  // fclose stands first so that the file is closed even after a failed write. It also flushes the
  // buffer, so an error that shows up only then still counts.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  quillmere::bench::GeneratorOptions options;
  bool have_kind = false;
  bool have_count = false;
  std::string out;
  std::string lf_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances `i` past the value, so the loop does not see it as an argument of its own. The next
    // word is taken whatever it looks like; null means that the option came last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--count" || arg == "--seed") {
      const char* text = value();
      uint64_t number = 0;
      if (text == nullptr || !ParseNumber(text, number)) return UsageError(arg + " needs a number");
      (arg == "--count" ? options.count : options.seed) = number;
      // Kept apart from options.count, so that `--count 0` is told from no count at all. When an
      // option is repeated, its last value holds.
      have_count = have_count || arg == "--count";
    } else if (arg == "--out" || arg == "--lf-out") {
      const char* text = value();
      if (text == nullptr) return UsageError(arg + " needs a file");
      (arg == "--out" ? out : lf_out) = text;
    } else if (!have_kind && !arg.starts_with("-")) {
      // The first word without a leading dash is the KIND; a second one ends up as an unexpected
      // argument.
      const auto kind = quillmere::bench::ParseInputKind(arg);
      if (!kind) return UsageError("unknown KIND " + arg);
      options.kind = *kind;
      have_kind = true;
    } else {
      return UsageError("unexpected argument " + arg);
    }
  }
  if (!have_kind) return UsageError("missing KIND");
  if (!have_count) return UsageError("missing --count");
  if (out.empty() && lf_out.empty()) return UsageError("missing --out or --lf-out");

  // Generated once and written in up to two forms, so both files hold the same lines.
  const std::string text = quillmere::bench::GenerateLines(options);
  // The CR LF file goes first; if the LF file then fails, the first one stays on disk.
  for (const auto& [path, lf_ends] : {std::pair{out, false}, std::pair{lf_out, true}}) {
    if (path.empty()) continue;
    if (!WriteFile(path, text, lf_ends)) {
      std::fprintf(stderr, "gen_lines: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}
