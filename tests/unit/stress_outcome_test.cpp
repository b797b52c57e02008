// What a run of the stress runner makes: its failure kind, read off the
// reports the race program really prints, and its verdict from how it ended.
#include <race/stress_outcome.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace race::stress {
namespace {

using namespace std::chrono_literals;

// GoogleTest's report of a failing race case, as the race program prints it,
// around the failure's own lines.
std::string report_of(const std::string &failure) {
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

const char *const location = "/work/tests/stream_hook_race.cpp:260: Failure\nFailed\n";

struct ReportCase {
  const char *name;
  std::string report;
  std::string kind;
};

void PrintTo(const ReportCase &c, std::ostream *out) { *out << c.name; }

class FailureKindTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureKindTest, IsTheFirstLineOfTheMessageWithoutItsVariableParts) {
  RunRecord run;
  run.output.exit_code = 1;
  run.output.out = GetParam().report;
  const Classification classification = classify(run, 5min);
  EXPECT_EQ(classification.verdict, Verdict::failed);
  EXPECT_EQ(classification.kind, GetParam().kind);
}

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
  const std::string long_line = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y');
  const std::string kind = kind_of_message(long_line);
  EXPECT_EQ(kind, std::string(199, 'x') + "...");
}

TEST(FailureKindTest, ComesFromStandardErrorWhenStandardOutputHasNoReport) {
  RunRecord run;
  run.output.exit_code = 1;
  run.output.err = report_of(std::string(location) + "session_id field missing\n");
  EXPECT_EQ(classify(run, 5min).kind, "session_id field missing");
}

struct EndCase {
  const char *name;
  RunRecord run;
  Verdict verdict;
  std::string kind;
  std::string end;
};

void PrintTo(const EndCase &c, std::ostream *out) { *out << c.name; }

RunRecord ended(int exit_code, int signal = 0, std::string out = {}) {
  RunRecord run;
  run.output.exit_code = exit_code;
  run.output.signal = signal;
  run.output.out = std::move(out);
  return run;
}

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

RunRecord not_started() {
  RunRecord run;
  run.start_error = "No such file or directory (os error 2)";
  return run;
}

const std::string verdict_report =
    report_of(std::string(location) + "exactly-once invariant violated: stream_count=2 "
                                      "hook_count=0 (expected total=1)\n");

class RunEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(RunEndTest, GivesTheVerdictAndKind) {
  const EndCase &c = GetParam();
  const Classification classification = classify(c.run, 90s);
  EXPECT_EQ(classification.verdict, c.verdict);
  EXPECT_EQ(classification.kind, c.kind);
  EXPECT_EQ(describe_end(c.run), c.end);
}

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

} // namespace
} // namespace race::stress
