/*
 * Wraps std::thread and the Linux affinity call, giving a plain result when either fails.
 */
#include "runtime/threads.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace quillmere {

bool StartThread(std::function<void()> routine) {
  try {
    // The catch covers only starting: an exception escaping `routine` on its thread terminates the
    // process.
    std::thread(std::move(routine)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

unsigned UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may return 0 when unknown; that becomes 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quillmere
