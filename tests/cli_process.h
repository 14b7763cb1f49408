// quillmere-cli started as a script starts it: its own working directory, standard streams
// wired to files, pipes or a pseudo-terminal, and its exit status read back.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

struct CliStreams {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
};

// Starts the program in `directory` with `args` and the given streams; returns its pid.
// `address_space`, when set, limits its address space (RLIMIT_AS) in bytes.
pid_t StartCli(const std::vector<std::string>& args, const std::string& directory,
               const CliStreams& streams, std::optional<rlim_t> address_space = std::nullopt);

// Waits for `pid`; its exit status, or -1 when a signal ended it.
int WaitForExit(pid_t pid);

// Writes all of `bytes` to `fd`; false when the reader went away first.
bool WriteAll(int fd, std::string_view bytes);

// Reads `fd` until its end (or EIO, which a pseudo-terminal's master gives once the other
// side is closed).
std::string ReadAll(int fd);

}  // namespace quillmere::testing
