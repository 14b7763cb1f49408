/*
 * Runs programs and test bodies in forked children, puts them under a memory cgroup, and checks
 * what a result file holds after a run. StartProgram and WaitProgram are linked only by the
 * process id and the error file, which the child writes and the waiter reads back. A MemoryCgroup
 * is made in the parent, joined in the child before exec, and must outlive that child, because its
 * folder cannot be removed while it has a member. Both record checks rest on CompletionAfter,
 * which says which bytes an unfinished last record still lacks.
 */
#include "tests/fault_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/test_support.h"

namespace quillmere::testing {
namespace {

// Opens without O_CREAT, so a control file that does not exist is a failure. The value must go in
// with a single write, and an error reported by close counts too.
bool WriteText(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// The last bytes of `text`, readable, for failure messages.
std::string Tail(std::string_view text) {
  return Visible(text.substr(text.size() > 40 ? text.size() - 40 : 0));
}

}  // namespace

// The __has_feature test is nested because a compiler without that macro could not parse it in the
// outer condition.
bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::string& err_path,
                   const ChildSetup& setup) {
  // Built before the fork, so the child allocates nothing for it. The pointers borrow from `argv`,
  // and the null ends the list for execv.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = open("/dev/null", O_RDONLY);
  const int out = setup.out_path.empty()
                      ? open("/dev/null", O_WRONLY)
                      : open(setup.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Codes 96 to 98 tell a failed start from the program's own exit codes. _exit skips the exit
  // handlers and stdio buffers copied from the test process.
  if (in < 0 || out < 0 || err < 0) _exit(96);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // An ignored signal stays ignored across exec, so the default action is put back.
  signal(SIGPIPE, SIG_DFL);
  // Runs after the redirections: its limits do not affect opening those files, and what it prints
  // to stderr lands in `err_path`.
  if (setup.before_exec && !setup.before_exec()) _exit(97);
  execv(args[0], args.data());
  _exit(98);
}

ProgramResult WaitProgram(pid_t pid, const std::string& err_path, int timeout_seconds) {
  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait ends; it reaps the child and fills `status`, from
      // which `signal` is set below.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.err = ReadFile(err_path);
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& err_path,
                         const ChildSetup& setup) {
  // The setup's timeout takes effect only here; a caller of StartProgram has to pass it to
  // WaitProgram itself.
  return WaitProgram(StartProgram(argv, err_path, setup), err_path, setup.timeout_seconds);
}

int RunInChild(const std::function<int()>& body) {
  // Text still buffered would be copied into the child and could come out twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<MemoryCgroup> MemoryCgroup::Create(uint64_t limit_bytes, std::string* why_not) {
  if (geteuid() != 0) {
    *why_not = "making a cgroup needs root";
    return nullptr;
  }
  // This process's memory cgroup: a v1 "memory" line, else the v2 "0::" line.
  std::ifstream self("/proc/self/cgroup");
  std::string line, root, own;
  bool v2 = false;
  while (std::getline(self, line)) {
    // A line is "id:controllers:path". For "5:cpu,memory:/a" the colons are at 1 and 12, giving
    // "cpu,memory" and "/a".
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // The added commas make this match a whole controller name, at either end of the list as well.
    if ((',' + controllers + ',').find(",memory,") != std::string::npos) {
      root = "/sys/fs/cgroup/memory";
      own = line.substr(second + 1);
      v2 = false;
      break;
    }
    // Only remembered, as a v1 memory line further down takes precedence.
    if (line.rfind("0::", 0) == 0) {
      root = access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0 ? "/sys/fs/cgroup"
                                                                    : "/sys/fs/cgroup/unified";
      own = line.substr(3);
      v2 = true;
    }
  }
  if (v2 && ReadFile(root + "/cgroup.controllers").find("memory") == std::string::npos) {
    *why_not = "no memory controller in " + root;
    return nullptr;
  }
  if (root.empty()) {
    *why_not = "no memory cgroup hierarchy";
    return nullptr;
  }
  // Nested under this process's own cgroup where that is allowed, else at the top.
  static int serial = 0;
  const std::string name =
      "/quillmere-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  const std::string limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
  for (const std::string& parent : {root + (own == "/" ? "" : own), root}) {
    // Owned from here on, so a folder whose limit cannot be set is removed by the destructor
    // before the next parent is tried. `why_not` may be filled even when the second try succeeds.
    std::unique_ptr<MemoryCgroup> group(new MemoryCgroup(parent + name));
    if (mkdir(group->folder_.c_str(), 0755) != 0) {
      *why_not = "cannot make " + group->folder_ + ": " + std::strerror(errno);
      continue;
    }
    group->procs_ = group->folder_ + "/cgroup.procs";
    if (access((group->folder_ + limit_file).c_str(), W_OK) == 0 &&
        WriteText(group->folder_ + limit_file, std::to_string(limit_bytes))) {
      return group;
    }
    *why_not = "cannot set a memory limit in " + group->folder_;
  }
  return nullptr;
}

MemoryCgroup::~MemoryCgroup() {
  // The last member may take a moment to leave after it is reaped.
  for (int attempt = 0; attempt < 100 && rmdir(folder_.c_str()) != 0 && errno == EBUSY; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool MemoryCgroup::Join() const {
  // A stack buffer and plain system calls, so the forked child needs no heap here.
  char pid[24];
  const int length = std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
  const int fd = open(procs_.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, pid, static_cast<size_t>(length)) == length;
  return close(fd) == 0 && ok;
}

// With CR LF, "a" still needs "\r\n", "a\r" only "\n", and "a\r\n" or an empty file nothing.
std::string CompletionAfter(std::string_view before, std::string_view separator) {
  if (before.empty() || before.back() == '\n') return "";
  if (before.back() == '\r' && separator == "\r\n") return "\n";
  return std::string(separator);
}

::testing::AssertionResult KeptThenWholeRecords(std::string_view before, std::string_view now,
                                                std::string_view records,
                                                std::string_view separator) {
  if (!now.starts_with(before)) {
    return ::testing::AssertionFailure() << "the earlier contents were changed";
  }
  const std::string_view added = now.substr(before.size());
  // A run that wrote nothing passes even if the last record is still unfinished.
  if (added.empty()) return ::testing::AssertionSuccess();
  const std::string completion = CompletionAfter(before, separator);
  if (!added.starts_with(completion)) {
    return ::testing::AssertionFailure()
           << "the unfinished last record was not completed; earlier contents end " << Tail(before)
           << ", then came " << Visible(added.substr(0, 20));
  }
  const std::string_view body = added.substr(completion.size());
  if (!records.starts_with(body)) {
    return ::testing::AssertionFailure() << "the added bytes are not the run's records";
  }
  // Being a prefix is not enough: with records "a\r\nb\r\n", "a\r\n" passes but "a\r\nb" ends
  // inside a record.
  if (!body.empty() && !body.ends_with(separator)) {
    return ::testing::AssertionFailure() << "the file ends inside a record, after " << body.size()
                                         << " added bytes: ..." << Tail(body);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult KeptThenWholeRecordsThenRun(std::string_view before,
                                                       std::string_view now,
                                                       std::string_view records,
                                                       std::string_view separator) {
  if (!now.starts_with(before)) {
    return ::testing::AssertionFailure() << "the earlier contents were changed";
  }
  std::string_view added = now.substr(before.size());
  const std::string completion = CompletionAfter(before, separator);
  if (!added.starts_with(completion)) {
    return ::testing::AssertionFailure()
           << "the unfinished last record was not completed: earlier contents end " << Tail(before)
           << ", then came " << Visible(added.substr(0, 20));
  }
  added.remove_prefix(completion.size());
  if (!added.ends_with(records)) {
    return ::testing::AssertionFailure() << "the last run's records are not whole at the end";
  }
  // The good run is taken off the end first. With records "a\r\nb\r\n" and "a\r\na\r\nb\r\n"
  // added, 9 - 6 leaves the 3 bytes "a\r\n" of the failed run.
  const std::string_view partial = added.substr(0, added.size() - records.size());
  if (!records.starts_with(partial) || (!partial.empty() && !partial.ends_with(separator))) {
    return ::testing::AssertionFailure()
           << "the failed run left " << partial.size()
           << " bytes that are not whole records from the start of the run: ..." << Tail(partial);
  }
  return ::testing::AssertionSuccess();
}

std::string NumberedLines(int count, int repeated) {
  std::string text;
  text.reserve(static_cast<size_t>(count + repeated) * 12);
  char line[16];
  for (int i = 0; i < count + repeated; ++i) {
    // Each line is 12 bytes while numbers stay within nine digits. NumberedLines(3, 1) gives 0, 1,
    // 2, 0.
    std::snprintf(line, sizeof line, "L%09d\r\n", i < count ? i : i - count);
    text += line;
  }
  return text;
}

}  // namespace quillmere::testing
