#include "core/memory_need.h"

#include <algorithm>
#include <cstdio>

namespace quillmere {
namespace {

std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1 << 30));
  } else {
    std::snprintf(text, sizeof text, "%.0f MB",
                  std::max(1.0, static_cast<double>(bytes) / (1 << 20)));
  }
  return text;
}

}  // namespace

NotEnoughMemory::NotEnoughMemory(std::optional<MemoryShortfall> shortfall)
    : std::runtime_error(DescribeEn(shortfall)), shortfall_(shortfall) {}

uint64_t DedupStepNeed(uint64_t lines) { return 33 * lines; }

uint64_t ClassifyStepNeed(uint64_t text_bytes, uint64_t lines) {
  // The scan's buffers of probes (twice the filters probed in parts: 4 to 8 bytes a line in
  // those tables) come after the list and the counters have gone.
  return 59 * lines + std::min(text_bytes / 4, uint64_t{128} << 20);
}

uint64_t RunMemoryNeed(uint64_t text_bytes, uint64_t lines) {
  return std::max(DedupStepNeed(lines), ClassifyStepNeed(text_bytes, lines)) + kRunOverhead;
}

uint64_t ImportMemoryNeed(uint64_t file_bytes) { return file_bytes + (uint64_t{16} << 20); }

std::optional<MemoryShortfall> CheckMemory(uint64_t more, uint64_t held, uint64_t whole) {
  const MemoryRoom room = MemoryRoomNow();
  if (more <= room.bytes) return std::nullopt;
  MemoryRoom whole_room = room;
  whole_room.bytes = room.bytes + held;
  return MemoryShortfall{std::max(whole, held + more), false, whole_room};
}

std::string DescribeZh(const std::optional<MemoryShortfall>& shortfall) {
  if (!shortfall) return "内存不足";
  // Under a limit, the room is what the process has left of it, not the limit itself.
  const MemoryLimit limit = shortfall->room.limited_by;
  return std::string("内存不足：需要") + (shortfall->at_least ? "至少 " : " ") +
         Size(shortfall->need) + "，" + MemoryLimitNameZh(limit) +
         (limit == MemoryLimit::kAvailable ? "只有 " : "内只剩 ") + Size(shortfall->room.bytes);
}

std::string DescribeEn(const std::optional<MemoryShortfall>& shortfall) {
  if (!shortfall) return "not enough memory";
  return std::string("not enough memory: needs ") + (shortfall->at_least ? "at least " : "") +
         Size(shortfall->need) + ", the " + MemoryLimitName(shortfall->room.limited_by) +
         " leaves " + Size(shortfall->room.bytes);
}

}  // namespace quillmere
