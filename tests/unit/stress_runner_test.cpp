// race_stress itself, run as a program against small helper programs (this
// test binary as one of the child commands below) and against the race
// program built with the scriptable fake tool.
#include "child_commands.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/case/run_result.hpp>
#include <race/case/tool.hpp>
#include <race/stress/stress_options.hpp>
#include <race/stress/stress_pace.hpp>
#include <race/stress/stress_runner.hpp>
#include <race/stress/stress_summary.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace race::testing {
namespace {

using namespace std::chrono_literals;
using stress::nemesis_seed_argument;
using stress::PaceMeter;
using stress::run_seed;

// Bounds every run of race_stress, so that a fault fails the test instead of
// hanging it.
constexpr auto generous_limit = std::chrono::milliseconds(120s);

void print(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

const std::string passed_report = "[  PASSED  ] 1 test.\n";

RACE_CHILD_COMMAND(stress_pass) {
  print(passed_report);
  return 0;
}

// The first run to claim the marker in the folder fails, with a long report
// that ends in a line of its own and a word on standard error; every other
// run passes.
RACE_CHILD_COMMAND(stress_fail_once) {
  if (!fs::create_directory(path_from_utf8(args.at(0)) / "claimed")) {
    print(passed_report);
    return 0;
  }
  print("[ RUN      ] StreamHookRace.stream_and_hook_check_deliver_exactly_once\n"
        "case/src/stream_hook_race.cpp:260: Failure\nFailed\n"
        "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)\n" +
        std::string(200'000, 'o') + "\nlast line of the report\n");
  std::fputs("a word on standard error\n", stderr);
  return 1;
}

// Leaves its nemesis seed (its last argument) as a file's name in the
// folder; the run with the base seed's third seed fails.
RACE_CHILD_COMMAND(stress_seed_mark) {
  const std::string &seed = args.at(1);
  write_file(path_from_utf8(args.at(0)) / seed, "");
  if (seed == "--nemesis-seed=" + std::to_string(run_seed(7, 3))) {
    print("case/src/stream_hook_race.cpp:260: Failure\nFailed\nthe third\n");
    return 1;
  }
  print(passed_report);
  return 0;
}

// A race program whose tool's send takes 40 ms of its own, its hook check
// 30, its stop 50 and its listener 20 to the print, as its result says;
// it passes until it is given a pace, then fails, naming the pace.
RACE_CHILD_COMMAND(stress_paced_tool) {
  RunResult result;
  result.cases_run = 1;
  std::string pace;
  for (const std::string &arg : args) {
    if (arg.starts_with("--nemesis-seed=")) {
      result.nemesis_seed = std::stoull(arg.substr(std::string_view("--nemesis-seed=").size()));
    } else if (arg.starts_with("--tool-pace=")) {
      pace = arg;
    }
  }
  Timeline timeline;
  timeline.tools = {
      {"send", 2, 100, 150, 0}, {"hook-check", 3, 300, 330, 0}, {"stop", 4, 800, 850, 0}};
  timeline.pauses = {{"send", 2, 110, 10}};
  timeline.lines = {{"listener", 120, "the message T", {12}}};
  timeline.left_out = {"the listener held until stop"};
  result.timeline = timeline;
  result.passed = pace.empty();
  result.kind = "paced " + pace;
  write_file(path_from_utf8(get_env(std::string(result_file_variable)).value_or("")),
             run_result_json(result));
  return result.passed ? 0 : 1;
}

RACE_CHILD_COMMAND(stress_crash) {
  print("about to crash\n");
  std::abort();
}

RACE_CHILD_COMMAND(stress_hang) {
  print("hanging\n");
  std::this_thread::sleep_for(60s);
  return 0;
}

// Output in letters only (no platform translates them) in which every
// 8-letter block is the block's number: a piece out of place shows.
std::string numbered_letters(std::size_t size) {
  std::string letters(size, 'a');
  for (std::size_t at = 0; at < size; ++at) {
    std::size_t number = at / 8;
    for (std::size_t digit = 7 - at % 8; digit > 0; --digit) {
      number /= 26;
    }
    letters[at] = static_cast<char>('a' + number % 26);
  }
  return letters;
}

// A failure report, then far more output than race_stress keeps of a run,
// then a last line.
const std::string flood_report = "tests/flood.cpp:1: Failure\nFailed\nflooded\n";
constexpr std::size_t flood_size = std::size_t{40} << 20;

RACE_CHILD_COMMAND(stress_flood) {
  print(flood_report);
  const std::string letters = numbered_letters(flood_size);
  for (std::size_t at = 0; at < letters.size(); at += 1 << 20) {
    print(std::string_view(letters).substr(at, 1 << 20));
  }
  print("\nlast line\n");
  return 1;
}

// Leaves a mark in the folder that it ran.
RACE_CHILD_COMMAND(stress_mark) {
  write_file(path_from_utf8(args.at(0)) / ("ran-" + random_hex(4)), "");
  print(passed_report);
  return 0;
}

// Puts a folder, not empty, where race_stress will write its summary, then
// fails or passes.
RACE_CHILD_COMMAND(stress_block_json) {
  fs::create_directories(path_from_utf8(args.at(0)) / "inside");
  if (args.at(1) == "fail") {
    print("tests/x.cpp:1: Failure\nFailed\nblocked\n");
    return 1;
  }
  print(passed_report);
  return 0;
}

// Leaves a file in its temporary folder, names that folder in a file of the
// marks folder, and passes, or hangs when told to.
RACE_CHILD_COMMAND(stress_litter) {
  const fs::path temporary = path_from_utf8(get_env("TMPDIR").value_or(""));
  write_file(temporary / "litter", "left");
  write_file(path_from_utf8(args.at(0)) / ("temp-" + random_hex(4)), path_to_utf8(temporary));
  if (args.at(1) == "hang") {
    std::this_thread::sleep_for(60s);
  }
  print(passed_report);
  return 0;
}

class StressRunnerTest : public ::testing::Test {
protected:
  race::testing::TempDir temp_;
  const fs::path failures_ = temp_.path() / "failures";
  const fs::path json_ = temp_.path() / "summary.json";

  // race_stress with the failures folder and the JSON summary in the test's
  // own folder, running the named child command of this binary.
  Command stress_command(const std::string &child, std::vector<std::string> options,
                         std::vector<std::string> child_args = {}) {
    Command command(build::race_stress_exe);
    command.args = {"--failures", path_to_utf8(failures_), "--json", path_to_utf8(json_)};
    command.args.insert(command.args.end(), options.begin(), options.end());
    command.args.push_back(path_to_utf8(current_executable_path()));
    command.args.emplace_back("--");
    command.args.insert(command.args.end(), child_args.begin(), child_args.end());
    command.set_env("RACE_TEST_CHILD", child);
    return piped(command);
  }

  Output run_stress(const std::string &child, std::vector<std::string> options,
                    std::vector<std::string> child_args = {}) {
    Output output =
        run(stress_command(child, std::move(options), std::move(child_args)), generous_limit);
    EXPECT_FALSE(output.timed_out) << output.out;
    return output;
  }

  nlohmann::json summary() { return nlohmann::json::parse(read_file(json_)); }

  // A kept file's text, without the carriage returns that a Windows child's
  // text-mode output puts before its line feeds.
  static std::string read_kept(const fs::path &file) {
    std::string text = read_file(file);
    std::erase(text, '\r');
    return text;
  }

  // The failing runs' text files (beside them: their pictures, when their
  // output holds a timeline, and index.html).
  std::vector<fs::path> kept_files() {
    std::vector<fs::path> files;
    if (fs::exists(failures_)) {
      for (const auto &entry : fs::directory_iterator(failures_)) {
        if (entry.path().extension() == ".txt") {
          files.push_back(entry.path());
        }
      }
    }
    return files;
  }
};

TEST_F(StressRunnerTest, PassingRunsAreCountedAndNotKept) {
  const Output output = run_stress("stress_pass", {"--runs", "25", "--jobs", "4"});
  EXPECT_EQ(output.exit_code, 0) << output.out << output.err;
  const auto json = summary();
  EXPECT_EQ(json["runs"], 25);
  EXPECT_EQ(json["passed"], 25);
  EXPECT_EQ(json["failed"], 0);
  EXPECT_EQ(json["jobs"], 4);
  EXPECT_EQ(json["stopped"], "runs done");
  EXPECT_FALSE(fs::exists(failures_)) << "an empty failures folder was left behind";
  EXPECT_NE(output.out.find("25 runs in "), std::string::npos) << output.out;
}

TEST_F(StressRunnerTest, AFailureIsKeptWithItsWholeOutput) {
  const Output output =
      run_stress("stress_fail_once", {"--runs", "12", "--jobs", "3"}, {path_to_utf8(temp_.path())});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  const auto json = summary();
  EXPECT_EQ(json["runs"], 12);
  EXPECT_EQ(json["failed"], 1);
  EXPECT_EQ(json["passed"], 11);
  const std::string kind =
      "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)";
  EXPECT_EQ(json["failures_by_kind"], nlohmann::json({{kind, 1}}));

  const auto files = kept_files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(json["failure_files"], nlohmann::json({path_to_utf8(files[0])}));
  const std::string text = read_kept(files[0]);
  EXPECT_NE(text.find("kind: " + kind + "\n"), std::string::npos) << text.substr(0, 500);
  EXPECT_NE(text.find("end: exit code 1\n"), std::string::npos) << text.substr(0, 500);
  EXPECT_NE(text.find(std::string(200'000, 'o') + "\nlast line of the report\n"),
            std::string::npos);
  EXPECT_NE(text.find("--- standard error ---\na word on standard error\n"), std::string::npos);
  EXPECT_NE(output.out.find("kept in " + path_to_utf8(files[0])), std::string::npos) << output.out;
}

// With the nemesis, each run gets a seed of its own from the base, which its
// failure's file names with the command that replays it.
TEST_F(StressRunnerTest, TheNemesisGivesEachRunItsSeedAndAFailureKeepsIt) {
  const fs::path seeds = temp_.path() / "seeds";
  fs::create_directory(seeds);
  const Output output = run_stress("stress_seed_mark", {"--nemesis", "--seed", "7", "--runs", "5"},
                                   {path_to_utf8(seeds)});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  std::set<std::string> given;
  for (const auto &entry : fs::directory_iterator(seeds)) {
    given.insert(path_to_utf8(entry.path().filename()));
  }
  std::set<std::string> expected;
  for (std::uint64_t run_number = 1; run_number <= 5; ++run_number) {
    expected.insert(nemesis_seed_argument(run_seed(7, run_number)));
  }
  EXPECT_EQ(given, expected);

  const auto json = summary();
  EXPECT_EQ(json["nemesis"], true);
  EXPECT_EQ(json["base_seed"], 7);
  const auto files = kept_files();
  ASSERT_EQ(files.size(), 1U);
  const std::string text = read_kept(files[0]);
  const std::string seed = std::to_string(run_seed(7, 3));
  EXPECT_NE(text.find(" --nemesis-seed=" + seed + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("nemesis seed: " + seed + " "), std::string::npos) << text;
  EXPECT_NE(output.out.find("schedule: pauses, base seed 7 "), std::string::npos) << output.out;
}

// With the pauses schedule, runs are timed from the pace of the runs
// before them, and a failing run's command line replays it with that pace.
TEST_F(StressRunnerTest, ThePausesAreTimedFromTheToolsPaceSoFar) {
  const Output output = run_stress(
      "stress_paced_tool", {"--schedule", "pauses", "--seed", "1", "--runs", "5", "--jobs", "1"});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  const std::string pace = "--tool-pace=send:40.0,hook-check:30.0,stop:50.0,print:20.0";
  const auto json = summary();
  EXPECT_EQ(json["passed"], PaceMeter::runs_needed);
  EXPECT_EQ(json["failures_by_kind"], nlohmann::json({{"paced " + pace, 2}}));
  EXPECT_EQ(json["tool_pace"], "send 40.0 ms, hook-check 30.0 ms, stop 50.0 ms, print 20.0 ms "
                               "(medians of the latest runs, at most 64)");
  EXPECT_EQ(json["plans_left_out"], nlohmann::json({"the listener held until stop"}));
  EXPECT_NE(output.out.find("left out at this pace: the listener held until stop\n"),
            std::string::npos)
      << output.out;
  const auto files = kept_files();
  ASSERT_FALSE(files.empty());
  EXPECT_NE(read_kept(files[0]).find(" " + pace + "\n"), std::string::npos);
}

TEST_F(StressRunnerTest, StopOnFailureLaunchesNothingAfterIt) {
  const Output output = run_stress("stress_fail_once", {"--jobs", "1", "--stop-on-failure"},
                                   {path_to_utf8(temp_.path())});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  const auto json = summary();
  EXPECT_EQ(json["runs"], 1);
  EXPECT_EQ(json["stopped"], "failure");
}

TEST_F(StressRunnerTest, ACrashIsAFailureOfItsOwnKind) {
  const Output output = run_stress("stress_crash", {"--runs", "2", "--jobs", "2"});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  // SIGABRT on POSIX; the C runtime's abort ends with exit code 3 on Windows.
  const std::string kind =
      platform_is_windows() ? "exit code 3 without a failure report" : "killed by signal 6";
  EXPECT_EQ(summary()["failures_by_kind"], nlohmann::json({{kind, 2}}));
  for (const auto &file : kept_files()) {
    EXPECT_NE(read_kept(file).find("about to crash\n"), std::string::npos);
  }
  EXPECT_EQ(kept_files().size(), 2U);
}

// One copy alone: nothing else wakes the watching thread, which must look
// when the limit is due, not at its next progress line 10 s later. (The
// limit leaves a program started under Wine time to say what it does.)
TEST_F(StressRunnerTest, ARunPastItsTimeLimitIsAHangAndItsOutputIsKept) {
  const Output output =
      run_stress("stress_hang", {"--runs", "1", "--jobs", "1", "--timeout", "2s"});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  const auto json = summary();
  EXPECT_EQ(json["failures_by_kind"], nlohmann::json({{"hang: still running after 2s", 1}}));
  const auto files = kept_files();
  ASSERT_EQ(files.size(), 1U);
  const std::string text = read_kept(files[0]);
  EXPECT_NE(text.find("hanging\n"), std::string::npos) << text;
  EXPECT_NE(text.find("still running at the time limit"), std::string::npos) << text;
  // Where the interruption cannot reach it (a piped program under Wine has
  // no console), the kill follows after the 10 s grace.
  const auto grace = text.find(", then killed") == std::string::npos ? 0s : 10s;
  EXPECT_LT(std::chrono::milliseconds(json["run_ms"]["max"].get<int>()), 2s + grace + 1500ms)
      << "the limit was enforced late";
}

// Far more output than is kept: the first and the last 4 MiB of it are in
// the file, and between them a line that says how much was cut out there.
TEST_F(StressRunnerTest, AHugeOutputKeepsItsHeadAndTailAndCountsWhatWasCut) {
  const Output output = run_stress("stress_flood", {"--runs", "1", "--jobs", "1"});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  EXPECT_EQ(summary()["failures_by_kind"], nlohmann::json({{"flooded", 1}}));
  const auto files = kept_files();
  ASSERT_EQ(files.size(), 1U);

  // The stream as the child wrote it, with a Windows child's line ends.
  const std::string line_end = platform_is_windows() ? "\r\n" : "\n";
  std::string printed = flood_report + numbered_letters(flood_size) + "\nlast line\n";
  std::string stream;
  for (const char c : printed) {
    stream += c == '\n' ? line_end : std::string(1, c);
  }
  constexpr std::size_t kept = std::size_t{4} << 20;
  const std::uint64_t cut = stream.size() - 2 * kept;
  std::string head = stream.substr(0, kept);
  std::string tail = stream.substr(stream.size() - kept);
  std::erase(head, '\r');
  std::erase(tail, '\r');

  const std::string text = read_kept(files[0]);
  EXPECT_NE(text.find("cut: standard output: " + stress::format_count(cut) + " of " +
                      stress::format_count(stream.size()) +
                      " bytes, after the first 4 194 304; the last 4 194 304 are kept\n"),
            std::string::npos)
      << text.substr(0, 500);
  EXPECT_NE(text.find("--- standard output ---\n" + head + "\n--- " + stress::format_count(cut) +
                      " bytes cut out here ---\n" + tail + "--- standard error ---\n"),
            std::string::npos)
      << text.substr(0, 500);
  EXPECT_LT(fs::file_size(files[0]), 2 * kept + 4096);
}

// Each run has a temporary folder of its own; what a run leaves there, also
// a run killed at its time limit, is removed after it and counted.
TEST_F(StressRunnerTest, WhatARunLeavesInItsTemporaryFolderIsRemovedAndCounted) {
  for (const auto &[how, limit, status] :
       {std::tuple{"pass", "5m", 0}, std::tuple{"hang", "2s", 1}}) {
    SCOPED_TRACE(how);
    const fs::path marks = temp_.path() / (std::string("marks-") + how);
    fs::create_directories(marks);
    const Output output =
        run_stress("stress_litter", {"--runs", "3", "--jobs", "3", "--timeout", limit},
                   {path_to_utf8(marks), how});
    EXPECT_EQ(output.exit_code, status) << output.out << output.err;
    EXPECT_EQ(summary()["left_behind"], 3);
    EXPECT_NE(output.out.find("left behind: 3 runs left files in their temporary folder"),
              std::string::npos)
        << output.out;
    std::set<std::string> folders;
    for (const auto &entry : fs::directory_iterator(marks)) {
      const fs::path folder = path_from_utf8(read_file(entry.path()));
      folders.insert(path_to_utf8(folder));
      EXPECT_FALSE(fs::exists(folder / "litter")) << path_to_utf8(folder);
    }
    EXPECT_EQ(folders.size(), 3U) << "the runs shared a temporary folder";
  }
}

struct UntestedProgram {
  const char *name;
  bool race_program; // else this test binary, a GoogleTest program without the channel
  std::vector<std::string> options;
  std::vector<std::string> args;
  const char *message;
};

void PrintTo(const UntestedProgram &c, std::ostream *out) { *out << c.name; }

class StressUntestedRun : public StressRunnerTest,
                          public ::testing::WithParamInterface<UntestedProgram> {};

// A run that ran no case, or a case with a nemesis seed it ignored, counts
// for nothing: race_stress stops with an error instead of passing it.
TEST_P(StressUntestedRun, StopsTheRunnerWithAnError) {
  const UntestedProgram &c = GetParam();
  Command command(build::race_stress_exe);
  command.args = {
      "--failures", path_to_utf8(failures_), "--json", path_to_utf8(json_), "--runs", "5", "--jobs",
      "2"};
  command.args.insert(command.args.end(), c.options.begin(), c.options.end());
  command.args.emplace_back(c.race_program ? build::race_with_fake_exe
                                           : path_to_utf8(current_executable_path()));
  command.args.emplace_back("--");
  command.args.insert(command.args.end(), c.args.begin(), c.args.end());
  command.set_env("TMPDIR", path_to_utf8(temp_.path()));
  const Output output = run(piped(command), generous_limit);
  EXPECT_EQ(output.exit_code, 2) << output.out << output.err;
  EXPECT_NE(output.err.find(" tested nothing: " + std::string(c.message)), std::string::npos)
      << output.err;
  EXPECT_EQ(output.out.find(" runs in "), std::string::npos) << output.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StressUntestedRun,
    ::testing::Values(
        UntestedProgram{
            "NoCaseMatches", true, {}, {"--gtest_filter=Nope.*"}, "it ran 0 test cases"},
        UntestedProgram{"ListOnly", true, {}, {"--gtest_list_tests"}, "it ran 0 test cases"},
        UntestedProgram{"NoRepeat", true, {}, {"--gtest_repeat=0"}, "it ran 0 test cases"},
        UntestedProgram{"TwoRepeats", true, {}, {"--gtest_repeat=2"}, "it ran 2 test cases"},
        UntestedProgram{"SeedIgnored",
                        true,
                        {"--nemesis"},
                        {},
                        "it did not take the nemesis seed it was given"},
        UntestedProgram{"OtherGoogleTestProgram",
                        false,
                        {},
                        {"--gtest_filter=Nope.*"},
                        "its GoogleTest report says that no test ran"},
        UntestedProgram{"OtherGoogleTestProgramListing",
                        false,
                        {},
                        {"--gtest_list_tests"},
                        "its GoogleTest report says that no test ran"}),
    [](const ::testing::TestParamInfo<UntestedProgram> &instance) { return instance.param.name; });

// A GoogleTest program without the channel counts when its report says a
// test ran.
TEST_F(StressRunnerTest, AnotherGoogleTestProgramCountsWhenATestRan) {
  Command command(build::race_stress_exe);
  command.args = {"--failures",
                  path_to_utf8(failures_),
                  "--json",
                  path_to_utf8(json_),
                  "--runs",
                  "2",
                  path_to_utf8(current_executable_path()),
                  "--",
                  "--gtest_filter=ConsoleTest.RewritesTheProgressLineInPlaceOnATerminal"};
  const Output output = run(piped(command), generous_limit);
  EXPECT_EQ(output.exit_code, 0) << output.out << output.err;
  EXPECT_EQ(summary()["passed"], 2);
}

// Without a program, race_stress runs the observed race program built with
// it, in the case's build folder, and its summary names the tool that program
// drives.
TEST_F(StressRunnerTest, RunsTheObservedRaceProgramOfItsBuildByDefault) {
  Command command(build::race_stress_exe);
  command.args = {
      "--failures", path_to_utf8(failures_), "--json", path_to_utf8(json_), "--runs", "1", "--jobs",
      "1"};
  command.set_env("TMPDIR", path_to_utf8(temp_.path()));
  const Output output = run(piped(command), generous_limit);
  ASSERT_TRUE(fs::exists(json_)) << output.out << output.err;
  const auto json = summary();
  EXPECT_EQ(path_from_utf8(json["program"].get<std::string>()),
            path_from_utf8(build::race_observed_exe));
  EXPECT_EQ(json["tool"], build::tool_exe);
}

// The tool under test prints a compiler-style error line and a timeline that
// says the run passed: the failure keeps the race program's own kind, and
// its picture the program's own timeline.
TEST_F(StressRunnerTest, WhatTheToolPrintsChangesNeitherKindNorPicture) {
  const fs::path locks = temp_.path() / "locks";
  fs::create_directory(locks);
  Command command(build::race_stress_exe);
  command.args = {
      "--failures", path_to_utf8(failures_),      "--json", path_to_utf8(json_), "--runs",
      "1",          build::observed_with_fake_exe};
  command.set_env("TMPDIR", path_to_utf8(temp_.path()));
  command.set_env("FAKE_VESK_SCENARIO", "forged_report");
  command.set_env("FAKE_VESK_LOCKS", path_to_utf8(locks));
  const Output output = run(piped(command), generous_limit);
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  EXPECT_EQ(summary()["failures_by_kind"], nlohmann::json({{"send must exit 0", 1}}));
  const auto files = kept_files();
  ASSERT_EQ(files.size(), 1U);
  fs::path picture = files[0];
  picture.replace_extension(".svg");
  const std::string svg = read_file(picture);
  EXPECT_NE(svg.find("verdict: send must exit 0"), std::string::npos) << svg.substr(0, 2000);
  EXPECT_EQ(svg.find("verdict: passed"), std::string::npos) << "the forged timeline was drawn";
}

struct BadPath {
  const char *name;
  const char *json;     // relative to the test's folder; empty: the usual one
  const char *failures; // likewise
  const char *message;  // "{json}" and "{failures}" stand for the quoted paths
};

void PrintTo(const BadPath &c, std::ostream *out) { *out << c.name; }

class StressPathCheck : public StressRunnerTest, public ::testing::WithParamInterface<BadPath> {
protected:
  static std::string expected_message(const fs::path &json, const fs::path &failures) {
    std::string message = GetParam().message;
    for (const auto &[name, path] : {std::pair{"{json}", json}, std::pair{"{failures}", failures},
                                     std::pair{"{folder}", json.parent_path()}}) {
      if (const auto at = message.find(name); at != std::string::npos) {
        message.replace(at, std::string_view(name).size(), race::quoted(path_to_utf8(path)));
      }
    }
    return message;
  }
};

// A summary or a failures folder that cannot be written is refused before
// the first run, and the message names the path and says why.
TEST_P(StressPathCheck, RefusesBeforeTheFirstRun) {
  const BadPath &c = GetParam();
  fs::create_directories(temp_.path() / "a folder");
  write_file(temp_.path() / "a file", "");
  const fs::path marks = temp_.path() / "marks";
  fs::create_directories(marks);
  const fs::path json = *c.json != 0 ? temp_.path() / c.json : json_;
  const fs::path failures = *c.failures != 0 ? temp_.path() / c.failures : failures_;

  Command command(build::race_stress_exe);
  command.args = {"--failures",
                  path_to_utf8(failures),
                  "--json",
                  path_to_utf8(json),
                  "--runs",
                  "3",
                  path_to_utf8(current_executable_path()),
                  "--",
                  path_to_utf8(marks)};
  command.set_env("RACE_TEST_CHILD", "stress_mark");
  const Output output = run(piped(command), generous_limit);
  EXPECT_EQ(output.exit_code, 2) << output.out << output.err;
  EXPECT_NE(output.err.find("race_stress: " + expected_message(json, failures)), std::string::npos)
      << output.err;
  EXPECT_TRUE(fs::is_empty(marks)) << "a run started";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StressPathCheck,
    ::testing::Values(
        BadPath{"json_names_a_folder", "a folder", "",
                "cannot write the JSON summary to {json}: "
                "it is a folder\n"},
        BadPath{"json_in_a_missing_folder", "missing/summary.json", "",
                "cannot write the JSON summary to {json}: its folder {folder} does not exist\n"},
        BadPath{"json_beneath_a_file", "a file/summary.json", "",
                "cannot write the JSON summary to {json}: {folder} is not a folder\n"},
        BadPath{"failures_names_a_file", "", "a file",
                "cannot keep failing runs in {failures}: it is not a folder\n"},
        BadPath{"failures_beneath_a_file", "", "a file/failures",
                "cannot keep failing runs in {failures}: "}),
    [](const ::testing::TestParamInfo<BadPath> &instance) { return instance.param.name; });

// A read-only file system, as a tmpfs mounted read-only in a mount namespace
// of the test's own: both the summary and the failures folder are refused.
TEST_F(StressRunnerTest, AReadOnlyFileSystemIsRefusedBeforeTheFirstRun) {
  if (platform_is_windows()) {
    GTEST_SKIP() << "POSIX mounts";
  }
  const fs::path read_only = temp_.path() / "read-only";
  const fs::path marks = temp_.path() / "marks";
  fs::create_directories(read_only);
  fs::create_directories(marks);
  for (const bool json_there : {true, false}) {
    const fs::path json = json_there ? read_only / "summary.json" : json_;
    const fs::path failures = json_there ? failures_ : read_only / "failures";
    Command command("/usr/bin/unshare");
    command.args = {"--mount",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    R"(mount -t tmpfs -o ro none "$0" && exec "$@")",
                    path_to_utf8(read_only),
                    build::race_stress_exe,
                    "--failures",
                    path_to_utf8(failures),
                    "--json",
                    path_to_utf8(json),
                    "--runs",
                    "3",
                    path_to_utf8(current_executable_path()),
                    "--",
                    path_to_utf8(marks)};
    command.set_env("RACE_TEST_CHILD", "stress_mark");
    const Output output = run(piped(command), generous_limit);
    if (output.exit_code != 0 && output.err.rfind("unshare: ", 0) == 0) {
      GTEST_SKIP() << "cannot mount here: " << output.err;
    }
    EXPECT_EQ(output.exit_code, 2) << output.out << output.err;
    const std::string message =
        json_there ? "cannot write the JSON summary to " + race::quoted(path_to_utf8(json)) +
                         ": no file can be made in " + race::quoted(path_to_utf8(read_only)) +
                         ": Read-only file system"
                   : "cannot keep failing runs in " + race::quoted(path_to_utf8(failures)) +
                         ": Read-only file system";
    EXPECT_NE(output.err.find(message), std::string::npos) << output.err;
    EXPECT_TRUE(fs::is_empty(marks)) << "a run started";
  }
}

// A summary that cannot be written at the end is reported with its path; a
// failed run still makes the exit status 1.
TEST_F(StressRunnerTest, ASummaryThatCannotBeWrittenAtTheEndIsReported) {
  for (const auto &[verdict, status] : {std::pair{"fail", 1}, std::pair{"pass", 2}}) {
    fs::remove_all(json_);
    const Output output = run_stress("stress_block_json", {"--runs", "1", "--jobs", "1"},
                                     {path_to_utf8(json_), verdict});
    EXPECT_EQ(output.exit_code, status) << verdict << "\n" << output.out << output.err;
    EXPECT_NE(output.err.find("race_stress: cannot write the JSON summary to " +
                              race::quoted(path_to_utf8(json_)) + ": "),
              std::string::npos)
        << output.err;
    EXPECT_NE(output.out.find("1 runs in "), std::string::npos) << output.out;
  }
}

TEST_F(StressRunnerTest, AProgramThatIsNotThereIsAUsageError) {
  Command command(build::race_stress_exe);
  command.args = {"--runs", "1", path_to_utf8(temp_.path() / "no-such-program")};
  const Output output = run(piped(command), generous_limit);
  EXPECT_EQ(output.exit_code, 2);
  EXPECT_NE(output.err.find("no such program"), std::string::npos) << output.err;

  command.args = {"--runs", "1", "--for", "1m"};
  const Output both = run(piped(command), generous_limit);
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_NE(both.err.find("--runs and --for cannot be given together"), std::string::npos)
      << both.err;
}

// Ctrl-C (here its sibling, the termination request, which the runner
// handles alike) stops the launching, ends every running copy cleanly, and
// still gives the summary: each race program kills its tool processes and
// removes its sandbox.
TEST_F(StressRunnerTest, AnInterruptionLeavesNoProcessAndNoSandbox) {
  if (platform_is_windows()) {
    GTEST_SKIP() << "a console event needs a console, which piped programs under Wine lack";
  }
  const fs::path sandboxes = temp_.path() / "tmp";
  const fs::path locks = temp_.path() / "locks";
  fs::create_directory(sandboxes);
  fs::create_directory(locks);
  Command command(build::race_stress_exe);
  // The listener ignores stop: each run would take over 12 s.
  command.args = {"--jobs",
                  "3",
                  "--failures",
                  path_to_utf8(failures_),
                  "--json",
                  path_to_utf8(json_),
                  build::race_with_fake_exe};
  command.set_env("TMPDIR", path_to_utf8(sandboxes));
  command.set_env("FAKE_VESK_SCENARIO", "ignores_stop");
  command.set_env("FAKE_VESK_LOCKS", path_to_utf8(locks));
  ReapOnExit stress(Child::start(piped(command)));

  const auto listeners_alive = [&locks] {
    int alive = 0;
    for (const auto &entry : fs::directory_iterator(locks)) {
      alive += FileLock::try_acquire(entry.path()) ? 0 : 1;
    }
    return alive;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (listeners_alive() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(listeners_alive(), 3) << "the three runs never got their listeners up";
  ASSERT_FALSE(fs::is_empty(sandboxes)) << "no sandbox home";

  stress.child().interrupt();
  const Output output = stress.child().wait_with_output(generous_limit);

  EXPECT_EQ(output.exit_code, 130) << output.out << output.err;
  const auto json = nlohmann::json::parse(read_file(json_));
  EXPECT_EQ(json["interrupted"], 3);
  EXPECT_EQ(json["runs"], 0);
  EXPECT_EQ(json["stopped"], "interrupted");
  EXPECT_NE(output.out.find("passed 0, failed 0, interrupted 3\n"), std::string::npos)
      << output.out;
  EXPECT_TRUE(fs::is_empty(sandboxes)) << "a sandbox home was left behind";
  EXPECT_EQ(listeners_alive(), 0) << "a tool process was left running";
}

TEST(ConsoleTest, RewritesTheProgressLineInPlaceOnATerminal) {
  std::string shown;
  stress::Console terminal(true, [&shown](std::string_view bytes) { shown += bytes; });
  EXPECT_EQ(terminal.progress_interval(), 1s);
  terminal.progress("1s: 10 runs");
  terminal.progress("2s: 9");
  terminal.print("run 3 failed\n");
  terminal.progress("3s: 30 runs");
  EXPECT_EQ(shown, "\r1s: 10 runs"
                   "\r2s: 9      "
                   "\r           \r"
                   "run 3 failed\n"
                   "\r3s: 30 runs");
}

TEST(ConsoleTest, PrintsPlainLinesElsewhereAndSurvivesAClosedOutput) {
  std::string shown;
  stress::Console plain(false, [&shown](std::string_view bytes) { shown += bytes; });
  EXPECT_EQ(plain.progress_interval(), 10s);
  plain.progress("10s: 100 runs");
  plain.print("done\n");
  EXPECT_EQ(shown, "10s: 100 runs\ndone\n");

  stress::Console closed(false, [](std::string_view) { throw system_error_from(32); });
  EXPECT_NO_THROW(closed.progress("line"));
  EXPECT_NO_THROW(closed.print("text\n"));
}

} // namespace
} // namespace race::testing
