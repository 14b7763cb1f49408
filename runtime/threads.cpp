/*
 * Hands a routine to a detached thread, which cannot be joined; a std::system_error at the start
 * becomes false.
 */
#include "runtime/threads.h"

#include <system_error>
#include <thread>

namespace quillmere {

bool StartThread(std::function<void()> routine) {
  try {
    std::thread(std::move(routine)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace quillmere
