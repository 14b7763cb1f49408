// Whole runs: the imported text in, the three result files and the status captions out.
#include "core/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "core/result_files.h"
#include "core/shared_state.h"
#include "runtime/files.h"
#include "runtime/status_line.h"
#include "tests/test_support.h"
#include "tests/utf16_text.h"

namespace quillmere::testing {
namespace {

// Drives whole runs through the shared state: a test imports a text, runs the de-duplication into
// a temporary folder and compares the three result files with an expectation worked out separately
// by LiteralRun or Utf16LiteralRun. The fixture sets up the shared state first, then installs a
// sink that collects the status captions, and takes both down in the reverse order. The caption
// list has its own mutex because some tests run on further threads while the test thread reads it.
// Expected files include what stood there before, since runs append.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSharedState();
    InstallStatusSink([this](const std::string& caption) {
      std::lock_guard<std::mutex> lock(captions_mutex_);
      captions_.push_back(caption);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it goes before the mutex and the list it writes to are
    // destroyed.
    InstallStatusSink(nullptr);
    ReleaseSharedState();
  }
  void Import(std::string_view text) { ReplaceImportedText(ByteBuffer(text)); }
  // Returns a copy made under the lock, so a test can poll it while a run on another thread adds
  // captions.
  std::vector<std::string> Captions() {
    std::lock_guard<std::mutex> lock(captions_mutex_);
    return captions_;
  }

  TempDir dir_;

 private:
  std::mutex captions_mutex_;
  std::vector<std::string> captions_;
};

// What two equal runs leave in files that did not exist before. It holds for texts without a
// byte-order mark only, as a mark is not written a second time.
ResultTexts Twice(const ResultTexts& r) {
  return {r.distinct + r.distinct, r.again + r.again, r.once + r.once};
}

const std::string kText = "b\r\na\r\nb\r\ncab\r\nab\r\n\r\nx\0y\r\n";

TEST_F(RunTest, AppendsRecordsAndReportsStartAndEnd) {
  Import(kText);
  WriteFile(dir_ / kDistinctFileName, "kept\r\n");
  EXPECT_TRUE(RunDeduplicationInto(dir_.path().string()).ok());
  ResultTexts want = LiteralRun(kText);
  want.distinct = "kept\r\n" + want.distinct;
  EXPECT_EQ(ReadResults(dir_.path().string()), want);
  EXPECT_EQ(Captions(), (std::vector<std::string>{"操作状态：正在处理……", "操作状态：处理完毕！"}));
  // A repeated line counts again and so does the blank one: b, a, b, cab, ab, the blank line and
  // the line that starts with x make seven.
  EXPECT_EQ(LineList()->count, 7u);
  EXPECT_EQ(LineList()->Pieces().size(), 7u);
}

TEST_F(RunTest, RunningTwiceAppendsTwice) {
  Import(kText);
  ASSERT_TRUE(RunDeduplicationInto(dir_.path().string()).ok());
  ASSERT_TRUE(RunDeduplicationInto(dir_.path().string()).ok());
  EXPECT_EQ(ReadResults(dir_.path().string()), Twice(LiteralRun(kText)));
}

TEST_F(RunTest, NothingImportedStillReportsBothCaptions) {
  // An empty text gives no file a record, so the folder stays empty and the run still counts as a
  // success.
  EXPECT_TRUE(RunDeduplicationInto(dir_.path().string()).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  EXPECT_EQ(Captions().size(), 2u);
}

// As with one append per record, a file that gets no record is not created.
TEST_F(RunTest, FileWithoutRecordsIsNotCreated) {
  // The last y has no separator and still matches the second line, so no line occurs just once.
  // The results give it a separator all the same.
  Import("x\r\ny\r\nx\r\ny");
  ASSERT_TRUE(RunDeduplicationInto(dir_.path().string()).ok());
  EXPECT_EQ(ReadFile(dir_ / kDistinctFileName), "x\r\ny\r\n");
  EXPECT_EQ(ReadFile(dir_ / kAgainFileName), "x\r\ny\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kOnceFileName));
}

std::string ManyLines() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 10007) + "\r\n";
  return text;
}

TEST_F(RunTest, RunsStartedTogetherKeepTheirBlocksWhole) {
  const std::string text = ManyLines();
  Import(text);
  std::thread first([&] { RunDeduplicationInto(dir_.path().string()); });
  std::thread second([&] { RunDeduplicationInto(dir_.path().string()); });
  first.join();
  second.join();
  // Both runs read the same text, so the expected files do not depend on which of them goes first.
  EXPECT_EQ(ReadResults(dir_.path().string()), Twice(LiteralRun(text)));
  // Start, end, start, end: the second run reports its start only after the first has reported its
  // end. Overlapping runs would give two starts in a row.
  EXPECT_EQ(Captions(), (std::vector<std::string>{"操作状态：正在处理……", "操作状态：处理完毕！",
                                                  "操作状态：正在处理……", "操作状态：处理完毕！"}));
}

TEST_F(RunTest, ImportDuringARunDoesNotChangeWhatItReads) {
  const std::string text = ManyLines();
  Import(text);
  std::thread run([&] { RunDeduplicationInto(dir_.path().string()); });
  while (Captions().empty()) std::this_thread::yield();
  // The start caption is out by now, so the run is under way. It has to keep hold of its own text,
  // because this import replaces the shared one.
  Import("something else");
  // TearDown releases once more, so ReleaseSharedState has to bear a second call.
  ReleaseSharedState();
  run.join();
  EXPECT_EQ(ReadResults(dir_.path().string()), LiteralRun(text));
}

TEST_F(RunTest, UnwritableResultFileIsReportedNotCalledDone) {
  Import(kText);
  // A folder under a result file's name cannot be opened for writing, which gives EISDIR.
  std::filesystem::create_directory(dir_.path() / kOnceFileName);
  const RunOutcome outcome = RunDeduplicationInto(dir_.path().string());
  EXPECT_FALSE(outcome.ok());
  // The folder is named with the file.
  const std::string expected = "操作状态：处理失败：结果文件夹 " + dir_.path().string() + "：" +
                               std::string(kOnceFileName) + "：" + SystemReason(EISDIR);
  EXPECT_EQ(Captions().back(), expected);
  // One path that cannot take records keeps them out of the other two files as well.
  EXPECT_EQ(ReadFile(dir_ / kDistinctFileName), "");
  EXPECT_EQ(ReadFile(dir_ / kAgainFileName), "");
}

TEST_F(RunTest, ResultDirectoryThatIsAFileIsReported) {
  Import(kText);
  WriteFile(dir_ / "plain", "");
  EXPECT_FALSE(RunDeduplicationInto(dir_ / "plain").ok());
  // A search backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(Captions().back().rfind("操作状态：处理失败：", 0), 0u);
  EXPECT_EQ(ReadFile(dir_ / "plain"), "");
}

// Files saved with a byte-order mark: a UTF-8 mark is no part of the first line; a UTF-16
// text is de-duplicated as the text it is and written back in UTF-16, the mark starting each
// file created, and a second run appends without one.
TEST_F(RunTest, TextsWithAByteOrderMark) {
  // Were the mark kept on the first line, the two apples would differ and no line would count as
  // repeated.
  const std::string bom_text = "apple\r\nbanana\r\napple\r\n";
  WriteFile(dir_ / "bom.txt", "\xef\xbb\xbf" + bom_text);
  ASSERT_TRUE(ImportFromFile(dir_ / "bom.txt").ok());
  TempDir bom_out;
  ASSERT_TRUE(RunDeduplicationInto(bom_out.path().string()).ok());
  const ResultTexts plain = LiteralRun(bom_text);
  // Each of the three files gets a record here, and each one created starts with the mark of the
  // imported text.
  const std::string mark = "\xef\xbb\xbf";
  EXPECT_EQ(ReadResults(bom_out.path().string()),
            (ResultTexts{mark + plain.distinct, mark + plain.again, mark + plain.once}));

  const std::u16string texts[] = {
      // Chinese, a line found inside a longer one, a pair of surrogates, no final line end.
      u"苹果\r\n香蕉\r\n苹果\r\n果\r\n\U0001F600\r\n\U0001F600x\r\n\r\nx",
      // LF only; blank lines.
      u"a\nb\na\n\nd\n",
      // Units whose bytes hold 0A and 0D: U+0D0A, U+0A0D, U+0A0A.
      u"\u0d0a\r\n\u0a0d\u0d0a\r\n\u0a0a\r\n\u0a0a",
      u"",
  };
  for (const std::u16string& text : texts) {
    for (const bool little : {true, false}) {
      SCOPED_TRACE(Visible(Utf16Bytes(text, little)) + (little ? " LE" : " BE"));
      TempDir out;
      WriteFile(out / "in.txt", Utf16File(text, little));
      ASSERT_TRUE(ImportFromFile(out / "in.txt").ok());
      // The run works from the imported text, so the input file can be gone before it starts.
      std::filesystem::remove(out / "in.txt");
      ASSERT_TRUE(RunDeduplicationInto(out.path().string()).ok());
      const ResultTexts expected = Utf16LiteralRun(text, little);
      EXPECT_EQ(ReadResults(out.path().string()), expected);
      ASSERT_TRUE(RunDeduplicationInto(out.path().string()).ok());
      // The second run adds the records without the two bytes of the mark: FF FE and a record
      // becomes FF FE, record, record. An empty file is returned as it is, since substr(2) would
      // throw on it.
      const auto twice = [&](const std::string& file) {
        return file.empty() ? file : file + file.substr(2);
      };
      EXPECT_EQ(
          ReadResults(out.path().string()),
          (ResultTexts{twice(expected.distinct), twice(expected.again), twice(expected.once)}));
    }
  }
}

// A UTF-16 file that a killed run left with half a unit and a torn record is completed in
// UTF-16 before the next run's records, so that they stay aligned and on lines of their own.
TEST_F(RunTest, TornUtf16RecordIsCompletedInUtf16) {
  // The added l is a single byte, the first half of a little-endian unit, so the file has an odd
  // length.
  const std::string torn = Utf16File(u"old\r\nha", true) + "l";
  for (std::string_view name : {kDistinctFileName, kAgainFileName, kOnceFileName}) {
    WriteFile(dir_ / name, torn);
  }
  WriteFile(dir_ / "in.txt", Utf16File(u"x\r\ny\r\nx", true));
  ASSERT_TRUE(ImportFromFile(dir_ / "in.txt").ok());
  ASSERT_TRUE(RunDeduplicationInto(dir_.path().string()).ok());
  // The zero byte makes the odd byte a whole l, and then the line end closes the record as "hal".
  // Without that byte, each later unit would be read one byte off.
  const std::string completed = torn + std::string(1, '\0') + Utf16Bytes(u"\r\n", true);
  EXPECT_EQ(ReadFile(dir_ / kDistinctFileName), completed + Utf16Bytes(u"x\r\ny\r\n", true));
  EXPECT_EQ(ReadFile(dir_ / kAgainFileName), completed + Utf16Bytes(u"x\r\n", true));
  EXPECT_EQ(ReadFile(dir_ / kOnceFileName), completed + Utf16Bytes(u"y\r\n", true));
}

// A UTF-16 text that is not valid is refused, saying where, rather than guessed at.
TEST_F(RunTest, InvalidUtf16IsRefused) {
  using namespace std::string_literals;
  // Positions count from 1 and include the mark. In the first case the mark takes bytes 1 and 2,
  // "ab" bytes 3 to 6, and the high surrogate D800 starts at byte 7 with no low one after it. The
  // second has a low surrogate right after the mark, at byte 3; the third ends after a high one.
  const struct {
    std::string bytes;
    std::string en, zh;
  } cases[] = {
      {Utf16Mark(true) + Utf16Bytes(u"ab", true) + "\x00\xd8"s + Utf16Bytes(u"c", true),
       "not valid UTF-16: an unpaired surrogate at byte 7",
       "不是有效的 UTF-16 文本：第 7 字节处有不成对的代理项"},
      {Utf16Mark(false) + "\xdc\x00"s, "not valid UTF-16: an unpaired surrogate at byte 3",
       "不是有效的 UTF-16 文本：第 3 字节处有不成对的代理项"},
      {Utf16Mark(true) + Utf16Bytes(u"ab", true) + "\x3d\xd8",
       "not valid UTF-16: an unpaired surrogate at byte 7",
       "不是有效的 UTF-16 文本：第 7 字节处有不成对的代理项"},
      {Utf16Mark(true) + Utf16Bytes(u"ab", true) + "c",
       "not valid UTF-16: the last byte (byte 7) is half a unit",
       "不是有效的 UTF-16 文本：最后一个字节（第 7 字节）是半个编码单元"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Visible(c.bytes));
    Import("before");
    WriteFile(dir_ / "in.txt", c.bytes);
    const ImportOutcome outcome = ImportFromFile(dir_ / "in.txt");
    EXPECT_EQ(outcome.error_number, kNotValidUtf16);
    EXPECT_EQ(outcome.error, c.en);
    // The same refusal through the other entry point, which returns the message in Chinese.
    EXPECT_EQ(LoadImportedText(dir_ / "in.txt"), c.zh);
    // The text imported at the top of the loop is gone: after a refusal a run finds nothing,
    // rather than the earlier text.
    EXPECT_EQ(ImportedText()->size(), 0u);
  }
}

// Under a limit, the message gives what is left of it, not the limit.
TEST(MemoryMessages, SayWhatIsLeft) {
  const uint64_t need = uint64_t{3} << 29;  // 1.5 GB
  // 1503 MB is about 1.47 GB, which the messages round to 1.5, so both figures read alike although
  // less is left than needed.
  const uint64_t left = uint64_t{1503} << 20;
  const struct {
    MemoryLimit limit;
    const char* zh;
    const char* en;
  } cases[] = {
      {MemoryLimit::kAvailable, "内存不足：需要 1.5 GB，可用内存只有 1.5 GB",
       "not enough memory: needs 1.5 GB, the available memory leaves 1.5 GB"},
      {MemoryLimit::kCgroup, "内存不足：需要 1.5 GB，cgroup 内存上限内只剩 1.5 GB",
       "not enough memory: needs 1.5 GB, the cgroup memory limit leaves 1.5 GB"},
      {MemoryLimit::kAddressSpace, "内存不足：需要 1.5 GB，地址空间上限内只剩 1.5 GB",
       "not enough memory: needs 1.5 GB, the address-space limit leaves 1.5 GB"},
  };
  for (const auto& c : cases) {
    const MemoryShortfall shortfall{need, false, {left, c.limit}};
    EXPECT_EQ(DescribeZh(shortfall), c.zh);
    EXPECT_EQ(DescribeEn(shortfall), c.en);
  }
}

TEST_F(RunTest, AppendLineCreatesFileBesideTheExecutable) {
  const std::string name = "append-line-test.txt";
  const std::string path = JoinPath(RunDirectory(), name);
  // The file lies beside the test program, not in a temporary directory. One left by a run that
  // stopped at a failed assertion would add its lines to this one's.
  std::filesystem::remove(path);
  ASSERT_TRUE(AppendLine(name, "one"));
  ASSERT_TRUE(AppendLine(name, "two"));
  EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quillmere::testing
