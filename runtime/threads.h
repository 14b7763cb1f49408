#pragma once

#include <functional>

namespace quillmere {

// Runs `routine` on a new, detached thread. Returns false if no thread could be started.
bool StartThread(std::function<void()> routine);

}  // namespace quillmere
