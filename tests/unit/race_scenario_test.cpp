// The race program, built against a scriptable fake tool, run once per
// scenario: each gives the expected pass, or fails with the exact message,
// and leaves no tool process and no sandbox folder behind.
#include "test_paths.hpp"

#include <race/fs.hpp>
#include <race/process.hpp>
#include <race/sandbox.hpp>
#include <race/tool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Scenario {
  const char *name;
  bool passes;
  // The failure report as the runner prints it; "{T}" stands for the race
  // token, which only the program knows.
  std::string expected_report;
  bool report_is_prefix = false;
};

std::ostream &operator<<(std::ostream &out, const Scenario &scenario) {
  return out << scenario.name;
}

std::string verdict(int stream_count, int hook_count, const std::string &stream,
                    const std::string &hook) {
  return "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
         " hook_count=" + std::to_string(hook_count) +
         " (expected total=1)\nstream stdout: " + stream + "\nhook stdout: " + hook +
         "\n  left: " + std::to_string(stream_count + hook_count) + "\n right: 1";
}

const Scenario scenarios[] = {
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
};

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
  race::SandboxHome temp_{race::create_private_temp_dir()};
  race::SandboxHome locks_{race::create_private_temp_dir()};

  race::Command race_command(const std::string &scenario) {
    race::Command command(race::build::race_with_fake_exe);
    command.stdin_mode = race::Stdio::null;
    command.stdout_mode = race::Stdio::pipe;
    command.stderr_mode = race::Stdio::pipe;
    const auto temp = race::path_to_utf8(temp_.path());
    command.set_env("TMPDIR", temp).set_env("TMP", temp).set_env("TEMP", temp);
    command.set_env("FAKE_VESK_SCENARIO", scenario);
    command.set_env("FAKE_VESK_LOCKS", race::path_to_utf8(locks_.path()));
    return command;
  }

  race::Output run_race(const std::string &scenario) {
    return race::run(race_command(scenario), 120s);
  }

  bool any_fake_process_alive() {
    for (const auto &entry : race::fs::directory_iterator(locks_.path())) {
      if (!race::FileLock::try_acquire(entry.path())) {
        return true;
      }
    }
    return false;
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
};

class RaceScenario : public RaceProgram, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RaceScenario, GivesTheExpectedVerdictAndLeavesNothingBehind) {
  const Scenario &scenario = GetParam();
  const race::Output result = run_race(scenario.name);
  const std::string output = without_carriage_returns(result.out);
  ASSERT_FALSE(result.timed_out);

  if (scenario.passes) {
    EXPECT_EQ(result.exit_code, 0) << output << result.err;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  } else {
    EXPECT_EQ(result.exit_code, 1) << output << result.err;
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

  EXPECT_TRUE(race::fs::is_empty(temp_.path())) << "the sandbox home was left behind";
  // A grandchild that left the listener's process group outlives the case by
  // design; it ends on its own a few seconds later.
  EXPECT_TRUE(all_fake_processes_ended(10s)) << "a tool process was left running";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RaceScenario, ::testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RaceProgram, AnInterruptedRunKillsTheToolAndRemovesTheSandbox) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "a console event needs a console, which piped programs under Wine lack";
  }
  // The listener ignores stop, so the case would run for over 12 s.
  auto command = race_command("ignores_stop");
  command.stdout_mode = race::Stdio::pipe;
  race::ReapOnExit race_program(race::Child::start(command));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!any_fake_process_alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(any_fake_process_alive()) << "the listener never started";
  ASSERT_FALSE(race::fs::is_empty(temp_.path())) << "no sandbox home";

  race_program.child().interrupt();
  const race::Output result = race_program.child().wait_with_output(20s);
  race_program.mark_reaped();

  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, -1) << "the program should end as the signal ends it";
  EXPECT_TRUE(race::fs::is_empty(temp_.path())) << "the sandbox home was left behind";
  EXPECT_TRUE(all_fake_processes_ended(2s)) << "a tool process was left running";
}

} // namespace
