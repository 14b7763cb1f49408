/*
 * Launches a program with fork and execv, and moves bytes over raw descriptors with loops that
 * retry calls interrupted by a signal. A caller starts the child, closes its own copies of the
 * descriptors it handed over, feeds or drains the other ends, and then waits for the exit status.
 */
#include "tests/cli_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::testing {

pid_t StartCli(const std::vector<std::string>& args, const std::string& directory,
               const CliStreams& streams, std::optional<rlim_t> address_space) {
  // Built before fork, since allocating in the child is not async-signal-safe. The pointers borrow
  // from args.
  std::vector<char*> argv{const_cast<char*>(QUILLMERE_CLI_PATH)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  const int null = open("/dev/null", O_RDWR);
  dup2(streams.in >= 0 ? streams.in : null, 0);
  dup2(streams.out >= 0 ? streams.out : null, 1);
  dup2(streams.err >= 0 ? streams.err : null, 2);
  // Codes 97 to 99 mark a failed setup step, apart from the 0, 1 and 2 that the tests expect of
  // the program.
  if (chdir(directory.c_str()) != 0) _exit(99);
  if (address_space) {
    const rlimit limit{*address_space, *address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(97);
  }
  execv(argv[0], argv.data());
  _exit(98);
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(block, static_cast<size_t>(n));
  }
}

}  // namespace quillmere::testing
