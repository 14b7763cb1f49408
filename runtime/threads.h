#pragma once

#include <functional>

namespace quillmere {

// Runs `routine` on a new, detached thread. Returns false if no thread could be started.
bool StartThread(std::function<void()> routine);

// The processors this process may run on: its affinity mask (taskset, a container's cpuset),
// which std::thread::hardware_concurrency does not heed. At least 1.
unsigned UsableCores();

}  // namespace quillmere
