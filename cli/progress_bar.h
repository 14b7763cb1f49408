// A progress bar on standard error, for runs long enough to wonder about. It shows only when
// standard error is a terminal, and only once the run has taken about a second; a thread
// redraws it a few times a second, so it moves even while the engine is between reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/dedup_engine.h"

namespace quillmere::cli {

class ProgressBar {
 public:
  // Draws nothing at all unless `enabled`.
  explicit ProgressBar(bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Before the engine runs: `bytes` read so far, out of `total` (0 when not known).
  void Reading(uint64_t bytes, uint64_t total);
  // For EngineOptions::progress; empty when the bar is disabled.
  ProgressCallback EngineCallback();
  // Stops drawing and erases the bar, leaving the cursor at the start of an empty line.
  void Finish();
  // The same from another thread, for a process about to end: the drawing thread is not
  // waited for.
  void Abandon();

 private:
  void Update(int stage, double fraction);
  void DrawLoop();
  void Draw();

  const bool enabled_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool drawn_ = false;
  int stage_ = 0;
  double fraction_ = 0;
  uint64_t bytes_read_ = 0;
  std::thread drawer_;
};

}  // namespace quillmere::cli
