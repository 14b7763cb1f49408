// The desktop program itself, driven as a user drives it: a copy of the executable on a private
// X server, clicks and typing through xdotool, a file dragged from another program, and the
// close request a window manager sends. Result files land beside a copy of the executable, so
// each test works on its own; installed, the program writes under the user's home instead,
// which the tests check for an install tree and for the Debian package, as root and as a user
// who cannot write the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // -ac: a test may run the program as another user; the server is private and local.
    server_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "800x600x24",
                     "-nolisten", "tcp", "-ac"},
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
    for (pid_t helper : {headless_, drag_source_}) {
      if (helper > 0 && !WaitFor(helper, 0s)) {
        kill(helper, SIGKILL);
        WaitFor(helper, 10s);
      }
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

  // Starts `program` (by default the copy) with `arguments` and waits for its window. The
  // environment gets `environment` too.
  void Launch(std::vector<std::string> arguments = {}, std::string program = {},
              std::vector<std::string> environment = {}) {
    arguments.insert(arguments.begin(), program.empty() ? program_.string() : program);
    environment.push_back("DISPLAY=" + display_);
    environment.push_back("QT_QPA_PLATFORM=xcb");
    app_ = Spawn(arguments, environment, -1, log_);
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
    // On a loaded machine a typed key can go astray: when the dialog stays, the name is typed
    // again over what its box holds.
    bool gone = false;
    for (int attempt = 0; attempt < 3 && !gone; ++attempt) {
      ASSERT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(dialog)}).status, 0);
      ASSERT_EQ(Xdotool({"key", "ctrl+a"}).status, 0);
      ASSERT_EQ(Xdotool({"type", "--delay", "2", path}).status, 0);
      ASSERT_EQ(Xdotool({"key", "Return"}).status, 0);
      for (auto deadline = Clock::now() + 20s; !gone && Clock::now() < deadline;) {
        gone = VisibleWindows().size() <= 1;
      }
    }
    ASSERT_TRUE(gone) << "the dialog did not go away";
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

  // Waits until the result files in `directory` hold `expected`.
  void ExpectResults(const fs::path& directory, const ResultTexts& expected) const {
    ResultTexts got;
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      got = ReadResults(directory.string());
      if (got.distinct == expected.distinct && got.again == expected.again &&
          got.once == expected.once) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(Visible(got.distinct), Visible(expected.distinct));
    EXPECT_EQ(Visible(got.again), Visible(expected.again));
    EXPECT_EQ(Visible(got.once), Visible(expected.once));
  }

  // Starts the installed `program` on FILE with its own home folder, as root or as nobody,
  // presses "开始" and checks that the results land in the home's Documents/Quillmere and that
  // nothing under `tree` changed.
  void RunInstalled(const fs::path& tree, const fs::path& program, bool as_nobody) {
    constexpr uid_t kNobody = 65534;
    fs::permissions(dir_.path(), fs::perms(0755));  // for nobody to reach its home and FILE
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home);
    if (as_nobody) {
      ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    }
    const std::string input = dir_ / "lines.txt";
    WriteFile(input, kLfText);
    const std::vector<std::string> before = FilesUnder(tree);

    const std::vector<std::string> environment = {
        "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string()};
    if (as_nobody) {
      ASSERT_NO_FATAL_FAILURE(Launch(
          {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program.string(), input},
          "setpriv", environment));
    } else {
      ASSERT_NO_FATAL_FAILURE(Launch({input}, program.string(), environment));
    }
    PressStart();
    const fs::path results = home / "Documents" / "Quillmere";
    ExpectResults(results, LiteralRun(kLfText, "\n"));
    struct stat info {};
    ASSERT_EQ(stat((results / std::string(kDistinctFileName)).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, as_nobody ? kNobody : geteuid());
    RequestClose();
    EXPECT_EQ(Ended(10s), std::optional<int>(0));
    EXPECT_EQ(FilesUnder(tree), before) << "the program wrote into its install tree";
  }

  static std::vector<std::string> FilesUnder(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      files.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static constexpr char kLfText[] = "one\ntwo\none\nthree\ntw\n";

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
  pid_t drag_source_ = -1;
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

// `quillmere FILE` starts with FILE imported; LF lines are split at LF. The Menu key opens
// the context menu.
TEST_F(DesktopTest, ImportsTheFileOnItsCommandLine) {
  const std::string input = dir_ / "lines.txt";
  WriteFile(input, kLfText);
  ASSERT_NO_FATAL_FAILURE(Launch({input}));

  ASSERT_EQ(Xdotool({"windowfocus", "--sync", std::to_string(window_)}).status, 0);
  ASSERT_EQ(Xdotool({"key", "Menu"}).status, 0);
  for (auto deadline = Clock::now() + 30s; VisibleWindows().size() < 2;) {
    ASSERT_LT(Clock::now(), deadline) << "the Menu key opened no menu";
  }
  ASSERT_EQ(Xdotool({"key", "Escape"}).status, 0);
  for (auto deadline = Clock::now() + 30s; VisibleWindows().size() > 1;) {
    ASSERT_LT(Clock::now(), deadline) << "the menu did not close";
  }

  PressStart();
  ExpectResults(dir_.path(), LiteralRun(kLfText, "\n"));
  RequestClose();
  EXPECT_EQ(Ended(10s), std::optional<int>(0));
}

// A file dragged from another program and dropped on the window is imported.
TEST_F(DesktopTest, ImportsAFileDroppedOnTheWindow) {
  const std::string input = dir_ / "dropped.txt";
  WriteFile(input, "a\r\nb\r\na\r\n");
  ASSERT_NO_FATAL_FAILURE(Launch());
  drag_source_ = Spawn({QUILLMERE_DRAG_SOURCE, input},
                       {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb"}, -1, log_);
  const std::vector<unsigned long> sources =
      WindowIds(Xdotool({"search", "--sync", "--onlyvisible", "--name", "^drag source$"}).text);
  ASSERT_EQ(sources.size(), 1u);

  ASSERT_EQ(
      Xdotool({"mousemove", "--window", std::to_string(sources[0]), "60", "60", "mousedown", "1"})
          .status,
      0);
  // Across to the window's description, in steps, as a hand moves.
  for (int step = 0; step <= 10; ++step) {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(Xdotool({"mousemove", "--window", std::to_string(window_),
                       std::to_string(300 - step * 15), std::to_string(150 - step * 2)})
                  .status,
              0);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Xdotool({"mouseup", "1"}).status, 0);
  EXPECT_EQ(WaitFor(drag_source_, 30s), std::optional<int>(0)) << "the drop was not taken";
  drag_source_ = -1;

  PressStart();
  ExpectResults(dir_.path(), {"a\r\nb\r\n", "a\r\n", "b\r\n"});
  RequestClose();
  EXPECT_EQ(Ended(10s), std::optional<int>(0));
}

TEST_F(DesktopTest, InstallTreeRunByRootWritesUnderHome) {
  const fs::path tree = dir_.path() / "tree";
  const Output installed =
      RunCommand({CMAKE_COMMAND, "--install", QUILLMERE_BUILD_DIR, "--prefix", tree.string()}, {});
  ASSERT_EQ(installed.status, 0) << installed.text;
  RunInstalled(tree, tree / "bin" / "quillmere", false);
}

TEST_F(DesktopTest, InstallTreeRunByAUserWhoCannotWriteItWritesUnderHome) {
  const fs::path tree = dir_.path() / "tree";
  const Output installed =
      RunCommand({CMAKE_COMMAND, "--install", QUILLMERE_BUILD_DIR, "--prefix", tree.string()}, {});
  ASSERT_EQ(installed.status, 0) << installed.text;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  RunInstalled(tree, tree / "bin" / "quillmere", true);
}

// Installed beside another program for text files, Quillmere takes nothing over: the default
// for text files stays that program's, as GLib (file managers, `gio open`) and xdg-mime read
// it from the desktop's cache of MIME types. The other program is named after Quillmere, since
// the cache lists a type's programs in the order of their names.
TEST_F(DesktopTest, InstallLeavesTheDefaultProgramForTextFiles) {
  const fs::path tree = dir_.path() / "tree";
  const Output installed =
      RunCommand({CMAKE_COMMAND, "--install", QUILLMERE_BUILD_DIR, "--prefix", tree.string()}, {});
  ASSERT_EQ(installed.status, 0) << installed.text;
  const fs::path applications = tree / "share" / "applications";
  WriteFile(applications / "vim.desktop",
            "[Desktop Entry]\nType=Application\nName=Vi IMproved\nExec=vim %F\n"
            "Terminal=true\nMimeType=text/plain;\n");
  ASSERT_EQ(RunCommand({"update-desktop-database", applications.string()}, {}).status, 0);

  const fs::path home = dir_.path() / "home";
  const Output mime =
      RunCommand({"gio", "mime", "text/plain"},
                 {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                  "XDG_CONFIG_DIRS=" + (dir_.path() / "etc").string(),
                  "XDG_DATA_DIRS=" + (tree / "share").string(), "LC_ALL=C.UTF-8",
                  // GLib leaves out a program that is not on PATH.
                  "PATH=" + (tree / "bin").string() + ":" + std::getenv("PATH")});
  ASSERT_EQ(mime.status, 0) << mime.text;
  const std::string first_line = mime.text.substr(0, mime.text.find('\n'));
  EXPECT_TRUE(first_line.starts_with("Default application for") &&
              first_line.ends_with(": vim.desktop"))
      << mime.text;
}

// The .deb declares its libraries, holds every installed file, and unpacked runs as installed.
TEST_F(DesktopTest, DebianPackageUnpackedRuns) {
  const fs::path packages = dir_.path() / "packages";
  const Output made =
      RunCommand({CPACK_COMMAND, "-G", "DEB", "--config",
                  std::string(QUILLMERE_BUILD_DIR) + "/CPackConfig.cmake", "-B", packages.string()},
                 {});
  ASSERT_EQ(made.status, 0) << made.text;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(packages)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << made.text;
  const std::string depends = RunCommand({"dpkg-deb", "--field", deb.string(), "Depends"}, {}).text;
  for (const char* package : {"libqt6widgets6", "fonts-noto-cjk", "libqt6svg6"}) {
    EXPECT_NE(depends.find(package), std::string::npos) << depends;
  }

  const fs::path root = dir_.path() / "root";
  ASSERT_EQ(RunCommand({"dpkg", "-x", deb.string(), root.string()}, {}).status, 0);
  for (const char* file :
       {"usr/bin/quillmere", "usr/bin/quillmere-cli", "usr/share/man/man1/quillmere.1",
        "usr/share/applications/org.quillmere.Quillmere.desktop",
        "usr/share/icons/hicolor/scalable/apps/org.quillmere.Quillmere.svg",
        "usr/share/metainfo/org.quillmere.Quillmere.metainfo.xml",
        "usr/share/quillmere/help/index.html", "usr/share/doc/quillmere/copyright"}) {
    EXPECT_TRUE(fs::exists(root / file)) << file;
  }
  RunInstalled(root, root / "usr" / "bin" / "quillmere", false);
}

}  // namespace
}  // namespace quillmere::testing
