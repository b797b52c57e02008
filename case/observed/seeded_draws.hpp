// The random draws of the schedules (the nemesis's pauses, the gate's
// priorities): splitmix64, the same numbers from a seed on every system,
// compiler and library, so that a seed replays anywhere.
#pragma once

#include <cstdint>

namespace race {

class SeededDraws {
public:
  explicit SeededDraws(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15U;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
    return z ^ (z >> 31U);
  }

  // Uniform in [0, below); below is small, so the bias is negligible.
  std::uint64_t below(std::uint64_t below) { return next() % below; }

  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11U) * 0x1.0p-53; }

private:
  std::uint64_t state_;
};

} // namespace race
