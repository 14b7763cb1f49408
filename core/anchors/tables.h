// Building the anchors' tables from the lines the round takes, and the plan of what the scan
// probes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/anchors/choice.h"
#include "core/anchors/context.h"
#include "core/anchors/entry.h"
#include "core/anchors/scan_plan.h"
#include "core/anchors/short_classes.h"
#include "core/anchors/slots.h"
#include "runtime/byte_buffer.h"

namespace quillmere::anchors {

class TableBuilder {
 public:
  TableBuilder(const RunContext& context, std::span<Entry> entries, RoundChoice& round,
               const AnchorChooser& chooser)
      : context_(context), entries_(entries), round_(round), chooser_(chooser) {}

  // Sizes each table for the lines of `taken` that chose it, splits the short filters when
  // they outgrow the cache, and puts the lines in. A line that finds no room, or too many
  // others on its anchor, stays out of the table (no kInTable): the automaton settles it.
  void Build(const LineSet& taken);
  // Lines turned away because too many others had taken the same anchor choose again, and go
  // in where they now can.
  void Rechoose(const LineSet& taken);
  // What the scan probes: the slots that hold a line, by kind and gram length.
  ScanPlan PlanScan() const;

 private:
  static constexpr unsigned kBothHalves = AnchorTable::kHalves;
  // A line's anchor as its table keys it: the table hash and the bytes beside it (NearKey).
  struct Key {
    uint64_t hash;
    uint16_t near;
  };
  template <typename F>
  void ForEachInHalf(const LineSet& taken, unsigned half, F&& f) const;
  template <typename F>
  void ForEachInHalf(const std::vector<uint32_t>& lines, unsigned half, F&& f) const;
  template <typename Lines>
  void Fill(const Lines& lines);
  bool Insert(uint32_t j, const Key& key, LineSet& shared);

  const RunContext& context_;
  std::span<Entry> entries_;
  RoundChoice& round_;
  const AnchorChooser& chooser_;
  ShortClasses classes_;              // set by Build
  std::vector<uint64_t> upper_half_;  // while Build fills: a bit by line, set in the upper half
  // While Build fills, when small: the keys of the lines it takes, by line.
  bool keep_keys_ = false;
  LargeArray<uint64_t> hashes_;
  LargeArray<uint16_t> nears_;
};

}  // namespace quillmere::anchors
