// Run-time services on real files in temporary directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/files.h"
#include "runtime/text.h"
#include "runtime/text_keyed_container.h"
#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

using namespace std::string_literals;

TEST(SplitText, PiecesBetweenSeparators) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"\r\n", {""}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n\r\nb", {"", "", "b"}},
      {"\r\r\n\n", {"\r", "\n"}},
      {"a\nb\rc", {"a\nb\rc"}},
      {"\0\r\n\0"s, {"\0"s, "\0"s}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (std::string_view piece : SplitText(c.text)) got.emplace_back(piece);
    EXPECT_EQ(got, c.pieces) << Visible(c.text);
  }
}

TEST(FindText, PositionsAreOneBasedAndExact) {
  const struct {
    std::string haystack, needle;
    int64_t start, expected;
  } cases[] = {
      {"abcabc", "abc", 1, 1}, {"abcabc", "abc", 2, 4}, {"abcabc", "abc", 5, 0},
      {"abc", "c", 3, 3},      {"abc", "c", 4, 0},      {"abc", "", 1, 0},
      {"", "a", 1, 0},         {"aBc", "bc", 1, 0},     {"a\0b"s, "\0b"s, 1, 2},
      {"x\r\ny", "\ny", 1, 3}, {"abc", "abc", 0, 1},    {"ab", "abc", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.haystack, c.needle, c.start), c.expected)
        << Visible(c.haystack) << " / " << Visible(c.needle) << " from " << c.start;
  }
}

TEST(TextKeyedContainer, KeysEqualByBytes) {
  TextKeyedContainer set;
  const std::string a = "a\0b"s, same = "a\0b"s;
  EXPECT_TRUE(set.Insert(a));
  EXPECT_FALSE(set.Insert(same));
  EXPECT_TRUE(set.Insert("a"));
  EXPECT_TRUE(set.Insert(""));
  EXPECT_FALSE(set.Insert(""));
}

TEST(RunDirectory, IsTheExecutablesFolder) {
  EXPECT_EQ(RunDirectory(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

std::string WriteFileAndPath(const std::string& path) {
  WriteFile(path, "");
  return path;
}

TEST(ReadWholeFile, ReadsEveryByteOrSaysWhy) {
  TempDir dir;
  std::string bytes = "a\0b\r\n\xff\xfe\r"s;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
  WriteFile(dir / "x.txt", bytes);
  WriteFile(dir / "empty.txt", "");

  ReadResult read = ReadWholeFile(dir / "x.txt");
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_TRUE(read.bytes.view() == bytes);

  read = ReadWholeFile(dir / "empty.txt");
  EXPECT_TRUE(read.ok());
  EXPECT_EQ(read.bytes.size(), 0u);

  read = ReadWholeFile(dir / "missing.txt");
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.error, SystemReason(ENOENT));

  read = ReadWholeFile(dir.path().string());
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.error, SystemReason(EISDIR));

  // Far larger than memory (a sparse file): refused, not a crash. Where the kernel grants any
  // allocation, the read would go on through a terabyte of zeros, so the case is skipped.
  if (ReadFile("/proc/sys/vm/overcommit_memory").rfind('1', 0) == 0) {
    GTEST_SKIP() << "the kernel overcommits without limit here";
  }
  std::filesystem::resize_file(WriteFileAndPath(dir / "huge.txt"), uintmax_t{1} << 40);
  read = ReadWholeFile(dir / "huge.txt");
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.error, SystemReason(ENOMEM));
}

TEST(RecordFile, AppendsWholeRecordsAfterExistingBytes) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  WriteFile(path, "old");
  const std::string long_line(3 << 20, 'x');  // longer than one write block
  {
    RecordFile file;
    ASSERT_TRUE(file.Open(path));
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(file.AppendRecord("line"));
    ASSERT_TRUE(file.AppendRecord(long_line));
    ASSERT_TRUE(file.AppendRecord(""));
    ASSERT_TRUE(file.Close());
  }
  std::string expected = "old";
  for (int i = 0; i < 100000; ++i) expected += "line\r\n";
  expected += long_line + "\r\n\r\n";
  EXPECT_TRUE(ReadFile(path) == expected);

  std::string error;
  ASSERT_TRUE(AppendRecordToFile(dir / "new.txt", "a\0b"s, &error)) << error;
  EXPECT_EQ(ReadFile(dir / "new.txt"), "a\0b\r\n"s);
}

TEST(RecordFile, ReportsWhyItCannotOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "taken.txt");
  RecordFile file;
  EXPECT_FALSE(file.Open(dir / "taken.txt"));
  EXPECT_EQ(file.error(), SystemReason(EISDIR));
  EXPECT_FALSE(file.AppendRecord("x"));

  WriteFile(dir / "plain", "");
  RecordFile under_file;
  EXPECT_FALSE(under_file.Open(dir / "plain/x.txt"));
  EXPECT_EQ(under_file.error(), SystemReason(ENOTDIR));
}

}  // namespace
}  // namespace quillmere::testing
