// The desktop program itself, driven as a user drives it: a copy of the executable on a private
// X server, clicks and typing through xdotool, and the close request a window manager sends.
// Result files land beside the executable, so each test works on its own copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/result_files.h"
#include "tests/close_request.h"
#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts `argv` with `environment` added; stdout to `out_fd` and stderr to `err_path` if given.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int out_fd = -1, const std::string& err_path = "", int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const std::string& assignment : environment) putenv(const_cast<char*>(assignment.c_str()));
  if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
  if (!err_path.empty()) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
  }
  for (int fd = 3; fd < 256; ++fd) {
    if (fd != keep_fd) close(fd);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Exit status of `pid` if it ends within `limit`.
std::optional<int> WaitFor(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

struct Output {
  int status;
  std::string text;
};

// Runs a command to its end (at most 60 s) and gives its status and standard output.
Output RunCommand(const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment) {
  std::vector<std::string> limited = {"timeout", "60"};
  limited.insert(limited.end(), argv.begin(), argv.end());
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, ""};
  const pid_t pid = Spawn(limited, environment, pipe_fds[1]);
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipe_fds[0]);
  const std::optional<int> status = WaitFor(pid, 70s);
  return {status.value_or(-1), text};
}

std::vector<unsigned long> WindowIds(const std::string& listing) {
  std::vector<unsigned long> ids;
  std::istringstream in(listing);
  for (unsigned long id; in >> id;) ids.push_back(id);
  return ids;
}

uint64_t FileSize(const fs::path& path) {
  std::error_code error;
  const uint64_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// About 110 MB of lines, a quarter of them repeats: a run takes seconds and writes a lot.
std::string LargeText() {
  constexpr uint64_t kLines = 3'000'000;
  constexpr uint64_t kDistinct = kLines * 3 / 4;
  std::string text;
  text.reserve(kLines * 34);
  char line[64];
  for (uint64_t i = 0; i < kLines; ++i) {
    const uint64_t key = (i * 2654435761u) % kDistinct;
    const int n = std::snprintf(line, sizeof line, "entry %010llu of the sample text\r\n",
                                static_cast<unsigned long long>(key));
    text.append(line, n);
  }
  return text;
}

const std::string_view kResultNames[] = {kDistinctFileName, kAgainFileName, kOnceFileName};

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    server_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24",
                     "-nolisten", "tcp"},
                    {}, -1, "/dev/null", fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      WaitFor(server_, 10s);
    }
  }

  void SetUp() override {
    program_ = fs::path(dir_.path()) / "quillmere";
    fs::copy_file(QUILLMERE_PROGRAM, program_);
    log_ = dir_ / "program.log";
  }

  void TearDown() override {
    if (app_ > 0 && !Ended(0s)) {
      kill(app_, SIGKILL);
      Ended(10s);
    }
    if (headless_ > 0 && !WaitFor(headless_, 0s)) {
      kill(headless_, SIGKILL);
      WaitFor(headless_, 10s);
    }
    if (HasFailure()) std::fprintf(stderr, "program's messages:\n%s\n", ReadFile(log_).c_str());
  }

  Output Xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return RunCommand(args, {"DISPLAY=" + display_});
  }

  std::vector<unsigned long> VisibleWindows() const {
    return WindowIds(Xdotool({"search", "--onlyvisible", "--class", "^quillmere$"}).text);
  }

  // Starts the program with no command line and waits for its window.
  void Launch() {
    app_ = Spawn({program_.string()}, {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"}, -1, log_);
    const Output found = Xdotool({"search", "--sync", "--onlyvisible", "--name", "^Quillmere"});
    const std::vector<unsigned long> ids = WindowIds(found.text);
    ASSERT_EQ(ids.size(), 1u) << "window not found: " << found.text;
    window_ = ids[0];
  }

  void Click(int x, int y) const {
    ASSERT_EQ(Xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(x),
                       std::to_string(y), "click", "1"})
                  .status,
              0);
  }

  // "...", then the full path typed into the dialog's file name box and Enter.
  void Import(const std::string& path) {
    Click(5 + 261 + 16, 4 + 16 + 12);
    unsigned long dialog = 0;
    for (auto deadline = Clock::now() + 30s; dialog == 0 && Clock::now() < deadline;) {
      for (unsigned long id : VisibleWindows()) {
        if (id != window_) dialog = id;
      }
    }
    ASSERT_NE(dialog, 0u) << "the open-file dialog did not appear";
    ASSERT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(dialog)}).status, 0);
    ASSERT_EQ(Xdotool({"type", "--delay", "2", path}).status, 0);
    ASSERT_EQ(Xdotool({"key", "Return"}).status, 0);
    for (auto deadline = Clock::now() + 30s; VisibleWindows().size() > 1;) {
      ASSERT_LT(Clock::now(), deadline) << "the dialog did not go away";
    }
  }

  void PressStart() { Click(7 + 32, 73 + 12); }

  // What a window manager sends when the user closes the window.
  void RequestClose() const { ASSERT_TRUE(SendCloseRequest(display_, window_)); }

  // The program's exit status if it ends within `limit`.
  std::optional<int> Ended(Clock::duration limit) {
    const std::optional<int> status = WaitFor(app_, limit);
    if (status) app_ = -1;
    return status;
  }

  uint64_t ResultBytes() const {
    uint64_t total = 0;
    for (std::string_view name : kResultNames) total += FileSize(dir_ / std::string(name));
    return total;
  }

  static inline pid_t server_ = -1;
  static inline std::string display_;
  TempDir dir_;
  fs::path program_;
  std::string log_;
  pid_t app_ = -1;
  pid_t headless_ = -1;  // a headless run beside the program's
  unsigned long window_ = 0;
};

TEST_F(DesktopTest, ClosingBeforeAnyImportEndsWithCodeZero) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  RequestClose();
  EXPECT_EQ(Ended(10s), std::optional<int>(0));
  for (std::string_view name : kResultNames) EXPECT_FALSE(fs::exists(dir_ / std::string(name)));
}

TEST_F(DesktopTest, ClosingDuringARunEndsAtOnceLeavingWholeRecords) {
  const std::string input = dir_ / "large.txt";
  WriteFile(input, LargeText());

  // The full output to compare with, made meanwhile by the headless front end.
  const TempDir reference;
  headless_ = Spawn({QUILLMERE_CLI, input, "--out-dir", reference.path().string()}, {}, -1, log_);

  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(Import(input));
  const auto started = Clock::now();
  ASSERT_NO_FATAL_FAILURE(PressStart());
  // Close the moment the run shows in the result files: the run is then surely going, and
  // with luck is cut in the middle of its writing.
  while (ResultBytes() == 0) {
    ASSERT_LT(Clock::now(), started + 240s) << "the run wrote nothing";
    ASSERT_FALSE(Ended(0s)) << "the program ended by itself";
    std::this_thread::sleep_for(1ms);
  }
  const auto writing = Clock::now();
  RequestClose();
  EXPECT_EQ(Ended(10s), std::optional<int>(0));
  const auto ended = Clock::now();

  ASSERT_EQ(WaitFor(headless_, 300s), std::optional<int>(0));
  headless_ = -1;
  std::fprintf(stderr, "run until first write %.2fs, close request to exit %.3fs\n",
               Seconds(writing - started), Seconds(ended - writing));

  for (std::string_view name : kResultNames) {
    SCOPED_TRACE(std::string(name));
    const std::string got = ReadFile(dir_ / std::string(name));
    const std::string full = ReadFile(reference / std::string(name));
    ASSERT_FALSE(full.empty());
    std::fprintf(stderr, "%s: %zu of %zu bytes\n", std::string(name).c_str(), got.size(),
                 full.size());
    ASSERT_LE(got.size(), full.size());
    EXPECT_TRUE(got.empty() || got.ends_with("\r\n"));
    EXPECT_TRUE(full.compare(0, got.size(), got) == 0) << "not a prefix of the full run's output";
  }
}

}  // namespace
}  // namespace quillmere::testing
