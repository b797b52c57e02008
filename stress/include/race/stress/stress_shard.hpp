// Shards: one stress run split over many machines, each running shard I of
// N, and the nemesis seeds each shard gives its runs, which no other shard
// of the split gives.
#pragma once

#include <race/stress/stress_usage_error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace race::stress {

// Shard index (from 1) of count; a runner that is not told is shard 1 of 1.
struct Shard {
  unsigned index = 1;
  unsigned count = 1;

  friend bool operator==(const Shard &, const Shard &) = default;
};

// The largest split: far beyond any fleet, small enough that a shard's
// seeds do not run into another base's before 65 536 runs per shard.
inline constexpr unsigned most_shards = 65'536;

// "I/N", 1 <= I <= N <= most_shards. Throws UsageError.
Shard parse_shard(std::string_view text);

// "2/4".
std::string shard_text(const Shard &shard);

// The nemesis seed of a shard's run (numbered from 1 within the shard): the
// base seed in the upper 32 bits, and below them the run's place when the
// shards' runs are dealt out in turn: (run - 1) * N + (I - 1). Shard 1 of 1
// gives run n the seed (base << 32) + n - 1, and the shards of one split
// together give the seeds of one runner that ran all their runs. Shards of a
// split never share a seed; a split's seeds meet another base's only after
// 2^32 runs of all its shards together.
std::uint64_t run_seed(std::uint32_t base_seed, std::uint64_t run_number, Shard shard = {});

// The seeds a shard gave: first, first + step, ... (count of them).
struct SeedRange {
  std::uint64_t first = 0;
  std::uint64_t step = 1;
  std::uint64_t count = 0;

  std::uint64_t last() const noexcept { return first + (count - 1) * step; }
  friend bool operator==(const SeedRange &, const SeedRange &) = default;
};

// The seeds of the shard's first `runs` runs.
SeedRange seed_range(std::uint32_t base_seed, Shard shard, std::uint64_t runs);

// Whether some seed lies in both ranges.
bool seeds_overlap(const SeedRange &a, const SeedRange &b);

} // namespace race::stress
