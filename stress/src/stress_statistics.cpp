// The failure rate's intervals, rates and run times.
#include <race/stress/stress_statistics.hpp>

#include <algorithm>
#include <cmath>

namespace race::stress {
namespace {

// The two-sided 95 % quantile of the standard normal distribution.
constexpr double z95 = 1.959963984540054;

double seconds_of(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

} // namespace

double rate_per_second(std::uint64_t runs, std::chrono::milliseconds elapsed) {
  const double seconds = seconds_of(elapsed);
  // Before a full millisecond has passed the rate is 0 rather than a division by zero.
  return seconds > 0 ? static_cast<double>(runs) / seconds : 0.0;
}

// Needs failures <= runs, or the square root may get a negative number. One failure in 10 runs has
// p = 0.1, center 0.211 and half 0.193, so the interval is about 0.018 to 0.404.
Interval wilson_interval(std::uint64_t failures, std::uint64_t runs) {
  if (runs == 0) {
    return {0, 1};
  }
  const auto n = static_cast<double>(runs);
  const double p = static_cast<double>(failures) / n;
  const double z2 = z95 * z95;
  const double scale = 1 + z2 / n;
  const double center = (p + z2 / (2 * n)) / scale;
  const double half = z95 / scale * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
  // The ends are set exactly when no run or every run failed, where rounding could leave them a
  // hair off 0 or 1.
  return {failures == 0 ? 0.0 : std::max(0.0, center - half),
          failures == runs ? 1.0 : std::min(1.0, center + half)};
}

double rule_of_three(std::uint64_t runs) {
  // Up to 3 runs the quotient would be 1 or more, or divide by zero; 300 runs give 0.01.
  return runs <= 3 ? 1.0 : 3.0 / static_cast<double>(runs);
}

Interval failure_rate_interval(std::uint64_t failures, std::uint64_t runs) {
  if (failures == 0) {
    return {0, rule_of_three(runs)};
  }
  return wilson_interval(failures, runs);
}

void RunTimes::add(std::chrono::milliseconds duration) {
  // Times beyond kept_milliseconds share the last bucket, which bounds the number of buckets;
  // shortest_ and longest_ take the time unclamped.
  const auto kept =
      std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, kept_milliseconds);
  ++counts_[static_cast<std::uint64_t>(kept)];
  // Tested before count_ goes up, so that the first run sets the shortest time instead of
  // competing with its initial value.
  shortest_ = count_ == 0 ? duration : std::min(shortest_, duration);
  ++count_;
  longest_ = std::max(longest_, duration);
}

std::chrono::milliseconds RunTimes::percentile(double q) const {
  // The rank of the wanted run, counted from 1: the median of 5 runs is the third, ceil(2.5). The
  // walk below needs the buckets in ascending order.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (const auto &[ms, count] : counts_) {
    // The last bucket only says "this long or longer", so a rank that falls in it is answered with
    // longest_.
    if (ms >= static_cast<std::uint64_t>(kept_milliseconds)) {
      break;
    }
    seen += count;
    if (seen >= rank) {
      return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
    }
  }
  return longest_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> RunTimes::buckets() const {
  return {counts_.begin(), counts_.end()};
}

RunTimes RunTimes::restored(const std::vector<std::pair<std::uint64_t, std::uint64_t>> &buckets,
                            std::chrono::milliseconds shortest, std::chrono::milliseconds longest) {
  RunTimes times;
  for (const auto &[ms, count] : buckets) {
    if (count == 0) {
      continue;
    }
    // Added rather than assigned, since a bucket may be given twice or several may be clamped into
    // the last one.
    times.counts_[std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(kept_milliseconds))] +=
        count;
    times.count_ += count;
  }
  if (times.count_ > 0) {
    times.shortest_ = shortest;
    times.longest_ = longest;
  }
  return times;
}

void RunTimes::merge(const RunTimes &other) {
  if (other.count_ == 0) {
    return;
  }
  for (const auto &[ms, count] : other.counts_) {
    counts_[ms] += count;
  }
  // Needs the old count_, so count_ is raised last.
  shortest_ = count_ == 0 ? other.shortest_ : std::min(shortest_, other.shortest_);
  longest_ = std::max(longest_, other.longest_);
  count_ += other.count_;
}

} // namespace race::stress
