// What a run or an import will need, checked against the room the system leaves, so that a
// task too large for the machine is refused at once instead of being ended by the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/memory.h"

namespace quillmere {

struct MemoryShortfall {
  uint64_t need = 0;
  MemoryRoom room;
};

// A run or an import refused, or an allocation that failed midway.
class NotEnoughMemory : public std::runtime_error {
 public:
  explicit NotEnoughMemory(std::optional<MemoryShortfall> shortfall);
  const std::optional<MemoryShortfall>& shortfall() const { return shortfall_; }

 private:
  std::optional<MemoryShortfall> shortfall_;
};

// Peak bytes a run over a text of `text_bytes` bytes and `lines` lines takes beyond the text.
uint64_t RunMemoryNeed(uint64_t text_bytes, uint64_t lines);
// Bytes an import of a file of `file_bytes` bytes takes.
uint64_t ImportMemoryNeed(uint64_t file_bytes);

// Empty when `need` bytes fit in the room left now.
std::optional<MemoryShortfall> CheckMemory(uint64_t need);

// "内存不足：需要 1.5 GB，可用内存只有 1.2 GB", "内存不足：需要 1.5 GB，地址空间上限内只剩
// 1.4 GB" and the like; "内存不足" without a shortfall.
std::string DescribeZh(const std::optional<MemoryShortfall>& shortfall);
// "not enough memory: needs 1.5 GB, the cgroup memory limit leaves 1.2 GB".
std::string DescribeEn(const std::optional<MemoryShortfall>& shortfall);

}  // namespace quillmere
