// Helpers for fault-injection tests: running a program under limits, a memory cgroup, and
// checks that a result file holds whole records only.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

// True in a build with AddressSanitizer or ThreadSanitizer, which reserve terabytes of address
// space and so cannot run under an address-space limit.
bool SanitizerBuild();

struct ProgramResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  std::string err;
};

struct ChildSetup {
  // Runs in the child between fork and exec: set limits, join a cgroup. Returns false to give
  // up (the child then exits with 97).
  std::function<bool()> before_exec;
  int timeout_seconds = 120;  // then the child is killed and timed_out set
  std::string out_path;       // where standard output goes (created); /dev/null when empty
};

// Starts `argv` with its standard error going to `err_path`; standard input is /dev/null,
// standard output as the setup says.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& err_path,
                   const ChildSetup& setup = {});
// Waits for a started program (killing it after the setup's timeout).
ProgramResult WaitProgram(pid_t pid, const std::string& err_path, int timeout_seconds = 120);
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& err_path,
                         const ChildSetup& setup = {});

// Runs `body` in a forked child and returns its exit code (-1 when a signal ended it): for
// limits that must not reach the test process. The body reports its own failures on stderr.
int RunInChild(const std::function<int()>& body);

// A memory cgroup of its own (v1 or v2) with a limit, removed again with the object. Creating
// one needs root and a memory controller that may be written.
class MemoryCgroup {
 public:
  // Null, with the reason in `why_not`, when no cgroup can be made here.
  static std::unique_ptr<MemoryCgroup> Create(uint64_t limit_bytes, std::string* why_not);
  ~MemoryCgroup();
  // Moves the calling process into the cgroup; safe to call between fork and exec.
  bool Join() const;

 private:
  explicit MemoryCgroup(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
  std::string procs_;  // folder_ + "/cgroup.procs", made before any fork
};

// What a record-appending process may leave after the file held `before`: the completion of
// an unfinished last record (see RecordFile), then the start of `records`.
std::string CompletionAfter(std::string_view before, std::string_view separator);

// `now` is `before` followed by `added`, and `added` is empty or the completion of `before`
// followed by whole records from the start of `records` (every record ends in `separator`,
// which no line holds).
::testing::AssertionResult KeptThenWholeRecords(std::string_view before, std::string_view now,
                                                std::string_view records,
                                                std::string_view separator);

// `now` is `before`, then the completion, then whole records from the start of `records`
// (possibly none), then all of `records`: what a failed run followed by a good one leaves.
::testing::AssertionResult KeptThenWholeRecordsThenRun(std::string_view before,
                                                       std::string_view now,
                                                       std::string_view records,
                                                       std::string_view separator);

// `count` distinct CR LF lines of equal width; the first `repeated` of them stand twice (the
// second time after all the others), so every result file gets records.
std::string NumberedLines(int count, int repeated);

}  // namespace quillmere::testing
