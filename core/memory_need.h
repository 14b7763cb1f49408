// What a run or an import will need, checked against the room the system leaves, so that a
// task too large for the machine is refused at once instead of being ended by the kernel.
//
// A run's need is told step by step: each step's peak beyond the text, from what is known before
// it starts. The check before a run takes the largest of the steps, whose sizes are known then
// (from the text's size and its number of lines).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/memory.h"

namespace quillmere {

// Told for the whole run: what it needs at its peak, its text included, against the room the
// tightest limit leaves it (the room left now plus what the run holds already).
struct MemoryShortfall {
  uint64_t need = 0;
  bool at_least = false;  // need is a lower bound: standard input not yet read to its end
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

// Finding the distinct lines: the line starts, the lines filed by part, a mark and the distinct
// lines, per line.
uint64_t DedupStepNeed(uint64_t lines);
// Classifying by anchors: per line the distinct lines, an anchor entry, its table and a place in
// the list of lines waiting (its key instead while the tables are filled); then the gram
// counters (a quarter of a byte per byte, 128 MB at most). The last lines' automaton comes after
// the tables and the counters have gone, and takes at most what they took
// (core/anchors/last_lines.h).
uint64_t ClassifyStepNeed(uint64_t text_bytes, uint64_t lines);
// Thread stacks, write buffers and the like, beside every step.
inline constexpr uint64_t kRunOverhead = uint64_t{96} << 20;

// Peak bytes a run over a text of `text_bytes` bytes and `lines` lines takes beyond the text, by
// the steps known before it starts.
uint64_t RunMemoryNeed(uint64_t text_bytes, uint64_t lines);
// Bytes an import of a file of `file_bytes` bytes takes.
uint64_t ImportMemoryNeed(uint64_t file_bytes);

// Empty when `more` bytes fit in the room left now. Otherwise the shortfall, told for the whole
// run: `held` is what it holds already, `whole` what it needs in all (at least held + more).
std::optional<MemoryShortfall> CheckMemory(uint64_t more, uint64_t held = 0, uint64_t whole = 0);

// "内存不足：需要 1.5 GB，可用内存只有 1.2 GB", "内存不足：需要 1.5 GB，地址空间上限内只剩
// 1.4 GB" and the like; "内存不足" without a shortfall.
std::string DescribeZh(const std::optional<MemoryShortfall>& shortfall);
// "not enough memory: needs 1.5 GB, the cgroup memory limit leaves 1.2 GB".
std::string DescribeEn(const std::optional<MemoryShortfall>& shortfall);

}  // namespace quillmere
