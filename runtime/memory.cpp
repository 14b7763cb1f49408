#include "runtime/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

namespace quillmere {
namespace {

// The value after `key` in a "key value" file such as /proc/meminfo or memory.stat.
bool ReadKeyed(const std::string& path, std::string_view key, uint64_t* value) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        (line[key.size()] == ' ' || line[key.size()] == ':' || line[key.size()] == '\t')) {
      std::istringstream rest(line.substr(key.size() + 1));
      return static_cast<bool>(rest >> *value);
    }
  }
  return false;
}

// A file holding one number; "max" (cgroup v2's "no limit") reads as false.
bool ReadNumber(const std::string& path, uint64_t* value) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word == "max") return false;
  try {
    *value = std::stoull(word);
  } catch (...) {
    return false;
  }
  return true;
}

// The room under one cgroup folder, if it sets a limit. Page cache is charged to a cgroup too,
// but the kernel gives it back before it kills anyone, so it counts as room.
bool CgroupRoom(const std::string& folder, bool v2, uint64_t* room) {
  uint64_t limit = 0, usage = 0, cache = 0;
  if (v2) {
    if (!ReadNumber(folder + "/memory.max", &limit) ||
        !ReadNumber(folder + "/memory.current", &usage)) {
      return false;
    }
    ReadKeyed(folder + "/memory.stat", "file", &cache);
  } else {
    if (!ReadNumber(folder + "/memory.limit_in_bytes", &limit) ||
        !ReadNumber(folder + "/memory.usage_in_bytes", &usage)) {
      return false;
    }
    if (limit >= (uint64_t{1} << 60)) return false;  // v1's "no limit"
    ReadKeyed(folder + "/memory.stat", "total_cache", &cache);
  }
  usage -= std::min(usage, cache);
  *room = limit > usage ? limit - usage : 0;
  return true;
}

// The tightest room of this process's memory cgroup and its parents.
bool CgroupRoomNow(uint64_t* room) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    // "hierarchy:controllers:path"; v2 is "0::path", v1's memory line names "memory".
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = line.compare(0, first, "0") == 0 && controllers.empty();
    bool memory = v2;
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) memory |= name == "memory";
    if (!memory) continue;
    const std::string roots[] = {v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory",
                                 "/sys/fs/cgroup/unified"};
    for (const std::string& root : roots) {
      if (!v2 && root != roots[0]) break;
      for (std::string at = path;;) {
        uint64_t here = 0;
        if (CgroupRoom(root + at, v2, &here)) {
          *room = found ? std::min(*room, here) : here;
          found = true;
        }
        if (at.empty() || at == "/") break;
        at.resize(at.rfind('/'));
      }
    }
  }
  return found;
}

}  // namespace

uint64_t LastLevelCacheBytes() {
  // cpu0's caches, index0 up: each folder has its level and its size ("32768K"). The C
  // library's own figure (sysconf) adds up caches that other cores share on some processors.
  uint64_t largest = 0;
  unsigned deepest = 0;
  for (unsigned index = 0; index < 16; ++index) {
    const std::string folder =
        "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    uint64_t level = 0;
    if (!ReadNumber(folder + "level", &level)) break;
    std::ifstream in(folder + "size");
    uint64_t size = 0;
    std::string unit;
    if (!(in >> size)) continue;
    in >> unit;
    if (unit == "K") size <<= 10;
    if (unit == "M") size <<= 20;
    if (level >= deepest) {
      largest = level > deepest ? size : std::max(largest, size);
      deepest = static_cast<unsigned>(level);
    }
  }
  return largest;
}

MemoryRoom MemoryRoomNow() {
  MemoryRoom room;
  uint64_t available_kib = 0;
  if (ReadKeyed("/proc/meminfo", "MemAvailable", &available_kib)) {
    room.bytes = available_kib * 1024;
  }
  uint64_t cgroup = 0;
  if (CgroupRoomNow(&cgroup) && cgroup < room.bytes) {
    room = {cgroup, MemoryLimit::kCgroup};
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    uint64_t used_kib = 0;
    ReadKeyed("/proc/self/status", "VmSize", &used_kib);
    const uint64_t used = used_kib * 1024;
    const uint64_t left = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    if (left < room.bytes) room = {left, MemoryLimit::kAddressSpace};
  }
  return room;
}

const char* MemoryLimitName(MemoryLimit limit) {
  switch (limit) {
    case MemoryLimit::kAvailable:
      return "available memory";
    case MemoryLimit::kCgroup:
      return "cgroup memory limit";
    case MemoryLimit::kAddressSpace:
      return "address-space limit";
  }
  return "";
}

const char* MemoryLimitNameZh(MemoryLimit limit) {
  switch (limit) {
    case MemoryLimit::kAvailable:
      return "可用内存";
    case MemoryLimit::kCgroup:
      return "cgroup 内存上限";
    case MemoryLimit::kAddressSpace:
      return "地址空间上限";
  }
  return "";
}

}  // namespace quillmere
