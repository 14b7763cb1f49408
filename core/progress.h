// How far a run has got, for the front ends' progress displays.
#pragma once

#include <cstdint>
#include <functional>

namespace quillmere {

enum class Phase : uint8_t { kSplitting, kDeduplicating, kClassifying, kWriting };
const char* PhaseName(Phase phase);  // short English word, for progress displays

// Called with the phase and the fraction of it done (0 to 1), from one thread at a time, at
// most a few hundred times a run. Not called at all when empty.
using ProgressCallback = std::function<void(Phase phase, double fraction)>;

// The share of the whole run done at `fraction` of `phase`, each phase weighted by what it
// costs on large texts (the classifying most of all), so that a display moves with the work.
double OverallFraction(Phase phase, double fraction);

// Where the classifying phase's steps begin and end, by what they cost on large texts: the
// sample, the choice of anchors, the tables, the scan, the last lines' automaton.
inline constexpr double kSampledAt = 0.02, kChosenAt = 0.15, kBuiltAt = 0.25, kScannedAt = 0.85;

// Reports one phase's progress through a callback that may be empty, at most about 64 times:
// Reach(done, total) is cheap enough to call in a loop.
class PhaseProgress {
 public:
  PhaseProgress(const ProgressCallback* callback, Phase phase, double from = 0, double to = 1)
      : callback_(callback && *callback ? callback : nullptr),
        phase_(phase),
        from_(from),
        to_(to) {}
  void Reach(uint64_t done, uint64_t total) {
    if (callback_ == nullptr || total == 0 || done < next_) return;
    next_ = done + total / 64 + 1;
    (*callback_)(phase_, from_ + (to_ - from_) * static_cast<double>(done) / total);
  }

 private:
  const ProgressCallback* callback_;
  Phase phase_;
  double from_, to_;
  uint64_t next_ = 0;
};

}  // namespace quillmere
