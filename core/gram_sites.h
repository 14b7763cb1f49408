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

#include "core/byte_hash.h"

namespace quillmere {

inline constexpr unsigned kWindow = 8;

inline uint64_t MixGram(uint64_t key) {
  const uint64_t product = key * 0x9e3779b97f4a7c15ull;
  return product ^ (product >> 32);
}

// Hash of the q bytes at p, q a multiple of 8.
inline uint64_t GramHash(const char* p, unsigned q) {
  uint64_t hash = MixGram(LoadWord(p));
  for (unsigned at = 8; at < q; at += 8) {
    hash = MixGram(hash ^ (LoadWord(p + at) + 0x632be59bd9b4e019ull * at));
  }
  return hash;
}

// hashes[i] = GramHash(p + i, q) for i < count; p[count + q - 1] must be readable.
void HashGrams(const char* p, size_t count, unsigned q, uint64_t* hashes);

// reach[i] for grams whose hashes are hashes[0 .. count), all in one span.
void ReachOf(const uint64_t* hashes, size_t count, uint8_t* reach);

}  // namespace quillmere
