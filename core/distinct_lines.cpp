#include "core/distinct_lines.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "core/byte_hash.h"
#include "core/parallel.h"
#include "runtime/byte_buffer.h"

namespace quillmere {
namespace {

constexpr uint8_t kFirst = 1;  // the line is the first appearance of its text
constexpr uint8_t kTwice = 2;  // ...and its text stands again later

// The lines are de-duplicated in two passes. The first hashes each line once and files it
// under its part (the hash's top bits); the second settles each part on its own, with a table
// small enough to stay in the cache. Equal lines have equal hashes, so they share a part, and
// a part lists its lines in increasing order (thread t's lines all come before thread t+1's),
// so a text's first line is the first one its part meets.

// Parts hold between half this many lines and this many on average (up to 2^kMostPartBits
// parts): a part's table (3 slots or more for every 2 lines, 8 bytes each) then stays within
// the second-level cache.
constexpr size_t kLinesPerPart = 32768;
constexpr unsigned kMostPartBits = 12;
// Lines are filed in blocks, each thread carving its own from its own pool.
constexpr size_t kBlock = 256;

struct Filed {
  uint32_t line;
  uint32_t hash;  // the hash's low bits: the top ones chose the part
};

struct Slot {
  uint32_t hash;
  uint32_t line_plus_one;  // 0: empty
};

// A small first-in, first-out ring of pending work.
template <typename T, size_t N>
class Ring {
 public:
  bool full() const { return count_ == N; }
  bool empty() const { return count_ == 0; }
  void Push(const T& item) { items_[(head_ + count_++) % N] = item; }
  T Pop() {
    const T item = items_[head_];
    head_ = (head_ + 1) % N;
    --count_;
    return item;
  }

 private:
  T items_[N];
  size_t head_ = 0, count_ = 0;
};

// One thread's filing: its blocks in each part, in the order filled. Empty lines are all the
// same text: they are not filed, only counted (a table of one part would otherwise hold them
// all, and each would be compared with the first).
struct Filing {
  LargeArray<Filed> pool;
  size_t used = 0;
  std::vector<std::vector<size_t>> blocks;  // per part: where its blocks start in the pool
  std::vector<size_t> last_end;             // per part: where its last block's lines end
  size_t first_empty = SIZE_MAX;            // the first empty line of the thread's range
  size_t empties = 0;
};

void FileLines(std::string_view text, const LineStarts& lines, size_t begin, size_t end,
               unsigned part_bits, Filing& filing, PhaseProgress* progress) {
  const size_t parts = size_t{1} << part_bits;
  filing.pool = LargeArray<Filed>(end - begin + parts * kBlock, false, Pages::kSmall);
  filing.blocks.assign(parts, {});
  filing.last_end.assign(parts, 0);
  const char* base = text.data();
  for (size_t line = begin; line < end; ++line) {
    if (progress) progress->Reach(line - begin, end - begin);
    const uint64_t length = lines.Length(line);
    if (length == 0) {
      if (filing.empties++ == 0) filing.first_empty = line;
      continue;
    }
    const uint64_t hash = HashBytes(base + lines.Offset(line), length);
    const size_t part = part_bits == 0 ? 0 : hash >> (64 - part_bits);
    size_t& at = filing.last_end[part];
    if (at % kBlock == 0) {
      // No block yet, or the last one is full (blocks start at multiples of kBlock).
      at = filing.used;
      filing.blocks[part].push_back(at);
      filing.used += kBlock;
    }
    filing.pool[at++] = {static_cast<uint32_t>(line), static_cast<uint32_t>(hash)};
  }
}

class PartTable {
 public:
  PartTable(std::string_view text, const LineStarts& lines, uint8_t* flags, uint32_t tag_mask)
      : base_(text.data()), lines_(lines), flags_(flags), tag_mask_(tag_mask) {}

  void Settle(const std::vector<Filing>& filings, size_t part) {
    size_t count = 0;
    for (const Filing& filing : filings) count += Count(filing, part);
    if (count == 0) return;
    const size_t capacity = std::bit_ceil(count + count / 2 + 16);
    if (slots_.size() < capacity) slots_ = LargeArray<Slot>(capacity);
    std::memset(slots_.data(), 0, capacity * sizeof(Slot));
    mask_ = capacity - 1;
    const auto bits = static_cast<unsigned>(std::countr_zero(capacity));
    shift_ = bits >= 32 ? 32 : 32 - bits;
    for (const Filing& filing : filings) {
      const std::vector<size_t>& blocks = filing.blocks[part];
      for (size_t b = 0; b < blocks.size(); ++b) {
        const size_t end = b + 1 < blocks.size() ? blocks[b] + kBlock : filing.last_end[part];
        for (size_t i = blocks[b]; i < end; ++i) Walk(filing.pool[i]);
      }
    }
    while (!starts_fetched_.empty()) ToBytesFetched(starts_fetched_.Pop());
    while (!bytes_fetched_.empty()) Compare(bytes_fetched_.Pop());
  }

 private:
  // A line whose hash matched a slot's waits in two stages, each a few dozen lines behind,
  // so that the cache misses of many lines are under way at once: the starts of both lines
  // are fetched, then their bytes, then the bytes are compared. Equal lines walk the same
  // slots and slots only fill: while a line waits on a slot, its later copies meet that slot
  // too (no empty one lies before it) and wait behind it, in line order. A hash that matched
  // another text (rare) is settled in place, walking on and comparing at once, so a text's
  // first line takes its slot before any later copy is compared.
  struct Waiting {
    uint32_t line;
    uint32_t hash;
    size_t at;  // the slot whose hash matched
  };

  static size_t Count(const Filing& filing, size_t part) {
    const std::vector<size_t>& blocks = filing.blocks[part];
    return blocks.empty() ? 0
                          : (blocks.size() - 1) * kBlock + filing.last_end[part] - blocks.back();
  }
  // A table of more slots than a 32-bit hash can tell apart (a part holding billions of copies
  // of one text) starts every walk at slot 0.
  size_t Home(uint32_t hash) const { return shift_ >= 32 ? 0 : hash >> shift_; }
  size_t Next(size_t at) const { return (at + 1) & mask_; }
  bool Matches(uint32_t a, uint32_t b) const { return ((a ^ b) & tag_mask_) == 0; }
  bool SameText(size_t first, size_t line) const {
    const LineSpan known = lines_[first];
    const LineSpan span = lines_[line];
    return known.length == span.length &&
           std::memcmp(base_ + known.offset, base_ + span.offset, span.length) == 0;
  }
  // Takes the first empty slot from `at` on, unless a slot on the way holds the same text.
  void Place(uint32_t line, uint32_t hash, size_t at, bool compare_first) {
    for (bool compare = compare_first;; at = Next(at), compare = true) {
      Slot& slot = slots_[at];
      if (slot.line_plus_one == 0) {
        slot = {hash, line + 1};
        flags_[line] = kFirst;
        return;
      }
      if (compare && Matches(slot.hash, hash) && SameText(slot.line_plus_one - 1, line)) {
        flags_[slot.line_plus_one - 1] |= kTwice;
        return;
      }
    }
  }
  void Walk(const Filed& filed) {
    const uint32_t hash = filed.hash;
    for (size_t at = Home(hash);; at = Next(at)) {
      Slot& slot = slots_[at];
      if (slot.line_plus_one == 0) {
        slot = {hash, filed.line + 1};
        flags_[filed.line] = kFirst;
        return;
      }
      if (Matches(slot.hash, hash)) {
        ToStartsFetched({filed.line, hash, at});
        return;
      }
    }
  }
  void ToStartsFetched(const Waiting& w) {
    if (starts_fetched_.full()) ToBytesFetched(starts_fetched_.Pop());
    lines_.PrefetchOffset(slots_[w.at].line_plus_one - 1);
    lines_.PrefetchOffset(w.line);
    starts_fetched_.Push(w);
  }
  void ToBytesFetched(const Waiting& w) {
    if (bytes_fetched_.full()) Compare(bytes_fetched_.Pop());
    __builtin_prefetch(base_ + lines_.Offset(slots_[w.at].line_plus_one - 1));
    __builtin_prefetch(base_ + lines_.Offset(w.line));
    bytes_fetched_.Push(w);
  }
  void Compare(const Waiting& w) {
    const size_t first = slots_[w.at].line_plus_one - 1;
    if (SameText(first, w.line)) {
      flags_[first] |= kTwice;
    } else {
      Place(w.line, w.hash, Next(w.at), /*compare_first=*/true);
    }
  }

  const char* base_;
  const LineStarts& lines_;
  uint8_t* flags_;
  uint32_t tag_mask_;
  LargeArray<Slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 32;
  Ring<Waiting, 32> starts_fetched_, bytes_fetched_;
};

}  // namespace

std::vector<DistinctLine> FindDistinctLines(std::string_view text, const LineStarts& lines,
                                            unsigned threads, const ProgressCallback* progress,
                                            uint32_t tag_mask) {
  const size_t n = lines.size();
  if (n >= UINT32_MAX - 1) throw std::length_error("too many lines");
  threads = std::max(1u, threads);
  const unsigned part_bits =
      std::min<unsigned>(kMostPartBits, static_cast<unsigned>(std::bit_width(n / kLinesPerPart)));
  const size_t parts = size_t{1} << part_bits;
  // The first thread speaks for all: they go through as many lines, then parts.
  PhaseProgress filing_progress(progress, Phase::kDeduplicating, 0, 0.5);
  PhaseProgress settling_progress(progress, Phase::kDeduplicating, 0.5, 1);
  std::vector<Filing> filings(threads);
  RunParallel(threads, [&](unsigned t) {
    FileLines(text, lines, n * t / threads, n * (t + 1) / threads, part_bits, filings[t],
              t == 0 ? &filing_progress : nullptr);
  });
  // One array of marks: a line is marked only by the thread that settles its part.
  LargeArray<uint8_t> flags(n, /*zeroed=*/true, Pages::kSmall);
  RunParallel(threads, [&](unsigned t) {
    PartTable table(text, lines, flags.data(), tag_mask);
    const size_t first = parts * t / threads, last = parts * (t + 1) / threads;
    for (size_t part = first; part < last; ++part) {
      if (t == 0) settling_progress.Reach(part - first, last - first);
      table.Settle(filings, part);
    }
  });
  // The first empty line (the threads' ranges are in line order), standing twice if another
  // one follows.
  const Filing* first_empty = nullptr;
  size_t empties = 0;
  for (const Filing& filing : filings) {
    if (filing.empties > 0 && first_empty == nullptr) first_empty = &filing;
    empties += filing.empties;
  }
  if (first_empty != nullptr) {
    flags[first_empty->first_empty] = kFirst | (empties > 1 ? kTwice : 0);
  }
  filings.clear();

  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += (flags[i] & kFirst) != 0;
  std::vector<DistinctLine> distinct;
  distinct.reserve(count);
  AdviseSmallPages(distinct.data(), count * sizeof(DistinctLine));
  PrefaultInParallel(distinct.data(), count * sizeof(DistinctLine), threads);
  for (size_t i = 0; i < n; ++i) {
    if (flags[i] & kFirst) {
      distinct.push_back({lines.Offset(i), lines.Length(i), (flags[i] & kTwice) != 0, 0});
    }
  }
  return distinct;
}

}  // namespace quillmere
