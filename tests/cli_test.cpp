// quillmere-cli as scripts use it: real files, pipes and terminals, real exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "core/memory_need.h"
#include "core/result_files.h"
#include "tests/cli_process.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"
#include "tests/utf16_text.h"

namespace quillmere::testing {
namespace {

using namespace std::string_literals;

// exit_code is -1 when a signal ended the program, as WaitForExit reports it.
struct CliResult {
  int exit_code;
  std::string out, err;
};

// How the text reaches standard input: not at all, through a pipe, or as a regular file.
enum class Input { kNone, kPipe, kFile };

// O_TRUNC drops what an earlier run in the same directory left. O_CLOEXEC closes the original
// descriptor in the child at exec, while the copy dup2 makes on 0, 1 or 2 stays open, because dup2
// does not pass the flag on.
int OpenForWriting(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Runs the program in `scratch`; standard output and error are collected through files.
CliResult RunCli(const std::vector<std::string>& args, const TempDir& scratch,
                 std::string_view input = {}, Input how = Input::kNone) {
  signal(SIGPIPE, SIG_IGN);  // a program that stops reading early must not end the test
  const std::string out_path = scratch / ".stdout", err_path = scratch / ".stderr";
  // Files rather than pipes take the output: the program can write any amount while this function
  // is still busy feeding its input, so neither side can block on the other.
  CliStreams streams{-1, OpenForWriting(out_path), OpenForWriting(err_path)};
  int feed = -1;
  if (how == Input::kFile) {
    WriteFile(scratch / ".stdin", input);
    streams.in = open((scratch / ".stdin").c_str(), O_RDONLY | O_CLOEXEC);
  } else if (how == Input::kPipe) {
    int ends[2];
    // Without O_CLOEXEC the child would inherit the write end of its own standard input and never
    // see the end of the text.
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    streams.in = ends[0];
    feed = ends[1];
  }
  const pid_t pid = StartCli(args, scratch.path().string(), streams);
  // These copies must be closed before the feeding starts. If the test still held the pipe's read
  // end, writing to a program that has already quit would block once the pipe is full, instead of
  // failing with EPIPE.
  for (int fd : {streams.in, streams.out, streams.err}) {
    if (fd >= 0) close(fd);
  }
  if (feed >= 0) {
    // The result is ignored on purpose: a program that rejects its arguments or output folder may
    // quit without reading, and the caller judges that by the exit code.
    WriteAll(feed, input);
    // Closing the write end is what gives the program its end of input, so it has to come before
    // the wait; otherwise each process would wait for the other.
    close(feed);
  }
  const int exit_code = WaitForExit(pid);
  return {exit_code, ReadFile(out_path), ReadFile(err_path)};
}

// True when none of the three names exists in dir; other files there, such as the captured
// streams, do not matter.
bool NoResultFiles(const std::filesystem::path& dir) {
  for (std::string_view name : {kDistinctFileName, kAgainFileName, kOnceFileName}) {
    if (std::filesystem::exists(dir / name)) return false;
  }
  return true;
}

// Counts LF bytes, so a last line without a line end is not counted: "a\nb" gives 1.
size_t Lines(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

// The count of one and the final LF together rule out a second message, trailing text or a missing
// line end.
bool IsSummary(std::string_view err) {
  return err.starts_with("quillmere-cli: lines read: ") && Lines(err) == 1 && err.ends_with("\n");
}

// A run appends to result files that already exist, so two equal runs leave each text twice in a
// row.
ResultTexts Doubled(const ResultTexts& once) {
  return {once.distinct + once.distinct, once.again + once.again, once.once + once.once};
}

// scratch_ is the program's working directory and holds inputs and captured streams; out_ is a
// separate result folder. GoogleTest builds a new fixture for each test, so tests do not share
// these two objects.
class CliTest : public ::testing::Test {
 protected:
  TempDir scratch_, out_;
};

TEST_F(CliTest, WritesTheThreeFilesAndAppendsOnTheNextRun) {
  // The s suffix keeps the NUL byte inside the text; a plain literal would be cut off there.
  const std::string text = "b\r\na\r\nb\r\n\xe4\xb8\xad\r\nab\0c\r\n"s;
  WriteFile(scratch_ / "in.txt", text);
  const std::vector<std::string> args = {scratch_ / "in.txt", "--out-dir", out_.path().string()};
  EXPECT_EQ(RunCli(args, scratch_).exit_code, 0);
  EXPECT_EQ(ReadResults(out_.path().string()), LiteralRun(text));
  // The second run spells the option with "=", so one test covers both spellings as well as
  // appending.
  EXPECT_EQ(RunCli({scratch_ / "in.txt", "--out-dir=" + out_.path().string()}, scratch_).exit_code,
            0);
  EXPECT_EQ(ReadResults(out_.path().string()), Doubled(LiteralRun(text)));
}

// Real-looking texts in the encodings people have: nothing is transcoded or normalised.
TEST_F(CliTest, TextsInAnyEncodingComeOutByteForByte) {
  const std::string utf8 =
      "\xe6\x98\xa5\xe7\x9c\xa0\xe4\xb8\x8d\xe8\xa7\x89\xe6\x99\x93\r\n"  // 春眠不觉晓
      "\xe5\xa4\x84\xe5\xa4\x84\xe9\x97\xbb\xe5\x95\xbc\xe9\xb8\x9f\r\n"  // 处处闻啼鸟
      "\xe6\x98\xa5\xe7\x9c\xa0\r\n"                                      // 春眠
      "\xe6\x98\xa5\xe7\x9c\xa0\xe4\xb8\x8d\xe8\xa7\x89\xe6\x99\x93\r\n";
  // The last line repeats the first but has no line end, so it must be recognised as a duplicate
  // without one.
  const std::string gbk =
      "\xb4\xba\xc3\xdf\xb2\xbb\xbe\xf5\xcf\xfe\r\n"  // 春眠不觉晓
      "\xb4\xa6\xb4\xa6\xce\xc5\xcc\xe4\xc4\xf1\r\n"  // 处处闻啼鸟
      "\xc3\xdf\xb2\xbb\r\n\xb4\xba\xc3\xdf\xb2\xbb\xbe\xf5\xcf\xfe";
  // The later texts hold lone CRs beside CR LF, NUL bytes inside and as a whole line, and lines
  // that differ only in leading or trailing spaces, next to an empty one. Trimming, or treating
  // NUL as an end, would change the results.
  const std::string texts[] = {utf8,
                               gbk,
                               "one\ntwo\none\n",
                               "a\rb\r\na\r\nb\r",
                               "x\0y\r\nx\r\n\0\r\nx\0y"s,
                               "  a\r\na\r\na  \r\n\r\n"};
  for (const std::string& text : texts) {
    // A new folder for each text, because results from the previous one would otherwise stay in
    // front.
    TempDir out;
    WriteFile(scratch_ / "in.txt", text);
    const std::vector<std::string> args = {scratch_ / "in.txt", "--out-dir", out.path().string()};
    ASSERT_EQ(RunCli(args, scratch_).exit_code, 0);
    // The separator is worked out from the text as automatic detection should do it, so the LF
    // text is cut differently from the CR LF ones.
    const ResultTexts once = LiteralRun(text, SeparatorFor(text, Newline::kAuto));
    EXPECT_EQ(ReadResults(out.path().string()), once) << Visible(text);
    ASSERT_EQ(RunCli(args, scratch_).exit_code, 0);
    EXPECT_EQ(ReadResults(out.path().string()), Doubled(once)) << Visible(text);
  }
}

// Windows editors' files: a UTF-16 text in its own encoding out, whether into files or printed
// (from a file or standard input); a UTF-8 mark apart from the first line; invalid UTF-16
// refused, with no result file touched.
TEST_F(CliTest, TextsWithAByteOrderMark) {
  // The fourth line is the last character of the repeated first line, so it also occurs inside
  // another line. The final character needs a surrogate pair, which checks that valid pairs are
  // accepted.
  const std::u16string text = u"苹果\r\n香蕉\r\n苹果\r\n果\r\n\U0001F600";
  for (const bool little : {true, false}) {
    TempDir out;
    const std::string file = Utf16File(text, little);
    WriteFile(scratch_ / "in.txt", file);
    ASSERT_EQ(RunCli({scratch_ / "in.txt", "-o", out.path().string()}, scratch_).exit_code, 0);
    const ResultTexts expected = Utf16LiteralRun(text, little);
    EXPECT_EQ(ReadResults(out.path().string()), expected);
    // Without -q the summary still goes to standard error, so standard output can be compared byte
    // for byte with the distinct text.
    const CliResult printed = RunCli({"--print=distinct", "-"}, scratch_, file, Input::kPipe);
    EXPECT_EQ(printed.exit_code, 0);
    EXPECT_EQ(printed.out, expected.distinct);
  }

  // If the mark counted as part of the first line, the later "apple" would differ from it and be
  // printed as well. The expected output has the mark once, in front.
  const CliResult bom = RunCli({"-q", "--print=distinct", "-"}, scratch_,
                               "\xef\xbb\xbf"
                               "apple\nb\napple\n",
                               Input::kPipe);
  EXPECT_EQ(bom.out,
            "\xef\xbb\xbf"
            "apple\nb\n");

  // The mark takes 2 bytes and "ab" takes 4, so the unpaired high surrogate D83D, stored as 3D D8,
  // begins at offset 6. The message counts from one and says byte 7.
  WriteFile(scratch_ / "bad.txt", Utf16Mark(true) + Utf16Bytes(u"ab", true) + "\x3d\xd8");
  const CliResult bad = RunCli({"bad.txt"}, scratch_);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(
      bad.err,
      "quillmere-cli: cannot read bad.txt: not valid UTF-16: an unpaired surrogate at byte 7\n");
  EXPECT_TRUE(NoResultFiles(scratch_.path()));
}

// Substring and whole-line rules disagree on it: "a" stands inside "cab", "ab" inside "cab".
const std::string kCrLfText = "b\r\na\r\nb\r\n\r\ncab\r\nab";
// There is no CR LF in this text: auto has to settle on LF, and forcing crlf turns the whole text
// into a single line.
const std::string kLfText = "ab\ncab\nab x\nb\n\nb\nx";
// CR LF and LF both: auto cuts at CR LF, lf leaves the CR on the lines.
const std::string kMixedText = "a\r\nb\na\r\nb";

// One row of the option table. The fields with defaults can be left off at the end of a row, which
// then expects no standard output and a one-line summary on standard error.
struct OptionCase {
  std::string name;
  std::vector<std::string> args;  // "IN" is the input file's name, "OUT" the result folder
  std::string text;
  Input input = Input::kNone;        // kNone: the text is in the file IN
  std::optional<ResultTexts> files;  // in OUT, or the working folder; none: no result file
  std::string out = {};              // standard output
  bool quiet = false;
  std::string file_name = "in.txt";
};

// Each option alone and together; every case would come out differently with the option broken.
TEST_F(CliTest, EachOptionAloneAndCombined) {
  // The expected texts that several rows share; rows with another separator or with whole-line
  // matching compute their own.
  const ResultTexts crlf = LiteralRun(kCrLfText);
  const ResultTexts lf = LiteralRun(kLfText, "\n");
  // Two rows are edge cases. Empty standard input must succeed and create no result file. The last
  // row names its input file "-q", which would be taken for the quiet option if "--" did not end
  // the options.
  const std::vector<OptionCase> cases = {
      {"defaults", {"IN"}, kCrLfText, Input::kNone, crlf},
      {"out_dir", {"IN", "--out-dir", "OUT"}, kCrLfText, Input::kNone, crlf},
      {"out_dir_joined", {"--out-dir=OUT", "IN"}, kCrLfText, Input::kNone, crlf},
      {"o", {"-o", "OUT", "IN"}, kCrLfText, Input::kNone, crlf},
      {"newline_auto_finds_lf", {"IN", "--newline=auto"}, kLfText, Input::kNone, lf},
      {"newline_lf",
       {"IN", "--newline=lf"},
       kMixedText,
       Input::kNone,
       LiteralRun(kMixedText, "\n")},
      {"newline_crlf",
       {"IN", "--newline", "crlf"},
       kLfText,
       Input::kNone,
       LiteralRun(kLfText, "\r\n")},
      {"whole_lines",
       {"IN", "--whole-lines"},
       kCrLfText,
       Input::kNone,
       LiteralWholeLineRun(kCrLfText, "\r\n")},
      {"whole_lines_lf",
       {"--whole-lines", "--newline=lf", "IN", "-o", "OUT"},
       kMixedText,
       Input::kNone,
       LiteralWholeLineRun(kMixedText, "\n")},
      {"stdin_pipe", {"-"}, kCrLfText, Input::kPipe, crlf},
      {"stdin_file", {"-", "-o", "OUT"}, kLfText, Input::kFile, lf},
      {"stdin_empty", {"-"}, "", Input::kPipe, std::nullopt},
      {"print_distinct",
       {"--print=distinct", "IN"},
       kCrLfText,
       Input::kNone,
       std::nullopt,
       crlf.distinct},
      {"print_again",
       {"IN", "--print=again", "-o", "OUT"},
       kCrLfText,
       Input::kNone,
       std::nullopt,
       crlf.again},
      {"print_once", {"--print", "once", "IN"}, kCrLfText, Input::kNone, std::nullopt, crlf.once},
      {"print_all_together",
       {"--print=again", "--whole-lines", "--newline=lf", "-q", "-"},
       kMixedText,
       Input::kPipe,
       std::nullopt,
       LiteralWholeLineRun(kMixedText, "\n").again,
       true},
      {"print_lf_from_stdin", {"--print=once", "-"}, kLfText, Input::kFile, std::nullopt, lf.once},
      {"quiet", {"--quiet", "IN"}, kCrLfText, Input::kNone, crlf, "", true},
      {"q", {"IN", "-q", "-o", "OUT"}, kLfText, Input::kNone, lf, "", true},
      {"double_dash_ends_options", {"--", "IN"}, kCrLfText, Input::kNone, crlf, "", false, "-q"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories are new for each case: runs append, and a file left by one case would also
    // spoil the next case's check that nothing was written.
    TempDir scratch, out;
    std::vector<std::string> args = c.args;
    bool to_out = false;
    for (std::string& arg : args) {
      // "IN" has to be the whole argument, while "OUT" is searched for inside it, so
      // "--out-dir=OUT" becomes "--out-dir=" followed by the real path.
      if (arg == "IN") arg = c.file_name;
      const size_t at = arg.find("OUT");
      if (at == std::string::npos) continue;
      arg.replace(at, 3, out.path().string());
      to_out = true;
    }
    // In the standard-input cases the named file is not created, so the text can reach the program
    // only through the stream.
    if (c.input == Input::kNone) WriteFile(scratch / c.file_name, c.text);
    const CliResult r = RunCli(args, scratch, c.text, c.input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.quiet) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(IsSummary(r.err)) << r.err;
    }
    // With no output option the results belong in the working directory, which is scratch.
    const std::filesystem::path results = to_out ? out.path() : scratch.path();
    if (c.files) {
      EXPECT_EQ(ReadResults(results.string()), *c.files);
    } else {
      EXPECT_TRUE(NoResultFiles(results));
    }
    // The directory that was not chosen must stay free of results. This catches an output option
    // that is accepted but ignored, or results written to both places.
    EXPECT_TRUE(NoResultFiles(to_out ? scratch.path() : out.path()));
  }
}

// An LF file deduplicated as awk's classic one-liner does it (blank lines aside, which are
// never written): through the files and through --print.
TEST_F(CliTest, LfFileMatchesAwk) {
  std::string text;
  // A fixed seed and unsigned arithmetic that wraps give the same text on each run.
  uint64_t state = 12345;
  const char* words[] = {"apple", "pear", "app", "le", "plum", "pea", "r", "apple pear"};
  for (int i = 0; i < 20000; ++i) {
    // Lines have one to three words out of eight, so at most 8 + 64 + 512 = 584 different lines
    // occur among 20000 and repeats are plentiful.
    for (int w = 0; w < 1 + i % 3; ++w) {
      // The word is picked from the high bits of the state, because the low bits of a generator
      // modulo a power of two repeat after short periods.
      state = state * 6364136223846793005u + 1442695040888963407u;
      text += (w ? " " : "") + std::string(words[(state >> 33) % 8]);
    }
    text += '\n';
  }
  // mawk ends its last output line with LF even when the input did not, so the program has to add
  // one too for the outputs to match.
  text += "no final line end";
  WriteFile(scratch_ / "in.txt", text);
  // The count a[$0] is zero the first time a line is seen, so the negated test prints each
  // different line once, in order of first appearance. The single quotes keep the shell from
  // expanding $0.
  FILE* awk = popen(("mawk '!a[$0]++' " + (scratch_ / "in.txt")).c_str(), "r");
  ASSERT_NE(awk, nullptr);
  std::string expected;
  char block[4096];
  for (size_t n; (n = fread(block, 1, sizeof block, awk)) > 0;) expected.append(block, n);
  ASSERT_EQ(pclose(awk), 0) << "mawk is needed";
  // Guards the comparison itself: an empty or tiny reference output would prove little.
  ASSERT_GT(Lines(expected), 100u);

  const CliResult files = RunCli({"in.txt", "--newline=lf", "-o", out_.path()}, scratch_);
  ASSERT_EQ(files.exit_code, 0) << files.err;
  // Words such as "app", "le" and "r" stand inside others, so a distinct list that also dropped
  // lines contained in longer ones would differ here.
  EXPECT_EQ(ReadResults(out_.path().string()).distinct, expected);
  const CliResult printed =
      RunCli({"--newline=lf", "--print=distinct", "-"}, scratch_, text, Input::kPipe);
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(printed.out, expected);
}

// The numbers and destination read back from the summary line, in the order in which the line
// gives them.
struct Summary {
  uint64_t lines, distinct, again, once, blank;
  double seconds;
  std::string written_to;
};

// Returns no value unless all seven conversions succeed, so a change in the wording before any of
// them shows up as a parse failure.
std::optional<Summary> ParseSummary(const std::string& err) {
  Summary s{};
  // The format reads at most 4095 characters, which leaves room for the terminating NUL, and it
  // stops at LF, so a path with spaces is kept whole.
  char where[4096] = {};
  if (std::sscanf(err.c_str(),
                  "quillmere-cli: lines read: %" SCNu64 ", distinct: %" SCNu64
                  ", occur again: %" SCNu64 ", once: %" SCNu64 ", blank lines skipped: %" SCNu64
                  ", seconds: %lf, written to: %4095[^\n]",
                  &s.lines, &s.distinct, &s.again, &s.once, &s.blank, &s.seconds, where) != 7) {
    return std::nullopt;
  }
  s.written_to = where;
  return s;
}

TEST_F(CliTest, SummaryCountsWhatTheFilesHold) {
  std::string text;
  // The numbers wrap at 2500, so w0 to w499 occur twice and the other 2000 words once. An extra
  // blank line follows each i divisible by 7, from 0 to 2996, which makes 429 of them.
  for (int i = 0; i < 3000; ++i) text += "w" + std::to_string(i % 2500) + (i % 7 ? "\n" : "\n\n");
  WriteFile(scratch_ / "in.txt", text);
  const CliResult r = RunCli({"in.txt", "--whole-lines", "-o", out_.path()}, scratch_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::optional<Summary> s = ParseSummary(r.err);
  ASSERT_TRUE(s) << r.err;
  const std::vector<std::string_view> pieces = SplitText(text, "\n");
  // The files are compared with the reference first, so the line counts taken from them below can
  // serve as expected values.
  ASSERT_EQ(ReadResults(out_.path().string()), LiteralWholeLineRun(text, "\n"));
  const ResultTexts files = ReadResults(out_.path().string());
  EXPECT_EQ(s->lines, pieces.size());
  EXPECT_EQ(s->blank, static_cast<uint64_t>(std::count(pieces.begin(), pieces.end(), "")));
  EXPECT_EQ(s->distinct, Lines(files.distinct));
  EXPECT_EQ(s->again, Lines(files.again));
  EXPECT_EQ(s->once, Lines(files.once));
  // With nonzero classes, a summary that printed zeros throughout could not pass.
  EXPECT_GT(s->again, 0u);
  EXPECT_GT(s->once, 0u);
  EXPECT_GE(s->seconds, 0.0);
  EXPECT_EQ(s->written_to, out_.path().string());

  // Printing one class must not change the counts, and the destination is then named in words
  // instead of as a path.
  const CliResult printed = RunCli({"in.txt", "--whole-lines", "--print=once"}, scratch_);
  const std::optional<Summary> p = ParseSummary(printed.err);
  ASSERT_TRUE(p) << printed.err;
  EXPECT_EQ(p->once, Lines(printed.out));
  EXPECT_EQ(p->written_to, "standard output");

  const CliResult here = RunCli({"in.txt", "-o", "."}, scratch_);
  const std::optional<Summary> h = ParseSummary(here.err);
  ASSERT_TRUE(h) << here.err;
  // A relative folder is reported as a full path, so "." shows up as the scratch directory.
  EXPECT_EQ(h->written_to, scratch_.path().string());
}

// `| head`: the reader goes away after a little; the program ends at once, quietly, with 0.
TEST_F(CliTest, PrintIntoAPipeClosedEarlyEndsQuietly) {
  std::string text;
  // This makes about 4.7 MB, far more than a pipe holds by default on Linux, so the program is
  // still writing when the reader leaves.
  for (int i = 0; i < 400000; ++i) text += "line " + std::to_string(i) + "\n";
  WriteFile(scratch_ / "in.txt", text);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int err = OpenForWriting(scratch_ / ".stderr");
  const pid_t pid = StartCli({"--print=distinct", "in.txt"}, scratch_.path(), {-1, ends[1], err});
  // The test gives up its own write end; otherwise the read loop below would hang instead of
  // failing if the program ended early.
  close(ends[1]);
  close(err);
  std::string head(4096, '\0');
  size_t got = 0;
  // A read from a pipe may return less than was asked for, so the loop collects pieces until 4096
  // bytes are there. A zero means the output ended too soon and fails the test.
  while (got < head.size()) {
    const ssize_t n = read(ends[0], head.data() + got, head.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  // This was the last read end, so the program's next write to the pipe fails.
  close(ends[0]);
  // Death by SIGPIPE would come back as -1, so the zero proves that the program ended by itself.
  EXPECT_EQ(WaitForExit(pid), 0);
  EXPECT_EQ(ReadFile(scratch_ / ".stderr"), "");
  // No line occurs twice, so the distinct output is the input text itself and its beginning can be
  // compared directly.
  EXPECT_TRUE(text.starts_with(head));
  EXPECT_TRUE(NoResultFiles(scratch_.path()));
}

TEST_F(CliTest, UnwritableStandardOutputFails) {
  // Writes to /dev/full fail with ENOSPC, which stands in for a full disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteFile(scratch_ / "in.txt", "a\r\nb");
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int err = OpenForWriting(scratch_ / ".stderr");
  const pid_t pid = StartCli({"--print=distinct", "in.txt"}, scratch_.path(), {-1, full, err});
  close(full);
  close(err);
  // The output is only a few bytes, so a program that buffers it meets the error at the final
  // flush, and that failure must still set the exit code.
  EXPECT_EQ(WaitForExit(pid), 1);
  EXPECT_EQ(ReadFile(scratch_ / ".stderr"),
            "quillmere-cli: cannot write standard output: No space left on device\n");
}

TEST_F(CliTest, UnreadableFileTouchesNoResultFile) {
  // The second input is a directory: on Linux it can be opened for reading, but reading from it
  // then fails, which is a different path from a missing file.
  for (const std::string& input : {scratch_ / "missing.txt", scratch_.path().string()}) {
    const CliResult r = RunCli({input, "--out-dir", out_.path().string()}, scratch_);
    EXPECT_EQ(r.exit_code, 1) << input;
    EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_TRUE(NoResultFiles(out_.path()));
  }
  // Standard input that cannot be read: here a directory.
  const int directory = open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = OpenForWriting(scratch_ / ".stderr");
  // StartCli is used directly because RunCli can supply only a pipe or a regular file as standard
  // input.
  const pid_t pid = StartCli({"-", "-o", out_.path()}, scratch_.path(), {directory, -1, err});
  close(directory);
  close(err);
  EXPECT_EQ(WaitForExit(pid), 1);
  EXPECT_EQ(ReadFile(scratch_ / ".stderr"),
            "quillmere-cli: cannot read standard input: Is a directory\n");
  EXPECT_TRUE(NoResultFiles(out_.path()));
}

TEST_F(CliTest, UnwritableResultFileFails) {
  WriteFile(scratch_ / "in.txt", "a\r\nb");
  // A directory under the result file's name makes opening it for writing fail even for root, whom
  // permission bits would not stop. It stays in place for the later runs in this test.
  std::filesystem::create_directory(out_.path() / kOnceFileName);
  CliResult r = RunCli({scratch_ / "in.txt", "--out-dir", out_.path().string()}, scratch_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(std::string(kOnceFileName)), std::string::npos) << r.err;
  // One result path that cannot be written must keep the other files from being created too.
  EXPECT_FALSE(std::filesystem::exists(out_.path() / kDistinctFileName));

  // Here the output folder is the input file itself; its content is checked afterwards to show
  // that it was not overwritten.
  r = RunCli({scratch_ / "in.txt", "--out-dir", scratch_ / "in.txt"}, scratch_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillmere-cli: cannot write result files in " + (scratch_ / "in.txt") +
                       ": Not a directory\n");
  EXPECT_EQ(ReadFile(scratch_ / "in.txt"), "a\r\nb");

  r = RunCli({"in.txt", "-o", "missing"}, scratch_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "quillmere-cli: cannot write result files in missing: No such file or directory\n");
  // A missing output folder is an error and is not created on the way.
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "missing"));

  // A folder named "-" is a folder, not standard input.
  r = RunCli({"in.txt", "-o", "-"}, scratch_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillmere-cli: cannot write result files in -: No such file or directory\n");

  // The result paths are checked before the input is read (which could take long, or here
  // fail on its own).
  r = RunCli({"missing.txt", "-o", out_.path().string()}, scratch_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillmere-cli: cannot write result files in " + out_.path().string() + ": " +
                       std::string(kOnceFileName) + ": Is a directory\n");
  // One MiB is more than a pipe holds by default, so feeding it to a program that quits unread
  // would block if the read end were still open or raise SIGPIPE if that were not ignored. RunCli
  // takes care of both.
  r = RunCli({"-", "-o", out_.path().string()}, scratch_, std::string(1 << 20, 'x'), Input::kPipe);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(std::string(kOnceFileName) + ": Is a directory"), std::string::npos);
}

// A run the address space cannot hold is refused before anything is written, in one line.
TEST_F(CliTest, RunTooLargeForMemoryIsRefused) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers reserve terabytes of address space";
  std::string text;
  char line[16];
  for (uint32_t i = 0; i < 2'000'000; ++i) {
    // The product wraps modulo 2^32 and scatters the numbers. Seven digits, CR LF and the NUL take
    // 10 bytes, which fit into line.
    std::snprintf(line, sizeof line, "%07u\r\n", (i * 2654435761u) % 10'000'000u);
    text += line;
  }
  // Two million lines of 9 bytes make 18,000,000 bytes, well below the limit of 104,857,600, so
  // the text by itself would fit; the need reported includes the work on its many short lines.
  WriteFile(scratch_ / "in.txt", text);
  WriteFile(scratch_ / ".stdin", text);
  const std::vector<std::vector<std::string>> runs = {{"in.txt", "-o", out_.path()},
                                                      {"--print=distinct", "-"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Opened anew for each run, so that reading starts at the beginning of the text.
    const int in = open((scratch_ / ".stdin").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = OpenForWriting(scratch_ / ".stdout");
    const int err = OpenForWriting(scratch_ / ".stderr");
    const pid_t pid = StartCli(args, scratch_.path(), {in, out, err}, rlim_t{100} << 20);
    for (int fd : {in, out, err}) close(fd);
    EXPECT_EQ(WaitForExit(pid), 1);
    const std::string message = ReadFile(scratch_ / ".stderr");
    EXPECT_TRUE(message.starts_with("quillmere-cli: not enough memory: needs ")) << message;
    EXPECT_EQ(Lines(message), 1u) << message;
    // Empty standard output shows that the refusal came before the first line was printed, not
    // partway through.
    EXPECT_EQ(ReadFile(scratch_ / ".stdout"), "");
    EXPECT_TRUE(NoResultFiles(out_.path()));
    EXPECT_TRUE(NoResultFiles(scratch_.path()));
  }
}

// Under an address-space limit of `limit` bytes, `text` as the file in.txt or through a pipe on
// standard input: the exit code and standard error.
CliResult RunUnderAddressSpace(rlim_t limit, bool piped, std::string_view text,
                               const TempDir& scratch, const TempDir& out) {
  signal(SIGPIPE, SIG_IGN);  // a program that stops reading early must not end the test
  const int err = OpenForWriting(scratch / ".stderr");
  int ends[2] = {-1, -1};
  // Without a pipe both ends stay -1, and StartCli then connects standard input to /dev/null.
  if (piped) EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const std::vector<std::string> args = {piped ? "-" : "in.txt", "-q", "-o", out.path()};
  const pid_t pid = StartCli(args, scratch.path(), {ends[0], -1, err}, limit);
  close(err);
  if (piped) {
    // Closed before writing for the same reason as in RunCli: a run refused for lack of memory has
    // to end WriteAll, not block it.
    close(ends[0]);
    WriteAll(ends[1], text);
    close(ends[1]);
  }
  const int exit_code = WaitForExit(pid);
  // Results are removed after each run, so repeated runs do not append to growing files. Removing
  // a file that does not exist is not an error here.
  for (std::string_view name : {kDistinctFileName, kAgainFileName, kOnceFileName}) {
    std::filesystem::remove(out.path() / name);
  }
  return {exit_code, "", ReadFile(scratch / ".stderr")};
}

// Standard input is read into a buffer that grows in place, not into a copy twice as large
// beside the old one: the same text passes through a pipe wherever it passes as a file. When
// even reading it does not fit, the message gives amounts, as for a file.
TEST_F(CliTest, StandardInputNeedsNoMoreMemoryThanAFile) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers reserve terabytes of address space";
  std::string text;
  // The shift binds tighter than the comparison, so there are 49152 lines. Each has 9 digits, 989
  // letters and CR LF, 1000 bytes in all, and the number keeps the lines different.
  for (int i = 0; i < 48 << 10; ++i) {  // 48 MB in long lines: the text is most of the need
    char head[16];
    std::snprintf(head, sizeof head, "%09d", i);
    text.append(head).append(989, 'x').append("\r\n");
  }
  WriteFile(scratch_ / "in.txt", text);
  // The least address space, within 2 MB, in which the file passes.
  rlim_t fails = 32 << 20, passes = 1 << 30;
  // The search relies on the upper bound passing, so that is checked first. The lower bound of 32
  // MiB is smaller than the text of 49,152,000 bytes.
  ASSERT_EQ(RunUnderAddressSpace(passes, false, text, scratch_, out_).exit_code, 0);
  // The limit in passes has been seen to work and the one in fails is taken not to; each step
  // moves one of them to the middle. The gap shrinks from 992 MiB to below 2 MiB in nine runs.
  while (passes - fails > (2 << 20)) {
    const rlim_t middle = (fails + passes) / 2;
    (RunUnderAddressSpace(middle, false, text, scratch_, out_).exit_code == 0 ? passes : fails) =
        middle;
  }
  // The same limit with the same text, now through a pipe: growing the buffer by copying would
  // need old and new storage at once and fail here.
  const CliResult piped = RunUnderAddressSpace(passes, true, text, scratch_, out_);
  EXPECT_EQ(piped.exit_code, 0) << "passes as a file in " << (passes >> 20) << " MB: " << piped.err;

  // Half the text's room: the first part of it is read, the rest does not fit.
  const uint64_t whole = text.size() + RunMemoryNeed(text.size(), 48 << 10);
  // Taking whole from passes leaves roughly what the process uses apart from the text and the work
  // on it. Adding half the text, 24,576,000 bytes, gives room to begin reading but not to finish.
  const CliResult short_of_room =
      RunUnderAddressSpace(passes - whole + text.size() / 2, true, text, scratch_, out_);
  EXPECT_EQ(short_of_room.exit_code, 1);
  // The wording is "at least" because the full length of a pipe's content is not known until its
  // end.
  EXPECT_TRUE(short_of_room.err.starts_with(
      "quillmere-cli: cannot read standard input: not enough memory: needs at least "))
      << short_of_room.err;
  EXPECT_NE(short_of_room.err.find(", the address-space limit leaves "), std::string::npos);
}

// Standard input that takes two seconds to arrive, as from a slow producer: long enough for
// the progress bar. Standard error is a pseudo-terminal or a file.
std::string StandardErrorOfSlowRun(const std::vector<std::string>& args, bool terminal,
                                   const TempDir& scratch) {
  // The pipe on standard input stays open for the whole pause, so the program has to wait for more
  // text.
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe failed";
  int err = -1, terminal_side = -1;
  if (terminal) {
    termios raw{};
    cfmakeraw(&raw);  // bytes as written, no CR added before LF
    // A fixed width of 100 columns, on which the caller's check of the bar's length depends.
    winsize size{.ws_row = 24, .ws_col = 100};
    if (openpty(&terminal_side, &err, nullptr, &raw, &size) != 0) return "openpty failed";
    // openpty has no argument for close-on-exec, so the flags are set afterwards. A copy of err
    // kept open by the child of a run going on at the same time would delay the end that ReadAll
    // waits for.
    fcntl(terminal_side, F_SETFD, FD_CLOEXEC);
    fcntl(err, F_SETFD, FD_CLOEXEC);
  } else {
    err = OpenForWriting(scratch / ".stderr");
  }
  const pid_t pid = StartCli(args, scratch.path(), {ends[0], -1, err});
  close(ends[0]);
  // The test must drop its copy of the terminal before reading, or the master would never report
  // that the other side is closed.
  close(err);
  // Feeding runs in its own thread because this one has to drain the terminal meanwhile; a full
  // terminal buffer would stall the program.
  std::thread producer([feed = ends[1]] {
    WriteAll(feed, "x\ny\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    WriteAll(feed, "x\n");
    close(feed);
  });
  // Returns once the program has closed its side of the terminal. A file needs no draining and is
  // read after the program has ended.
  std::string shown = terminal ? ReadAll(terminal_side) : "";
  producer.join();
  WaitForExit(pid);
  if (terminal) {
    close(terminal_side);
    return shown;
  }
  return ReadFile(scratch / ".stderr");
}

TEST_F(CliTest, ProgressBarOnlyOnATerminal) {
  // Separate directories, because the three runs overlap in time and would otherwise mix their
  // result files.
  TempDir on_file, quiet;
  // Run side by side, the three pauses of two seconds overlap instead of adding up.
  auto terminal =
      std::async(std::launch::async, [&] { return StandardErrorOfSlowRun({"-"}, true, scratch_); });
  auto file =
      std::async(std::launch::async, [&] { return StandardErrorOfSlowRun({"-"}, false, on_file); });
  auto silenced = std::async(std::launch::async, [&] {
    return StandardErrorOfSlowRun({"-", "--quiet"}, true, quiet);
  });

  // A file gets the summary alone.
  const std::string plain = file.get();
  EXPECT_TRUE(IsSummary(plain)) << Visible(plain);
  // CR and ESC are what the bar uses to redraw itself, so neither may reach a file.
  EXPECT_EQ(plain.find_first_of("\r\x1b"), std::string::npos) << Visible(plain);

  // The terminal gets the bar, with phase and percentage, then sees it erased for the summary.
  const std::string shown = terminal.get();
  const std::string erase = "\r\x1b[K";
  // CR goes back to the first column and ESC [ K clears the row from there. The bar's text follows
  // directly after this sequence.
  const size_t bar = shown.find(erase + "quillmere-cli: [");
  ASSERT_NE(bar, std::string::npos) << Visible(shown);
  // Cuts out the first drawing, from its own erase sequence up to the next one.
  const std::string first_bar = shown.substr(bar, shown.find(erase, bar + 1) - bar);
  EXPECT_NE(first_bar.find("%  reading"), std::string::npos) << Visible(first_bar);
  // The erase sequence takes up no columns, so the text may have 99 bytes, one less than the
  // width. A bar that wrapped onto a second row would not be cleared in full by the one-row erase.
  EXPECT_LE(first_bar.size(), erase.size() + 99) << "wider than the terminal";
  // Whatever follows the last erase is what stays on the screen, and it must be the summary alone.
  const size_t last_erase = shown.rfind(erase);
  EXPECT_TRUE(IsSummary(shown.substr(last_erase + erase.size()))) << Visible(shown);
  // The producer sends x, y and, after the pause, x again, so a count of 3 shows that the late
  // line was waited for.
  EXPECT_EQ(ParseSummary(shown.substr(last_erase + erase.size()))->lines, 3u);

  // Quiet mode has to suppress both the bar and the summary, even on a terminal.
  EXPECT_EQ(silenced.get(), "");
}

// Usage errors: exit 2, one line that names what was wrong, nothing written.
TEST_F(CliTest, UsageErrorsExitTwoNamingTheProblem) {
  // The input file exists, so the failures below come from the arguments and not from reading.
  WriteFile(scratch_ / "in.txt", "a");
  // Pairs of arguments and the text the message must contain. The rows cover unknown options, a
  // second file, bad values, missing or empty values, and values given to options that take none.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "missing FILE"},
      {{"--bogus", "in.txt"}, "'--bogus'"},
      {{"in.txt", "--bogus=1"}, "'--bogus'"},
      {{"-x", "in.txt"}, "'-x'"},
      {{"in.txt", "other.txt"}, "'other.txt'"},
      {{"in.txt", "--newline=cr"}, "'cr' for --newline"},
      {{"in.txt", "--newline"}, "'--newline'"},
      {{"in.txt", "--print=all"}, "'all' for --print"},
      {{"in.txt", "--print"}, "'--print'"},
      {{"in.txt", "--quiet=yes"}, "'--quiet'"},
      {{"in.txt", "--whole-lines=no"}, "'--whole-lines'"},
      {{"in.txt", "-o"}, "'-o'"},
      {{"in.txt", "--out-dir"}, "'--out-dir'"},
      {{"in.txt", "--out-dir="}, "'--out-dir'"},
  };
  for (const auto& [args, named] : cases) {
    const CliResult r = RunCli(args, scratch_);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.err.starts_with("quillmere-cli: ")) << r.err;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(NoResultFiles(scratch_.path()));
}

// Help is an answer, not an error: it goes to standard output with exit code 0, also when a file
// name comes before it.
TEST_F(CliTest, HelpAndVersion) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"in.txt", "--help"}}) {
    const CliResult help = RunCli(args, scratch_);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: quillmere-cli [OPTION]... FILE\n")) << help.out;
    for (const char* option : {"--out-dir=DIR", "--newline=WHICH", "--whole-lines", "--print=CLASS",
                               "--quiet", "--version"}) {
      EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
  }
  const CliResult version = RunCli({"--version"}, scratch_);
  EXPECT_EQ(version.exit_code, 0);
  // QUILLMERE_VERSION is joined with the literals around it at compile time, so it has to be a
  // string literal.
  EXPECT_EQ(version.out, "quillmere-cli (Quillmere) " QUILLMERE_VERSION "\n");
  EXPECT_TRUE(NoResultFiles(scratch_.path()));
}

// What `command` prints on standard output, and whether it exited 0.
std::pair<bool, std::string> Shell(const std::string& command) {
  // popen hands the command to the shell, so quotes, variables and redirections work. Standard
  // error is not captured unless the command itself adds 2>&1.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {false, ""};
  std::string out;
  char block[4096];
  // Output is read to its end before pclose, which waits for the command; a command blocked on a
  // full pipe would never finish.
  for (size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
  return {pclose(pipe) == 0, out};
}

#ifdef QUILLMERE_CLI_MAN
// The fixed width and the UTF-8 locale make the rendering independent of the caller's terminal and
// language, so the phrases and the Chinese file name can be searched for as plain text.
TEST(CliManPage, RendersEveryOption) {
  const auto [ok, page] = Shell("LANG=C.UTF-8 MANWIDTH=80 man -l " QUILLMERE_CLI_MAN " 2>&1");
  ASSERT_TRUE(ok) << page;
  for (const char* text : {"quillmere-cli - remove duplicate lines", "SYNOPSIS", "--out-dir=DIR",
                           "--newline=WHICH", "--whole-lines", "--print=CLASS", "--quiet",
                           "--version", "Exit status:", "EXAMPLES", "过滤重复.txt"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }
}
#endif

// `cmake --install` puts the program, its man page and its bash completion in place.
TEST(CliInstall, ProgramManPageAndCompletion) {
  TempDir root;
  const std::string destdir = root.path().string();
  // DESTDIR is put in front of the /usr prefix, so the files land under the temporary root and the
  // system's own /usr is left alone.
  const auto [installed, log] =
      Shell("DESTDIR=" + destdir +
            " '" CMAKE_COMMAND "' --install '" QUILLMERE_BUILD_DIR "' --prefix /usr 2>&1");
  ASSERT_TRUE(installed) << log;
  const auto [runs, version] = Shell(destdir + "/usr/bin/quillmere-cli --version");
  EXPECT_TRUE(runs);
  EXPECT_TRUE(version.starts_with("quillmere-cli (Quillmere) ")) << version;
#ifdef QUILLMERE_CLI_MAN
  // The installed page must equal the built one byte for byte, so an install step that compressed
  // or changed it would fail here.
  EXPECT_EQ(ReadFile(destdir + "/usr/share/man/man1/quillmere-cli.1"), ReadFile(QUILLMERE_CLI_MAN));
#endif
  const std::string completion = destdir + "/usr/share/bash-completion/completions/quillmere-cli";
  // Imitates a Tab press in a fresh bash: the words are set by hand and the last one is current,
  // so two words give COMP_CWORD 1. The candidates come back joined by spaces, with the LF that
  // echo adds.
  const auto complete = [&](const std::string& words) {
    return Shell("bash -c 'source " + completion + "; COMP_WORDS=(" + words +
                 "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quillmere_cli 2>/dev/null; "
                 "echo \"${COMPREPLY[*]}\"'")
        .second;
  };
  EXPECT_EQ(complete("quillmere-cli --newline="), "auto crlf lf\n");
  // Only one of the printable classes begins with "a", so the candidates have to be filtered by
  // what was typed after the equals sign.
  EXPECT_EQ(complete("quillmere-cli --print=a"), "again\n");
  EXPECT_EQ(complete("quillmere-cli --wh"), "--whole-lines\n");
}

}  // namespace
}  // namespace quillmere::testing
