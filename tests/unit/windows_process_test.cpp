// Behaviour of the process module that only Windows has: 32-bit exit codes,
// a program path that must be quoted on the command line, variable names
// without case, Job Objects that must not outlive their Child nor keep what
// it left once it is done with, and the system's error texts. Skipped
// elsewhere.
#include "child_commands.hpp"
#include "platform_fixtures.hpp"
#include "temp_dir.hpp"

#include <race/standin/process_watch.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace race::testing {
namespace {

using namespace std::chrono_literals;

using WindowsProcess = WindowsOnly;
using WindowsErrors = WindowsOnly;

// std::exit, not a return: the child command machinery reserves negative
// results for "not a child".
RACE_CHILD_COMMAND(win_exit_with) { std::exit(std::stoi(args.at(0))); }

RACE_CHILD_COMMAND(win_describe_self) {
  const nlohmann::json self{{"exe", path_to_utf8(current_executable_path())}, {"args", args}};
  write_stdout(self.dump());
  return 0;
}

RACE_CHILD_COMMAND(win_print_env) {
  nlohmann::json values = nlohmann::json::object();
  for (const auto &name : args) {
    values[name] = get_env(name).value_or("(unset)");
  }
  write_stdout(values.dump());
  return 0;
}

// Runs win_print_env with the variable named by the first argument set, in
// the case of the second, to "inner", on top of what this child inherited.
RACE_CHILD_COMMAND(win_env_relay) {
  Command command = child_command("win_print_env", {args.at(0), args.at(1)});
  command.set_env(args.at(1), "inner");
  command.stdout_mode = Stdio::pipe;
  const Output output = run(command, generous_limit);
  write_stdout(output.out);
  return output.exit_code;
}

// Waits for the end of its input, then says that it is still alive.
RACE_CHILD_COMMAND(win_answer_after_input) {
  read_stdin();
  write_stdout("still running");
  return 0;
}

// GetExitCodeProcess gives the whole 32 bits, and 259 (STILL_ACTIVE) is an
// exit code like any other once the process has ended.
TEST_F(WindowsProcess, ExitCodesKeepAllThirtyTwoBits) {
  for (const int code : {0, 259, 300, 65536, -1, INT_MIN}) {
    Child child = Child::start(piped(child_command("win_exit_with", {std::to_string(code)})));
    const Output output = child.wait_with_output(generous_limit);
    EXPECT_EQ(output.exit_code, code) << output.err;
    const ExitCheck check = child.try_wait();
    EXPECT_EQ(check.outcome, ExitCheck::Outcome::exited) << code;
    EXPECT_EQ(check.exit_code, code);
  }
}

// The program's path is quoted as a whole, without escapes, and passed as
// the application name: blanks and non-ASCII text in it are fine.
TEST_F(WindowsProcess, ProgramPathWithBlanksAndNonAsciiText) {
  const race::testing::TempDir dir;
  const fs::path folder = dir.path() / path_from_utf8("with blank gr\xc3\xbc\xc3\x9f"
                                                      "e \xe2\x82\xac");
  fs::create_directory(folder);
  const fs::path copy = folder / "copy of the tests.exe";
  fs::copy_file(current_executable_path(), copy);

  Command command = child_command("win_describe_self", {"first", "with blank\\"});
  command.program = path_to_utf8(copy);
  const Output output = run(piped(command), generous_limit);

  ASSERT_EQ(output.exit_code, 0) << output.err;
  const auto self = nlohmann::json::parse(output.out);
  EXPECT_EQ(self["exe"], path_to_utf8(copy));
  EXPECT_EQ(self["args"], nlohmann::json({"first", "with blank\\"}));
}

// A setting replaces an inherited variable whose name differs only in case,
// instead of adding a second one that hides or is hidden by it.
TEST_F(WindowsProcess, SettingReplacesAnInheritedVariableWhateverItsCase) {
  for (const auto &[inherited, set] :
       {std::pair{"RACE_WIN_MIXED", "race_win_mixed"},
        std::pair{"race_win_mixed", "RACE_WIN_MIXED"}, std::pair{"HOME", "home"}}) {
    Command command = child_command("win_env_relay", {inherited, set});
    command.set_env(inherited, "outer");
    const Output output = run(piped(command), generous_limit);
    ASSERT_EQ(output.exit_code, 0) << output.err;
    const auto seen = nlohmann::json::parse(output.out);
    EXPECT_EQ(seen[inherited], "inner") << inherited << " set as " << set;
    EXPECT_EQ(seen[set], "inner") << inherited << " set as " << set;
  }
}

// Releasing the Child closes the job's handle; the job must not take the
// process with it.
TEST_F(WindowsProcess, ReleasingAChildLeavesItRunning) {
  std::optional<Pipe> input;
  std::optional<Pipe> output;
  {
    Child child = Child::start(piped(child_command("win_answer_after_input")));
    input = child.take_stdin();
    output = child.take_stdout();
  }
  input->close();
  auto reading = std::async(std::launch::async, [&output] { return output->read_to_end(); });
  ASSERT_EQ(reading.wait_for(generous_limit), std::future_status::ready);
  EXPECT_EQ(reading.get(), "still running");
}

// Lingers far longer than a test waits for it, then ends by itself.
RACE_CHILD_COMMAND(win_linger) {
  std::this_thread::sleep_for(60s);
  return 0;
}

// Leaves a lingering process in its own job, as a tool command leaves one
// in the background, says its id and exits.
RACE_CHILD_COMMAND(win_leave_in_job) {
  Command command = child_command("win_linger");
  command.new_process_group = false;
  command.set_stdio(Stdio::null, Stdio::null, Stdio::null);
  const Child left = Child::start(command);
  write_stdout(std::to_string(left.id()));
  return 0;
}

// What a child leaves in its job ends once the child is done with: reaped,
// or released after its exit. A process outside the job is not touched.
TEST_F(WindowsProcess, WhatAChildLeavesInItsJobEndsWhenItIsDoneWith) {
  struct Way {
    const char *name;
    void (*done_with)(Child &child);
  };
  for (const Way &way : {Way{"reaped", [](Child &child) { child.wait(); }},
                         Way{"released after its exit", [](Child &child) {
                               while (child.try_wait().outcome == ExitCheck::Outcome::running) {
                                 std::this_thread::sleep_for(10ms);
                               }
                               const Child released = std::move(child);
                             }}}) {
    Child stranger =
        Child::start(child_command("win_linger").set_stdio(Stdio::null, Stdio::null, Stdio::null));
    Child leaver = Child::start(
        child_command("win_leave_in_job").set_stdio(Stdio::null, Stdio::pipe, Stdio::null));
    const std::string left_id = leaver.take_stdout()->read_to_end();
    way.done_with(leaver);

    const auto left = ProcessWatch::open(static_cast<std::uint32_t>(std::stoul(left_id)));
    EXPECT_TRUE(!left || left->wait_for_exit(generous_limit)) << way.name;
    EXPECT_EQ(stranger.try_wait().outcome, ExitCheck::Outcome::running) << way.name;
    stranger.kill();
    stranger.wait();
  }
}

// The system's message, trimmed of its line end, and the code.
TEST_F(WindowsErrors, DescriptionIsTheSystemsTextAndTheCode) {
  const std::string missing_file = describe_system_error(2);
  EXPECT_TRUE(missing_file.ends_with(". (os error 2)")) << missing_file;
  EXPECT_GT(missing_file.size(), std::string(". (os error 2)").size());
  EXPECT_EQ(missing_file.find_first_of("\r\n"), std::string::npos) << missing_file;
  EXPECT_EQ(system_error_from(2).what(), missing_file);

  // Bit 29 marks codes that applications define: the system has no text.
  EXPECT_EQ(describe_system_error(0x20000001), "Unknown error (os error 536870913)");
}

} // namespace
} // namespace race::testing
