// The figures that a stress run's counts give: the failure rate's 95 %
// interval, runs per second, and how long runs took.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace race::stress {

// A range of failure rates (fractions of 1).
struct Interval {
  double low = 0;
  double high = 0;
};

// Wilson's score interval for failures in runs at 95 % (z = 1.96); [0, 1]
// for no runs.
Interval wilson_interval(std::uint64_t failures, std::uint64_t runs);

// The "rule of three": with no failure in n runs, 3/n bounds the rate from
// above at 95 % (at most 1).
double rule_of_three(std::uint64_t runs);

// The 95 % interval that the summary gives: the rule of three when no run
// failed, Wilson's otherwise.
Interval failure_rate_interval(std::uint64_t failures, std::uint64_t runs);

// Runs per second over the elapsed time; 0 when no time has passed.
double rate_per_second(std::uint64_t runs, std::chrono::milliseconds elapsed);

// How long runs took, to the millisecond up to a minute.
class RunTimes {
public:
  // The last millisecond kept, a minute: it stands for that long or longer.
  static constexpr std::chrono::milliseconds::rep kept_milliseconds = 60'000;

  void add(std::chrono::milliseconds duration);
  std::uint64_t count() const noexcept { return count_; }
  // The shortest time within which at least the fraction q of the runs
  // ended (nearest rank); the longest run beyond the last millisecond kept.
  std::chrono::milliseconds percentile(double q) const;
  std::chrono::milliseconds longest() const noexcept { return longest_; }
  std::chrono::milliseconds shortest() const noexcept { return shortest_; }

  // The kept milliseconds that some run took, with how many runs took them
  // (the last one: that long or longer).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buckets() const;
  // Run times as buckets() gave them, with the shortest and longest run.
  static RunTimes restored(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &buckets,
                           std::chrono::milliseconds shortest, std::chrono::milliseconds longest);
  // Adds the other's runs to these.
  void merge(const RunTimes &other);

private:
  // Only the milliseconds that some run took, so that a summary of a few
  // runs stays small; the last one, a minute, stands for that or longer.
  std::map<std::uint64_t, std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::chrono::milliseconds longest_{0};
  std::chrono::milliseconds shortest_{0};
};

} // namespace race::stress
