// What a run of the stress runner makes: its failure kind, read off the
// reports the race program really prints, and its verdict from how it ended.
#include <race/case/case_facts.hpp>
#include <race/case/sandbox.hpp>
#include <race/stress/stress_outcome.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace race::stress {
namespace {

using namespace std::chrono_literals;

// GoogleTest's report of a failing race case, as the race program prints it,
// around the failure's own lines.
std::string report_of(const std::string &failure) {
  // The failure text is put in as it is and must end with its own line break; otherwise the [
  // FAILED  ] line would run on from the message's last line.
  return "Running main() from ./googletest/src/gtest_main.cc\n"
         "[==========] Running 1 test from 1 test suite.\n"
         "[----------] Global test environment set-up.\n"
         "[----------] 1 test from StreamHookRace\n"
         "[ RUN      ] StreamHookRace.stream_and_hook_check_deliver_exactly_once\n" +
         failure +
         "[  FAILED  ] StreamHookRace.stream_and_hook_check_deliver_exactly_once (764 ms)\n"
         "[----------] 1 test from StreamHookRace (764 ms total)\n"
         "\n"
         "[  PASSED  ] 0 tests.\n"
         "[  FAILED  ] 1 test, listed below:\n"
         "[  FAILED  ] StreamHookRace.stream_and_hook_check_deliver_exactly_once\n"
         "\n"
         " 1 FAILED TEST\n";
}

// These are the lines GoogleTest prints before the message of an explicit failure. The cases wrap
// the pointer in std::string because two C strings cannot be joined with +.
const char *const location = "/work/case/src/stream_hook_race.cpp:260: Failure\nFailed\n";

struct ReportCase {
  const char *name;
  std::string report;
  std::string kind;
};

// This suite has no naming function, so GoogleTest numbers its tests; the printed name is what
// tells which report failed.
void PrintTo(const ReportCase &c, std::ostream *out) { *out << c.name; }

class FailureKindTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureKindTest, IsTheFirstLineOfTheMessageWithoutItsVariableParts) {
  RunRecord run;
  // The run has no result file, and its exit code is neither 0 nor the mark of a crash, so
  // classify has to look for the kind in the printed report.
  run.output.exit_code = 1;
  run.output.out = GetParam().report;
  const Classification classification = classify(run, 5min);
  EXPECT_EQ(classification.verdict, Verdict::failed);
  EXPECT_EQ(classification.kind, GetParam().kind);
}

// The kind is the first message line after the location and the word Failed, without what follows
// a semicolon: "send must exit 0; stderr: run is closed" becomes "send must exit 0". Random folder
// names, process ids and times become placeholders. With no message the word Failed itself is the
// kind, a comparison failure gives its first line, and output without a report falls back to the
// exit code.
INSTANTIATE_TEST_SUITE_P(
    RaceProgramReports, FailureKindTest,
    ::testing::Values(
        ReportCase{"Verdict",
                   report_of(std::string(location) +
                             "exactly-once invariant violated: stream_count=1 hook_count=1 "
                             "(expected total=1)\n"
                             "stream stdout: \"RACE_TOKEN_body_9053_1797331442883277796\\n\"\n"
                             "hook stdout: \"pending: "
                             "RACE_TOKEN_body_9053_1797331442883277796\\n\"\n"
                             "  left: 2\n right: 1\n"),
                   "exactly-once invariant violated: stream_count=1 hook_count=1 (expected "
                   "total=1)"},
        ReportCase{"SendExitWithStderr",
                   report_of(std::string(location) +
                             "send must exit 0; stderr: run is closed\n\n  left: 2\n right: 0\n"),
                   "send must exit 0"},
        ReportCase{"InfoJsonMissing",
                   report_of(std::string(location) +
                             "info.json missing: No such file or directory (os error 2)\n"),
                   "info.json missing: No such file or directory (os error 2)"},
        ReportCase{"InfoJsonParse",
                   report_of(std::string(location) +
                             "info.json parse: [json.exception.parse_error.101] parse error at "
                             "line 1, column 21: syntax error while parsing value - invalid "
                             "literal; last read: '\"s1\"} x'; expected end of input\n"),
                   "info.json parse: [json.exception.parse_error.101] parse error at line 1, "
                   "column 21: syntax error while parsing value - invalid literal"},
        ReportCase{"HookCheckExit",
                   report_of(std::string(location) +
                             "hook-check must always exit 0\n  left: 1\n right: 0\n"),
                   "hook-check must always exit 0"},
        ReportCase{
            "SendHangs",
            report_of(std::string(location) + "send did not exit within 5 s; it was killed\n"),
            "send did not exit within 5 s"},
        ReportCase{"RunNameAndTemporaryFolder",
                   report_of(std::string(location) +
                             "unexpected error: cannot open /tmp/.tmpAb3dE9/.qrn/veskery/"
                             "stream_hook_race_812_1700000000500000000/info.json\n"),
                   "unexpected error: cannot open /tmp/.tmp<random>/.qrn/veskery/"
                   "stream_hook_race_<pid>_<time>/info.json"},
        // As GoogleTest prints on Windows: CR LF line ends; built with MSVC,
        // the location in parentheses and "error:" on the same line.
        ReportCase{"WindowsLineEnds",
                   report_of("C:\\src\\tests\\stream_hook_race.cpp:260: Failure\r\nFailed\r\n"
                             "session_id field missing\r\n"),
                   "session_id field missing"},
        ReportCase{"CompilerStyleLocation",
                   report_of("C:\\src\\tests\\stream_hook_race.cpp(260): error: Failed\r\n"
                             "session_id field missing\r\n"),
                   "session_id field missing"},
        ReportCase{"FailureWithoutMessage", report_of(std::string(location)), "Failed"},
        ReportCase{"ComparisonFailure",
                   report_of("/work/tests/x_test.cpp:12: Failure\nExpected equality of these "
                             "values:\n  a\n    Which is: 1\n  b\n    Which is: 2\n"),
                   "Expected equality of these values:"},
        ReportCase{"NoReport", "segments of output\nwithout a report\n",
                   "exit code 1 without a failure report"}));

TEST(FailureKindTest, IsCutToTwoHundredBytesOnACharacterBoundary) {
  // The two-byte character takes bytes 200 and 201, so a cut at exactly 200 bytes would leave half
  // of it. The cut moves back to 199, and the three dots are added after it.
  const std::string long_line = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y');
  const std::string kind = kind_of_message(long_line);
  EXPECT_EQ(kind, std::string(199, 'x') + "...");
}

// The names that the case makes differ from run to run: a kind shows them by
// their prefix alone, so that one failure is one kind however often it
// comes.
TEST(FailureKindTest, ShowsTheCasesRunNameAndRaceTokenByTheirPrefix) {
  // The names come from the functions the case itself uses, so a change in their format that the
  // kind no longer recognizes shows up here.
  const std::string run_name = unique_run_name(run_name_prefix);
  const std::string token = std::string(race_token_prefix) + unique_run_name(race_body_prefix);
  EXPECT_EQ(kind_of_message("cannot open /home/.qrn/veskery/" + run_name + "/info.json"),
            "cannot open /home/.qrn/veskery/stream_hook_race_<pid>_<time>/info.json");
  EXPECT_EQ(kind_of_message("hook-check printed " + token + " twice"),
            "hook-check printed RACE_TOKEN_body_<pid>_<time> twice");
}

TEST(FailureKindTest, ComesFromStandardErrorWhenStandardOutputHasNoReport) {
  RunRecord run;
  run.output.exit_code = 1;
  // Standard output stays empty, so the report can only be found in standard error.
  run.output.err = report_of(std::string(location) + "session_id field missing\n");
  EXPECT_EQ(classify(run, 5min).kind, "session_id field missing");
}

// One run is checked through two functions: kind is what classify groups the failure under, end is
// the sentence describe_end gives for how the process finished. The kind is empty when the run did
// not fail.
struct EndCase {
  const char *name;
  RunRecord run;
  Verdict verdict;
  std::string kind;
  std::string end;
};

void PrintTo(const EndCase &c, std::ostream *out) { *out << c.name; }

// The cases pass -1 as the exit code together with a signal number, since a process ended by a
// signal has no exit code of its own. A signal of 0 means that there was none.
RunRecord ended(int exit_code, int signal = 0, std::string out = {}) {
  RunRecord run;
  run.output.exit_code = exit_code;
  run.output.signal = signal;
  run.output.out = std::move(out);
  return run;
}

// The run is taken by value and returned, so these helpers can be nested in the table and each
// case owns its record. The three flags are positional: hung, interrupted, killed.
RunRecord with(RunRecord run, bool hung, bool interrupted, bool killed) {
  run.hung = hung;
  run.interrupted = interrupted;
  run.killed = killed;
  return run;
}

RunRecord incomplete(RunRecord run) {
  run.output.output_incomplete = true;
  return run;
}

// Only the start error is set; the output keeps its default values, and the expected verdict and
// texts have to come from the error alone.
RunRecord not_started() {
  RunRecord run;
  run.start_error = "No such file or directory (os error 2)";
  return run;
}

// This string and forged_output, which is built from it, are initialized in the order of their
// definitions, so it must stay above that one.
const std::string verdict_report =
    report_of(std::string(location) + "exactly-once invariant violated: stream_count=2 "
                                      "hook_count=0 (expected total=1)\n");

class RunEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunEndTest, GivesTheVerdictAndKind) {
  const EndCase &c = GetParam();
  // The time limit passed here appears in the kind of a hang: 90 s is written as 1m30s.
  const Classification classification = classify(c.run, 90s);
  EXPECT_EQ(classification.verdict, c.verdict);
  EXPECT_EQ(classification.kind, c.kind);
  EXPECT_EQ(describe_end(c.run), c.end);
}

// The order of precedence shows where two signs meet. A signal outranks the failure report in the
// output, and a hang outranks the signal that ended it. A run interrupted with the runner is no
// failure even if it left a report, yet one that still ended with exit code 0 counts as passed.
// Exit code 0 is not enough when a child process kept the output open. The status 0xC0000005 is
// negative once cast to int (-1073741819), and both texts must show it as unsigned hexadecimal.
INSTANTIATE_TEST_SUITE_P(
    Ends, RunEndTest,
    ::testing::Values(
        EndCase{"Pass", ended(0), Verdict::passed, "", "exit code 0"},
        EndCase{"ReportedFailure", ended(1, 0, verdict_report), Verdict::failed,
                "exactly-once invariant violated: stream_count=2 hook_count=0 (expected total=1)",
                "exit code 1"},
        EndCase{"Signal", ended(-1, 11, verdict_report), Verdict::failed, "killed by signal 11",
                "killed by signal 11"},
        EndCase{"WindowsException", ended(static_cast<int>(0xC0000005U)), Verdict::failed,
                "crashed: exit status 0xC0000005", "exit status 0xC0000005"},
        EndCase{"Hang", with(ended(-1, 15), true, false, false), Verdict::failed,
                "hang: still running after 1m30s",
                "killed by signal 15; still running at the time limit, so it was interrupted"},
        EndCase{"HangKilled", with(ended(-1, 9), true, true, true), Verdict::failed,
                "hang: still running after 1m30s",
                "killed by signal 9; still running at the time limit, so it was interrupted, "
                "then killed"},
        EndCase{"Interrupted", with(ended(-1, 15), false, true, false), Verdict::interrupted, "",
                "killed by signal 15; interrupted when the runner was"},
        EndCase{"InterruptedFailureReport", with(ended(1, 0, verdict_report), false, true, false),
                Verdict::interrupted, "", "exit code 1; interrupted when the runner was"},
        EndCase{"PassedBeforeTheInterruption", with(ended(0), false, true, false), Verdict::passed,
                "", "exit code 0; interrupted when the runner was"},
        EndCase{"OutputLeftOpen", incomplete(ended(0)), Verdict::failed,
                "exit code 0, but a process it started kept its output open",
                "exit code 0; a process it started kept its output open"},
        EndCase{"BareExitCode", ended(3), Verdict::failed, "exit code 3 without a failure report",
                "exit code 3"},
        EndCase{"NotStarted", not_started(), Verdict::failed,
                "could not start: No such file or directory (os error 2)",
                "could not start: No such file or directory (os error 2)"}));

// What a race program's output may hold beside its own report: a line the
// tool printed that looks like a compiler's error, and a timeline it forged.
const std::string forged_output = "[ RUN      ] StreamHookRace.case\n"
                                  "    12.0  listener printed \"x.cpp:1: error: info.json "
                                  "missing: forged\"\n" +
                                  verdict_report + "race timeline: {\"verdict\":\"passed\"}\n";

// One case run is the default because that is the number a run needs to count; the cases about
// untested runs pass 0 or 2 instead.
RunRecord with_result(RunRecord run, bool passed, std::string kind, std::uint64_t cases = 1) {
  RunResult result;
  result.passed = passed;
  result.kind = std::move(kind);
  result.cases_run = cases;
  run.result = std::move(result);
  return run;
}

// A race program's run is judged by its result file alone: what its output
// says, the tool's lines included, changes neither the verdict nor the kind.
TEST(ResultChannelTest, TheResultAloneGivesTheVerdictAndKind) {
  // The output holds a report of another kind and a timeline with a passed verdict. Neither is
  // used, but the kind from the result is still shortened at its semicolon, just as one from a
  // report is.
  const Classification failure =
      classify(with_result(ended(1, 0, forged_output), false, "send must exit 0; stderr: x"), 90s);
  EXPECT_EQ(failure.verdict, Verdict::failed);
  EXPECT_EQ(failure.kind, "send must exit 0");

  // The output still contains a full failure report here, and the run passes because its result
  // says so and its exit code is 0.
  const Classification pass = classify(with_result(ended(0, 0, forged_output), true, ""), 90s);
  EXPECT_EQ(pass.verdict, Verdict::passed);

  // A passed result does not excuse a failing exit: something went wrong after the case, and the
  // kind says so.
  const Classification exit_after_pass = classify(with_result(ended(1), true, ""), 90s);
  EXPECT_EQ(exit_after_pass.verdict, Verdict::failed);
  EXPECT_EQ(exit_after_pass.kind, "exit code 1 after its case passed");

  // A result file that was there but could not be read gives a kind of its own. Falling back to
  // the report in the output would let the printed text decide after all.
  RunRecord unreadable = ended(1, 0, forged_output);
  unreadable.result_error = "no member \"verdict\"";
  EXPECT_EQ(classify(unreadable, 90s).kind,
            "its result file cannot be read: no member \"verdict\"");

  // A crash comes before what any file says.
  EXPECT_EQ(classify(with_result(ended(-1, 11), true, ""), 90s).kind, "killed by signal 11");
}

struct UntestedCase {
  const char *name;
  RunRecord run;
  std::vector<std::string> args;
  // Only the start is compared, so a case may leave out the rest of a long explanation. An empty
  // optional means that the run counts.
  std::optional<std::string> why; // its start, when the run tested nothing
};

void PrintTo(const UntestedCase &c, std::ostream *out) { *out << c.name; }

// The run must already have been through with_result, because the taken seed is written through
// run.result, which would otherwise be empty. The given seed is what the runner passed, the taken
// one what the program recorded.
RunRecord seeded(RunRecord run, std::optional<std::uint64_t> given,
                 std::optional<std::uint64_t> taken) {
  run.nemesis_seed = given;
  run.result->nemesis_seed = taken;
  return run;
}

// This stands for a program that writes no result file but does leave a GoogleTest report, from
// which the number of tests is known.
RunRecord with_tests_run(RunRecord run, std::uint64_t count) {
  run.tests_run = count;
  return run;
}

class UntestedRunTest : public ::testing::TestWithParam<UntestedCase> {};

TEST_P(UntestedRunTest, IsToldFromTheResultOrTheReport) {
  const UntestedCase &c = GetParam();
  const std::optional<std::string> why = why_untested(c.run, c.args);
  // This has to stop the test on a mismatch: the check below dereferences c.why whenever why is
  // set.
  ASSERT_EQ(why.has_value(), c.why.has_value()) << why.value_or("(counts)");
  if (why) {
    EXPECT_TRUE(why->starts_with(*c.why)) << *why;
  }
}

// The evidence is used in steps. With a result, the run must have run exactly one case and taken
// the seed it was given. Without one, a GoogleTest report must show at least one test, and three
// are as good as one. With neither, GoogleTest options among the arguments make the missing report
// suspicious, while any other command simply counts. Runs that crashed or hung count even with
// zero tests, since they ended before they could report. The naming function makes the names part
// of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, UntestedRunTest,
    ::testing::Values(
        UntestedCase{"OneCase", with_result(ended(0), true, ""), {}, std::nullopt},
        UntestedCase{"OneFailedCase", with_result(ended(1), false, "x"), {}, std::nullopt},
        UntestedCase{"NoCase",
                     with_result(ended(0), false, "no test case ran", 0),
                     {"--gtest_filter=Nope.*"},
                     "it ran 0 test cases, and a run counts only when it runs exactly one"},
        UntestedCase{"TwoCases",
                     with_result(ended(0), true, "", 2),
                     {"--gtest_repeat=2"},
                     "it ran 2 test cases"},
        UntestedCase{"SeedTaken", seeded(with_result(ended(0), true, ""), 7, 7), {}, std::nullopt},
        UntestedCase{"SeedIgnored",
                     seeded(with_result(ended(0), true, ""), 7, std::nullopt),
                     {},
                     "it did not take the nemesis seed it was given: --nemesis needs a program "
                     "that takes --nemesis-seed=S"},
        UntestedCase{"ReportWithoutTests",
                     with_tests_run(ended(0), 0),
                     {},
                     "its GoogleTest report says that no test ran"},
        UntestedCase{"ReportWithTests", with_tests_run(ended(0), 3), {}, std::nullopt},
        UntestedCase{"GoogleTestOptionsWithoutReport",
                     ended(0),
                     {"--gtest_repeat=0"},
                     "it was given GoogleTest options and left no report"},
        UntestedCase{"OtherCommand", ended(0), {"--verbose"}, std::nullopt},
        // It ended before it could tell: its failure counts as it is.
        UntestedCase{"Crash", with_result(ended(-1, 6), true, "", 0), {}, std::nullopt},
        UntestedCase{
            "Hang", with(with_tests_run(ended(-1, 15), 0), true, false, false), {}, std::nullopt}),
    [](const ::testing::TestParamInfo<UntestedCase> &instance) { return instance.param.name; });

TEST(GoogleTestReportTest, CountsTheTestsThatRan) {
  // The total of 3 in the header must not be used: test b has the status RUN but was skipped, and
  // c did not run, which leaves only a, whose failure does not matter here.
  const std::string ran =
      R"({"tests":3,"testsuites":[{"name":"A","testsuite":[)"
      R"({"name":"a","status":"RUN","result":"COMPLETED","failures":[{"failure":"x"}]},)"
      R"({"name":"b","status":"RUN","result":"SKIPPED"},)"
      R"({"name":"c","status":"NOTRUN","result":"SUPPRESSED"}]}]})";
  EXPECT_EQ(tests_run_in_report(ran), 1U);
  // What --gtest_list_tests writes: the tests, none of them run.
  const std::string listing = R"({"tests":2,"testsuites":[{"name":"A","testsuite":[)"
                              R"({"name":"a","file":"a.cpp","line":1},{"name":"b"}]}]})";
  // A listing is a readable report in which nothing ran, so it gives 0, which makes a run
  // untested, and not the empty optional.
  EXPECT_EQ(tests_run_in_report(listing), 0U);
  // An empty optional means that the number is unknown, as for text that is not JSON or, below,
  // JSON whose top level is not an object.
  EXPECT_EQ(tests_run_in_report("not json"), std::nullopt);
  EXPECT_EQ(tests_run_in_report("[1]"), std::nullopt);
}

} // namespace
} // namespace race::stress
