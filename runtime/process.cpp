#include "runtime/process.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "runtime/files.h"

namespace quillmere {
namespace {
std::mutex routines_mutex;
std::vector<ExitRoutine> routines;
}  // namespace

void RegisterExitRoutine(ExitRoutine routine) {
  std::lock_guard<std::mutex> lock(routines_mutex);
  routines.push_back(routine);
}

void EndProgram(int exit_code) {
  // Held until the process is gone: no worker can start another write after this point,
  // and those in flight (if any) have finished whole records.
  for (unsigned gate = 0; gate < kResultWriteGates; ++gate) ResultWriteGate(gate).lock();
  // A file the run made for records that have not come is not left behind empty.
  RemoveUnwrittenResultFiles();
  std::vector<ExitRoutine> to_run;
  {
    std::lock_guard<std::mutex> lock(routines_mutex);
    to_run.swap(routines);
  }
  for (ExitRoutine routine : to_run) routine();
  std::fflush(nullptr);
  _exit(exit_code);
}

}  // namespace quillmere
