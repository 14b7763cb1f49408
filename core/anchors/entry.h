// A line of the anchor stage: what a hit needs of it, and the bits of its state. The
// exactness argument of the whole stage is here, and the rule that every stage keeps for it.
//
// Why a hit settles a line, and why probing only some positions misses none of its hits.
//
// A candidate line L stands once, at P, with t >= 2 bytes. It occurs again exactly when its
// bytes stand anywhere but at P - 1, P or P + 1 (the caller's argument): so every hit at such
// a place that compares equal settles it as "occurs again", and a line whose anchor has been
// looked up at every place its anchor gram could stand, without such a hit, does not occur
// again. Occurrences never hold a whole separator, so each lies inside one distinct line
// widened by the bytes around it (the spans scanned, spans.h); a repeated line's later copies
// hold nothing its first copy lacks, except the separator before a copy of the text's first
// line, which is scanned as a span of its own.
//
// Each round gives every line it takes one anchor: the gram of q bytes at offset k of the
// line, which goes in a table that the scan probes either at every position or only at sites
// (gram_sites.h) when the anchor is a site. If L stands at Q, its anchor's bytes stand at
// Q + k, a site when the anchor is one, so the scan meets every occurrence.
//
// The places that pass over positions, and why each passes over none where an anchor of a line
// still open may stand (a line that gives up or finds no room is left to the automaton,
// last_lines.h, which reads every span):
//  1. Sparse slots are probed at sites only (scan.cpp, ProbeGrams): their anchors are
//     sites, and whether a gram is a site depends on its bytes alone.
//  2. A line's own anchor position is passed over (ScanLines; for short keys, their probes
//     through ListOwnShortKeys) only when no other line shares its anchor (kShared, set by
//     tables.cpp's Insert for both lines): there it can meet only the line itself, which is no
//     occurrence. Only that line's slot passes it over; the other slots probe it.
//  3. Split short filters (short_classes.h) probe a position only in the pass of its first
//     byte's class, and not at all when that byte has none: a key is admitted only in the range
//     of its own first byte's class, and a line whose first byte has no class is not put in the
//     table (Insert). Both read the same class table, kept in the scan plan.
//  4. Spans that meet, or that a few bytes part, are scanned as one run (SpanRuns): positions
//     between them are probed too, which settles nothing wrongly, since every hit is compared
//     in full, and a gram across a separator is no anchor's.
//  5. Probes that wait (site queues, batches, buffers of a filter in parts, the probe queue;
//     prober.h) all go through before a thread's scan ends (Prober::Finish).
//  6. A filter made again between the scan's waves (scan.cpp, AnchorTable::Refilter) admits
//     the key of every lane not retired, so it turns away only places where no open line's
//     anchor stands: a lane is retired only when its line is settled (verify.h).
//  7. A hit whose bytes beside the anchor differ from those its lane keeps is turned away
//     unchecked (verify.h, NearMatches): they are the line's own bytes next to its anchor, up
//     to eight on each side, so if L stands at Q they stand beside Q + k too.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere::anchors {

// Per-line state bits.
constexpr uint8_t kFound = 0x80;   // occurs again: settled
constexpr uint8_t kGaveUp = 0x40;  // too many hits that were not the line
constexpr uint8_t kInTable = 0x20;
constexpr uint8_t kShared = 0x10;     // another line has the same anchor
constexpr uint8_t kLimitBits = 0x0f;  // below the state bits: the failure limit's exponent

constexpr uint8_t kNoSlot = UINT8_MAX;
// Anchors lie this far into their lines at most.
constexpr uint64_t kFarthestAnchor = UINT16_MAX - 64;
// Lines up to this long can be keyed on their whole text as it is, from two words.
constexpr unsigned kShortKey = 16;

// What a hit needs of a line, in one place: a hit costs one cache miss, and most hits that are
// not the line are turned away by its first and last bytes, next to the hit.
struct Entry {
  uint64_t ends;        // the line's first 4 bytes and, above them, its last 4 (LineEnds)
  uint32_t offset_low;  // the line's offset, 48 bits
  uint16_t offset_high;
  uint16_t anchor;  // offset of the anchor gram in the line
  uint32_t length;  // lines of 4 GiB and more are left to the caller
  uint8_t slot;
  uint8_t state;  // kFound, kGaveUp, kInTable, kShared, and the failure limit's exponent
  // One counter, read by one stage at a time under the name of that stage:
  //  - sampled(): from the choice to the scan: how often the sample saw the anchor;
  //  - misses: during the scan, the hits that were not the line (atomic_ref, prober.h), set
  //    to 0 before it.
  uint16_t misses;

  uint64_t offset() const { return offset_low | uint64_t{offset_high} << 32; }
  uint16_t sampled() const { return misses; }
  void set_sampled(uint64_t seen) {
    misses = static_cast<uint16_t>(std::min<uint64_t>(seen, 65535));
  }

  // Hits that are not the line it takes before giving up: a power of two up to 2^14, or any.
  // Takes the state as loaded: other threads set its bits during a scan.
  static unsigned FailureLimit(uint8_t state) {
    const unsigned exponent = state & kLimitBits;
    return exponent == kLimitBits ? UINT32_MAX : 1u << exponent;
  }
  void set_failure_limit(uint64_t limit) {
    const auto exponent =
        static_cast<uint8_t>(std::min<unsigned>(kLimitBits, std::bit_width(limit - 1)));
    state = static_cast<uint8_t>((state & ~kLimitBits) | exponent);
  }
};
static_assert(sizeof(Entry) == 24);

// A set of entry indices, a bit each.
class LineSet {
 public:
  explicit LineSet(size_t count) : words_((count + 63) / 64, 0) {}
  void Add(uint32_t j) {
    words_[j / 64] |= uint64_t{1} << (j % 64);
    ++size_;
  }
  bool Contains(uint32_t j) const { return (words_[j / 64] >> (j % 64)) & 1; }
  // Adds, of the indices of words [first, last) below `end`, those for which keep(j) holds, and
  // returns how many, without counting them in size(): threads fill words of their own side by
  // side, and Counted adds up what they returned.
  template <typename F>
  size_t AddIn(size_t first, size_t last, size_t end, F&& keep) {
    size_t added = 0;
    for (size_t w = first; w < last; ++w) {
      uint64_t bits = 0;
      const size_t top = std::min<size_t>(64, end - std::min(end, w * 64));
      for (size_t b = 0; b < top; ++b) {
        if (keep(static_cast<uint32_t>(w * 64 + b))) bits |= uint64_t{1} << b;
      }
      words_[w] |= bits;
      added += static_cast<size_t>(std::popcount(bits));
    }
    return added;
  }
  void Counted(size_t added) { size_ += added; }
  size_t size() const { return size_; }
  size_t words() const { return words_.size(); }
  uint64_t word(size_t w) const { return words_[w]; }
  // Calls f(j) for each index in increasing order.
  template <typename F>
  void ForEach(F&& f) const {
    ForEachIn(0, words_.size(), f);
  }
  // The same for the indices held in words [first, last) (64 indices a word).
  template <typename F>
  void ForEachIn(size_t first, size_t last, F&& f) const {
    for (size_t w = first; w < last; ++w) {
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        f(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits))));
      }
    }
  }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

}  // namespace quillmere::anchors
