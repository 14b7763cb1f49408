#include "cli/stop_signals.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/process.h"

namespace quillmere::cli {
namespace {

std::mutex hook_mutex;
std::function<void()> before_message;
// Whoever takes the end first, the program's last line or a stop signal, speaks alone.
std::atomic<bool> end_taken{false};

bool TakeEnd() { return !end_taken.exchange(true); }

}  // namespace

void EndOnStopSignals() {
  // A signal the shell left ignored (nohup, a background job without job control) stays so.
  sigset_t wanted;
  sigemptyset(&wanted);
  bool any = false;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&wanted, signal);
      any = true;
    }
  }
  if (!any) return;
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  std::thread([wanted] {
    int signal = 0;
    while (sigwait(&wanted, &signal) != 0) {
    }
    if (!TakeEnd()) return;  // the run is over; the program ends on its own
    {
      std::lock_guard<std::mutex> lock(hook_mutex);
      if (before_message) before_message();
    }
    const char* name = sigabbrev_np(signal);  // "INT", without the prefix
    const std::string line =
        std::string("quillmere-cli: stopped by SIG") + (name != nullptr ? name : "?") + "\n";
    std::fputs(line.c_str(), stderr);
    // Waits for a block in flight, then ends the process before another one goes out.
    EndProgram(128 + signal);
  }).detach();
}

void EndingNow() {
  if (TakeEnd()) return;
  for (;;) pause();
}

void BeforeStopMessage(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  before_message = std::move(hook);
}

}  // namespace quillmere::cli
