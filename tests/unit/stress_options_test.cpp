// The stress runner's command line: durations both ways, options, the
// program and its arguments, and the mistakes it refuses.
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace race::stress {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct DurationCase {
  const char *text;
  milliseconds expected;
};

// GoogleTest finds this overload by argument-dependent lookup and so names a failing case by its
// text instead of dumping the struct's bytes.
void PrintTo(const DurationCase &c, std::ostream *out) { *out << c.text; }

class DurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, Parses) { EXPECT_EQ(parse_duration(GetParam().text), GetParam().expected); }

// The units add up in whatever order they stand: 1h30m15s is 3600 + 1800 + 15 = 5415 s, and 30s1h
// is 30 + 3600 = 3630 s. In 1m1ms the second m belongs to ms, which gives 60000 + 1 ms.
INSTANTIATE_TEST_SUITE_P(Durations, DurationTest,
                         ::testing::Values(DurationCase{"90s", 90s}, DurationCase{"10m", 10min},
                                           DurationCase{"1h30m", 90min},
                                           DurationCase{"1h30m15s", 5415s},
                                           DurationCase{"250ms", 250ms},
                                           DurationCase{"1.5h", 90min}, DurationCase{"0.5s", 500ms},
                                           DurationCase{"1m1ms", 60001ms},
                                           DurationCase{"30s1h", 3630s}));

// A plain TEST may share the name DurationTest with the parameterized fixture because the
// instantiated suite is registered as Durations/DurationTest, so GoogleTest sees two suites.
TEST(DurationTest, RefusesWhatIsNotADuration) {
  // A number needs its unit, a point needs digits on both sides, and the total must come to at
  // least a millisecond: 0.0001s is only 0.1 ms. 99999999h is about 3.6e14 ms, or 3.6e20 ns, which
  // is more than a 64-bit count of nanoseconds holds.
  for (const char *text : {"", "90", "s", "10 m", "1d", "1.s", ".5s", "1..5s", "1h30", "-5s", "0s",
                           "0.0001s", "5m ", "99999999h", "1e3s"}) {
    EXPECT_THROW(parse_duration(text), UsageError) << '"' << text << '"';
  }
}

TEST(DurationTest, FormatsLargestUnitFirstAndReadsBack) {
  // Units that come to zero are left out, so 3605 s is 1h5s without minutes; a negative duration
  // is shown as 0s.
  const std::vector<std::pair<milliseconds, std::string>> cases{
      {0ms, "0s"},     {250ms, "250ms"},    {5s, "5s"},         {72s, "1m12s"}, {5min, "5m"},
      {3605s, "1h5s"}, {5415s, "1h30m15s"}, {60001ms, "1m1ms"}, {-5s, "0s"},
  };
  for (const auto &[duration, text] : cases) {
    EXPECT_EQ(format_duration(duration), text);
    // Zero and negative durations both print as 0s, which parse_duration refuses, so only positive
    // ones can be read back.
    if (duration > 0ms) {
      EXPECT_EQ(parse_duration(text), duration) << text;
    }
  }
}

class OptionsTest : public ::testing::Test {
protected:
  // gate_available is not set here, and parsing with these defaults picks the pauses schedule; a
  // test that wants the gate changes a copy.
  const Defaults defaults_{16, "/build/case/stream_hook_race", "race-stress-failures", 5min};

  Options parse(const std::vector<std::string> &args) const {
    return parse_options(args, defaults_);
  }
};

TEST_F(OptionsTest, WithoutArgumentsEverythingIsTheDefault) {
  const Options options = parse({});
  EXPECT_EQ(options.jobs, 16U);
  EXPECT_FALSE(options.runs);
  EXPECT_FALSE(options.duration);
  EXPECT_EQ(options.timeout, 5min);
  EXPECT_EQ(options.failures_dir, path_from_utf8("race-stress-failures"));
  EXPECT_FALSE(options.stop_on_failure);
  EXPECT_FALSE(options.json_file);
  EXPECT_EQ(options.program, "/build/case/stream_hook_race");
  EXPECT_TRUE(options.args.empty());
  EXPECT_FALSE(options.help);
}

TEST_F(OptionsTest, ValuesFollowTheOptionOrComeAfterAnEqualsSign) {
  // Only the first -- is taken as the separator: the second one reaches the program as an argument
  // of its own, and "x y" stays one argument.
  const Options options =
      parse({"--jobs", "4", "--runs=2000", "--timeout", "90s", "--failures=out/failures",
             "--stop-on-failure", "--json", "summary.json", "./other", "--", "--gtest_filter=A.*",
             "--", "x y"});
  EXPECT_EQ(options.jobs, 4U);
  EXPECT_EQ(options.runs, 2000U);
  EXPECT_EQ(options.timeout, 90s);
  EXPECT_EQ(options.failures_dir, path_from_utf8("out/failures"));
  EXPECT_TRUE(options.stop_on_failure);
  EXPECT_EQ(options.json_file, path_from_utf8("summary.json"));
  EXPECT_EQ(options.program, "./other");
  EXPECT_EQ(options.args, (std::vector<std::string>{"--gtest_filter=A.*", "--", "x y"}));
}

// How many failing runs of each kind are kept: 100 unless --keep says
// otherwise; 0 keeps none (they are still counted).
TEST_F(OptionsTest, KeepCapsTheFailuresKeptOfEachKind) {
  EXPECT_EQ(parse({}).keep, 100U);
  EXPECT_EQ(parse({"--keep", "5"}).keep, 5U);
  EXPECT_EQ(parse({"--keep=0"}).keep, 0U);
  // The last value is 2^64, one more than a 64-bit unsigned number can hold; it must be refused,
  // not wrapped round to 0.
  for (const std::string wrong : {"-1", "x", "1.5", "", "18446744073709551616"}) {
    try {
      parse({"--keep", wrong});
      // Without this line a value that parse accepts would pass unnoticed, since the message is
      // only checked in the catch block.
      ADD_FAILURE() << "--keep " << wrong << " was taken";
    } catch (const UsageError &error) {
      EXPECT_EQ(std::string(error.what()),
                "--keep needs a whole number from 0 to 18446744073709551615, not \"" + wrong +
                    "\"");
    }
  }
  EXPECT_THROW(parse({"--keep"}), UsageError);
}

TEST_F(OptionsTest, ArgumentsWithoutAProgramGoToTheDefaultOne) {
  // With nothing before the --, the default program stays and what follows is handed to it.
  const Options options = parse({"--for", "1h30m", "--", "--gtest_repeat=2"});
  EXPECT_EQ(options.duration, 90min);
  EXPECT_EQ(options.program, "/build/case/stream_hook_race");
  EXPECT_EQ(options.args, std::vector<std::string>{"--gtest_repeat=2"});
}

TEST_F(OptionsTest, TheDefaultProgramHuntsWithTheStrongestScheduleAnotherOnePlainly) {
  Defaults with_gate = defaults_;
  with_gate.gate_available = true;
  // An explicit --schedule wins over the program's default, and a bare --nemesis means pauses even
  // where the gate is available. The nemesis flag follows the schedule: on for pauses and gate,
  // off for plain.
  EXPECT_EQ(parse_options({}, with_gate).schedule, Schedule::gate);
  EXPECT_EQ(parse({}).schedule, Schedule::pauses);
  EXPECT_TRUE(parse({}).nemesis);
  EXPECT_EQ(parse_options({"/other/program"}, with_gate).schedule, Schedule::plain);
  EXPECT_FALSE(parse({"/other/program"}).nemesis);
  EXPECT_EQ(parse_options({"--schedule", "plain"}, with_gate).schedule, Schedule::plain);
  EXPECT_FALSE(parse({"--schedule=plain"}).nemesis);
  EXPECT_EQ(parse({"--schedule", "gate", "/other/program"}).schedule, Schedule::gate);
  EXPECT_TRUE(parse({"--schedule", "gate", "/other/program"}).nemesis);
  EXPECT_EQ(parse_options({"--nemesis"}, with_gate).schedule, Schedule::pauses);
  EXPECT_EQ(parse({"--nemesis", "--schedule", "pauses"}).schedule, Schedule::pauses);
  const std::string usage = usage_text(with_gate);
  EXPECT_NE(usage.find("(gate) for the default PROGRAM"), std::string::npos) << usage;
}

TEST_F(OptionsTest, TheNemesisTakesABaseSeedOrDrawsOne) {
  const Options drawn = parse({"--nemesis"});
  EXPECT_TRUE(drawn.nemesis);
  EXPECT_FALSE(drawn.base_seed);
  // The largest base is 2^32 - 1, because run_seed gives the base only the upper 32 bits;
  // 4294967296 is among the refused values below.
  const Options given = parse({"--nemesis", "--seed", "4294967295"});
  EXPECT_EQ(given.base_seed, 4294967295U);
  EXPECT_EQ(parse({"--nemesis", "--seed=0"}).base_seed, 0U);
}

// A run's seed: the base in the upper half, the run's number less one in the
// lower; runs of one base, and runs of two bases, never share one.
TEST(RunSeedTest, BaseAboveTheRunsNumber) {
  EXPECT_EQ(run_seed(0, 1), 0U);
  EXPECT_EQ(run_seed(0, 2), 1U);
  EXPECT_EQ(run_seed(1, 1), 0x1'0000'0000U);
  EXPECT_EQ(run_seed(7, 1000), 7U * 0x1'0000'0000U + 999U);
  // Run number 2^32 less one fills the lower half exactly, so this is the last run of a base whose
  // number does not carry into the base's half.
  EXPECT_EQ(run_seed(0xffff'ffffU, 0x1'0000'0000U), 0xffff'ffff'ffff'ffffU);
  // 2 * 4294967296 + (3 - 1) = 8589934594.
  EXPECT_EQ(nemesis_seed_argument(run_seed(2, 3)), "--nemesis-seed=8589934594");
}

TEST_F(OptionsTest, HelpIsAsked) {
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-h"}).help);
  const std::string usage = usage_text(defaults_);
  EXPECT_NE(usage.find("/build/case/stream_hook_race"), std::string::npos) << usage;
  EXPECT_NE(usage.find("(default: 16)"), std::string::npos) << usage;
}

TEST_F(OptionsTest, RefusesWhatItCannotRun) {
  // Besides bad numbers and unknown options, these are combinations that contradict each other:
  // --runs with --for, a seed where the schedule is plain, --nemesis with the gate, and program
  // arguments without the -- before them.
  const std::vector<std::vector<std::string>> mistakes{
      {"--jobs", "0"},
      {"--jobs", "4097"},
      {"--jobs", "four"},
      {"--jobs"},
      {"--runs", "-1"},
      {"--runs", "10x"},
      {"--for", "10"},
      {"--timeout", "0s"},
      {"--runs", "10", "--for", "1m"},
      {"--stop-on-failure=yes"},
      {"--repeat", "5"},
      {"-j", "4"},
      {"program", "--gtest_filter=A.*"},
      {"", "--", "x"},
      {"--seed", "5", "/other/program"},
      {"--schedule=plain", "--seed", "5"},
      {"--schedule", "fast"},
      {"--schedule"},
      {"--nemesis", "--schedule", "gate"},
      {"--nemesis", "--seed", "4294967296"},
      {"--nemesis", "--seed", "-1"},
      {"--nemesis=yes"},
  };
  for (const auto &args : mistakes) {
    EXPECT_THROW(parse(args), UsageError) << ::testing::PrintToString(args);
  }
}

TEST(DefaultJobsTest, GrowsWithTheCores) {
  // std::thread::hardware_concurrency may return 0 when the number of cores is unknown, and even
  // then there must be at least one job.
  EXPECT_GE(default_jobs(0), 1U);
  EXPECT_LT(default_jobs(1), default_jobs(2));
}

} // namespace
} // namespace race::stress
