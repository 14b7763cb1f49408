/*
 * Checks the generators in two ways: first that every kind gives the requested number of lines,
 * the same bytes for the same seed and an exact LF copy, then that the kinds have the traits they
 * are meant for. CrLfLines cuts a text into views that point into it, so each text is held in a
 * named string for as long as its lines are used. Seeds are fixed, so the measured shares do not
 * vary between runs and a failure can be repeated.
 */
#include "bench/line_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::bench {
namespace {

// Lines of a text that must end in CR LF; fails the test if it does not.
std::vector<std::string_view> CrLfLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  // An empty text gives no lines, while a lone CR LF gives one empty line. Text after the last
  // line end is reported as a failure and not returned.
  while (begin < text.size()) {
    const size_t end = text.find("\r\n", begin);
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "text does not end in CR LF";
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

bool Printable(std::string_view line) {
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e). An empty line passes.
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string LfCopy(std::string_view text) {
  std::string lf;
  ForEachLfChunk(text, [&](std::string_view chunk) { lf.append(chunk); });
  return lf;
}

TEST(LineGenerator, GivesTheRequestedLinesTheSameWayEachTime) {
  // `lines` is apart from `count` because oneline counts bytes. Its (1 << 20) + 5 bytes and line
  // end make 1048583 bytes, so ForEachLfChunk needs a second chunk, of 7 bytes.
  struct Case {
    const char* kind;
    uint64_t count;
    size_t lines;
    bool ascii = true;  // every byte printable ASCII
  } cases[] = {{"mixed", 5000, 5000},       {"prefix", 3000, 3000},
               {"runs", 300, 300},          {"oneline", (1 << 20) + 5, 1},  // over one LF chunk
               {"log", 3000, 3000},         {"prose", 3000, 3000},
               {"url", 3000, 3000},         {"cjk", 3000, 3000, false},
               {"real", 3000, 3000, false}, {"tail", 3000, 3000},
               {"ab", 3000, 3000},          {"prefixes", 300, 300},
               {"short", 3000, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The kind names in the table must be ones that ParseInputKind knows, as its result is
    // dereferenced directly.
    const GeneratorOptions options{*ParseInputKind(c.kind), c.count, 7};
    const std::string text = GenerateLines(options);
    const std::vector<std::string_view> lines = CrLfLines(text);
    EXPECT_EQ(lines.size(), c.lines);
    for (std::string_view line : lines) {
      // ASSERT leaves the test at the first bad line, where EXPECT would report thousands of them.
      ASSERT_TRUE(!c.ascii || Printable(line)) << "a line holds a byte outside ' '..'~'";
      // Holds for the Chinese kinds too: ForEachLfChunk drops each CR it meets, which is exact
      // only while lines contain none.
      ASSERT_EQ(line.find_first_of("\r\n"), std::string_view::npos);
    }
    EXPECT_EQ(GenerateLines(options), text);
    // Another seed must change the bytes; for runs, whose lines are fixed, only their order can
    // differ.
    EXPECT_NE(GenerateLines({options.kind, c.count, 8}), text);

    std::string expected_lf;
    for (std::string_view line : lines) expected_lf.append(line).append("\n");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of up to a megabyte.
    EXPECT_TRUE(LfCopy(text) == expected_lf);
  }
}

TEST(LineGenerator, MixedIsMostlyNewLinesWithRepeatsAndPieces) {
  const std::string text = GenerateLines({InputKind::kMixed, 4000, 3});
  const std::vector<std::string_view> lines = CrLfLines(text);
  std::set<std::string_view> seen;
  int fresh = 0, repeats = 0, pieces = 0;
  for (std::string_view line : lines) {
    EXPECT_GE(line.size(), 1u);
    EXPECT_LE(line.size(), 40u);
    // All the text ahead of this line, in which a piece of an earlier line must be found.
    const std::string_view before(text.data(), line.data() - text.data());
    // Whole repeats have to be sorted out first, since they occur in the earlier text as well and
    // would be counted as pieces.
    if (!seen.insert(line).second) {
      ++repeats;
    } else if (before.find(line) != std::string_view::npos) {
      ++pieces;
    } else {
      ++fresh;
      // The minimum of five bytes applies to new lines alone; a piece may be a single byte.
      EXPECT_GE(line.size(), 5u);
    }
  }
  // The tolerance of 0.04 is 160 lines of the 4000, so between 2640 and 2960 new lines pass.
  EXPECT_NEAR(fresh / 4000.0, 0.70, 0.04);
  EXPECT_NEAR(repeats / 4000.0, 0.20, 0.04);
  EXPECT_NEAR(pieces / 4000.0, 0.10, 0.04);
}

TEST(LineGenerator, AdversarialKindsHaveTheirShape) {
  const std::string prefix_text = GenerateLines({InputKind::kPrefix, 20000, 1});
  const std::vector<std::string_view> prefix_lines = CrLfLines(prefix_text);
  const std::string_view prefix = prefix_lines[0].substr(0, 30);
  for (std::string_view line : prefix_lines) {
    // At least one index digit follows the 30 shared bytes.
    ASSERT_GT(line.size(), 30u);
    ASSERT_EQ(line.substr(0, 30), prefix);
  }
  // 20000 is more than 95 * 95 = 9025, so this run needs three index digits; a set of full size
  // shows that no two lines are equal.
  EXPECT_EQ(std::set(prefix_lines.begin(), prefix_lines.end()).size(), 20000u);

  const std::string runs_text = GenerateLines({InputKind::kRuns, 500, 1});
  std::vector<size_t> lengths;
  for (std::string_view line : CrLfLines(runs_text)) {
    ASSERT_EQ(line.find_first_not_of('a'), std::string_view::npos);
    lengths.push_back(line.size());
  }
  // Must come before the sort below, which would hide a missing shuffle.
  EXPECT_FALSE(std::is_sorted(lengths.begin(), lengths.end()));
  std::sort(lengths.begin(), lengths.end());
  // Once sorted, the lengths must be exactly 1 to 500, each occurring once.
  for (size_t i = 0; i < lengths.size(); ++i) ASSERT_EQ(lengths[i], i + 1);
}

// The shapes that make those inputs what they are: repeats and a few blank lines in the real
// kinds, UTF-8 Chinese in cjk, one shared tail, a two-letter alphabet, prefixes of one line.
TEST(LineGenerator, RealAndHostileKindsHaveTheirShape) {
  for (const char* kind : {"log", "prose", "url", "cjk", "real"}) {
    SCOPED_TRACE(kind);
    const std::string text = GenerateLines({*ParseInputKind(kind), 20000, 2});
    const std::vector<std::string_view> lines = CrLfLines(text);
    const std::set<std::string_view> distinct(lines.begin(), lines.end());
    // The share of lines whose text came earlier: 16000 distinct lines of 20000 give 0.2. Blank
    // lines after the first count as repeats too.
    const double repeats = 1.0 - static_cast<double>(distinct.size()) / lines.size();
    EXPECT_GT(repeats, 0.08);
    EXPECT_LT(repeats, 0.35);
    EXPECT_TRUE(distinct.contains(""));
  }
  EXPECT_NE(GenerateLines({InputKind::kCjk, 100, 1}).find("\xe3\x80\x82\r\n"), std::string::npos);

  const std::string tail_text = GenerateLines({InputKind::kTail, 500, 1});
  const std::vector<std::string_view> tails = CrLfLines(tail_text);
  for (std::string_view line : tails) {
    // The shortest line is 5 random bytes plus the 12 shared ones.
    ASSERT_GE(line.size(), 17u);
    ASSERT_EQ(line.substr(line.size() - 12), tails[0].substr(tails[0].size() - 12));
  }
  const std::string ab = GenerateLines({InputKind::kAb, 500, 1});
  // Searches the whole text, so the line-end bytes have to be in the allowed set.
  EXPECT_EQ(ab.find_first_not_of("ab\r\n"), std::string::npos);

  const std::string prefix_text = GenerateLines({InputKind::kPrefixes, 200, 1});
  const std::vector<std::string_view> prefixes = CrLfLines(prefix_text);
  const std::string_view longest = *std::max_element(
      prefixes.begin(), prefixes.end(), [](auto a, auto b) { return a.size() < b.size(); });
  // The longest prefix is the source line itself, so the other lines can be tested against it.
  EXPECT_EQ(longest.size(), 200u);
  for (std::string_view line : prefixes) ASSERT_TRUE(longest.starts_with(line));
  const std::string short_text = GenerateLines({InputKind::kShort, 500, 1});
  for (std::string_view line : CrLfLines(short_text)) {
    ASSERT_TRUE(line.size() == 2 || line.size() == 3);
  }
}

}  // namespace
}  // namespace quillmere::bench
