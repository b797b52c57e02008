// The rule that names a machine too full for the race case's fixed timing,
// and how the runner shows it: progress note, summary lines, JSON.
#include <race/case/stream_hook_race.hpp>
#include <race/stress/stress_load.hpp>
#include <race/stress/stress_summary.hpp>
#include <race/stress/stress_summary_json.hpp>
#include <race/stress/stress_summary_text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace race::stress {
namespace {

using namespace std::chrono_literals;

// The rule has constants of its own for these pauses. If the race case changes one of them alone,
// the build stops here instead of the rule judging by old figures.
static_assert(case_info_wait == listener_start_pause && case_hook_pause == hook_check_pause,
              "the rule knows the race case's own pauses");

// Only the absence of info.json can come from a listener that was merely late. A file that is
// there but cannot be parsed, a missing field, a wrong count or a hang needs another explanation.
TEST(TimingExplained, OnlyAMissingInfoJson) {
  EXPECT_TRUE(timing_explained("info.json missing: No such file or directory (os error 2)"));
  EXPECT_FALSE(timing_explained("info.json parse: unexpected end of input"));
  EXPECT_FALSE(timing_explained("session_id field missing"));
  EXPECT_FALSE(timing_explained(
      "exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)"));
  EXPECT_FALSE(timing_explained("hang: still running after 5m"));
}

struct LoadCase {
  const char *name;
  LoadFigures figures;
  LoadVerdict expected;
};

void PrintTo(const LoadCase &c, std::ostream *out) { *out << c.name; }

class JudgeLoad : public ::testing::TestWithParam<LoadCase> {};

// Each flag is compared on its own, so a failing row shows which part of the rule moved.
TEST_P(JudgeLoad, FollowsTheRule) {
  const LoadCase &c = GetParam();
  const LoadVerdict verdict = judge_load(c.figures);
  EXPECT_EQ(verdict.slow_passes, c.expected.slow_passes);
  EXPECT_EQ(verdict.slow_failures, c.expected.slow_failures);
  EXPECT_EQ(verdict.loaded, c.expected.loaded);
  // The note and the verdict must agree: there is text exactly when the verdict calls the machine
  // too full.
  EXPECT_EQ(load_note(c.figures).empty(), !verdict.too_full()) << load_note(c.figures);
}

// The flags are given in the order slow_passes, slow_failures, loaded. Reordering the members of
// LoadVerdict would silently change what these names mean.
constexpr LoadVerdict none{};
constexpr LoadVerdict slow_passes{true, false, false};
constexpr LoadVerdict slow_failures{false, true, false};
constexpr LoadVerdict loaded{false, false, true};

// Pairs of rows pin each limit from both sides. The fastest pass counts as slow from 1050 ms, not
// at 1049; the 99 % figure from 1550 ms, not at 1549, and not with 9 passes or under the nemesis;
// a timing failure from 1000 ms, not at 999. Load counts from 4.0 per core, not at 3.99, and only
// beside a timing failure: 30.0 alone gives no verdict.
INSTANTIATE_TEST_SUITE_P(
    Table, JudgeLoad,
    ::testing::Values(
        // The stand-in, 32 at a time, on a quiet machine.
        LoadCase{
            "quiet", {.passed = 2000, .fastest = 551ms, .p99 = 634ms, .load_per_core = 0.6}, none},
        // 128 at a time on 2 cores: slower, still within the case's timing.
        LoadCase{
            "busy", {.passed = 5000, .fastest = 560ms, .p99 = 1524ms, .load_per_core = 3.5}, none},
        LoadCase{"slowest_passes_at_the_limit",
                 {.passed = 100, .fastest = 560ms, .p99 = 1550ms, .load_per_core = {}},
                 slow_passes},
        LoadCase{"slowest_passes_short_of_it",
                 {.passed = 100, .fastest = 560ms, .p99 = 1549ms, .load_per_core = {}},
                 none},
        // The nemesis holds some runs' listeners for seconds on purpose.
        LoadCase{
            "slowest_passes_paused_by_the_nemesis",
            {.passed = 100, .fastest = 560ms, .p99 = 2700ms, .load_per_core = {}, .nemesis = true},
            none},
        LoadCase{"too_few_passes_for_a_p99",
                 {.passed = 9, .fastest = 560ms, .p99 = 3s, .load_per_core = {}},
                 none},
        LoadCase{"fastest_pass_at_the_limit",
                 {.passed = 1, .fastest = 1050ms, .p99 = 1050ms, .load_per_core = {}},
                 slow_passes},
        LoadCase{"fastest_pass_short_of_it",
                 {.passed = 1, .fastest = 1049ms, .p99 = 1049ms, .load_per_core = {}},
                 none},
        // A hunt under Wine on a busy machine: one pass, then a listener late.
        LoadCase{"hunt_under_wine",
                 {.passed = 1,
                  .fastest = 2458ms,
                  .p99 = 2458ms,
                  .timing_failures = 1,
                  .slowest_timing_failure = 1648ms,
                  .load_per_core = {}},
                 {true, true, false}},
        LoadCase{"timing_failure_that_took_long",
                 {.passed = 0,
                  .timing_failures = 2,
                  .slowest_timing_failure = 1000ms,
                  .load_per_core = {}},
                 slow_failures},
        // Where the machine keeps up, a run that fails so takes just over
        // its 500 ms: the listener itself was late, and that is the tool's.
        LoadCase{"timing_failure_short_of_the_limit",
                 {.passed = 30,
                  .fastest = 556ms,
                  .p99 = 640ms,
                  .timing_failures = 1,
                  .slowest_timing_failure = 999ms,
                  .load_per_core = 3.99},
                 none},
        LoadCase{"timing_failure_under_load",
                 {.passed = 30,
                  .fastest = 556ms,
                  .p99 = 640ms,
                  .timing_failures = 1,
                  .slowest_timing_failure = 530ms,
                  .load_per_core = 4.0},
                 loaded},
        // A high load average alone: it counts what does not slow the runs too.
        LoadCase{"load_alone",
                 {.passed = 644, .fastest = 632ms, .p99 = 1499ms, .load_per_core = 30.0},
                 none}),
    [](const ::testing::TestParamInfo<LoadCase> &instance) { return instance.param.name; });

// The last run takes the slowest time and the others the fastest, so the number of passes decides
// whether the 99 % figure sees the slow one. Of 20 runs it is the 20th, the slow one; of 200 it is
// the 198th, a fast one.
Summary summary_of(std::uint64_t passes, std::chrono::milliseconds fastest,
                   std::chrono::milliseconds slowest, std::optional<double> load) {
  Summary summary;
  summary.jobs = 2;
  summary.elapsed = 60s;
  for (std::uint64_t run = 0; run < passes; ++run) {
    summary.count({Verdict::passed, ""}, run + 1 == passes ? slowest : fastest);
  }
  // The samples are none, the full load and half of it. The summary must report the highest, so
  // neither a missing sample nor a later lower one may replace it.
  summary.note_load(std::nullopt);
  summary.note_load(load);
  summary.note_load(load ? std::optional(*load / 2) : std::nullopt);
  return summary;
}

TEST(LoadReport, SummaryNamesAFullMachineWithWhatShowedIt) {
  Summary summary = summary_of(20, 600ms, 2s, 9.25);
  const std::string missing = "info.json missing: No such file or directory (os error 2)";
  // Two failures are explained by timing, and the slower, 1200 ms, passes the limit of 1000. The
  // third takes longer still but has another cause, so neither the count of 2 nor the time of
  // 1s200ms includes it.
  summary.count({Verdict::failed, missing}, 1200ms);
  summary.count({Verdict::failed, missing}, 640ms);
  summary.count({Verdict::failed, "send must exit 0"}, 3s);
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("load: fastest pass 600ms, median 600ms, 99 % within 2s, against the case's "
                      "550ms of pauses; load average up to 9.25 per core\n"
                      "machine too full for the case's fixed timing (it gives the listener 500ms "
                      "to write info.json): 99 % of passes within 2s; a timing-explained failure "
                      "took 1s200ms; load 9.25 per core; 2 failures that timing alone explains "
                      "(info.json missing)\n"),
            std::string::npos)
      << text;
  // The note for the progress line gives the same reasons as the summary in shorter form. The
  // fastest pass, 600 ms, is below its limit and so is not named as a reason.
  EXPECT_EQ(load_note(summary.load_figures()),
            "machine too full: 99 % of passes within 2s; a timing-explained failure took 1s200ms; "
            "load 9.25 per core, 2 timing-explained");

  const auto json = nlohmann::json::parse(summary_json(summary));
  // The whole object is compared, so a member added, renamed or dropped in the JSON fails here and
  // not just a changed figure.
  EXPECT_EQ(json["load"],
            nlohmann::json({{"too_full", true},
                            {"slow_passes", true},
                            {"slow_failures", true},
                            {"loaded", true},
                            {"case_pauses_ms", 550},
                            {"passed_run_ms", {{"fastest", 600}, {"median", 600}, {"p99", 2000}}},
                            {"timing_failures", 2},
                            {"slowest_timing_failure_ms", 1200},
                            {"load_per_core", 9.25}}));
}

TEST(LoadReport, AQuietMachineGetsItsFiguresAndNoVerdict) {
  // One pass of 640 ms among 200 lies beyond the 99 % mark, so the summary shows 560 ms there and
  // the slow run goes unmentioned.
  const Summary summary = summary_of(200, 560ms, 640ms, std::nullopt);
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("load: fastest pass 560ms, median 560ms, 99 % within 560ms, against the "
                      "case's 550ms of pauses; no load average from this system\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("too full"), std::string::npos) << text;
  // An empty note adds nothing to the progress line, not even a separator. The rate is 200 runs
  // over 10 s.
  EXPECT_EQ(progress_line(10s, 200, 0, 2, load_note(summary.load_figures())),
            "10s: 200 runs, 0 failed, 20.0 runs/s, 2 running");

  const auto json = nlohmann::json::parse(summary_json(summary));
  EXPECT_EQ(json["load"]["too_full"], false);
  // Without a load average the member is null and not 0, which would read as an idle machine.
  EXPECT_TRUE(json["load"]["load_per_core"].is_null());
}

TEST(LoadReport, SlowPassesWithoutFailuresAreAWarning) {
  // Both figures for passes are over their limits, 1100 ms against 1050 and 2 s against 1550 ms.
  // Nothing has failed yet, so the summary ends with advice and not with a count of failures.
  const Summary summary = summary_of(20, 1100ms, 2s, std::nullopt);
  EXPECT_NE(summary_text(summary).find(
                "write info.json): fastest pass 1s100ms; 99 % of passes within 2s; runs may fail "
                "for that alone: use fewer --jobs or a quieter machine\n"),
            std::string::npos)
      << summary_text(summary);
  EXPECT_EQ(progress_line(10s, 20, 0, 2, load_note(summary.load_figures())),
            "10s: 20 runs, 0 failed, 2.0 runs/s, 2 running; machine too full: fastest pass "
            "1s100ms; 99 % of passes within 2s");
}

} // namespace
} // namespace race::stress
