// The stress runner's summary: counts, the progress line, the summary in
// text and JSON, and the exit status.
#include <race/stress/stress_summary.hpp>
#include <race/stress/stress_summary_json.hpp>
#include <race/stress/stress_summary_text.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace race::stress {
namespace {

using namespace std::chrono_literals;

// Feeds summaries built in memory to the formatters, the JSON writer and reader and the exit
// status, and compares the results with exact strings or figures. Runs enter through count(),
// which takes a verdict with its kind and a duration; the other fields are set by hand, so no test
// starts a program. One summary with three failures serves the text, JSON and round-trip tests, so
// a change to its figures changes what several of them expect. A summary must be given a shard
// part before its JSON is read back.
TEST(FormatTest, CountsAndProgressLine) {
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(3840), "3 840");
  EXPECT_EQ(format_count(1234567), "1 234 567");
  EXPECT_EQ(progress_line(72'300ms, 3840, 2, 16),
            "1m12s: 3 840 runs, 2 failed, 53.1 runs/s, 16 running");
  EXPECT_EQ(progress_line(0ms, 0, 0, 0), "0s: 0 runs, 0 failed, 0.0 runs/s, 0 running");
}

// 3 998 passes, 3 failures of two kinds and 1 interrupted run: 4 001 finished runs, 4 002 with the
// interrupted one.
Summary summary_with_failures() {
  Summary summary;
  summary.program = "/build/case/stream_hook_race";
  // The byte 0xff is never valid in UTF-8, so this argument shows how the JSON treats a stray
  // byte.
  summary.args = {"--gtest_filter=*", "bad \xff byte"};
  summary.jobs = 16;
  summary.elapsed = 75s;
  summary.runner_cpu = 2s;
  // Passes take 500 to 599 ms in turn: 40 runs at each of 500 to 597 ms, 39 at 598 and 39 at 599.
  // Among all 4 001 finished runs the median has rank 2 001, which is 550 ms; among the passes
  // alone it has rank 1 999, which is 549 ms.
  for (int run = 0; run < 3998; ++run) {
    summary.count({Verdict::passed, ""}, std::chrono::milliseconds(500 + run % 100));
  }
  summary.count({Verdict::failed, "send must exit 0"}, 2500ms);
  summary.count({Verdict::failed, "exactly-once invariant violated: stream_count=1 hook_count=1 "
                                  "(expected total=1)"},
                2500ms);
  summary.count({Verdict::failed, "send must exit 0"}, 2500ms);
  // At 9 s this run outlasts all the others, yet the longest time expected below is 2s500ms:
  // interrupted runs stay out of the run times.
  summary.count({Verdict::interrupted, ""}, 9s);
  summary.failure_files = {path_from_utf8("failures/20261215T103412.123Z-000042.txt"),
                           path_from_utf8("failures/20261215T103413.456Z-000107.txt"),
                           path_from_utf8("failures/20261215T103414.789Z-000311.txt")};
  summary.stop_reason = StopReason::time_up;
  return summary;
}

// Rates are over finished runs: 3 / 4 001 is 0.075 %, and 4 001 / 75 s is 53.3 runs/s. The 99 %
// marks are rank 3 961 of all finished runs, 599 ms, and rank 3 959 of the passes, 598 ms. The
// more frequent kind comes first, although the other sorts before it by name.
TEST(SummaryTest, TextGivesRunsKindsRateAndFiles) {
  const std::string text = summary_text(summary_with_failures());
  EXPECT_EQ(text,
            "4 001 runs in 1m15s, 53.3 runs/s with 16 at a time; stopped: time up\n"
            "passed 3 998, failed 3, interrupted 1\n"
            "failure rate: 0.075 %, 95 % interval 0.0255 % to 0.22 % (Wilson)\n"
            "run time: median 550ms, 99 % within 599ms, longest 2s500ms\n"
            "load: fastest pass 500ms, median 549ms, 99 % within 598ms, against the case's 550ms "
            "of pauses; no load average from this system\n"
            "failures by kind:\n"
            "       2  send must exit 0\n"
            "       1  exactly-once invariant violated: stream_count=1 hook_count=1 (expected "
            "total=1)\n"
            "failing runs kept:\n"
            "  failures/20261215T103412.123Z-000042.txt\n"
            "  failures/20261215T103413.456Z-000107.txt\n"
            "  failures/20261215T103414.789Z-000311.txt\n"
            "runner: 0.50 ms of CPU per run\n");
}

// With no failure the upper bound is 3 / 3 000 = 0.1 % instead of a Wilson interval, and the list
// of kinds is left out with its heading.
TEST(SummaryTest, TextWithoutFailuresGivesTheRuleOfThree) {
  Summary summary;
  summary.jobs = 2;
  summary.elapsed = 10s;
  for (int run = 0; run < 3000; ++run) {
    summary.count({Verdict::passed, ""}, 500ms);
  }
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("failure rate: 0 %, at most 0.1 % with 95 % confidence (rule of three: "
                      "3/3 000)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("failures by kind"), std::string::npos) << text;
}

// Of f0 to f24 the first twenty are named in the order they were added, so f19 is the last one
// shown and 25 - 20 = 5 are only counted.
TEST(SummaryTest, TextNamesTwentyFilesAndCountsTheRest) {
  Summary summary;
  for (int file = 0; file < 25; ++file) {
    summary.count({Verdict::failed, "k"}, 500ms);
    std::string name = "f";
    name += std::to_string(file) + ".txt";
    summary.failure_files.push_back(path_from_utf8(name));
  }
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("  f19.txt\n  and 5 more beside them\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("f20.txt"), std::string::npos) << text;
}

TEST(SummaryTest, JsonHoldsWhatAddsUpAcrossRunners) {
  const auto json = nlohmann::json::parse(summary_json(summary_with_failures()));
  EXPECT_EQ(json["format"], "race_stress summary 3");
  EXPECT_EQ(json["program"], "/build/case/stream_hook_race");
  // The stray byte comes out as U+FFFD, which keeps the JSON valid UTF-8; the original byte can't
  // be recovered from it.
  EXPECT_EQ(json["args"][1], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(json["jobs"], 16);
  EXPECT_EQ(json["runs"], 4001);
  EXPECT_EQ(json["passed"], 3998);
  EXPECT_EQ(json["failed"], 3);
  EXPECT_EQ(json["interrupted"], 1);
  EXPECT_EQ(json["failures_by_kind"]["send must exit 0"], 2);
  EXPECT_EQ(json["failures_by_kind"].size(), 2U);
  EXPECT_EQ(json["failure_files"].size(), 3U);
  EXPECT_EQ(json["failure_files"][0], "failures/20261215T103412.123Z-000042.txt");
  EXPECT_DOUBLE_EQ(json["elapsed_seconds"].get<double>(), 75.0);
  // The key and value pairs in braces form a JSON object, so a missing or added key fails this
  // comparison too.
  EXPECT_EQ(json["run_ms"], nlohmann::json({{"median", 550}, {"p99", 599}, {"max", 2500}}));
  // 4 001 / 75 is 53.3467, which the tolerance of 0.01 admits.
  EXPECT_NEAR(json["runs_per_second"].get<double>(), 53.35, 0.01);
  EXPECT_NEAR(json["failure_rate"].get<double>(), 3.0 / 4001, 1e-12);
  EXPECT_EQ(json["failure_rate_95"]["method"], "wilson");
  EXPECT_NEAR(json["failure_rate_95"]["low"].get<double>(), 0.000255, 0.000001);
  EXPECT_NEAR(json["failure_rate_95"]["high"].get<double>(), 0.0022, 0.00001);
  // Interrupted runs cost the runner as much as any other.
  EXPECT_DOUBLE_EQ(json["runner_cpu_ms_per_run"].get<double>(), 2000.0 / 4002);
  EXPECT_EQ(json["stopped"], "time up");
}

// The checks build on one another, so their order matters. A failure outranks an interruption: the
// status turns from 130 to 1 while the stop reason is still interrupted. 130 follows the shell
// convention of 128 plus the number of SIGINT, 2.
TEST(SummaryTest, ExitStatusIsZeroOnlyWhenNoRunFailed) {
  Summary summary;
  summary.count({Verdict::passed, ""}, 1s);
  EXPECT_EQ(exit_status(summary), 0);
  summary.stop_reason = StopReason::interrupted;
  summary.count({Verdict::interrupted, ""}, 1s);
  EXPECT_EQ(exit_status(summary), 130);
  summary.count({Verdict::failed, "k"}, 1s);
  EXPECT_EQ(exit_status(summary), 1);
  summary.stop_reason = StopReason::runs_done;
  EXPECT_EQ(exit_status(summary), 1);
}

// A stop condition that came before any run (--for 1ms) tested nothing:
// that is no success. An interruption before any run stays one.
TEST(SummaryTest, NoRunStartedIsNoSuccess) {
  Summary summary;
  summary.stop_reason = StopReason::time_up;
  EXPECT_EQ(exit_status(summary), 2);
  // The line breaks at both ends make this match a whole line only.
  EXPECT_NE(summary_text(summary).find(
                "\nno run started: the stop condition came before the first run\n"),
            std::string::npos)
      << summary_text(summary);
  summary.stop_reason = StopReason::interrupted;
  EXPECT_EQ(exit_status(summary), 130);
  EXPECT_EQ(summary_text(summary).find("no run started"), std::string::npos);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The text is a std::string because one case contains a NUL byte.
struct EscapeCase {
  const char *name;
  std::string text;
  std::string shown;
};

// Googletest calls this to describe a parameter; printing the name keeps raw control bytes off the
// terminal.
void PrintTo(const EscapeCase &c, std::ostream *out) { *out << c.name; }

class EscapeControls : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControls, ShowsControlsAndStrayBytesAsEscapes) {
  EXPECT_EQ(escape_controls(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeControls,
    ::testing::Values(EscapeCase{"plain_text_and_utf8_unchanged",
                                 "send must exit 0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                 "send must exit 0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      EscapeCase{"terminal_title", "x\x1b]0;owned\x07y", "x\\x1b]0;owned\\x07y"},
                      EscapeCase{"line_breaks_and_tab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
                      EscapeCase{"nul_and_delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      // C1 controls: U+009B is a control sequence introducer on its own.
                      EscapeCase{"c1_control",
                                 "a\xC2\x9B"
                                 "2J",
                                 "a\\u{9b}2J"},
                      EscapeCase{"stray_byte",
                                 "a\x9B"
                                 "2J\xC3",
                                 "a\\x9b2J\\xc3"}),
    [](const ::testing::TestParamInfo<EscapeCase> &instance) { return instance.param.name; });

// With the runner's own part, as a summary read back needs.
Summary with_its_shard(Summary summary) {
  // The totals are copied from the summary as it is now, so call this after the files and counts
  // are set; later changes don't reach the shard.
  summary.shards = {ShardPart{{1, 1},
                              std::nullopt,
                              std::nullopt,
                              std::chrono::system_clock::time_point(1'797'000'000s),
                              summary.elapsed,
                              summary.runs(),
                              summary.failed,
                              summary.failure_files}};
  return summary;
}

TEST(SummaryTest, SaysHowManyFailuresWereNotKept) {
  Summary summary = summary_with_failures();
  summary.failure_files.pop_back();
  summary = with_its_shard(summary);
  // Three failures with two files are not enough to bring up the line: it depends on
  // failures_not_kept, still zero here, and not on the difference.
  EXPECT_EQ(summary_text(summary).find("not kept"), std::string::npos);
  summary.failures_not_kept = 1;
  const std::string text = summary_text(summary);
  EXPECT_NE(text.find("\nfailures not kept: 1 (beyond --keep of their kind)\n"), std::string::npos)
      << text;
  const auto json = nlohmann::json::parse(summary_json(summary));
  EXPECT_EQ(json["failures_not_kept"], 1);
  // The count must survive writing and reading back, not just appear in the JSON.
  EXPECT_EQ(summary_from_json(summary_json(summary)).failures_not_kept, 1U);
}

TEST(SummaryTest, TextShowsKindsAndFilesWithControlsEscaped) {
  Summary summary = summary_with_failures();
  summary.failures_by_kind = {{"lost\x1b[2J", 3}};
  summary.failure_files.back() = path_from_utf8("failures/\x1b]0;x\x07.txt");
  const std::string text = summary_text(summary);
  // No raw escape byte may be left anywhere in the text, whether it came from a kind or from a
  // file name.
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("  lost\\x1b[2J\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  failures/\\x1b]0;x\\x07.txt\n"), std::string::npos) << text;
}

// A summary of the earlier format is still read; it kept every failure.
TEST(SummaryTest, ReadsTheEarlierFormat) {
  auto json = nlohmann::json::parse(summary_json(with_its_shard(summary_with_failures())));
  json["format"] = "race_stress summary 2";
  // Without the key the reader must fall back to zero for this format rather than refuse the
  // summary.
  json.erase("failures_not_kept");
  const Summary read = summary_from_json(json.dump());
  EXPECT_EQ(read.failed, 3U);
  EXPECT_EQ(read.failures_not_kept, 0U);
}

} // namespace
} // namespace race::stress
