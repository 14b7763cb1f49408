// How much more memory this process can take before something stops it: the kernel's
// MemAvailable, a cgroup memory limit (v1 or v2) and the address-space limit (RLIMIT_AS),
// whichever leaves the least.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere {

enum class MemoryLimit : uint8_t { kAvailable, kCgroup, kAddressSpace };

struct MemoryRoom {
  uint64_t bytes = UINT64_MAX;
  MemoryLimit limited_by = MemoryLimit::kAvailable;
};

MemoryRoom MemoryRoomNow();

// "available memory", "cgroup memory limit", "address-space limit".
const char* MemoryLimitName(MemoryLimit limit);
// The same in Chinese, for the window: "可用内存", "cgroup 内存上限", "地址空间上限".
const char* MemoryLimitNameZh(MemoryLimit limit);

// The size of the processor's largest cache, as the kernel lists it (Linux's sysfs), or 0 when
// it says nothing.
uint64_t LastLevelCacheBytes();

}  // namespace quillmere
