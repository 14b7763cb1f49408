// Grams of the text and which of them the scan probes.
//
// A gram is the q bytes at a position. Lines are anchored on one of their own grams, chosen so
// that the text positions where it could occur again are few: in each run of `kWindow`
// consecutive grams the one with the smallest hash (the leftmost of equal ones) is a
// "minimizer". A gram's reach is the longest run of consecutive grams around it, inside the
// same span of text, of which it is that smallest one (capped at kWindow). A line whose anchor
// is the smallest of R consecutive grams of its own has, wherever its bytes stand again, a
// gram with the same bytes and a reach of at least R there: the same grams around it, with the
// same hashes. So the scan only probes a line's table at positions whose reach is at least the
// table's R, and about 2 / (kWindow + 1) of all positions have the full reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/byte_hash.h"

namespace quillmere {

inline constexpr unsigned kWindow = 8;

inline uint64_t MixGram(uint64_t key) {
  const uint64_t product = key * 0x9e3779b97f4a7c15ull;
  return product ^ (product >> 32);
}

// The hash of a longer gram from the hashes of its first q - 8 bytes and its last 8.
inline uint64_t CombineGrams(uint64_t head, uint64_t tail) {
  return MixGram(head ^ ((tail << 23) | (tail >> 41)));
}

// Hash of the q bytes at p, q a multiple of 8.
inline uint64_t GramHash(const char* p, unsigned q) {
  uint64_t hash = MixGram(LoadWord(p));
  for (unsigned at = 8; at < q; at += 8) hash = CombineGrams(hash, MixGram(LoadWord(p + at)));
  return hash;
}

// Grams chosen as the smallest of their neighbours have small hashes: tables index them by
// these bits, mixed again, so that they spread over the whole table.
inline uint64_t TableHash(uint64_t hash) {
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
  return hash ^ (hash >> 31);
}

// The q-grams of one span of text with their hashes and reaches, for q = 8, 16, 24, 32.
class SpanGrams {
 public:
  // `wide` (a test switch when false) lets it use the processor's wide vector unit.
  explicit SpanGrams(bool wide = true);

  // Hashes the 8-grams of [p, p + bytes); afterwards Hashes(q) and Reaches(q) describe the
  // Count(q) = bytes - q + 1 grams of each length (none when bytes < q).
  void Load(const char* p, size_t bytes);
  size_t Count(unsigned q) const { return bytes_ >= q ? bytes_ - q + 1 : 0; }
  const uint64_t* Hashes(unsigned q);
  const uint8_t* Reaches(unsigned q);

 private:
  static constexpr size_t kPad = 8;  // zero hashes on either side: they end every run
  struct Level {
    std::vector<uint64_t> hashes;  // kPad zeros, the hashes, kPad zeros
    std::vector<uint8_t> reach;
    bool hashed = false, reached = false;
  };
  Level& level(unsigned q) { return levels_[q / 8 - 1]; }

  bool wide_;
  const char* text_ = nullptr;
  size_t bytes_ = 0;
  Level levels_[4];
};

// Scalar references for the tests: reach[i] of the grams whose hashes are hashes[0 .. count).
void ReachOf(const uint64_t* hashes, size_t count, uint8_t* reach);

}  // namespace quillmere
