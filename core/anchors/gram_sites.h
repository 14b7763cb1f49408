// Grams of the text, their hashes, and which of them the scan probes.
//
// A gram is the q bytes at a position, for q = 8, 16, 24 or 32. A gram is a "site" when its hash
// falls in the lowest quarter of the hash range: whether it is depends on its bytes alone. A
// line anchored on one of its own grams that is a site has, wherever its bytes stand again, a
// gram with the same bytes there, which is a site too. So the scan probes the tables of such
// anchors only at sites, a quarter of all positions, and still meets every occurrence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/byte_hash.h"

namespace quillmere::anchors {

inline constexpr unsigned kGramLengths[] = {8, 16, 24, 32};
inline constexpr unsigned kSiteBits = 2;  // one gram in 2^kSiteBits is a site

// Two multiplies: with one, grams that differ only in their last byte would differ only in the
// top bits of their hashes.
inline uint64_t MixGram(uint64_t key) {
  uint64_t h = key * 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

// The hash of a gram from the hashes of its two halves.
inline uint64_t CombineGrams(uint64_t head, uint64_t tail) {
  return MixGram(head ^ ((tail << 23) | (tail >> 41)));
}

// The lengths whose hashes make up a gram's: two halves, or 16 and 8 bytes for 24.
inline constexpr unsigned HeadOf(unsigned q) { return q == 24 ? 16 : q / 2; }

// Hash of the q bytes at p, q = 8, 16, 24 or 32.
inline uint64_t GramHash(const char* p, unsigned q) {
  if (q == 8) return MixGram(LoadWord(p));
  const unsigned head = HeadOf(q);
  return CombineGrams(GramHash(p, head), GramHash(p + head, q - head));
}

inline bool IsSite(uint64_t hash) { return (hash >> (64 - kSiteBits)) == 0; }

// A well-mixed hash of any 64-bit value, for keys that are not gram hashes.
inline uint64_t MixAll(uint64_t hash) {
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
  return hash ^ (hash >> 31);
}

// Sites share the top bits of their hashes, and anchors are chosen among them partly by the
// smallest hash: tables index grams by their hash mixed again, so that anchors spread over the
// whole table.
inline uint64_t TableHash(uint64_t hash) { return MixAll(hash); }

// The hashes of the q-grams of one run of text, q = 8, 16, 24 and 32, each computed when
// first asked for.
class SpanGrams {
 public:
  // `wide` (a test switch when false) lets it use the processor's wide vector unit.
  explicit SpanGrams(bool wide = true);

  void Load(const char* p, size_t bytes);
  // The bytes - q + 1 grams of length q (none when bytes < q).
  size_t Count(unsigned q) const { return bytes_ >= q ? bytes_ - q + 1 : 0; }
  // Their hashes, with 8 more readable values after them.
  const uint64_t* Hashes(unsigned q);
  // The sites among them, in order: each one's place in `at` and its hash's bits below the
  // site bits, shifted right by `shift`, in `index` (the counters' index of a site). Both need
  // room for Count(q) + 8 values. Returns how many. A quarter of the grams are sites, at
  // random: tested one by one, nearly every other test branches the wrong way.
  size_t Sites(unsigned q, unsigned shift, uint32_t* at, uint64_t* index);

 private:
  struct Level {
    std::vector<uint64_t> hashes;
    bool hashed = false;
  };
  Level& level(unsigned q) { return levels_[q / 8 - 1]; }

  bool wide_;
  const char* text_ = nullptr;
  size_t bytes_ = 0;
  Level levels_[4];
};

}  // namespace quillmere::anchors
