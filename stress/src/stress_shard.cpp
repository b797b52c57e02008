// Shards: their command-line form, and the nemesis seeds each one gives.
#include <race/stress/stress_shard.hpp>
#include <race/stress/stress_usage_error.hpp>

#include <algorithm>
#include <charconv>

namespace race::stress {
namespace {

// Reads a shard written as I/N and turns it, with a base seed, into an arithmetic progression of
// seeds. Shards of one split step by N from neighbouring starts, so under one base seed their
// seeds interleave without meeting, and seeds_overlap tells whether two such progressions share a
// seed. A number must be read to its last character: a sign, a space or an overflowing value is
// refused, which is also what turns away "1/2/3".
std::optional<unsigned> whole_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

Shard parse_shard(std::string_view text) {
  const auto slash = text.find('/');
  const auto index = whole_number(text.substr(0, slash));
  const auto count =
      slash == std::string_view::npos ? std::nullopt : whole_number(text.substr(slash + 1));
  if (!index || !count || *index < 1 || *index > *count || *count > most_shards) {
    throw UsageError("--shard needs I/N, this machine's shard I of N (1 <= I <= N <= " +
                     std::to_string(most_shards) + "), not \"" + std::string(text) + "\"");
  }
  return {*index, *count};
}

std::string shard_text(const Shard &shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

std::uint64_t run_seed(std::uint32_t base_seed, std::uint64_t run_number, Shard shard) {
  // Run numbers start at 1; a 0 would wrap. Base seed 1, run 3 and shard 2/4 give 2^32 + 2 * 4 + 1
  // = 4294967305.
  return (std::uint64_t{base_seed} << 32U) + (run_number - 1) * shard.count + (shard.index - 1);
}

SeedRange seed_range(std::uint32_t base_seed, Shard shard, std::uint64_t runs) {
  return {run_seed(base_seed, 1, shard), shard.count, runs};
}

bool seeds_overlap(const SeedRange &a, const SeedRange &b) {
  if (a.count == 0 || b.count == 0) {
    return false;
  }
  const std::uint64_t low = std::max(a.first, b.first);
  const std::uint64_t high = std::min(a.last(), b.last());
  if (low > high) {
    return false;
  }
  // a's seeds from the first at or above low: their remainders modulo b's
  // step repeat within b.step of them, so that many settle it.
  std::uint64_t seed = a.first + (low - a.first + a.step - 1) / a.step * a.step;
  for (std::uint64_t tried = 0; tried < b.step && seed <= high; ++tried) {
    if ((seed - b.first) % b.step == 0) {
      return true;
    }
    // Compared as a distance, because seed + a.step could wrap past 64 bits and bring the loop
    // back among small seeds.
    if (high - seed < a.step) {
      break;
    }
    seed += a.step;
  }
  return false;
}

} // namespace race::stress
