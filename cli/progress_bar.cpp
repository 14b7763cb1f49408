/*
 * Draws a one-line progress bar on standard error from a thread of its own. Reading and the
 * engine's callback only store the stage and fraction under mutex_; DrawLoop wakes on a timer, and
 * Draw turns the stored values into one overall percentage. Finish and Abandon set finished_ under
 * the same mutex, so no redraw can follow their erase.
 */
#include "cli/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace quillmere::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuietStart = 1s;  // shorter runs show no bar at all
constexpr auto kRedraw = 200ms;

// Reading takes this share of the bar, the engine's phases the rest, each by its weight.
constexpr double kReadingShare = 0.1;

const char* StageName(int stage) {
  return stage == 0 ? "reading" : PhaseName(static_cast<Phase>(stage - 1));
}

int TerminalColumns() {
  winsize size{};
  // A failed query or a width under 20 columns falls back to 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

void WriteToTerminal(const std::string& bytes) {
  // Best effort: a bar that cannot be drawn is no reason to stop.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

constexpr char kEraseLine[] = "\r\x1b[K";

}  // namespace

ProgressBar::ProgressBar(bool enabled)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()) {
  if (enabled_) drawer_ = std::thread([this] { DrawLoop(); });
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Reading(uint64_t bytes, uint64_t total) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = 0;
  bytes_read_ = bytes;
  fraction_ = total ? std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total)) : 0;
}

ProgressCallback ProgressBar::EngineCallback() {
  if (!enabled_) return {};
  // Stage 0 is reading, so phases are stored one higher and StageName and Draw subtract it again.
  // The callback holds this, so the bar must outlive it.
  return [this](Phase phase, double fraction) { Update(1 + static_cast<int>(phase), fraction); };
}

void ProgressBar::Update(int stage, double fraction) {
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = stage;
  // Draw sizes its runs of '#' and '.' from this, so it must stay within 0 to 1.
  fraction_ = std::clamp(fraction, 0.0, 1.0);
}

void ProgressBar::Finish() {
  // True for a disabled bar and for a second call, such as the destructor's after an explicit
  // Finish.
  if (!drawer_.joinable()) return;
  {
    // The lock is released before the join, since DrawLoop must retake the mutex to see finished_
    // and return.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
  drawer_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) WriteToTerminal(kEraseLine);
  drawn_ = false;
}

void ProgressBar::Abandon() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  if (drawn_) WriteToTerminal(kEraseLine);
  drawn_ = false;
}

void ProgressBar::DrawLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_until(lock, start_ + kQuietStart, [this] { return finished_; })) return;
  while (!finished_) {
    Draw();
    // The wait releases the mutex, which lets new reports in between redraws.
    wake_.wait_for(lock, kRedraw, [this] { return finished_; });
  }
}

// Called with mutex_ held.
void ProgressBar::Draw() {
  // An engine half done overall gives 0.1 + 0.9 * 0.5 = 0.55.
  const double done =
      stage_ == 0 ? kReadingShare * fraction_
                  : kReadingShare + (1 - kReadingShare) *
                                        OverallFraction(static_cast<Phase>(stage_ - 1), fraction_);
  const long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
          .count();
  char tail[96];
  // With an unknown total the fraction stays 0, so the megabytes read show the movement instead.
  if (stage_ == 0 && fraction_ == 0 && bytes_read_ > 0) {
    std::snprintf(tail, sizeof tail, " %3d%%  %-14s %.1f MB  %lds", static_cast<int>(done * 100),
                  StageName(stage_), static_cast<double>(bytes_read_) / (1 << 20), seconds);
  } else {
    std::snprintf(tail, sizeof tail, " %3d%%  %-14s %lds", static_cast<int>(done * 100),
                  StageName(stage_), seconds);
  }
  // One line that never wraps, or the carriage return could not take it back.
  const int columns = TerminalColumns();
  const std::string head = "quillmere-cli: [";
  // At 80 columns with a 24-character tail, 80 - 1 - (16 + 1 + 24) leaves 38 cells.
  const int width =
      std::clamp(columns - 1 - static_cast<int>(head.size() + 1 + std::strlen(tail)), 10, 40);
  const int filled = static_cast<int>(done * width);
  std::string line = head;
  line.append(filled, '#').append(width - filled, '.').append("]").append(tail);
  // On narrow terminals the minimum of 10 cells can overrun the row, so the tail is cut.
  line.resize(std::min<size_t>(line.size(), columns - 1));
  WriteToTerminal(kEraseLine + line);
  drawn_ = true;
}

}  // namespace quillmere::cli
