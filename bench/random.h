// The generators' random numbers: the same seed gives the same bytes on every machine.
#pragma once

#include <cstdint>
#include <string>

namespace quillmere::bench {

// xoshiro256**, seeded through splitmix64: the standard library's distributions differ
// between implementations, this does not.
class Random {
 public:
  explicit Random(uint64_t seed) {
    for (uint64_t& word : state_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  uint64_t Next() {
    const uint64_t result = Rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotl(state_[3], 45);
    return result;
  }

  // Uniform enough in [0, bound) for test data (multiply-shift, no rejection).
  uint64_t Below(uint64_t bound) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(Next()) * bound) >> 64);
  }

  uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }

  // Appends `n` bytes from ' ' to '~'.
  void AppendPrintable(std::string& out, uint64_t n) {
    while (n > 0) {
      uint64_t bits = Next();
      for (int i = 0; i < 8 && n > 0; ++i, --n) {
        out.push_back(static_cast<char>(0x20 + (((bits & 0xff) * 95) >> 8)));
        bits >>= 8;
      }
    }
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

}  // namespace quillmere::bench
