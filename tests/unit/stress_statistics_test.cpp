// The stress runner's statistics: the failure rate's interval and the
// percentiles of run times.
#include <race/stress/stress_statistics.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>

namespace race::stress {
namespace {

using namespace std::chrono_literals;

struct IntervalCase {
  std::uint64_t failures;
  std::uint64_t runs;
  double low;
  double high;
};

void PrintTo(const IntervalCase &c, std::ostream *out) { *out << c.failures << "/" << c.runs; }

class WilsonTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(WilsonTest, MatchesPublishedIntervals) {
  const IntervalCase &c = GetParam();
  const Interval interval = wilson_interval(c.failures, c.runs);
  EXPECT_NEAR(interval.low, c.low, 0.00005);
  EXPECT_NEAR(interval.high, c.high, 0.00005);
}

// Newcombe (1998), "Two-sided confidence intervals for the single
// proportion", table I, the score method without continuity correction.
INSTANTIATE_TEST_SUITE_P(Newcombe, WilsonTest,
                         ::testing::Values(IntervalCase{81, 263, 0.2553, 0.3662},
                                           IntervalCase{15, 148, 0.0624, 0.1605},
                                           IntervalCase{0, 20, 0.0, 0.1611},
                                           IntervalCase{1, 29, 0.0061, 0.1718}));

TEST(WilsonTest, StaysWithinZeroAndOne) {
  EXPECT_EQ(wilson_interval(0, 0).low, 0.0);
  EXPECT_EQ(wilson_interval(0, 0).high, 1.0);
  EXPECT_EQ(wilson_interval(5, 5).high, 1.0);
  EXPECT_GT(wilson_interval(5, 5).low, 0.0);
}

TEST(FailureRateTest, NoFailureUsesTheRuleOfThree) {
  EXPECT_DOUBLE_EQ(rule_of_three(3000), 0.001);
  EXPECT_DOUBLE_EQ(rule_of_three(2), 1.0);
  const Interval none = failure_rate_interval(0, 3000);
  EXPECT_EQ(none.low, 0.0);
  EXPECT_DOUBLE_EQ(none.high, 0.001);
  const Interval some = failure_rate_interval(15, 148);
  EXPECT_NEAR(some.low, 0.0624, 0.00005);
}

TEST(RunTimesTest, PercentilesByNearestRank) {
  RunTimes times;
  EXPECT_EQ(times.percentile(0.5), 0ms);
  for (int ms = 1; ms <= 100; ++ms) {
    times.add(std::chrono::milliseconds(ms));
  }
  EXPECT_EQ(times.percentile(0.5), 50ms);
  EXPECT_EQ(times.percentile(0.99), 99ms);
  EXPECT_EQ(times.percentile(1.0), 100ms);
  EXPECT_EQ(times.longest(), 100ms);
  // Beyond the last millisecond kept, the longest run stands for them all.
  times.add(90s);
  EXPECT_EQ(times.percentile(0.5), 51ms);
  EXPECT_EQ(times.percentile(1.0), 90s);
  EXPECT_EQ(times.count(), 101U);
}

} // namespace
} // namespace race::stress
