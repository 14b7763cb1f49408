// A few worker threads for the engine's passes; the caller's thread does its share too.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/byte_buffer.h"
#include "runtime/threads.h"

namespace quillmere {

inline unsigned DefaultThreadCount() { return std::clamp(UsableCores(), 1u, 8u); }

// Calls body(i) for i in [0, count) on `count` threads and waits for all; the first exception
// thrown by any of them is rethrown here. A thread that cannot be started (no memory for its
// stack, under an address-space limit) leaves its bodies and the rest to the calling thread,
// one after another: the bodies share out work, and none waits for another.
template <typename Body>
void RunParallel(unsigned count, Body&& body) {
  if (count <= 1) {
    body(0u);
    return;
  }
  std::vector<std::exception_ptr> errors(count);
  const auto run = [&](unsigned i) {
    try {
      body(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  unsigned started = 1;
  try {
    for (; started < count; ++started) threads.emplace_back(run, started);
  } catch (const std::system_error&) {
    // The bodies from `started` on run on this thread below.
  }
  run(0u);
  for (unsigned i = started; i < count; ++i) run(i);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Hands out parts 0 to count - 1, each to whichever thread asks first. Threads that take the
// next part when done finish together even when other work on the machine slows one of them.
class PartQueue {
 public:
  // Parts [first, count).
  explicit PartQueue(unsigned count, unsigned first = 0) : count_(count), next_(first) {}
  bool Next(unsigned& part) {
    part = next_.fetch_add(1, std::memory_order_relaxed);
    return part < count_;
  }

 private:
  const unsigned count_;
  std::atomic<unsigned> next_{0};
};

// Parts for a pass that threads share through a PartQueue: many, so that the last ones are
// short.
inline unsigned SharedParts(unsigned threads) { return threads <= 1 ? 1 : 64 * threads; }

// Bounds of part `i` of `count` near-equal parts of [0, total).
inline size_t PartBegin(size_t total, unsigned count, unsigned i) {
  return static_cast<size_t>(static_cast<__uint128_t>(total) * i / count);
}

// How many of [0, total) satisfy `holds`, counted by `threads` threads, each a stretch.
template <typename Holds>
size_t CountInParallel(size_t total, unsigned threads, Holds&& holds) {
  std::vector<size_t> counts(std::max(threads, 1u), 0);
  RunParallel(threads, [&](unsigned t) {
    size_t n = 0;
    const size_t end = PartBegin(total, threads, t + 1);
    for (size_t i = PartBegin(total, threads, t); i < end; ++i) n += holds(i) ? 1 : 0;
    counts[t] = n;
  });
  size_t sum = 0;
  for (size_t n : counts) sum += n;
  return sum;
}

// The pages of a large array that one thread is about to fill in order, mapped ahead by
// `threads` threads, each its share (PrefaultPages). Below a few huge pages it is not worth the
// threads.
inline void PrefaultInParallel(void* pointer, size_t bytes, unsigned threads) {
  constexpr size_t kWorthThreads = size_t{8} << 20;
  if (bytes < kWorthThreads || threads <= 1) return;
  auto* begin = static_cast<char*>(pointer);
  RunParallel(threads, [&](unsigned t) {
    const size_t from = PartBegin(bytes, threads, t);
    PrefaultPages(begin + from, PartBegin(bytes, threads, t + 1) - from);
  });
}

}  // namespace quillmere
