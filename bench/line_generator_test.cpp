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
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string LfCopy(std::string_view text) {
  std::string lf;
  ForEachLfChunk(text, [&](std::string_view chunk) { lf.append(chunk); });
  return lf;
}

TEST(LineGenerator, GivesTheRequestedLinesTheSameWayEachTime) {
  struct Case {
    const char* kind;
    uint64_t count;
    size_t lines;
  } cases[] = {{"mixed", 5000, 5000},
               {"prefix", 3000, 3000},
               {"runs", 300, 300},
               {"oneline", (1 << 20) + 5, 1}};  // over one LF chunk
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const GeneratorOptions options{*ParseInputKind(c.kind), c.count, 7};
    const std::string text = GenerateLines(options);
    const std::vector<std::string_view> lines = CrLfLines(text);
    EXPECT_EQ(lines.size(), c.lines);
    for (std::string_view line : lines) {
      ASSERT_TRUE(Printable(line)) << "a line holds a byte outside ' '..'~'";
    }
    EXPECT_EQ(GenerateLines(options), text);
    EXPECT_NE(GenerateLines({options.kind, c.count, 8}), text);

    std::string expected_lf;
    for (std::string_view line : lines) expected_lf.append(line).append("\n");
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
    const std::string_view before(text.data(), line.data() - text.data());
    if (!seen.insert(line).second) {
      ++repeats;
    } else if (before.find(line) != std::string_view::npos) {
      ++pieces;
    } else {
      ++fresh;
      EXPECT_GE(line.size(), 5u);
    }
  }
  EXPECT_NEAR(fresh / 4000.0, 0.70, 0.04);
  EXPECT_NEAR(repeats / 4000.0, 0.20, 0.04);
  EXPECT_NEAR(pieces / 4000.0, 0.10, 0.04);
}

TEST(LineGenerator, AdversarialKindsHaveTheirShape) {
  const std::string prefix_text = GenerateLines({InputKind::kPrefix, 20000, 1});
  const std::vector<std::string_view> prefix_lines = CrLfLines(prefix_text);
  const std::string_view prefix = prefix_lines[0].substr(0, 30);
  for (std::string_view line : prefix_lines) {
    ASSERT_GT(line.size(), 30u);
    ASSERT_EQ(line.substr(0, 30), prefix);
  }
  EXPECT_EQ(std::set(prefix_lines.begin(), prefix_lines.end()).size(), 20000u);

  const std::string runs_text = GenerateLines({InputKind::kRuns, 500, 1});
  std::vector<size_t> lengths;
  for (std::string_view line : CrLfLines(runs_text)) {
    ASSERT_EQ(line.find_first_not_of('a'), std::string_view::npos);
    lengths.push_back(line.size());
  }
  EXPECT_FALSE(std::is_sorted(lengths.begin(), lengths.end()));
  std::sort(lengths.begin(), lengths.end());
  for (size_t i = 0; i < lengths.size(); ++i) ASSERT_EQ(lengths[i], i + 1);
}

}  // namespace
}  // namespace quillmere::bench
