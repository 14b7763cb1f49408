#include "runtime/heap_tuning.h"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdlib>
#include <cstring>

namespace quillmere {
namespace {

// Blocks up to 32 MiB from the heap and the heap's free memory kept (up to 256 MiB) for the
// next, instead of mapped and unmapped each time; the heap grown 4 MiB at a time. Small pages
// for the heap (byte_buffer.h, Pages): the tables read at random are mapped apart in huge
// pages.
constexpr char kTunables[] =
    "glibc.malloc.hugetlb=0:glibc.malloc.mmap_threshold=33554432:"
    "glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=4194304";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

}  // namespace

const char* TunedHeapTunables() { return kTunables; }

void ReturnFreeHeapMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void RestartWithTunedHeap(char** argv) {
#ifdef __GLIBC__
  if (const char* set = std::getenv("GLIBC_TUNABLES")) {
    // Restarted: the C library has read them, and programs this one starts (a file manager
    // opening the result folder) get the environment as it came.
    if (std::strcmp(set, kTunables) == 0) unsetenv("GLIBC_TUNABLES");
    return;
  }
  if (kOwnAllocator) return;
  if (setenv("GLIBC_TUNABLES", kTunables, 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not restarted (no /proc, say): on as before, with nothing changed.
  unsetenv("GLIBC_TUNABLES");
#else
  (void)argv;
#endif
}

}  // namespace quillmere
