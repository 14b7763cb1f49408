// quillmere-cli under faults, on real files: a full disk, a file-size limit, paths that are not
// files, kills at random moments while writing, an input that grows while it is read, and
// memory limits. Each case checks the exit code and the message, that every result file holds
// whole records only, and that what the files held before is kept.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "core/distinct_lines.h"
#include "core/line_split.h"
#include "core/memory_need.h"
#include "core/parallel.h"
#include "core/result_files.h"
#include "core/run.h"
#include "core/shared_state.h"
#include "runtime/files.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

constexpr std::string_view kNames[] = {kAgainFileName, kOnceFileName, kDistinctFileName};

const std::string& Of(const ResultTexts& texts, std::string_view name) {
  return name == kDistinctFileName ? texts.distinct
         : name == kAgainFileName  ? texts.again
                                   : texts.once;
}

std::string Sizes(const std::string& dir) {
  std::string sizes;
  for (std::string_view name : kNames) {
    std::error_code error;
    sizes += std::to_string(std::filesystem::file_size(JoinPath(dir, name), error)) + " ";
  }
  return sizes;
}

void MakeSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

class FaultTest : public ::testing::Test {
 protected:
  std::string Input(std::string_view text, std::string_view name = "in.txt") {
    WriteFile(scratch_ / name, text);
    return scratch_ / name;
  }
  ProgramResult Cli(const std::string& input, const std::string& out_dir,
                    const ChildSetup& setup = {}) {
    return RunProgram({QUILLMERE_CLI_PATH, input, "--out-dir", out_dir}, scratch_ / "stderr",
                      setup);
  }
  // The three files a run of `input` gives in an empty folder.
  ResultTexts CleanRun(const std::string& input) {
    TempDir clean;
    const ProgramResult run = Cli(input, clean.path().string());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return ReadResults(clean.path().string());
  }
  std::string Out() const { return out_.path().string(); }

  TempDir scratch_, out_;
};

// A tmpfs of its own, unmounted again with the object.
class SmallDisk {
 public:
  bool Mount(const char* options) {
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options) == 0;
    return mounted_;
  }
  bool Resize(const char* options) {
    return mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT, options) == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  std::string path() const { return dir_.path().string(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

TEST_F(FaultTest, FullDiskCutsEveryFileBackToWholeRecordsAndNamesThemAll) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  SmallDisk disk;
  if (!disk.Mount("size=2m")) GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  const std::string dir = disk.path();
  // Each result file alone is larger than the disk.
  const std::string input = Input(NumberedLines(400000, 200000));
  const ResultTexts run = CleanRun(input);
  std::map<std::string_view, std::string> before = {{kAgainFileName, "earlier\r\n"},
                                                    {kOnceFileName, "left unfinished"},
                                                    {kDistinctFileName, "earlier\r\n"}};
  for (const auto& [name, text] : before) WriteFile(JoinPath(dir, name), text);

  const ProgramResult full = Cli(input, dir);
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.err, "quillmere-cli: cannot write result files in " + dir +
                          ": 出现过重复.txt: No space left on device; 未出现过重复.txt: No space "
                          "left on device; 过滤重复.txt: No space left on device\n");
  for (std::string_view name : kNames) {
    EXPECT_TRUE(
        KeptThenWholeRecords(before[name], ReadFile(JoinPath(dir, name)), Of(run, name), "\r\n"))
        << name;
  }

  // With space freed, the next run starts on a record boundary.
  ASSERT_TRUE(disk.Resize("size=64m"));
  const ProgramResult again = Cli(input, dir);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  for (std::string_view name : kNames) {
    EXPECT_TRUE(KeptThenWholeRecordsThenRun(before[name], ReadFile(JoinPath(dir, name)),
                                            Of(run, name), "\r\n"))
        << name;
  }
}

TEST_F(FaultTest, FileSizeLimitIsFileTooLargeNotASignal) {
  const std::string input = Input(NumberedLines(400000, 200000));
  const ResultTexts run = CleanRun(input);
  for (std::string_view name : kNames) WriteFile(JoinPath(Out(), name), "earlier\r\n");
  ChildSetup setup;
  setup.before_exec = [] {
    // As a shell leaves it: SIGXFSZ at its default action, which ends the process.
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{3 << 19, 3 << 19};  // ulimit -f 1536: a block and a half
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  const ProgramResult limited = Cli(input, Out(), setup);
  EXPECT_EQ(limited.signal, 0);
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_EQ(limited.err, "quillmere-cli: cannot write result files in " + Out() +
                             ": 出现过重复.txt: File too large; 未出现过重复.txt: File too "
                             "large; 过滤重复.txt: File too large\n");
  for (std::string_view name : kNames) {
    const std::string now = ReadFile(JoinPath(Out(), name));
    EXPECT_TRUE(KeptThenWholeRecords("earlier\r\n", now, Of(run, name), "\r\n")) << name;
    // Every whole record up to the limit stays, not only the blocks that went in whole.
    EXPECT_GT(now.size(), (3u << 19) - 12) << name;
  }
}

// --print into a file under the same limit: the same message for standard output, and the
// output cut back to its last whole record.
TEST_F(FaultTest, PrintIntoAFilePastTheFileSizeLimitIsFileTooLarge) {
  const std::string input = Input(NumberedLines(400000, 200000));
  ChildSetup setup;
  setup.out_path = scratch_ / "printed.txt";
  setup.before_exec = [] {
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{3 << 19, 3 << 19};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  const ProgramResult r =
      RunProgram({QUILLMERE_CLI_PATH, "--print=distinct", input}, scratch_ / "stderr", setup);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillmere-cli: cannot write standard output: File too large\n");
  const std::string printed = ReadFile(setup.out_path);
  EXPECT_TRUE(KeptThenWholeRecords("", printed, CleanRun(input).distinct, "\r\n"));
  EXPECT_GT(printed.size(), (3u << 19) - 12);
}

TEST_F(FaultTest, ResultPathThatIsNotAFileIsRefusedAtOnceCreatingNothing) {
  const std::string input = Input("a\r\nb\r\na\r\n");  // every result file gets records
  const struct {
    std::string_view what;
    std::string_view name;
    std::function<void(const std::string&)> make;
    std::string reason;
  } cases[] = {
      {"named pipe", kAgainFileName, [](const std::string& p) { mkfifo(p.c_str(), 0644); },
       "not a regular file"},
      {"directory", kOnceFileName,
       [](const std::string& p) { std::filesystem::create_directory(p); }, "Is a directory"},
      {"link to /dev/full", kDistinctFileName,
       [](const std::string& p) { std::filesystem::create_symlink("/dev/full", p); },
       "not a regular file"},
      {"socket", kOnceFileName, MakeSocket, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    const std::string dir = out.path().string();
    c.make(JoinPath(dir, c.name));
    // Of the other two files, one holds earlier records and one does not exist.
    std::vector<std::string_view> others;
    for (std::string_view name : kNames) {
      if (name != c.name) others.push_back(name);
    }
    WriteFile(JoinPath(dir, others[0]), "kept\r\n");
    ChildSetup setup;
    setup.timeout_seconds = 30;
    const ProgramResult r = Cli(input, dir, setup);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quillmere-cli: cannot write result files in " + dir + ": " +
                         std::string(c.name) + ": " + c.reason + "\n");
    EXPECT_EQ(ReadFile(JoinPath(dir, others[0])), "kept\r\n");
    EXPECT_FALSE(std::filesystem::exists(JoinPath(dir, others[1])));
  }
}

TEST_F(FaultTest, InputThatIsNotARegularFileIsRefusedAtOnce) {
  mkfifo((scratch_ / "pipe.txt").c_str(), 0644);
  MakeSocket(scratch_ / "socket.txt");
  for (const std::string& input : {scratch_ / "pipe.txt", scratch_ / "socket.txt",
                                   std::string("/dev/null"), std::string("/dev/zero")}) {
    ChildSetup setup;
    setup.timeout_seconds = 30;
    const ProgramResult r = Cli(input, Out(), setup);
    EXPECT_FALSE(r.timed_out) << input;
    EXPECT_EQ(r.exit_code, 1) << input;
    EXPECT_EQ(r.err, "quillmere-cli: cannot read " + input + ": not a regular file\n");
    EXPECT_TRUE(std::filesystem::is_empty(Out()));
  }
}

TEST_F(FaultTest, MessagesStayOnOneLineWhateverTheNameHolds) {
  const std::string missing = scratch_ / "no\nsuch\t.txt";
  ProgramResult r = Cli(missing, Out());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quillmere-cli: cannot read $'" + scratch_.path().string() +
                       "/no\\nsuch\\t.txt': No such file or directory\n");

  const std::string not_a_folder = Input("x", "out\nfile");
  r = Cli(Input("a\r\n"), not_a_folder);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("in $'" + scratch_.path().string() + "/out\\nfile': "), std::string::npos)
      << r.err;
}

// `now` is `before` followed by the start of `added`, cut anywhere.
::testing::AssertionResult KeptThenStartOf(std::string_view before, std::string_view now,
                                           std::string_view added) {
  if (!now.starts_with(before)) {
    return ::testing::AssertionFailure() << "the earlier contents were changed";
  }
  if (!added.starts_with(now.substr(before.size()))) {
    return ::testing::AssertionFailure()
           << "the bytes after the earlier contents are not the completion and the run";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(FaultTest, KillsWhileWritingLeaveNothingTheNextRunGluesOnto) {
  const std::string input = Input(NumberedLines(150000, 50000));
  const ResultTexts run = CleanRun(input);
  std::mt19937 random(8);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int kills = 0, torn = 0, finished = 0;
  for (int attempt = 0; kills < 50 && attempt < 500; ++attempt) {
    // Only the last bytes of each file are kept from one round to the next: enough to hold an
    // unfinished record, and the files stay small.
    std::map<std::string_view, std::string> before;
    for (std::string_view name : kNames) {
      const std::string now = ReadFile(JoinPath(Out(), name));
      before[name] = now.substr(now.size() > 64 ? now.size() - 64 : 0);
      if (!now.empty()) WriteFile(JoinPath(Out(), name), before[name]);
    }
    const std::string sizes = Sizes(Out());
    const pid_t pid =
        StartProgram({QUILLMERE_CLI_PATH, input, "--out-dir", Out()}, scratch_ / "stderr");
    // Once writing has begun, wait a random moment and kill.
    int status = 0;
    bool ended = false;
    while (Sizes(Out()) == sizes && !(ended = waitpid(pid, &status, WNOHANG) == pid)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(scratch_ / "stderr");
      ++finished;
    }
    for (std::string_view name : kNames) {
      const std::string now = ReadFile(JoinPath(Out(), name));
      ASSERT_TRUE(
          KeptThenStartOf(before[name], now, CompletionAfter(before[name], "\r\n") + Of(run, name)))
          << name << " after attempt " << attempt;
      torn += !now.empty() && now.back() != '\n';
    }
  }
  EXPECT_GE(kills, 50);
  std::printf("%d kills (%d runs ended first); %d files left ending inside a record\n", kills,
              finished, torn);

  // The next whole run starts on a record boundary in every file.
  std::map<std::string_view, std::string> before;
  for (std::string_view name : kNames) before[name] = ReadFile(JoinPath(Out(), name));
  const ProgramResult last = Cli(input, Out());
  EXPECT_EQ(last.exit_code, 0) << last.err;
  for (std::string_view name : kNames) {
    EXPECT_EQ(ReadFile(JoinPath(Out(), name)),
              before[name] + CompletionAfter(before[name], "\r\n") + Of(run, name))
        << name;
  }
}

// The records of a result text, each without its CR LF.
std::vector<std::string_view> Records(std::string_view text) {
  std::vector<std::string_view> records;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) break;
    records.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return records;
}

// `file` holds whole CR LF records only, none of them empty, and is the records of `runs`
// interleaved, each run's in its own order: all of them for a run that `finished`, a first
// part for one that failed. No two runs share a record, unless they are the same.
::testing::AssertionResult InterleavedRuns(std::string_view file,
                                           const std::vector<std::string_view>& runs,
                                           const std::vector<bool>& finished) {
  if (!file.empty() && !file.ends_with("\r\n")) {
    return ::testing::AssertionFailure()
           << "the file ends inside a record: ..." << Visible(file.substr(file.size() - 20));
  }
  std::vector<std::vector<std::string_view>> expected;
  for (std::string_view run : runs) expected.push_back(Records(run));
  std::vector<size_t> next(runs.size(), 0);
  size_t index = 0;
  for (std::string_view record : Records(file)) {
    if (record.empty()) {
      return ::testing::AssertionFailure() << "an empty record, the " << index << "th";
    }
    size_t r = 0;
    while (r < runs.size() && !(next[r] < expected[r].size() && expected[r][next[r]] == record)) {
      ++r;
    }
    if (r == runs.size()) {
      return ::testing::AssertionFailure()
             << "the " << index
             << "th record is no run's next one: " << Visible(record.substr(0, 40))
             << (record.size() > 40 ? "..." : "") << " (" << record.size() << " bytes)";
    }
    ++next[r];
    ++index;
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    if (finished[r] && next[r] != expected[r].size()) {
      return ::testing::AssertionFailure() << "run " << r << " has " << next[r] << " of its "
                                           << expected[r].size() << " records in the file";
    }
  }
  return ::testing::AssertionSuccess();
}

// Lines of `bytes` random letters each, every one standing once: a run spends most of its
// time writing them.
std::string LongLines(int count, size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(count * (bytes + 2));
  for (int i = 0; i < count; ++i) {
    for (size_t j = 0; j < bytes; ++j) text += static_cast<char>('a' + random() % 26);
    text += "\r\n";
  }
  return text;
}

void RemoveResultFiles(const std::string& dir) {
  for (std::string_view name : kNames) std::filesystem::remove(JoinPath(dir, name));
}

// Runs writing long records into one folder at once: each takes the file's end as it is when
// its own block goes in, so no run "completes" a record that another is still writing (which
// gave an empty record) and no two runs meet inside one.
TEST_F(FaultTest, RunsWritingIntoOneFolderAtOnceKeepEveryRecordWhole) {
  std::vector<std::string> inputs;
  std::vector<ResultTexts> runs;
  for (unsigned seed : {1, 2, 3}) {
    inputs.push_back(Input(LongLines(12, size_t{1} << 20, seed), "long" + std::to_string(seed)));
    runs.push_back(CleanRun(inputs.back()));
  }
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    RemoveResultFiles(Out());
    std::vector<pid_t> pids;
    for (size_t i = 0; i < inputs.size(); ++i) {
      pids.push_back(StartProgram({QUILLMERE_CLI_PATH, inputs[i], "-o", Out()},
                                  scratch_ / ("err" + std::to_string(i))));
    }
    for (size_t i = 0; i < pids.size(); ++i) {
      const ProgramResult r = WaitProgram(pids[i], scratch_ / ("err" + std::to_string(i)));
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    for (std::string_view name : kNames) {
      ASSERT_TRUE(InterleavedRuns(ReadFile(JoinPath(Out(), name)),
                                  {Of(runs[0], name), Of(runs[1], name), Of(runs[2], name)},
                                  {true, true, true}))
          << name;
    }
  }
}

// A run that fails (here at a file-size limit) takes back only what it wrote itself: the other
// run, writing into the same files meanwhile, keeps every record.
TEST_F(FaultTest, FailingRunLeavesAnotherRunsRecordsAlone) {
  const std::string input = Input(LongLines(12, size_t{1} << 20, 1), "long.txt");
  const std::string other_input = Input(LongLines(12, size_t{1} << 20, 2), "other.txt");
  const ResultTexts run = CleanRun(input);
  const ResultTexts other_run = CleanRun(other_input);
  constexpr rlim_t kLimit = 10 << 20;
  ChildSetup limited;
  limited.before_exec = [] {
    const rlimit limit{kLimit, kLimit};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  int failures = 0;
  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    RemoveResultFiles(Out());
    const pid_t writer = StartProgram({QUILLMERE_CLI_PATH, input, "-o", Out()}, scratch_ / "err0");
    const pid_t failing =
        StartProgram({QUILLMERE_CLI_PATH, other_input, "-o", Out()}, scratch_ / "err1", limited);
    const ProgramResult failed = WaitProgram(failing, scratch_ / "err1");
    const ProgramResult wrote = WaitProgram(writer, scratch_ / "err0");
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    if (failed.exit_code != 0) {
      ++failures;
      EXPECT_EQ(failed.exit_code, 1);
      EXPECT_NE(failed.err.find("File too large"), std::string::npos) << failed.err;
    }
    for (std::string_view name : kNames) {
      ASSERT_TRUE(InterleavedRuns(ReadFile(JoinPath(Out(), name)),
                                  {Of(run, name), Of(other_run, name)},
                                  {true, failed.exit_code == 0}))
          << name;
    }
  }
  EXPECT_GT(failures, 0);
}

// How far the process `pid` has read the file at `path`; -1 while it does not have it open for
// reading.
long long ReadPosition(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return -1;
  long long position = -1;
  while (dirent* entry = readdir(folder)) {
    char target[4096];
    const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != path) continue;
    const std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name);
    // "pos:\t<offset>\nflags:\t<octal>": a forked child that has not yet started the program
    // still holds the writer's descriptor.
    const size_t flags = info.find("flags:");
    if (info.rfind("pos:", 0) == 0 && flags != std::string::npos &&
        (std::stoi(info.substr(flags + 6), nullptr, 8) & O_ACCMODE) == O_RDONLY) {
      position = std::stoll(info.substr(4));
    }
  }
  closedir(folder);
  return position;
}

// SIGINT, SIGTERM and SIGHUP while the program reads, works or writes: it ends with 128 plus the
// signal's number and one line, every result file on a whole record, and no file it made for
// records that had not come yet.
TEST_F(FaultTest, StopSignalsEndOnAWholeRecordAndLeaveNoEmptyFile) {
  const std::string input = Input(NumberedLines(150000, 50000));
  const ResultTexts run = CleanRun(input);
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int stopped_early = 0, stopped_writing = 0, finished = 0;
  for (int attempt = 0; attempt < 36; ++attempt) {
    const auto& signal = signals[attempt % 3];
    SCOPED_TRACE(std::string(signal.name) + ", attempt " + std::to_string(attempt));
    RemoveResultFiles(Out());
    const std::string before = "earlier\r\nhalf";
    WriteFile(JoinPath(Out(), kDistinctFileName), before);
    const pid_t pid = StartProgram({QUILLMERE_CLI_PATH, input, "-o", Out()}, scratch_ / "stderr");
    const bool early = attempt % 4 == 0;
    int status = 0;
    bool ended = false;
    if (early) {
      // While it reads: it holds the input open.
      while (ReadPosition(pid, input) < 0 && !(ended = waitpid(pid, &status, WNOHANG) == pid)) {
      }
    } else {
      // Once it has made a result file: at once (while it makes the others), or a random
      // moment later.
      while (!std::filesystem::exists(JoinPath(Out(), kAgainFileName)) &&
             !std::filesystem::exists(JoinPath(Out(), kOnceFileName)) &&
             !(ended = waitpid(pid, &status, WNOHANG) == pid)) {
      }
      if (!ended && attempt % 4 != 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      }
    }
    if (!ended) {
      kill(pid, signal.number);
      waitpid(pid, &status, 0);
    }
    const std::string err = ReadFile(scratch_ / "stderr");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 0) {
      ++finished;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal.number);
      EXPECT_EQ(err, "quillmere-cli: stopped by " + std::string(signal.name) + "\n");
      ++(early ? stopped_early : stopped_writing);
    }
    for (std::string_view name : kNames) {
      const std::string path = JoinPath(Out(), name);
      const bool exists = std::filesystem::exists(path);
      const std::string now = ReadFile(path);
      if (name == kDistinctFileName) {
        EXPECT_TRUE(KeptThenWholeRecords(before, now, Of(run, name), "\r\n"));
      } else {
        EXPECT_TRUE(!exists || !now.empty()) << name << " was left empty";
        EXPECT_TRUE(KeptThenWholeRecords("", now, Of(run, name), "\r\n")) << name;
      }
      if (early && WEXITSTATUS(status) != 0 && name != kDistinctFileName) {
        EXPECT_FALSE(exists) << name;
      }
    }
  }
  EXPECT_GT(stopped_early, 0);
  EXPECT_GT(stopped_writing, 0);
  std::printf("%d stopped while reading, %d while writing, %d runs ended first\n", stopped_early,
              stopped_writing, finished);
}

TEST_F(FaultTest, InputGrowingWhileReadIsTakenAsItWasWhenOpened) {
  constexpr int kFirstLines = 1000000;
  const std::string input = Input(NumberedLines(kFirstLines, 0), "growing.txt");
  const uint64_t first_size = std::filesystem::file_size(input);
  // Another process keeps appending the next numbered lines until the run is over.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = open(input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    char line[16];
    for (int next = kFirstLines; !stop; next += 5000) {
      std::string chunk;
      for (int i = next; i < next + 5000; ++i) {
        std::snprintf(line, sizeof line, "L%09d\r\n", i);
        chunk += line;
      }
      if (write(fd, chunk.data(), chunk.size()) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  });
  const pid_t pid =
      StartProgram({QUILLMERE_CLI_PATH, input, "--out-dir", Out()}, scratch_ / "stderr");
  // Once the program reads, it has taken the size; the file's size then bounds the text.
  uint64_t bound = 0;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (ReadPosition(pid, input) > 0) {
      bound = std::filesystem::file_size(input);
      break;
    }
  }
  const ProgramResult r = WaitProgram(pid, scratch_ / "stderr");
  stop = true;
  writer.join();
  if (bound == 0) bound = std::filesystem::file_size(input);  // ended before it was seen
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // Every line stands once, so the distinct lines are the text read, with a line end after a
  // last line that was cut.
  const std::string distinct = ReadFile(JoinPath(Out(), kDistinctFileName));
  const std::string stream = NumberedLines(static_cast<int>(distinct.size() / 12) + 1, 0);
  size_t read = distinct.size();
  if (stream.compare(0, read, distinct) != 0) {
    read -= 2;
    EXPECT_EQ(stream.substr(0, read) + "\r\n", distinct) << "not a prefix of the input";
  }
  EXPECT_GE(read, first_size);
  EXPECT_LE(read, bound) << "bytes appended after the file was opened were read";
}

// Files of /proc say they are empty; they are read to their end all the same.
TEST_F(FaultTest, FilesOfProcAreReadToTheirEnd) {
  ProgramResult r = Cli("/proc/sys/kernel/ostype", Out());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(JoinPath(Out(), kDistinctFileName)), "Linux\n");

  // The program's own command line: its arguments, each ended by a zero byte, and no line end.
  RemoveResultFiles(Out());
  r = Cli("/proc/self/cmdline", Out());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  using namespace std::string_literals;
  EXPECT_EQ(ReadFile(JoinPath(Out(), kOnceFileName)),
            QUILLMERE_CLI_PATH + "\0/proc/self/cmdline\0--out-dir\0"s + Out() + "\0\r\n"s);
}

// A file that another program cuts shorter while it is read fails, instead of giving a text
// whose last line is cut anywhere.
TEST_F(FaultTest, InputCutShortWhileReadFails) {
  for (const size_t lines : {size_t{1000}, size_t{6'000'000}}) {  // one reader, and several
    const std::string input = Input(NumberedLines(static_cast<int>(lines), 0));
    const ReadResult read = ReadWholeFile(input, [&](uint64_t bytes) {
      // After the size is taken, before anything is read.
      return truncate(input.c_str(), static_cast<off_t>(bytes / 2 + 5)) == 0;
    });
    EXPECT_EQ(read.error_number, kCutShort) << lines;
    EXPECT_EQ(read.error, "the file was cut short while it was read");
  }
}

// Blank lines are all the same text: they cost what other short lines cost, and take no hash
// table of their own (which for millions of them was most of a run's time). Measured by the
// memory the de-duplication touches, in a process of its own.
TEST(BlankLines, TakeNoTableOfTheirOwn) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers change what memory is touched";
  constexpr size_t kLines = size_t{8} << 20;
  EXPECT_EQ(RunInChild([] {
              std::string text;
              for (size_t i = 0; i < kLines; ++i) text += i % 1000 == 999 ? "x\r\n" : "\r\n";
              const LineStarts lines = SplitLines(text, "\r\n", 1);
              rusage before{}, after{};
              getrusage(RUSAGE_SELF, &before);
              const std::vector<DistinctLine> distinct = FindDistinctLines(text, lines, 2);
              getrusage(RUSAGE_SELF, &after);
              const long grown = (after.ru_maxrss - before.ru_maxrss) * 1024L;
              if (distinct.size() != 2 || distinct[0].length != 0 || !distinct[0].seen_twice ||
                  !distinct[1].seen_twice || grown > static_cast<long>(2 * kLines)) {
                std::fprintf(stderr, "%zu distinct lines; %ld bytes more memory for %zu lines\n",
                             distinct.size(), grown, kLines);
                return 1;
              }
              return 0;
            }),
            0);
}

const std::regex kImportRefused(
    "quillmere-cli: cannot read .*: not enough memory: needs (\\d+\\.\\d) GB, the (.*) leaves "
    "\\d+ MB\n");
const std::regex kRunRefused(
    "quillmere-cli: not enough memory: needs (\\d+) MB, the (.*) leaves \\d+ MB\n");

// Under `setup`'s memory limit: a file far larger than the limit is refused before it is read,
// and a run too large for it is refused before it starts; both say which limit and what the
// whole run needs (the text and the run), and leave the result files as they were.
void ExpectMemoryRefusals(const std::string& scratch, const std::string& out,
                          const ChildSetup& setup, const std::string& limit_name) {
  const std::string huge = scratch + "/huge.txt";
  WriteFile(huge, "");
  std::filesystem::resize_file(huge, uint64_t{1} << 30);
  const std::string input = scratch + "/in.txt";
  const std::string text = NumberedLines(1400000, 0);  // 16 MB: its import fits, its run does not
  WriteFile(input, text);
  WriteFile(JoinPath(out, kDistinctFileName), "kept\r\n");

  std::smatch match;
  ProgramResult r =
      RunProgram({QUILLMERE_CLI_PATH, huge, "--out-dir", out}, scratch + "/stderr", setup);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(r.err, match, kImportRefused)) << r.err;
  // A gigabyte of zeros, one line: the text and the run's counters and margin.
  EXPECT_EQ(match.size() > 2 ? match[1].str() : "", "1.2") << r.err;
  EXPECT_EQ(match.size() > 2 ? match[2].str() : "", limit_name);

  r = RunProgram({QUILLMERE_CLI_PATH, input, "--out-dir", out}, scratch + "/stderr", setup);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(r.err, match, kRunRefused)) << r.err;
  const uint64_t whole = text.size() + RunMemoryNeed(text.size(), 1400000);
  EXPECT_EQ(match.size() > 2 ? match[1].str() : "", std::to_string((whole + (1 << 19)) >> 20));
  EXPECT_EQ(match.size() > 2 ? match[2].str() : "", limit_name);

  EXPECT_EQ(ReadFile(JoinPath(out, kDistinctFileName)), "kept\r\n");
  EXPECT_FALSE(std::filesystem::exists(JoinPath(out, kAgainFileName)));
  EXPECT_FALSE(std::filesystem::exists(JoinPath(out, kOnceFileName)));
}

TEST_F(FaultTest, AddressSpaceLimitIsNamedAsMemory) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers reserve terabytes of address space";
  ChildSetup setup;
  setup.before_exec = [] {
    const rlimit limit{rlim_t{192} << 20, rlim_t{192} << 20};  // prlimit --as
    return setrlimit(RLIMIT_AS, &limit) == 0;
  };
  ExpectMemoryRefusals(scratch_.path().string(), Out(), setup, "address-space limit");
}

TEST_F(FaultTest, CgroupMemoryLimitIsNamedAsMemory) {
  std::string why_not;
  const auto cgroup = MemoryCgroup::Create(uint64_t{128} << 20, &why_not);
  if (!cgroup) GTEST_SKIP() << why_not;
  ChildSetup setup;
  setup.before_exec = [&] { return cgroup->Join(); };
  ExpectMemoryRefusals(scratch_.path().string(), Out(), setup, "cgroup memory limit");
}

// Bytes of address space this process has mapped.
uint64_t MappedNow() {
  const std::string status = ReadFile("/proc/self/status");
  return std::stoull(status.substr(status.find("VmSize:") + 7)) * 1024;
}

// A thread that cannot be started (no room for its stack under an address-space limit) leaves
// its share to the calling thread: every body runs once. With more than two threads, a third
// that could not start ended the program with the first ones still running.
TEST_F(FaultTest, ParallelBodiesAllRunWhenThreadsCannotStart) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers reserve terabytes of address space";
  EXPECT_EQ(RunInChild([] {
              std::vector<int> ran(4, 0);
              const rlim_t limit = MappedNow() + (size_t{1} << 20);
              const rlimit as{limit, limit};
              if (setrlimit(RLIMIT_AS, &as) != 0) return 2;
              RunParallel(4, [&](unsigned i) { ++ran[i]; });
              return ran == std::vector<int>(4, 1) ? 0 : 1;
            }),
            0);
}

// A run whose lines all go to the last lines' automaton, in a child process: `before_text` and
// `after_text` set its memory limit to the need checked before a run (about 110 MB beyond the
// text here), which a suffix array of the text (about 240 MB) would pass. The run must end with
// every line settled; returns the child's exit code.
int LastLinesUnderLimit(const std::string& dir, const std::function<bool(uint64_t)>& before_text,
                        const std::function<bool(uint64_t)>& after_text) {
  constexpr size_t kLines = 48 << 10, kWidth = 1000;  // 48 MB of distinct lines
  constexpr uint64_t kTextBytes = kLines * (kWidth + 2);
  const uint64_t need = RunMemoryNeed(kTextBytes, kLines);
  return RunInChild([&] {
    if (!before_text(kTextBytes + need)) return 2;
    InitSharedState();
    ByteBuffer text(kTextBytes);
    for (size_t i = 0; i < kLines; ++i) {
      char* line = text.data() + i * (kWidth + 2);
      std::memset(line, 'x', kWidth);
      std::snprintf(line, 16, "L%09zu", i);
      line[10] = 'x';
      std::memcpy(line + kWidth, "\r\n", 2);
    }
    ReplaceImportedText(std::move(text));
    if (!after_text(need)) return 3;
    EngineOptions options;
    options.anchor_limits.last_lines_only = true;
    const RunOutcome outcome = RunDeduplicationInto(dir, options);
    if (!outcome.ok() || outcome.stats.once != kLines) {
      std::fprintf(stderr, "outcome: %s\n", outcome.error.c_str());
      return 1;
    }
    return 0;
  });
}

// Every step of a run stays within the need checked before it, the last lines' automaton too:
// a run whose lines all go there passes under a limit of just that need.
TEST_F(FaultTest, LastLinesStayWithinTheNeedCheckedBeforeTheRunUnderAnAddressSpaceLimit) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers reserve terabytes of address space";
  EXPECT_EQ(LastLinesUnderLimit(
                Out(), [](uint64_t) { return true; },
                [](uint64_t need) {
                  const rlim_t limit = MappedNow() + need;
                  const rlimit as{limit, limit};
                  return setrlimit(RLIMIT_AS, &as) == 0;
                }),
            0);
}

TEST_F(FaultTest, LastLinesStayWithinTheNeedCheckedBeforeTheRunUnderACgroup) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizers hold memory of their own (shadow, quarantine)";
  std::string why_not;
  // The text and the run's need, and the test process itself.
  const uint64_t limit = (uint64_t{48} << 10) * 1002 +
                         RunMemoryNeed((uint64_t{48} << 10) * 1002, 48 << 10) +
                         (uint64_t{32} << 20);
  const auto cgroup = MemoryCgroup::Create(limit, &why_not);
  if (!cgroup) GTEST_SKIP() << why_not;
  EXPECT_EQ(LastLinesUnderLimit(
                Out(), [&](uint64_t) { return cgroup->Join(); }, [](uint64_t) { return true; }),
            0);
}

}  // namespace
}  // namespace quillmere::testing
