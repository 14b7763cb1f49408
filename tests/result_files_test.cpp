// Result files under failure, in-process: unfinished records completed, failed writes cut back
// to whole records, result paths checked before anything is created, and the run's outcome
// naming every file that failed and every memory failure.
#include "core/result_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/run.h"
#include "core/shared_state.h"
#include "runtime/files.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

TEST(RecordFile, CompletesAnUnfinishedLastRecordBeforeTheFirstNewOne) {
  const struct {
    std::string before, record_end, after;
  } cases[] = {
      {"", "\r\n", "new\r\n"},
      {"a\r\n", "\r\n", "a\r\nnew\r\n"},
      {"a\r\nhalf", "\r\n", "a\r\nhalf\r\nnew\r\n"},
      {"a\r\nhalf\r", "\r\n", "a\r\nhalf\r\nnew\r\n"},  // the CR of a CR LF is kept, not doubled
      {"a\nhalf", "\n", "a\nhalf\nnew\n"},
      {"a\nhalf\r", "\n", "a\nhalf\r\nnew\n"},
      {"lf only\n", "\r\n", "lf only\nnew\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "out.txt", c.before);
    RecordFile file;
    ASSERT_TRUE(file.Open(dir / "out.txt", c.record_end));
    ASSERT_TRUE(file.AppendRecord("new"));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(dir / "out.txt"), c.after) << Visible(c.before);
  }
  // Opened and closed without a record: an unfinished record is left for the next writer.
  TempDir dir;
  WriteFile(dir / "out.txt", "half");
  RecordFile file;
  ASSERT_TRUE(file.Open(dir / "out.txt"));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(dir / "out.txt"), "half");
}

// Another writer of the same file: records from other objects, or other processes, go in
// between this object's blocks, never inside a record, and nothing of theirs is taken back.
TEST(RecordFile, SharesTheFileWithOtherWriters) {
  // The other writer is in the middle of a record when this one opens the file and ends it
  // before this one writes: nothing is "completed".
  {
    TempDir dir;
    WriteFile(dir / "out.txt", "a\r\npar");
    RecordFile file;
    ASSERT_TRUE(file.Open(dir / "out.txt"));
    AppendToFile(dir / "out.txt", "tial\r\n");
    ASSERT_TRUE(file.AppendRecord("new"));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(dir / "out.txt"), "a\r\npartial\r\nnew\r\n");
  }
  // While the other writer holds the file's lock, this one's block waits for it.
  {
    TempDir dir;
    WriteFile(dir / "out.txt", "");
    const int other = open((dir / "out.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    ASSERT_EQ(write(other, "par", 3), 3);
    std::thread writer([&] {
      RecordFile file;
      EXPECT_TRUE(file.Open(dir / "out.txt"));
      EXPECT_TRUE(file.AppendRecord("new"));
      EXPECT_TRUE(file.Close());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(other, "tial\r\n", 6), 6);
    flock(other, LOCK_UN);
    writer.join();
    close(other);
    EXPECT_EQ(ReadFile(dir / "out.txt"), "partial\r\nnew\r\n");
  }
  // A file this object made and got no record into is removed only while it is empty.
  {
    TempDir dir;
    RecordFile made, other;
    ASSERT_TRUE(made.Open(dir / "out.txt"));
    ASSERT_TRUE(other.Open(dir / "out.txt"));
    ASSERT_TRUE(other.AppendRecord("other's"));
    ASSERT_TRUE(other.Close());
    ASSERT_TRUE(made.Close());
    EXPECT_EQ(ReadFile(dir / "out.txt"), "other's\r\n");
  }
  // Removed while another writer had it open: that writer's records go to the path all the same.
  {
    TempDir dir;
    RecordFile made, other;
    ASSERT_TRUE(made.Open(dir / "out.txt"));
    ASSERT_TRUE(other.Open(dir / "out.txt"));
    ASSERT_TRUE(made.Close());
    ASSERT_TRUE(other.AppendRecord("other's"));
    ASSERT_TRUE(other.Close());
    EXPECT_EQ(ReadFile(dir / "out.txt"), "other's\r\n");
  }
}

// Sets the file-size limit (ulimit -f) for the test process and restores it afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    const rlimit limit{bytes, saved_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RecordFile, FailedWriteIsCutBackToTheLastWholeRecord) {
  TempDir dir;
  const std::string path = dir / "out.txt";
  // One record at a time, and runs of 100,000 records (1.5 MB) at once.
  for (const int run : {1, 100000}) {
    SCOPED_TRACE(run);
    WriteFile(path, "earlier\r\n");
    std::string records;
    bool failed = false;
    {
      const FileSizeLimit limit(5 << 19);  // 2.5 MiB: two blocks go in whole, the third does not
      RecordFile file;
      ASSERT_TRUE(file.Open(path));
      for (int i = 0; i < 400000 && !failed; i += run) {
        const size_t from = records.size();
        for (int k = i; k < i + run; ++k) {
          char line[16];
          std::snprintf(line, sizeof line, "record-%06d", k);
          records += std::string(line) + "\r\n";
        }
        const std::string_view added = std::string_view(records).substr(from);
        failed = run == 1 ? !file.AppendRecord(added.substr(0, added.size() - 2))
                          : !file.AppendRecords(added);
      }
      failed |= !file.Close();
      EXPECT_EQ(file.error_number(), EFBIG);
      EXPECT_EQ(file.error(), "File too large");
    }
    EXPECT_TRUE(failed);  // the process was not ended by SIGXFSZ
    const std::string now = ReadFile(path);
    EXPECT_TRUE(KeptThenWholeRecords("earlier\r\n", now, records, "\r\n"));
    // Every whole record up to the limit stays, also those of the block that failed.
    EXPECT_GT(now.size(), size_t{5 << 19} - std::string_view("record-000000\r\n").size());
  }

  // A file created for records that never got in is removed again.
  {
    const FileSizeLimit limit(1000);
    RecordFile file;
    ASSERT_TRUE(file.Open(dir / "new.txt"));
    EXPECT_TRUE(file.AppendRecord(std::string(2000, 'x')));
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(file.error_number(), EFBIG);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new.txt"));
}

// The same in UTF-16: the file made starts with its mark, and a failed write is cut back to the
// end of a whole record in code units, though the bytes of a line's characters hold CR and LF
// (U+0A0D is 0D 0A in little-endian order).
TEST(RecordFile, FailedUtf16WriteIsCutBackToAWholeRecordInCodeUnits) {
  using namespace std::string_literals;
  TempDir dir;
  const std::string path = dir / "out16.txt";
  const std::string end = "\r\0\n\0"s;
  RecordFormat format;
  format.end = end;
  format.unit = 2;
  format.start = "\xff\xfe";
  std::string record;
  bool failed = false;
  {
    const FileSizeLimit limit(5 << 19);
    RecordFile file;
    ASSERT_TRUE(file.Open(path, format));
    for (int i = 0; i < 200000 && !failed; ++i) {
      std::string line;
      char text[16];
      std::snprintf(text, sizeof text, "r%05d", i % 100000);
      for (const char* c = text; *c; ++c) line += std::string{*c, '\0'};
      line += "\x0d\x0a"s;  // U+0A0D
      record = line + end;
      failed = !file.AppendRecord(line);
    }
    failed |= !file.Close();
    EXPECT_EQ(file.error_number(), EFBIG);
  }
  EXPECT_TRUE(failed);
  const std::string now = ReadFile(path);
  ASSERT_GE(now.size(), 2u);
  EXPECT_EQ(now.substr(0, 2), "\xff\xfe");
  EXPECT_EQ((now.size() - 2) % record.size(), 0u) << now.size();
  EXPECT_EQ(now.substr(now.size() - end.size()), end);
  EXPECT_GT(now.size(), size_t{5 << 19} - record.size());
}

TEST(RecordPath, OnlyAWritableRegularFileOrAFreeNameCanTakeRecords) {
  TempDir dir;
  WriteFile(dir / "plain.txt", "x");
  mkfifo((dir / "pipe").c_str(), 0644);
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink("/dev/full", dir.path() / "full");
  std::filesystem::create_symlink(dir / "plain.txt", dir.path() / "link");
  std::filesystem::create_symlink(dir / "nowhere/x", dir.path() / "dangling");
  const struct {
    std::string path;
    int error_number;
  } cases[] = {
      {dir / "plain.txt", 0},
      {dir / "free.txt", 0},
      {dir / "link", 0},
      {dir / "pipe", kNotRegularFile},
      {dir / "full", kNotRegularFile},
      {"/dev/null", kNotRegularFile},
      {dir / "folder", EISDIR},
      {dir / "dangling", ENOENT},
      {dir / "missing/x.txt", ENOENT},
      {dir / "plain.txt/x.txt", ENOTDIR},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckRecordPath(c.path), c.error_number) << c.path;
}

TEST(ResultFiles, ManyRecordsGoOutOnTwoThreadsInOrderAfterEarlierContents) {
  TempDir dir;
  const std::string text = NumberedLines(100000, 40000);  // enough lines for two writers
  const DedupResult result = Deduplicate(text);
  WriteFile(dir / kOnceFileName, "earlier\r\n");
  // The writing is heard from as it goes, not only at its start.
  std::vector<double> written;
  const ProgressCallback progress = [&](Phase phase, double fraction) {
    if (phase == Phase::kWriting) written.push_back(fraction);
  };
  EXPECT_TRUE(
      WriteResultFiles(dir.path().string(), text, result, TextEncoding::kBytes, &progress).empty());
  EXPECT_TRUE(
      std::any_of(written.begin(), written.end(), [](double f) { return f > 0.4 && f < 0.6; }));
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  ResultTexts expected = RecordsOf(text, result);
  expected.once = "earlier\r\n" + expected.once;
  EXPECT_TRUE(ReadResults(dir.path().string()) == expected);
}

// Lines that stand side by side in the text go out with their separators as they stand: runs
// broken by repeats, blank lines and lines of the other file, a last line without a separator,
// lines that hold the other separator's CR, and runs longer than half a block.
TEST(ResultFiles, RunsOfNeighbouringLinesAreTheRecordsLineByLine) {
  std::string long_run;
  for (int i = 0; i < 60000; ++i) long_run += "line " + std::to_string(i) + "\r\n";
  const struct {
    const char* name;
    std::string text;
    Newline newline;
  } cases[] = {
      {"runs broken", "a\r\nb\r\na\r\n\r\nc\r\nd\r\nab\r\ne\r\nb", Newline::kAuto},
      {"last line without separator", "x\r\ny\r\nz", Newline::kAuto},
      {"last line repeated", "x\r\ny\r\nx", Newline::kAuto},
      {"lf", "a\nb\n\nc\na\nd\n", Newline::kAuto},
      {"cr kept in lf lines", "a\r\nb\r\na\r\nc", Newline::kLf},
      {"long runs", long_run + "x\r\n" + long_run.substr(0, 700000) + "y", Newline::kAuto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / kDistinctFileName, "earlier\r\n");
    const DedupResult result = Deduplicate(c.text, {.newline = c.newline});
    EXPECT_TRUE(WriteResultFiles(dir.path().string(), c.text, result, TextEncoding::kBytes, nullptr)
                    .empty());
    ResultTexts expected = RecordsOf(c.text, result);
    expected.distinct = "earlier\r\n" + expected.distinct;
    const ResultTexts got = ReadResults(dir.path().string());
    EXPECT_EQ(Visible(got.distinct), Visible(expected.distinct));
    EXPECT_EQ(Visible(got.again), Visible(expected.again));
    EXPECT_EQ(Visible(got.once), Visible(expected.once));
  }
}

class RunFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { InitSharedState(); }
  void TearDown() override { ReleaseSharedState(); }
  TempDir dir_;
};

// What the window needs to show the reasons in its own words: every failed file, with its
// errno or code, before anything was created.
TEST_F(RunFailureTest, OutcomeListsEveryFileThatCannotTakeRecords) {
  ReplaceImportedText(ByteBuffer("a\r\nb\r\na\r\n"));
  mkfifo((dir_ / kAgainFileName).c_str(), 0644);
  std::filesystem::create_directory(dir_.path() / kOnceFileName);
  const RunOutcome outcome = RunDeduplicationInto(dir_.path().string());
  const std::vector<FileFailure> expected = {
      {std::string(kAgainFileName), kNotRegularFile, "not a regular file"},
      {std::string(kOnceFileName), EISDIR, SystemReason(EISDIR)}};
  EXPECT_EQ(outcome.file_failures, expected);
  EXPECT_EQ(outcome.error,
            "结果文件夹 " + dir_.path().string() +
                "：出现过重复.txt：not a regular file；未出现过重复.txt：Is a directory");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kDistinctFileName));
  EXPECT_EQ(DescribeFailuresEn(outcome.file_failures),
            "出现过重复.txt: not a regular file; 未出现过重复.txt: Is a directory");
}

// The memory check can be wrong; an allocation that fails all the same ends the run as a
// memory failure, and the result files stay as they were.
TEST_F(RunFailureTest, AllocationFailingMidRunIsAMemoryFailureAndTouchesNoFile) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers reserve terabytes of address space";
  ReplaceImportedText(ByteBuffer(NumberedLines(3000000, 1000000)));
  WriteFile(dir_ / kDistinctFileName, "kept\r\n");
  EXPECT_EQ(RunInChild([&] {
              EngineOptions options;
              options.progress = [](Phase phase, double) {
                if (phase != Phase::kSplitting) return;
                // From here on no new memory can be mapped.
                const std::string status = ReadFile("/proc/self/status");
                const rlim_t now = std::stoull(status.substr(status.find("VmSize:") + 7)) * 1024;
                const rlimit as{now, RLIM_INFINITY};
                setrlimit(RLIMIT_AS, &as);
              };
              const RunOutcome outcome = RunDeduplicationInto(dir_.path().string(), options);
              if (outcome.out_of_memory && outcome.error_number == kNotEnoughMemory &&
                  outcome.error == "内存不足") {
                return 0;
              }
              std::fprintf(stderr, "run outcome: %s\n", outcome.error.c_str());
              return 1;
            }),
            0);
  EXPECT_EQ(ReadFile(dir_ / kDistinctFileName), "kept\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kAgainFileName));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kOnceFileName));
}

}  // namespace
}  // namespace quillmere::testing
