// What this machine's memory costs, for reading the benchmark's large inputs: a dependent load
// at random over working sets of 1 MB and up, and the first touch of fresh memory against
// memory touched before. A run's cost per byte grows with its text where loads at random over
// gigabytes cost more than over megabytes (as on a virtual machine, where huge pages may not
// shorten them), and every byte of a run's peak memory is first touched once.
//
// Usage: memory_probe [LARGEST_MB]   (default 1024)
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

char* MapFresh(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  madvise(p, bytes, MADV_HUGEPAGE);  // as the engine's large arrays
  return static_cast<char*>(p);
}

// Nanoseconds a load that waits on the one before, over `bytes` (one load a cache line).
double DependentLoad(size_t bytes) {
  const size_t lines = bytes / 64;
  auto* words = reinterpret_cast<uint64_t*>(MapFresh(bytes));
  std::vector<uint32_t> order(lines);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  for (size_t i = 0; i < lines; ++i) words[order[i] * 8] = order[(i + 1) % lines];
  constexpr size_t kSteps = 4'000'000;
  uint64_t at = order[0];
  const double start = Now();
  for (size_t i = 0; i < kSteps; ++i) at = words[at * 8];
  const double ns = (Now() - start) * 1e9 / kSteps;
  munmap(words, bytes);
  return at == UINT64_MAX ? 0 : ns;  // `at` read, so the chase stays
}

// Seconds a gigabyte for writing a page at a time into memory this process never touched,
// then into memory it touched and gave back (the kernel hands the same pages out again).
void FirstTouch(size_t bytes) {
  for (const char* label : {"fresh", "given back and taken again"}) {
    const double start = Now();
    char* p = MapFresh(bytes);
    for (size_t i = 0; i < bytes; i += 4096) p[i] = 1;
    const double seconds = Now() - start;
    munmap(p, bytes);
    std::printf("first touch, %s: %.2f s a GB\n", label,
                seconds / static_cast<double>(bytes) * double(1 << 30));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t largest_mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (largest_mb == 0) {
    std::fprintf(stderr, "usage: memory_probe [LARGEST_MB]\n");
    return 2;
  }
  // First, before this process has given any memory back, and a few seconds after others did:
  // a virtual machine may keep freed pages backed for a while before handing them back to its
  // host, and then they cost what fresh ones do.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  FirstTouch(std::min<size_t>(largest_mb, 256) << 20);
  for (size_t mb = 1; mb <= largest_mb; mb *= 4) {
    std::printf("dependent load at random over %5zu MB: %6.1f ns\n", mb, DependentLoad(mb << 20));
  }
}
