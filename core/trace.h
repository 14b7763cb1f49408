// Phase timings and round counts on standard error, for tuning the engine: set the environment
// variable QUILLMERE_TRACE to see them. Silent otherwise, and nearly free.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quillmere {

inline bool Tracing() {
  static const bool on = std::getenv("QUILLMERE_TRACE") != nullptr;
  return on;
}

template <typename... Args>
void Trace(const char* format, Args... args) {
  if (Tracing()) std::fprintf(stderr, format, args...);
}

// Seconds since the watch was made or last read.
class Stopwatch {
 public:
  double Lap() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace quillmere
