// The rule that names a machine too full for the race case's fixed timing,
// and how the runner shows it: progress note, summary lines, JSON.
#include <race/stress_load.hpp>
#include <race/stress_summary.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace race::stress {
namespace {

using namespace std::chrono_literals;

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
  bool stretched;
  bool loaded;
};

void PrintTo(const LoadCase &c, std::ostream *out) { *out << c.name; }

LoadFigures figures(std::uint64_t passed, std::chrono::milliseconds fastest,
                    std::chrono::milliseconds p99, std::optional<double> load,
                    std::uint64_t timing_failures) {
  return {passed, fastest, (fastest + p99) / 2, p99, load, timing_failures};
}

class JudgeLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(JudgeLoad, FollowsTheRule) {
  const LoadCase &c = GetParam();
  const LoadVerdict verdict = judge_load(c.figures);
  EXPECT_EQ(verdict.stretched, c.stretched);
  EXPECT_EQ(verdict.loaded, c.loaded);
  EXPECT_EQ(verdict.too_full(), c.stretched || c.loaded);
  EXPECT_EQ(load_note(c.figures).empty(), !verdict.too_full()) << load_note(c.figures);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JudgeLoad,
    ::testing::Values(
        // The stand-in alone on a quiet machine, 32 at a time.
        LoadCase{"quiet", figures(2000, 556ms, 634ms, 0.6, 0), false, false},
        // 128 at a time on 2 cores: slower, and still within the case's timing.
        LoadCase{"busy", figures(5000, 560ms, 1524ms, 3.5, 0), false, false},
        LoadCase{"stretched_to_the_limit", figures(100, 560ms, 1560ms, std::nullopt, 0), true,
                 false},
        LoadCase{"just_short_of_the_limit", figures(100, 560ms, 1559ms, std::nullopt, 0), false,
                 false},
        LoadCase{"too_few_passes_to_tell", figures(9, 560ms, 3s, std::nullopt, 2), false, false},
        LoadCase{"ten_passes_tell", figures(10, 560ms, 3s, std::nullopt, 0), true, false},
        // A hunt that stopped at its first failure, a missing info.json, on
        // a machine loaded far past its cores.
        LoadCase{"timing_failure_under_load", figures(1, 700ms, 700ms, 8.5, 1), false, true},
        LoadCase{"timing_failure_at_the_load_limit", figures(1, 700ms, 700ms, 4.0, 1), false, true},
        LoadCase{"timing_failure_on_a_quiet_machine", figures(30, 560ms, 640ms, 3.99, 1), false,
                 false},
        LoadCase{"timing_failure_without_a_load_average",
                 figures(30, 560ms, 640ms, std::nullopt, 1), false, false},
        // A high load average alone: it counts what does not slow the runs too.
        LoadCase{"load_alone", figures(600, 630ms, 1600ms, 30.0, 0), false, false},
        LoadCase{"both", figures(600, 630ms, 2s, 9.0, 3), true, true}));

Summary summary_of(std::uint64_t passes, std::chrono::milliseconds fastest,
                   std::chrono::milliseconds slowest, std::optional<double> load) {
  Summary summary;
  summary.jobs = 2;
  summary.elapsed = 60s;
  for (std::uint64_t run = 0; run < passes; ++run) {
    summary.count({Verdict::passed, ""}, run + 1 == passes ? slowest : fastest);
  }
  summary.note_load(std::nullopt);
  summary.note_load(load);
  summary.note_load(load ? std::optional(*load / 2) : std::nullopt);
  return summary;
}

TEST(LoadReport, SummaryNamesAFullMachineWithItsFigures) {
  Summary summary = summary_of(20, 600ms, 2s, 9.25);
  summary.count({Verdict::failed, "info.json missing: No such file or directory (os error 2)"},
                650ms);
  summary.count({Verdict::failed, "info.json missing: No such file or directory (os error 2)"},
                640ms);
  summary.count({Verdict::failed, "send must exit 0"}, 700ms);
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("load: fastest pass 600ms, median 600ms, 99 % within 2s; load average up "
                      "to 9.25 per core\n"
                      "machine too full for the case's fixed timing (it gives the listener 500ms "
                      "to write info.json): 2 failures that timing alone explains (info.json "
                      "missing)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(load_note(summary.load_figures()),
            "machine too full: fastest pass 600ms, median 600ms, 99 % within 2s; load 9.25 "
            "per core, 2 timing-explained");

  const auto json = nlohmann::json::parse(summary_json(summary));
  EXPECT_EQ(json["load"],
            nlohmann::json({{"too_full", true},
                            {"stretched", true},
                            {"loaded", true},
                            {"passed_run_ms", {{"fastest", 600}, {"median", 600}, {"p99", 2000}}},
                            {"load_per_core", 9.25},
                            {"timing_failures", 2}}));
}

TEST(LoadReport, AQuietMachineGetsItsFiguresAndNoVerdict) {
  const Summary summary = summary_of(200, 560ms, 640ms, std::nullopt);
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("load: fastest pass 560ms, median 560ms, 99 % within 560ms; no load average "
                      "from this system\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("too full"), std::string::npos) << text;
  EXPECT_EQ(load_note(summary.load_figures()), "");
  EXPECT_EQ(progress_line(10s, 200, 0, 2, load_note(summary.load_figures())),
            "10s: 200 runs, 0 failed, 20.0 runs/s, 2 running");

  const auto json = nlohmann::json::parse(summary_json(summary));
  EXPECT_EQ(json["load"]["too_full"], false);
  EXPECT_TRUE(json["load"]["load_per_core"].is_null());
}

TEST(LoadReport, TheProgressLineCarriesTheNote) {
  const Summary summary = summary_of(20, 600ms, 2s, std::nullopt);
  EXPECT_EQ(progress_line(10s, 20, 0, 2, load_note(summary.load_figures())),
            "10s: 20 runs, 0 failed, 2.0 runs/s, 2 running; machine too full: fastest pass "
            "600ms, median 600ms, 99 % within 2s");
}

} // namespace
} // namespace race::stress
