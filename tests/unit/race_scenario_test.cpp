// The race program, built against a scriptable fake tool, run once per
// scenario: each gives the expected pass, or fails with the exact message,
// and leaves no tool process and no sandbox folder behind, however it was
// started and whatever the tool left in the sandbox.
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/case/run_result.hpp>
#include <race/case/tool.hpp>
#include <race/stress/stress_load.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How the race program is started. All but plain and without_override go
// through a POSIX shell; without_override is plain where it does not apply.
enum class Launch {
  plain,
  // Standard descriptors closed, as some launchers and service managers
  // start programs.
  stdin_closed,
  stdout_closed,
  stderr_closed,
  all_closed,
  few_descriptors, // at most 64 open files
  small_stack,     // 256 KiB of stack for every thread
  // Run by root, the program loses the right to ignore file permissions, so
  // that they count as they do for an ordinary user.
  without_override,
  // TMPDIR (TMP, TEMP) is a relative path.
  relative_temp,
};

struct Scenario {
  const char *name;
  bool passes;
  // The failure report as the runner prints it; "{T}" stands for the race
  // token, which only the program knows.
  std::string expected_report;
  bool report_is_prefix = false;
  // The fake tool's scenario, when it is not the row's name.
  const char *tool_scenario = nullptr;
  Launch launch = Launch::plain;
  // Runs of a row whose fault shows only in some runs.
  int runs = 1;
};

std::ostream &operator<<(std::ostream &out, const Scenario &scenario) {
  return out << scenario.name;
}

// Enough runs that a fault showing in one run of four slips through all of
// them about once in 100 000 times.
constexpr int runs_for_a_rare_fault = 40;

std::string verdict(int stream_count, int hook_count, const std::string &stream,
                    const std::string &hook) {
  return "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
         " hook_count=" + std::to_string(hook_count) +
         " (expected total=1)\nstream stdout: " + stream + "\nhook stdout: " + hook +
         "\n  left: " + std::to_string(stream_count + hook_count) + "\n right: 1";
}

const auto scenarios = std::to_array<Scenario>({
    {"stream_once", true, ""},
    {"hook_once", true, ""},
    {"longer_line", true, ""},
    {"session_escapes", true, ""},
    {"empty_session", true, ""},
    {"exits_early", true, ""},
    {"chatty_stderr", true, ""},
    {"both", false, verdict(1, 1, R"("{T}\n")", R"("pending: {T}\n")")},
    {"late_second", false, verdict(1, 1, R"("{T}\n")", R"("pending: {T}\n")")},
    {"lost", false, verdict(0, 0, R"("")", R"("")")},
    {"twice", false, verdict(2, 0, R"("{T}\n{T}\n")", R"("")")},
    {"back_to_back", false, verdict(2, 0, R"("{T}{T}\n")", R"("")")},
    {"invalid_utf8", false, verdict(0, 0, R"("first\n")", R"("")")},
    {"hook_invalid_utf8", false, verdict(0, 0, R"("")", "\"\xef\xbf\xbd(\\n\"")},
    {"send_exit2", false, "send must exit 0; stderr: run is closed\n\n  left: 2\n right: 0"},
    {"send_invalid_stderr", false,
     "send must exit 0; stderr: bad \xef\xbf\xbd byte\n  left: 3\n right: 0"},
    {"hook_exit1", false, "hook-check must always exit 0\n  left: 1\n right: 0"},
    {"info_missing", false, "info.json missing: ", true},
    {"info_array", false, "session_id field missing"},
    {"info_number", false, "session_id field missing"},
    {"info_null", false, "session_id field missing"},
    {"info_trailing", false, "info.json parse: ", true},
    {"send_hangs", false, "send did not exit within 5 s; it was killed"},
    {"hook_hangs", false, "hook-check did not exit within 5 s; it was killed"},
    {"stop_hangs", true, ""},
    {"ignores_stop", true, ""},
    {"grandchild_in_group", true, ""},
    {"grandchild_escapes", true, ""},
    {"daemon", true, ""},
    {"read_only_folders", true, "", false, nullptr, Launch::without_override},
    {"deep_tree_few_descriptors", true, "", false, "deep_tree", Launch::few_descriptors},
    {"deep_tree_small_stack", true, "", false, "deep_tree", Launch::small_stack},
    {"litter", true, ""},
    {"relative_temp", true, "", false, "absolute_home", Launch::relative_temp},
    {"stdin_closed", true, "", false, "stream_once", Launch::stdin_closed, runs_for_a_rare_fault},
    {"stdout_closed", true, "", false, "stream_once", Launch::stdout_closed, runs_for_a_rare_fault},
    {"stderr_closed", true, "", false, "stream_once", Launch::stderr_closed, runs_for_a_rare_fault},
    {"all_closed", true, "", false, "stream_once", Launch::all_closed, runs_for_a_rare_fault},
    {"all_closed_failing", false, "", false, "both", Launch::all_closed, runs_for_a_rare_fault},
});

// The shell commands that start the program ("$0") for the launches that
// need one.
struct ShellLaunch {
  Launch launch;
  const char *command;
};
const auto shell_launches = std::to_array<ShellLaunch>({
    {Launch::stdin_closed, R"(exec "$0" <&-)"},
    {Launch::stdout_closed, R"(exec "$0" >&-)"},
    {Launch::stderr_closed, R"(exec "$0" 2>&-)"},
    {Launch::all_closed, R"(exec "$0" <&- >&- 2>&-)"},
    {Launch::few_descriptors, R"(ulimit -n 64 && exec "$0")"},
    {Launch::small_stack, R"(ulimit -s 256 && exec "$0")"},
    {Launch::without_override, R"sh(if [ "$(id -u)" = 0 ]; then
                                      exec setpriv --bounding-set=-dac_override,-dac_read_search -- "$0"
                                    fi
                                    exec "$0")sh"},
});

const char *shell_launch(Launch launch) {
  for (const ShellLaunch &shell : shell_launches) {
    if (shell.launch == launch) {
      return shell.command;
    }
  }
  return nullptr;
}

bool needs_posix_shell(Launch launch) {
  return shell_launch(launch) != nullptr && launch != Launch::without_override;
}

bool output_is_seen(Launch launch) {
  return launch != Launch::stdout_closed && launch != Launch::all_closed;
}

std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::string with_token(std::string text, const std::string &token) {
  for (auto at = text.find("{T}"); at != std::string::npos; at = text.find("{T}", at)) {
    text.replace(at, 3, token);
    at += token.size();
  }
  return text;
}

class RaceProgram : public ::testing::Test {
protected:
  // Temporary files of the race program and the fake tool's liveness locks
  // go to folders of the test's own, so that leftovers show.
  race::testing::TempDir temp_;
  race::testing::TempDir locks_;

  race::Command race_command(const std::string &scenario, Launch launch = Launch::plain) {
    const char *shell = race::platform_is_windows() ? nullptr : shell_launch(launch);
    race::Command command(shell != nullptr ? "/bin/sh" : race::build::race_with_fake_exe);
    if (shell != nullptr) {
      command.arg("-c").arg(shell).arg(race::build::race_with_fake_exe);
    }
    command.stdin_mode = race::Stdio::null;
    command.stdout_mode = race::Stdio::pipe;
    command.stderr_mode = race::Stdio::pipe;
    // A relative temporary folder is taken relative to the program's working
    // folder, which is the test's own.
    const auto temp = race::path_to_utf8(
        launch == Launch::relative_temp ? race::fs::relative(temp_.path()) : temp_.path());
    command.set_env("TMPDIR", temp).set_env("TMP", temp).set_env("TEMP", temp);
    command.set_env("FAKE_VESK_SCENARIO", scenario);
    command.set_env("FAKE_VESK_LOCKS", race::path_to_utf8(locks_.path()));
    return command;
  }

  int fake_processes_alive() {
    int alive = 0;
    for (const auto &entry : race::fs::directory_iterator(locks_.path())) {
      if (!race::FileLock::try_acquire(entry.path())) {
        ++alive;
      }
    }
    return alive;
  }
  bool any_fake_process_alive() { return fake_processes_alive() > 0; }

  // What the program left in its temporary folder, but for one file of the
  // thread sanitizer's runtime: each process it starts makes
  // "tsan.rodata.<id>" there and removes it at once, and a tool killed in
  // between leaves it. That file is the runtime's, not the program's.
  std::vector<std::string> left_in_temp() const {
    std::vector<std::string> left;
    for (const auto &entry : race::fs::recursive_directory_iterator(temp_.path())) {
      const std::string name = race::path_to_utf8(race::fs::relative(entry.path(), temp_.path()));
      if (!name.starts_with("tsan.rodata.")) {
        left.push_back(name);
      }
    }
    return left;
  }

  // True once every fake process has ended (each holds its lock until then).
  bool all_fake_processes_ended(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (!any_fake_process_alive()) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // True once the scenario "daemon_ignores_stop" has its listener and the
  // daemon it started running, within 20 s.
  bool listener_and_daemon_started() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fake_processes_alive() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return fake_processes_alive() == 2;
  }
};

// One run of a row: what it printed, how long it took, and GoogleTest's
// report of it (written to a file, so that it is there also when the run's
// standard output was closed).
struct RowRun {
  race::Output output;
  std::chrono::milliseconds took{0};
  std::string report;
};

class RaceScenario : public RaceProgram, public ::testing::WithParamInterface<Scenario> {
protected:
  // Runs the row's program as many times as asked, a few at a time.
  std::vector<RowRun> run_row(const Scenario &scenario, std::size_t runs) {
    constexpr std::size_t at_once = 4;
    const std::string tool_scenario =
        scenario.tool_scenario != nullptr ? scenario.tool_scenario : scenario.name;
    std::vector<RowRun> results;
    while (results.size() < runs) {
      struct Running {
        race::Child child;
        std::chrono::steady_clock::time_point started;
        race::fs::path report;
      };
      std::vector<Running> running;
      while (running.size() < at_once && results.size() + running.size() < runs) {
        race::Command command = race_command(tool_scenario, scenario.launch);
        const race::fs::path report =
            reports_.path() / ("run-" + std::to_string(reports_made_++) + ".json");
        command.set_env("GTEST_OUTPUT", "json:" + race::path_to_utf8(report));
        running.push_back({race::Child::start(command), std::chrono::steady_clock::now(), report});
      }
      for (Running &run : running) {
        race::Output output = run.child.wait_with_output(120s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - run.started);
        results.push_back({std::move(output), took,
                           race::fs::exists(run.report) ? race::read_file(run.report) : ""});
      }
    }
    return results;
  }

  // A run of a passing row that failed only because the listener had not
  // written its info.json within the case's fixed wait is run again when the
  // row's runs show a machine too full for that timing (the stress runner's
  // rule), five times at most, as the seeded-fault hunts are. Any other
  // failure stands.
  void run_again_what_the_machine_explains(const Scenario &scenario, std::vector<RowRun> &results) {
    constexpr int rounds = 5;
    for (int round = 0; round < rounds && scenario.passes; ++round) {
      std::vector<std::size_t> explained;
      race::stress::LoadFigures figures;
      std::vector<std::chrono::milliseconds> passes;
      for (std::size_t run = 0; run < results.size(); ++run) {
        if (results[run].output.exit_code == 0) {
          passes.push_back(results[run].took);
        } else if (results[run].report.find("info.json missing") != std::string::npos) {
          explained.push_back(run);
          ++figures.timing_failures;
          figures.slowest_timing_failure =
              std::max(figures.slowest_timing_failure, results[run].took);
        }
      }
      if (explained.empty()) {
        return;
      }
      std::sort(passes.begin(), passes.end());
      figures.passed = passes.size();
      if (!passes.empty()) {
        figures.fastest = passes.front();
        figures.median = passes[passes.size() / 2];
        figures.p99 = passes[(passes.size() * 99) / 100];
      }
      figures.load_per_core = race::stress::system_load_per_core();
      if (!race::stress::judge_load(figures).too_full()) {
        return;
      }
      race::write_stderr(std::to_string(explained.size()) +
                         " run(s) failed with \"info.json missing\" on a machine too full for "
                         "the case's fixed timing (" +
                         race::stress::load_note(figures) + "): run again\n");
      std::vector<RowRun> again = run_row(scenario, explained.size());
      for (std::size_t index = 0; index < explained.size(); ++index) {
        results[explained[index]] = std::move(again[index]);
      }
    }
  }

  race::testing::TempDir reports_;
  std::size_t reports_made_ = 0;
};

// The run's exit status and, where its output is seen, the runner's report.
void check_verdict(const Scenario &scenario, const race::Output &result) {
  const std::string output = without_carriage_returns(result.out);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, scenario.passes ? 0 : 1) << output << result.err;
  if (!output_is_seen(scenario.launch)) {
    return;
  }
  if (scenario.passes) {
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  std::smatch token;
  const bool has_token =
      std::regex_search(output, token, std::regex("RACE_TOKEN_body_[0-9]+_[0-9]+"));
  const std::string expected =
      "Failed\n" + with_token(scenario.expected_report, has_token ? token.str() : "{T}") +
      (scenario.report_is_prefix ? "" : "\n");
  EXPECT_NE(output.find(expected), std::string::npos) << "expected the report:\n"
                                                      << expected << "\nin the output:\n"
                                                      << output;
}

TEST_P(RaceScenario, GivesTheExpectedVerdictAndLeavesNothingBehind) {
  const Scenario &scenario = GetParam();
  if (race::platform_is_windows() && needs_posix_shell(scenario.launch)) {
    GTEST_SKIP() << "started through a POSIX shell";
  }
  if (race::platform_is_windows() && std::string_view(scenario.name) == "daemon") {
    GTEST_SKIP() << "a POSIX daemon; on Windows the listener's job holds all it starts";
  }
  std::vector<RowRun> results = run_row(scenario, static_cast<std::size_t>(scenario.runs));
  run_again_what_the_machine_explains(scenario, results);
  for (std::size_t run = 0; run < results.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1) + " of " + std::to_string(results.size()));
    check_verdict(scenario, results[run].output);
  }

  EXPECT_EQ(left_in_temp(), std::vector<std::string>{}) << "the sandbox home was left behind";
  EXPECT_TRUE(all_fake_processes_ended(2s)) << "a tool process was left running";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RaceScenario, ::testing::ValuesIn(scenarios),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The tool forges what the race program reports: a compiler-style error
// line among the listener's, a timeline that says the run passed on send's
// standard error, and a passing result in the result file, should it learn
// the file's name. The result file holds the program's own verdict, kind and
// timeline all the same.
TEST_F(RaceProgram, TheResultFileHoldsTheProgramsOwnReport) {
  for (const char *program :
       {race::build::race_with_fake_exe, race::build::observed_with_fake_exe}) {
    SCOPED_TRACE(program);
    race::testing::TempDir results;
    const race::fs::path file = results.path() / "result.json";
    race::Command command = race_command("forged_report");
    command.program = program;
    command.set_env(std::string(race::result_file_variable), race::path_to_utf8(file));
    const race::Output output = race::run(command, 120s);
    ASSERT_EQ(output.exit_code, 1) << output.out << output.err;
    const race::RunResult result = race::run_result_from_json(race::read_file(file));
    EXPECT_FALSE(result.passed);
    EXPECT_TRUE(result.kind.starts_with("send must exit 0; stderr: ")) << result.kind;
    EXPECT_EQ(result.cases_run, 1U);
    EXPECT_EQ(result.nemesis_seed, std::nullopt);
    const bool observed = std::string_view(program) == race::build::observed_with_fake_exe;
    EXPECT_EQ(result.timeline.has_value(), observed);
    if (result.timeline) {
      EXPECT_EQ(result.timeline->verdict, result.kind);
      EXPECT_NE(result.timeline->token, "forged");
    }
  }
}

// A seed that does not fit is refused, with the range, before any case runs.
TEST_F(RaceProgram, TheObservedProgramRefusesASeedOutOfRange) {
  for (const char *seed : {"18446744073709551616", "99999999999999999999", "-1", "1x"}) {
    race::Command command = race_command("stream_once");
    command.program = race::build::observed_with_fake_exe;
    command.arg(std::string("--nemesis-seed=") + seed);
    const race::Output output = race::run(command, 60s);
    EXPECT_EQ(output.exit_code, 2) << seed << "\n" << output.out << output.err;
    EXPECT_NE(output.err.find("from 0 to 18446744073709551615"), std::string::npos) << output.err;
    EXPECT_EQ(output.out.find("[ RUN      ]"), std::string::npos) << output.out;
  }
}

TEST_F(RaceProgram, AnInterruptedRunKillsTheToolAndRemovesTheSandbox) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "a console event needs a console, which piped programs under Wine lack";
  }
  // The listener ignores stop, so the case would run for over 12 s, and it
  // has started a daemon in a session of its own.
  auto command = race_command("daemon_ignores_stop");
  command.stdout_mode = race::Stdio::pipe;
  race::ReapOnExit race_program(race::Child::start(command));
  ASSERT_TRUE(listener_and_daemon_started()) << "the listener and its daemon never started";
  ASSERT_FALSE(race::fs::is_empty(temp_.path())) << "no sandbox home";

  race_program.child().interrupt();
  const race::Output result = race_program.child().wait_with_output(20s);

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1) << "the program should end as the signal ends it";
  EXPECT_EQ(left_in_temp(), std::vector<std::string>{}) << "the sandbox home was left behind";
  EXPECT_TRUE(all_fake_processes_ended(2s)) << "a tool process was left running";
}

// A listener line that is not valid UTF-8 ends the reading of its output,
// and the program says so, with the line's number, rather than leave the
// verdict's counts unexplained.
TEST_F(RaceProgram, NamesTheListenerLineThatIsNotValidUtf8) {
  const race::Output result = race::run(race_command("invalid_utf8"), 60s);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.err.find("the stream listener printed a line that is not valid UTF-8 (line 2); "
                            "its output after it was not read\n"),
            std::string::npos)
      << result.err;
}

// A signal whose default action ends the program, with its number on Linux.
struct FatalSignal {
  const char *name;
  int number;
};

class RaceProgramSignalled : public RaceProgram,
                             public ::testing::WithParamInterface<FatalSignal> {};

// Every such signal cleans up as an interruption does, and the program then
// ends as that signal ends it.
TEST_P(RaceProgramSignalled, KillsTheToolAndRemovesTheSandbox) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "POSIX signals";
  }
  auto command = race_command("daemon_ignores_stop");
  command.stdout_mode = race::Stdio::pipe;
  race::ReapOnExit race_program(race::Child::start(command));
  ASSERT_TRUE(listener_and_daemon_started()) << "the listener and its daemon never started";

  const race::Output sent = race::run(race::Command("/bin/kill")
                                          .arg("-s")
                                          .arg(std::to_string(GetParam().number))
                                          .arg(std::to_string(race_program.child().id())),
                                      20s);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  const race::Output result = race_program.child().wait_with_output(20s);

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, GetParam().number) << "the program should end as the signal ends it";
  EXPECT_EQ(left_in_temp(), std::vector<std::string>{}) << "the sandbox home was left behind";
  EXPECT_TRUE(all_fake_processes_ended(2s)) << "a tool process was left running";
}

INSTANTIATE_TEST_SUITE_P(Signals, RaceProgramSignalled,
                         ::testing::Values(FatalSignal{"HUP", 1}, FatalSignal{"INT", 2},
                                           FatalSignal{"QUIT", 3}, FatalSignal{"USR1", 10},
                                           FatalSignal{"USR2", 12}, FatalSignal{"ALRM", 14},
                                           FatalSignal{"TERM", 15}, FatalSignal{"STKFLT", 16},
                                           FatalSignal{"XCPU", 24}, FatalSignal{"XFSZ", 25},
                                           FatalSignal{"VTALRM", 26}, FatalSignal{"PROF", 27},
                                           FatalSignal{"IO", 29}, FatalSignal{"PWR", 30},
                                           FatalSignal{"RTMIN", 34}, FatalSignal{"RTMAX", 64}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace

namespace {

// An interruption at any moment of a run, while the tool litters the sandbox
// so that its removal takes a while: the program ends as the signal ends it
// and leaves neither the sandbox home nor a tool process behind. Each run is
// interrupted at another moment, from its start to past the send.
TEST_F(RaceProgram, AnInterruptionAtAnyMomentLeavesNothingBehind) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "a console event needs a console, which piped programs under Wine lack";
  }
  constexpr int runs = 16;
  constexpr auto step = 80ms;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("interrupted " + std::to_string((step * run).count()) + " ms after its start");
    race::ReapOnExit race_program(race::Child::start(race_command("litter")));
    std::this_thread::sleep_for(step * run);
    race_program.child().interrupt();
    const race::Output result = race_program.child().wait_with_output(60s);
    EXPECT_FALSE(result.timed_out);
    // A run can be over before the interruption comes: it has passed, or,
    // on a loaded machine, failed on its own.
    const bool passed = result.out.find("[  PASSED  ] 1 test") != std::string::npos;
    const bool failed = result.out.find("[  FAILED  ] 1 test") != std::string::npos &&
                        result.out.find("being interrupted") == std::string::npos;
    EXPECT_TRUE(result.exit_code == -1 || (passed && result.exit_code == 0) ||
                (failed && result.exit_code == 1))
        << "the program should end as the signal ends it\n"
        << result.out << result.err;
    EXPECT_EQ(left_in_temp(), std::vector<std::string>{})
        << "the sandbox home was left behind; the program said:\n"
        << result.err;
    EXPECT_TRUE(all_fake_processes_ended(2s)) << "a tool process was left running";
    for (const auto &entry : race::fs::directory_iterator(temp_.path())) {
      race::remove_tree(entry.path());
    }
  }
}

} // namespace
