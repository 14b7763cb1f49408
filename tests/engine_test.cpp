// The engine against the literal run: a table of small cases with their expected files, then
// many random texts over tiny alphabets, where CR, LF and NUL are common.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>

#include "bench/line_generator.h"
#include "core/anchors/gram_sites.h"
#include "core/dedup_engine.h"
#include "core/distinct_lines.h"
#include "runtime/text.h"
#include "tests/literal_run.h"
#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

using namespace std::string_literals;

ResultTexts EngineRun(std::string_view text, const EngineOptions& options = {}) {
  return RecordsOf(text, Deduplicate(text, options));
}

// The literal run for the separator and rule that `options` put in effect.
ResultTexts Reference(std::string_view text, const EngineOptions& options = {}) {
  const std::string_view separator = SeparatorFor(text, options.newline);
  return options.rule == Rule::kWholeLine ? LiteralWholeLineRun(text, separator)
                                          : LiteralRun(text, separator);
}

struct Case {
  const char* name;
  std::string text;
  ResultTexts expected;  // distinct, again, once
  Newline newline = Newline::kAuto;
};

const Case kCases[] = {
    {"repeat_after_other", "b\r\na\r\nb", {"b\r\na\r\n", "b\r\n", "a\r\n"}},
    {"first_found_inside_longer", "cab\r\nab", {"cab\r\nab\r\n", "ab\r\n", "cab\r\n"}},
    {"again_inside_longer", "ab\r\ncab", {"ab\r\ncab\r\n", "ab\r\n", "cab\r\n"}},
    {"case_sensitive", "Abc\r\nabc", {"Abc\r\nabc\r\n", "", "Abc\r\nabc\r\n"}},
    {"lf_only_splits_at_lf", "a\nb\na\n", {"a\nb\n", "a\n", "b\n"}},
    {"lf_only_forced_crlf_is_one_line",
     "a\nb\na\n",
     {"a\nb\na\n\r\n", "", "a\nb\na\n\r\n"},
     Newline::kCrLf},
    {"any_crlf_keeps_crlf", "a\nb\r\na", {"a\nb\r\na\r\n", "a\r\n", "a\nb\r\n"}},
    {"lf_substring_in_longer", "ab\ncab\nx", {"ab\ncab\nx\n", "ab\n", "cab\nx\n"}},
    {"lf_forced_keeps_cr", "a\r\nb\na\r", {"a\r\nb\n", "a\r\n", "b\n"}, Newline::kLf},
    {"no_separator_is_one_line", "abc", {"abc\r\n", "", "abc\r\n"}},
    {"trailing_spaces_differ", "a \r\na", {"a \r\na\r\n", "a\r\n", "a \r\n"}},
    {"blank_lines_never_written", "a\r\n\r\nb\r\n\r\n", {"a\r\nb\r\n", "", "a\r\nb\r\n"}},
    {"three_times_written_once", "x\r\nx\r\nx\r\n", {"x\r\n", "x\r\n", ""}},
    {"zero_bytes_kept", "a\0b\r\na\0b"s, {"a\0b\r\n"s, "a\0b\r\n"s, ""}},
    {"lone_cr_inside_line", "a\rb\r\na", {"a\rb\r\na\r\n", "a\r\n", "a\rb\r\n"}},
    {"empty_text", "", {"", "", ""}},
    {"only_separator", "\r\n", {"", "", ""}},
    {"single_byte_elsewhere", "x\r\nyx", {"x\r\nyx\r\n", "x\r\n", "yx\r\n"}},
    {"lone_lf_line_meets_separator", "\n\r\na", {"\n\r\na\r\n", "\n\r\n", "a\r\n"}},
    {"line_found_in_separators", "x\r\n\r\n\n\r", {"x\r\n\n\r\r\n", "\n\r\r\n", "x\r\n"}},
    {"overlap_is_not_again", "aa\r\naaa", {"aa\r\naaa\r\n", "aa\r\n", "aaa\r\n"}},
    {"first_line_copy_has_lf", "ab\r\n\na\r\nab", {"ab\r\n\na\r\n", "ab\r\n\na\r\n", ""}},
    {"long_line_in_longer",
     "0123456789\r\nx0123456789y",
     {"0123456789\r\nx0123456789y\r\n", "0123456789\r\n", "x0123456789y\r\n"}},
    {"trailing_cr_line", "b\r\r\nb", {"b\r\r\nb\r\n", "b\r\n", "b\r\r\n"}},
    // Both keyed on "hello": the short line stands at the longer one's own key place.
    {"short_key_at_anothers_own_place",
     "xhello\r\nhello",
     {"xhello\r\nhello\r\n", "hello\r\n", "xhello\r\n"}},
    {"short_key_at_anothers_own_place_later",
     "hello\r\nxhello",
     {"hello\r\nxhello\r\n", "hello\r\n", "xhello\r\n"}},
    // A shorter key at that place is another slot's, probed there.
    {"other_key_at_anothers_own_place",
     "xhello\r\nhel",
     {"xhello\r\nhel\r\n", "hel\r\n", "xhello\r\n"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every way a line can be settled, forced in turn.
const struct Path {
  const char* name;
  EngineOptions options;
} kPaths[] = {
    {"default", {}},
    {"forced_lf", {.newline = Newline::kLf}},
    {"forced_crlf", {.newline = Newline::kCrLf, .threads = 2}},
    {"whole_lines", {.rule = Rule::kWholeLine}},
    {"two_threads", {.threads = 2}},
    {"three_threads", {.threads = 3}},
    {"tiny_limits",
     {.threads = 2,
      .anchor_limits = {.group_limit = 1,
                        .failure_limit = 1,
                        .spend_on_failures = false,
                        .few_short_lines = 0}}},
    {"no_groups", {.anchor_limits = {.group_limit = 0, .few_short_lines = 0}}},
    {"long_lines_searched", {.anchor_limits = {.few_short_lines = 0, .longest_line = 8}}},
    {"long_lines_searched_three_threads",
     {.threads = 3, .anchor_limits = {.few_short_lines = 0, .longest_line = 8}}},
    {"narrow_scan", {.threads = 2, .anchor_limits = {.wide_scan = false, .few_short_lines = 0}}},
    {"filters_in_parts",
     {.threads = 2, .anchor_limits = {.cached_filter = 0, .few_short_lines = 0}}},
    {"tiny_limits_in_parts",
     {.threads = 2,
      .anchor_limits = {.group_limit = 1,
                        .failure_limit = 1,
                        .spend_on_failures = false,
                        .cached_filter = 0,
                        .few_short_lines = 0}}},
    {"filters_in_parts_narrow",
     {.threads = 2,
      .anchor_limits = {.wide_scan = false, .cached_filter = 0, .few_short_lines = 0}}},
    {"shortest_sites_first",
     {.threads = 2, .anchor_limits = {.few_short_lines = 0, .first_gram_length = 8}}},
    {"waves_at_every_doubling",
     {.threads = 2, .anchor_limits = {.few_short_lines = 0, .doubling_waves = 0}}},
    {"keys_made_by_fillers",
     {.threads = 2, .anchor_limits = {.few_short_lines = 0, .kept_keys = 0}}},
    {"last_lines_only", {.anchor_limits = {.last_lines_only = true}}},
    {"last_lines_in_groups",
     {.threads = 2, .anchor_limits = {.last_lines_only = true, .last_lines_budget = 1}}},
    {"last_lines_one_by_one",
     {.threads = 2, .anchor_limits = {.last_lines_only = true, .few_last_lines = SIZE_MAX}}},
    {"last_lines_one_by_one_narrow",
     {.anchor_limits = {.wide_scan = false, .last_lines_only = true, .few_last_lines = SIZE_MAX}}},
    {"last_lines_one_by_one_handed_on",
     {.threads = 2,
      .anchor_limits = {.last_lines_only = true,
                        .few_last_lines = SIZE_MAX,
                        .few_lines_compared = 1}}},
    {"last_lines_few_rows",
     {.threads = 2, .anchor_limits = {.last_lines_only = true, .last_lines_budget = 4096}}},
};

class EngineCases : public ::testing::TestWithParam<Case> {};

TEST_P(EngineCases, MatchesExpectedFilesAndLiteralRun) {
  const Case& c = GetParam();
  EXPECT_EQ(LiteralRun(c.text, SeparatorFor(c.text, c.newline)), c.expected)
      << "the table itself is wrong";
  for (const Path& path : kPaths) {
    if (path.options.newline != Newline::kAuto || path.options.rule != Rule::kSubstring) continue;
    SCOPED_TRACE(path.name);
    EngineOptions options = path.options;
    options.newline = c.newline;
    const ResultTexts got = EngineRun(c.text, options);
    EXPECT_EQ(Visible(got.distinct), Visible(c.expected.distinct));
    EXPECT_EQ(Visible(got.again), Visible(c.expected.again));
    EXPECT_EQ(Visible(got.once), Visible(c.expected.once));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EngineCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string RandomText(std::mt19937_64& rng, std::string_view alphabet, size_t max_length) {
  std::uniform_int_distribution<size_t> length(0, max_length);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string text(length(rng), '\0');
  for (char& c : text) c = alphabet[pick(rng)];
  return text;
}

// Lines drawn from a small pool, so that whole-line repeats and pieces of other lines are
// frequent, with bytes from `alphabet` inside the lines.
std::string RandomLines(std::mt19937_64& rng, std::string_view alphabet, size_t lines) {
  std::vector<std::string> pool;
  for (int i = 0; i < 6; ++i) pool.push_back(RandomText(rng, alphabet, 7));
  std::uniform_int_distribution<size_t> choose(0, pool.size() - 1);
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    std::string line = pool[choose(rng)];
    if (rng() % 3 == 0 && !line.empty()) line = line.substr(rng() % line.size());
    text += line;
    if (i + 1 < lines || rng() % 2) text += "\r\n";
  }
  return text;
}

void ExpectSameAsLiteral(const std::string& text, const EngineOptions& options) {
  const ResultTexts want = Reference(text, options);
  const ResultTexts got = EngineRun(text, options);
  ASSERT_EQ(Visible(got.distinct), Visible(want.distinct)) << "text: " << Visible(text);
  ASSERT_EQ(Visible(got.again), Visible(want.again)) << "text: " << Visible(text);
  ASSERT_EQ(Visible(got.once), Visible(want.once)) << "text: " << Visible(text);
}

struct RandomCase {
  const char* name;
  std::string alphabet;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class EngineRandom : public ::testing::TestWithParam<RandomCase> {};

TEST_P(EngineRandom, SameBytesAsLiteralRun) {
  std::mt19937_64 rng(12345);
  const std::string& alphabet = GetParam().alphabet;
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    for (int round = 0; round < 1500; ++round) {
      ExpectSameAsLiteral(RandomText(rng, alphabet, 40), path.options);
      ExpectSameAsLiteral(RandomLines(rng, alphabet, 1 + rng() % 30), path.options);
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Alphabets, EngineRandom,
                         ::testing::Values(RandomCase{"ab_cr_lf_nul", "ab\r\n\0"s},
                                           RandomCase{"a_cr_lf", "a\r\n"},
                                           RandomCase{"abc_crlf_heavy", "abc\r\n\r\n"},
                                           RandomCase{"one_letter_and_separators", "aaaa\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines that repeat a short pattern, cut anywhere, next to runs of the same patterns: each
// line is found, or not, in the text's periodic runs (a period's runs are looked for when it
// has many lines or a long one; the others' lines go on to the anchors).
std::string RandomPeriodicLines(std::mt19937_64& rng, size_t lines) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 4; ++i) patterns.push_back(RandomText(rng, "ab\r", 1 + rng() % 8));
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    const std::string& pattern = patterns[rng() % patterns.size()];
    std::string line;
    if (!pattern.empty()) {
      const size_t length = rng() % (rng() % 4 ? 40 : rng() % 2 ? 200 : 400);
      const size_t turn = rng() % pattern.size();
      for (size_t k = 0; k < length; ++k) line += pattern[(turn + k) % pattern.size()];
    }
    if (rng() % 8 == 0) line += "ab\r"[rng() % 3];
    text += line;
    if (i + 1 < lines || rng() % 2) text += rng() % 4 ? "\r\n" : "\n";
  }
  return text;
}

TEST(EnginePeriodic, SameBytesAsLiteralRun) {
  std::mt19937_64 rng(99);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    for (int round = 0; round < 600; ++round) {
      const size_t lines = round % 4 == 0 ? 64 + rng() % 100 : 1 + rng() % 40;
      ExpectSameAsLiteral(RandomPeriodicLines(rng, lines), path.options);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(SplitLines, PartsSplitSideBySideAgreeWithSplitText) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = RandomText(rng, "a\r\n", round % 10 == 0 ? 300 : 30);
    for (unsigned threads : {1u, 2u, 3u, 5u}) {
      for (bool wide : {true, false}) {
        for (std::string_view separator : {"\r\n", "\n"}) {
          std::vector<std::string_view> got;
          // Starts in 4 bytes, or in 8 as for texts of 4 GiB and more.
          const bool narrow = round % 2 == 0;
          const LineStarts lines = SplitLines(text, separator, threads, 1, wide, narrow);
          for (size_t i = 0; i < lines.size(); ++i) got.push_back(lines[i].In(text));
          ASSERT_EQ(got, SplitText(text, separator)) << Visible(text) << " threads " << threads
                                                     << " wide " << wide << " narrow " << narrow;
          ASSERT_EQ(CountLineParts(text, separator, threads, 1, wide).lines(), got.size())
              << Visible(text);
        }
      }
    }
  }
}

// Lines filed into several parts, settled by one to three threads, with hashes narrowed so that
// lines of different text are compared (and some copies wait behind a line that turns out to
// differ): the same distinct lines, in order, as a plain map gives.
TEST(DistinctLines, FirstAppearancesAndRepeatsAsAMapGivesThem) {
  std::mt19937_64 rng(5);
  for (size_t lines : {size_t{0}, size_t{1}, size_t{3000}, size_t{150000}}) {
    std::string text;
    for (size_t i = 0; i < lines; ++i) {
      // Short lines over few letters repeat often; longer ones rarely.
      const size_t length = rng() % 4 ? 1 + rng() % 4 : 5 + rng() % 20;
      for (size_t k = 0; k < length; ++k) text += static_cast<char>('a' + rng() % 3);
      text += '\n';
    }
    const LineStarts starts = SplitLines(text, "\n");
    std::vector<std::pair<std::string_view, bool>> expected;
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < starts.size(); ++i) {
      const auto [it, fresh] = index.emplace(starts[i].In(text), expected.size());
      if (fresh) {
        expected.emplace_back(it->first, false);
      } else {
        expected[it->second].second = true;
      }
    }
    for (unsigned threads : {1u, 2u, 3u}) {
      for (uint32_t tag_mask : {UINT32_MAX, 0xffu, 1u, 0u}) {
        if (tag_mask == 0 && lines > 3000) continue;  // every slot compared: slow, not wrong
        SCOPED_TRACE(::testing::Message()
                     << lines << " lines, " << threads << " threads, mask " << tag_mask);
        const std::vector<DistinctLine> got =
            FindDistinctLines(text, starts, threads, nullptr, tag_mask);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t d = 0; d < got.size(); ++d) {
          ASSERT_EQ(std::string_view(text).substr(got[d].offset, got[d].length), expected[d].first);
          ASSERT_EQ(got[d].seen_twice, expected[d].second) << expected[d].first;
        }
      }
    }
  }
}

// The wide vector code gives the grams' hashes exactly as the plain definition does, for every
// gram length and at the ends of a run of text.
TEST(SpanGrams, WideAndPlainAgreeWithTheDefinition) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    const std::string text =
        RandomText(rng, round % 2 ? "ab" : "abcdefgh\r\n", round % 7 == 0 ? 3000 : 90);
    anchors::SpanGrams wide(true), plain(false);
    wide.Load(text.data(), text.size());
    plain.Load(text.data(), text.size());
    for (unsigned q : anchors::kGramLengths) {
      const size_t count = text.size() >= q ? text.size() - q + 1 : 0;
      ASSERT_EQ(wide.Count(q), count);
      std::vector<uint64_t> hashes(count);
      for (size_t i = 0; i < count; ++i) hashes[i] = anchors::GramHash(text.data() + i, q);
      for (anchors::SpanGrams* grams : {&wide, &plain}) {
        ASSERT_TRUE(std::equal(hashes.begin(), hashes.end(), grams->Hashes(q))) << q;
      }
    }
  }
}

// Inputs built to defeat the fast path: shared anchors, one repeated byte, long lines.
TEST(EngineAdversarial, SameBytesAsLiteralRun) {
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  std::string shared_prefix;
  for (int i = 0; i < 3000; ++i) {
    shared_prefix += "the-same-thirty-byte-prefix!!!" + std::to_string(rng() % 5000) + "\r\n";
  }
  texts.push_back(shared_prefix);
  std::string shared_suffix;
  for (int i = 0; i < 3000; ++i) {
    shared_suffix += std::to_string(rng() % 5000) + "-shared-tail-of-the-lines\r\n";
  }
  texts.push_back(shared_suffix);
  std::vector<int> lengths(300);
  for (int i = 0; i < 300; ++i) lengths[i] = i + 1;
  std::shuffle(lengths.begin(), lengths.end(), rng);
  std::string runs;
  for (int length : lengths) runs += std::string(length, 'a') + "\r\n";
  texts.push_back(runs);
  texts.push_back(RandomText(rng, "abcdefgh", 200000));  // one long line
  texts.push_back(RandomText(rng, "ab", 20000) + "\r\n" + RandomText(rng, "ab", 30));
  std::string periodic;
  for (int i = 0; i < 2000; ++i) periodic += std::string(i % 17 + 8, "xy"[i % 2]) + "xyxy\r\n";
  texts.push_back(periodic);
  // One-byte lines whose bytes stand again only past the text's first megabyte, or never.
  std::string far_bytes = "X\r\nY\r\n";
  for (int i = 0; i < 40000; ++i) far_bytes += "abcdefghijklmnopqrstuvwxyz\r\n";
  texts.push_back(far_bytes + "-X-\r\n");
  // Short lines over bytes of both halves, as in UTF-8 text: a position's first byte picks the
  // part of the short keys' filters it is probed in.
  std::string high_bytes;
  for (int i = 0; i < 4000; ++i) {
    high_bytes += RandomText(rng, "a\x80\xc3\xa9\xff\xe4", 12) + "\r\n";
  }
  texts.push_back(high_bytes);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    for (const std::string& text : texts) ExpectSameAsLiteral(text, path.options);
  }
}

// Lines left open for the last lines' automaton that share grams, overlap, hold one another,
// and stand at the text's two ends, where the automaton's states must not carry across runs of
// spans that do not meet.
TEST(EngineLastLines, SharedOverlappingNestedLinesMatchLiteralRun) {
  std::mt19937_64 rng(17);
  std::vector<std::string> texts;
  // Prefixes and suffixes of one another, and lines inside others, in both orders.
  std::string nested;
  const std::string core = "0x00, 0x00, 0x00, 0x1f, 0x00,";
  for (size_t i = 2; i <= core.size(); i += 3) {
    nested += core.substr(0, i) + "\r\n" + core.substr(core.size() - i) + "\r\n";
    nested += "\t" + core.substr(i / 2, i / 2 + 1) + "\r\n";
  }
  texts.push_back(nested);
  // Lines whose grams are all common: tabs and braces, with one byte that differs.
  std::string indented;
  for (int i = 0; i < 400; ++i) {
    indented += std::string(1 + rng() % 12, '\t') + "}" + std::string(rng() % 3, ';') +
                (rng() % 5 == 0 ? "x" : "") + "\r\n";
  }
  texts.push_back(indented);
  // The text's first line standing again only at the end, and lines that end the text without
  // a separator, with the ones that hold them just before.
  texts.push_back("abcab\r\nxxabcab\r\nbca\r\nab\r\nabcab");
  texts.push_back("ca\r\nbcab\r\nabca");
  texts.push_back("\nab\r\nb\nab\r\n\nab");
  // Long lines whose keys stand at every turn of a run of one byte.
  texts.push_back(std::string(3000, 'a') + "b\r\n" + std::string(4000, 'a') + "\r\n" +
                  std::string(2999, 'a') + "b\r\nb" + std::string(3000, 'a') + "\r\n");
  // A long line that stands at many places of a longer one but for its last byte, a byte of
  // the same few: looked for one by one, it compares thousands of bytes at each of them.
  std::string block;
  for (int i = 0; i < 16; ++i) block += static_cast<char>('0' + i % 4 + (i == 5 ? 4 : 0));
  std::string blocks;
  for (int i = 0; i < 2000; ++i) blocks += block;
  texts.push_back(blocks.substr(0, 3200) + block[1] + "\r\n" + blocks + "\r\n" +
                  blocks.substr(16, 3200) + "\r\n");
  // A few short lines among many long ones (the automaton takes them instead of a scan at
  // every position): inside long lines, at their two ends, at the text's two ends, and nowhere.
  const std::vector<std::string> shorts = {"k3", "q7z", "{}", "#endif", "ret;", "0x1f,", "zq"};
  std::string few_short = "zq\r\n";
  for (int i = 0; i < 800; ++i) {
    std::string line(30 + rng() % 50, ' ');
    for (char& c : line) c = "abcdefghijklmnop "[rng() % 17];
    const std::string& inside = shorts[rng() % shorts.size()];
    if (i % 50 == 1) line = inside + line;
    if (i % 50 == 2) line += inside;
    if (i % 50 == 3) line.insert(line.size() / 2, inside);
    few_short += line + "\r\n";
    if (i % 100 == 7) few_short += shorts[(i / 100) % shorts.size()] + "\r\n";
  }
  few_short += "nowhere\r\nk3";
  texts.push_back(few_short);
  // Many short lines beside lines that end alike (their keys common, so the automaton's pass
  // is certain): the short lines go to it too, found inside the others, at the text's two ends,
  // or nowhere.
  {
    std::string text = "ba\r\n";
    for (int i = 0; i < 600; ++i) {
      std::string word(2 + rng() % 5, 'a');
      for (char& c : word) c = "abcdefgh"[rng() % 8];
      const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
      text += std::string{letters[i % 26], letters[i / 26 % 26]} + "\t\t\t};\r\n";
      text += word + "\r\n";
      if (i % 5 == 0) text += "\t" + word.substr(rng() % word.size()) + "\t\t};\r\n";
    }
    texts.push_back(text + "ab");
  }
  // Lines found in every wave of the automaton's pass (early, in the middle, only at the end,
  // or nowhere), with keys that end inside one another's: between waves, a state goes quiet
  // only once its line and every line whose key ends where it does are settled.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> lines;
    for (int i = 0; i < 600; ++i) {
      std::string line(6 + rng() % 10, 'a');
      for (char& c : line) c = "abcd"[rng() % 4];
      lines.push_back(line);
    }
    std::string text;
    for (int i = 0; i < 8; ++i) text += "x" + lines[rng() % lines.size()] + "x\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    for (int i = 0; i < 300; ++i) {
      const std::string& a = lines[rng() % lines.size()];
      const std::string& b = lines[rng() % lines.size()];
      text += "y" + a.substr(rng() % a.size()) + b.substr(0, 1 + rng() % b.size()) + "y\r\n";
    }
    texts.push_back(text);
  }
  // Random lines over three letters, many overlapping.
  for (int round = 0; round < 30; ++round) {
    std::string text;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 60); i < n; ++i) {
      text += RandomText(rng, "abc", 1 + rng() % 12);
      if (i + 1 < n || rng() % 2) text += rng() % 3 ? "\r\n" : "\n";
    }
    texts.push_back(text);
  }
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    for (const std::string& text : texts) ExpectSameAsLiteral(text, path.options);
    if (HasFatalFailure()) return;
  }
}

// Texts shaped like real files and like the benchmark's hostile inputs, small enough for the
// literal run, through every path: they send lines down every way (common anchors, crowded
// anchors, lines with no site of their own, whole-line keys) and to the last lines' automaton.
TEST(EngineShapes, RealAndHostileTextsMatchLiteralRun) {
  using bench::InputKind;
  const struct {
    InputKind kind;
    uint64_t count;
  } shapes[] = {{InputKind::kReal, 3000},  {InputKind::kLog, 2000}, {InputKind::kProse, 2000},
                {InputKind::kUrl, 2000},   {InputKind::kCjk, 2000}, {InputKind::kMixed, 3000},
                {InputKind::kTail, 3000},  {InputKind::kAb, 3000},  {InputKind::kPrefixes, 300},
                {InputKind::kShort, 4000}, {InputKind::kRuns, 200}, {InputKind::kPrefix, 2000}};
  for (const auto& shape : shapes) {
    const std::string text = bench::GenerateLines({shape.kind, shape.count, 5});
    SCOPED_TRACE(static_cast<int>(shape.kind));
    for (const Path& path : kPaths) {
      SCOPED_TRACE(path.name);
      ExpectSameAsLiteral(text, path.options);
      if (HasFatalFailure()) return;
    }
  }
}

// The progress a run reports moves through every long step of the classifying phase (the
// choice of anchors, the scan, the last lines' automaton), never back, and weighted so that
// the whole rises with the work.
TEST(EngineProgress, ReportsInsideEveryLongStepAndNeverBack) {
  const std::string text = bench::GenerateLines({bench::InputKind::kReal, 20000, 3});
  std::vector<std::pair<Phase, double>> reports;
  EngineOptions options{.threads = 2,
                        .anchor_limits = {.failure_limit = 1, .spend_on_failures = false}};
  options.progress = [&](Phase phase, double fraction) { reports.emplace_back(phase, fraction); };
  Deduplicate(text, options);
  double last = 0;
  bool choosing = false, scanning = false, last_lines = false;
  for (const auto& [phase, fraction] : reports) {
    const double overall = OverallFraction(phase, fraction);
    EXPECT_GE(overall, last) << PhaseName(phase) << " " << fraction;
    last = overall;
    if (phase != Phase::kClassifying) continue;
    choosing |= fraction > kSampledAt && fraction < kChosenAt;
    scanning |= fraction > kBuiltAt && fraction < kScannedAt;
    last_lines |= fraction > kScannedAt && fraction < 1;
  }
  EXPECT_TRUE(choosing);
  EXPECT_TRUE(scanning);
  EXPECT_TRUE(last_lines);
  EXPECT_DOUBLE_EQ(OverallFraction(Phase::kClassifying, 1), OverallFraction(Phase::kWriting, 0));
}

}  // namespace
}  // namespace quillmere::testing
