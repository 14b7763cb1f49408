// Phase timings and round counts on standard error, for tuning the engine: set the environment
// variable QUILLMERE_TRACE to see them. Silent otherwise, and nearly free.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillmere {

inline bool Tracing() {
  static const bool on = std::getenv("QUILLMERE_TRACE") != nullptr;
  return on;
}

template <typename... Args>
void Trace(const char* format, Args... args) {
  if (Tracing()) std::fprintf(stderr, format, args...);
}

// Resident and peak resident megabytes of the process, for the traces.
inline void TraceMemory(const char* where) {
  if (!Tracing()) return;
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  long rss = 0, peak = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) rss = std::atol(line + 6);
    if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
  }
  std::fclose(status);
  std::fprintf(stderr, "memory %s: %ld MB resident, %ld MB at most\n", where, rss / 1024,
               peak / 1024);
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
