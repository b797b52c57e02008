// The process module against real children: this test binary, started as one
// of the child commands below.
#include "child_commands.hpp"
#include "platform_fixtures.hpp"
#include "process_internal.hpp"

#include <race/standin/process_watch.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace race::testing {
namespace {

using namespace std::chrono_literals;

// Longer than generous_limit (which bounds every wait, so that a fault fails
// the test instead of hanging it): how long a child that should have been
// killed would hold its pipes.
constexpr const char *long_sleep_ms = "60000";

void write_stdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void write_both(std::string_view bytes) {
  write_stdout(bytes);
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

// Output of a known size that differs between the two streams, in letters
// only, so that no platform translates any of it.
std::string pattern(std::size_t size, char first_letter) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(first_letter + static_cast<char>(i % 26));
  }
  return bytes;
}

// Runs a grandchild and writes what it printed on its standard output.
int relay(Command command) {
  command.stdout_mode = Stdio::pipe;
  Child child = Child::start(command);
  const Output output = child.wait_with_output(generous_limit);
  write_stdout(output.out);
  return output.exit_code;
}

RACE_CHILD_COMMAND(echo_args) {
  write_stdout(nlohmann::json(args).dump());
  return 0;
}

// Prints the named variables as a JSON object, null for those not set.
RACE_CHILD_COMMAND(print_env) {
  nlohmann::json values = nlohmann::json::object();
  for (const auto &name : args) {
    const auto value = get_env(name);
    values[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  write_stdout(values.dump());
  return 0;
}

// Adds variables on top of what it inherited and runs print_env with them.
RACE_CHILD_COMMAND(env_relay) {
  Command command = child_command("print_env", args);
  command.set_env("RACE_TEST_REPLACED", "inner")
      .set_env("RACE_TEST_TWICE", "first")
      .set_env("RACE_TEST_TWICE", "second")
      .set_env("RACE_TEST_EMPTY", "")
      .set_env("RACE_TEST_TEXT", "a=b c \u00e4\u20ac")
      .set_env("race_test_case", "lower")
      .set_env("RACE_TEST_CASE", "upper");
  return relay(command);
}

// "data:" and the whole input, or "error" when there is no input to read.
RACE_CHILD_COMMAND(read_stdin) {
  std::string bytes;
  std::array<char, 4096> chunk{};
  std::size_t count = 0;
  while ((count = std::fread(chunk.data(), 1, chunk.size(), stdin)) > 0) {
    bytes.append(chunk.data(), count);
  }
  write_stdout(std::ferror(stdin) != 0 ? "error" : "data:" + bytes);
  return 0;
}

// Runs read_stdin with its input inherited or piped (then "inner"),
// optionally after closing its own standard input first.
RACE_CHILD_COMMAND(stdin_relay) {
  const bool close_own_stdin = args.at(0) == "closed";
  const bool pipe_input = args.at(1) == "pipe";
  if (close_own_stdin) {
    std::fclose(stdin);
  }
  Command command = child_command("read_stdin");
  command.stdin_mode = pipe_input ? Stdio::pipe : Stdio::inherit;
  command.stdout_mode = Stdio::pipe;
  Child child = Child::start(command);
  if (pipe_input) {
    child.take_stdin()->write_all("inner");
  }
  const Output output = child.wait_with_output(generous_limit);
  write_stdout(output.out);
  return output.exit_code;
}

RACE_CHILD_COMMAND(write_both_streams) {
  const std::size_t size = std::stoul(args.at(0));
  const std::string out = pattern(size, 'a');
  const std::string err = pattern(size, 'A');
  // Alternating chunks: a parent that drained one stream before the other
  // would leave this child stuck on the full pipe of the other.
  constexpr std::size_t chunk = std::size_t{64} * 1024;
  for (std::size_t at = 0; at < size; at += chunk) {
    const std::size_t count = std::min(chunk, size - at);
    std::fwrite(out.data() + at, 1, count, stdout);
    std::fflush(stdout);
    std::fwrite(err.data() + at, 1, count, stderr);
    std::fflush(stderr);
  }
  return 0;
}

// The pattern, of the given size, on standard output, and a word on
// standard error.
RACE_CHILD_COMMAND(write_much) {
  const std::string out = pattern(std::stoul(args.at(0)), 'a');
  constexpr std::size_t chunk = std::size_t{64} * 1024;
  for (std::size_t at = 0; at < out.size(); at += chunk) {
    write_stdout(std::string_view(out).substr(at, chunk));
  }
  std::fputs("done", stderr);
  return 0;
}

RACE_CHILD_COMMAND(sleep_ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(args.at(0))));
  return 0;
}

// Reads its input to the end, then exits with the given code.
RACE_CHILD_COMMAND(exit_after_input) {
  while (std::fgetc(stdin) != EOF) {
  }
  return std::stoi(args.at(0));
}

// Starts a long-sleeping grandchild that inherits this child's output, says
// "ready" on both streams (no line feed, which Windows would translate),
// then exits or sleeps as well.
RACE_CHILD_COMMAND(spawn_grandchild) {
  Command grandchild = child_command("sleep_ms", {long_sleep_ms});
  grandchild.stdin_mode = Stdio::null;
  // Where a forked process would be: in this child's group or job.
  grandchild.new_process_group = false;
  Child started = Child::start(grandchild);
  write_both("ready");
  if (args.at(0) == "then_sleep") {
    std::this_thread::sleep_for(60s);
  }
  return 0;
}

// Reads until the text holds the marker (or the pipe ends).
std::string read_until(Pipe &pipe, std::string_view marker) {
  std::string text;
  std::array<char, 256> chunk{};
  while (text.find(marker) == std::string::npos) {
    const std::size_t count = pipe.read(chunk);
    if (count == 0) {
      break;
    }
    text.append(chunk.data(), count);
  }
  return text;
}

// The rest of the pipe's bytes, or nothing when it has not ended within
// generous_limit.
std::optional<std::string> read_to_end_in_time(Pipe &pipe) {
  auto reading = std::async(std::launch::async, [&pipe] { return pipe.read_to_end(); });
  if (reading.wait_for(generous_limit) != std::future_status::ready) {
    pipe.canceller().cancel();
    reading.wait();
    return std::nullopt;
  }
  return reading.get();
}

using ArgumentList = std::vector<std::string>;

class ArgumentsTest : public ::testing::TestWithParam<ArgumentList> {};

TEST_P(ArgumentsTest, ArriveUnchanged) {
  const Output output = run(piped(child_command("echo_args", GetParam())), generous_limit);
  ASSERT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(nlohmann::json::parse(output.out).get<ArgumentList>(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentsTest,
    ::testing::Values(ArgumentList{}, ArgumentList{"plain", "with blank", " ", "\ttab\tsep\t"},
                      ArgumentList{"", "", "between", ""},
                      ArgumentList{"\"quoted\"", "a\"b", "\"", "\"\""},
                      ArgumentList{"a\\\"b", "a\\\\\"b", "trailing\\", "trailing\\\\",
                                   "with blank\\", "\\\\server\\share\\", "\\"},
                      ArgumentList{"gr\u00fc\u00dfe", "\u65e5\u672c \u8a9e", "\U0001F600"},
                      ArgumentList{"$HOME", "%PATH%", "*", "a|b", "<in", "'single'", "`x`"}));

TEST(ProcessTest, EnvironmentIsInheritedWithSettingsAppliedInOrder) {
  Command command = child_command(
      "env_relay", {"PATH", "RACE_TEST_INHERITED", "RACE_TEST_REPLACED", "RACE_TEST_TWICE",
                    "RACE_TEST_EMPTY", "RACE_TEST_TEXT", "race_test_case", "RACE_TEST_UNSET"});
  command.set_env("RACE_TEST_INHERITED", "kept").set_env("RACE_TEST_REPLACED", "outer");
  const Output output = run(piped(command), generous_limit);
  ASSERT_EQ(output.exit_code, 0) << output.err;

  const auto seen = nlohmann::json::parse(output.out);
  EXPECT_EQ(seen["PATH"], get_env("PATH").value());
  EXPECT_EQ(seen["RACE_TEST_INHERITED"], "kept");
  EXPECT_EQ(seen["RACE_TEST_REPLACED"], "inner");
  EXPECT_EQ(seen["RACE_TEST_TWICE"], "second");
  EXPECT_EQ(seen["RACE_TEST_EMPTY"], "");
  EXPECT_EQ(seen["RACE_TEST_TEXT"], "a=b c \u00e4\u20ac");
  // One variable on Windows, two on POSIX.
  EXPECT_EQ(seen["race_test_case"], platform_is_windows() ? "upper" : "lower");
  EXPECT_TRUE(seen["RACE_TEST_UNSET"].is_null());
}

TEST(ProcessTest, StandardInputIsPipedNullOrInherited) {
  Command with_pipe = piped(child_command("read_stdin"));
  Child child = Child::start(with_pipe);
  child.take_stdin()->write_all("piped input");
  EXPECT_EQ(child.wait_with_output(generous_limit).out, "data:piped input");

  Command with_null = piped(child_command("read_stdin"));
  with_null.stdin_mode = Stdio::null;
  EXPECT_EQ(run(with_null, generous_limit).out, "data:");

  // The relay's input is "outer input"; its child inherits it.
  Child inheriting = Child::start(piped(child_command("stdin_relay", {"open", "inherit"})));
  inheriting.take_stdin()->write_all("outer input");
  EXPECT_EQ(inheriting.wait_with_output(generous_limit).out, "data:outer input");
}

// A program whose standard input is closed has none to give, and the pipes
// it makes may take the free descriptor 0 without confusing the child's.
TEST(ProcessTest, ProgramWithoutStandardInput) {
  EXPECT_EQ(run(piped(child_command("stdin_relay", {"closed", "inherit"})), generous_limit).out,
            "error");
  EXPECT_EQ(run(piped(child_command("stdin_relay", {"closed", "pipe"})), generous_limit).out,
            "data:inner");
}

TEST(ProcessTest, LargeOutputOnBothStreamsCompletes) {
  constexpr std::size_t size = std::size_t{4} * 1024 * 1024;
  const Output output =
      run(piped(child_command("write_both_streams", {std::to_string(size)})), generous_limit);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_FALSE(output.timed_out);
  EXPECT_TRUE(output.out == pattern(size, 'a')) << "stdout: " << output.out.size() << " bytes";
  EXPECT_TRUE(output.err == pattern(size, 'A')) << "stderr: " << output.err.size() << " bytes";
}

ExitCheck poll_until_exited(Child &child) {
  const auto deadline = std::chrono::steady_clock::now() + generous_limit;
  ExitCheck check = child.try_wait();
  while (check.outcome == ExitCheck::Outcome::running &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    check = child.try_wait();
  }
  return check;
}

TEST(ProcessTest, TryWaitSaysRunningThenExited) {
  Child child = Child::start(piped(child_command("exit_after_input", {"3"})));
  EXPECT_EQ(child.try_wait().outcome, ExitCheck::Outcome::running);

  child.take_stdin().reset();
  const ExitCheck check = poll_until_exited(child);
  EXPECT_EQ(check.outcome, ExitCheck::Outcome::exited);
  EXPECT_EQ(check.exit_code, 3);
  EXPECT_EQ(child.try_wait().exit_code, 3);
  EXPECT_NO_THROW(child.kill());
  EXPECT_EQ(child.wait(), 3);
  EXPECT_NO_THROW(child.kill());
}

// The exit check leaves the exited child in place, so a kill after it still
// reaches the grandchild that holds the output open.
TEST(ProcessTest, KillAfterObservedExitReachesGrandchild) {
  Child child = Child::start(piped(child_command("spawn_grandchild", {"then_exit"})));
  ASSERT_EQ(poll_until_exited(child).outcome, ExitCheck::Outcome::exited);
  child.kill();
  const Output output = child.wait_with_output(generous_limit, generous_limit);
  EXPECT_FALSE(output.output_incomplete);
  EXPECT_EQ(output.out, "ready");
  EXPECT_EQ(output.exit_code, 0);
}

TEST(ProcessTest, KillEndsChildAndGrandchild) {
  Child child = Child::start(piped(child_command("spawn_grandchild", {"then_sleep"})));
  std::optional<Pipe> out = child.take_stdout();
  EXPECT_EQ(read_until(*out, "ready"), "ready");
  child.kill();
  // Both held the pipe; it ends only when both are gone.
  EXPECT_EQ(read_to_end_in_time(*out), "");
  const int exit_code = child.wait();
  EXPECT_NE(exit_code, 0);
  if (!platform_is_windows()) {
    EXPECT_EQ(exit_code, -1) << "a signal leaves no exit code";
  }
}

// Another thread may end a child while one thread waits for it: the waiter
// sees the end, and a kill or interrupt after the reap does nothing.
TEST(ProcessTest, KillFromAnotherThreadEndsAChildBeingWaitedFor) {
  Child child = Child::start(piped(child_command("sleep_ms", {long_sleep_ms})));
  auto waiting = std::async(std::launch::async, [&child] { return child.wait_with_output(); });
  std::this_thread::sleep_for(50ms);
  child.kill();
  ASSERT_EQ(waiting.wait_for(generous_limit), std::future_status::ready);
  const Output output = waiting.get();
  EXPECT_FALSE(output.timed_out);
  EXPECT_NE(output.exit_code, 0);
  EXPECT_NO_THROW(child.kill());
  EXPECT_NO_THROW(child.interrupt());
}

// What ended a child: its exit code, or on POSIX the signal (SIGTERM is 15,
// SIGKILL 9 on every POSIX system the project builds on).
TEST(ProcessTest, TerminationSignalNamesWhatEndedTheChild) {
  Child exited = Child::start(piped(child_command("sleep_ms", {"0"})));
  EXPECT_EQ(exited.wait_with_output(generous_limit).signal, 0);

  Child killed = Child::start(piped(child_command("sleep_ms", {long_sleep_ms})));
  killed.kill();
  EXPECT_EQ(killed.wait_with_output(generous_limit).signal, platform_is_windows() ? 0 : 9);

  if (!platform_is_windows()) {
    Child interrupted = Child::start(piped(child_command("sleep_ms", {long_sleep_ms})));
    interrupted.interrupt();
    const Output output = interrupted.wait_with_output(generous_limit);
    EXPECT_EQ(output.signal, 15);
    EXPECT_EQ(output.exit_code, -1);
  }
}

TEST(ProcessTest, StartFailureThrowsTheSystemsDescription) {
  const fs::path folder = create_private_temp_dir();
  const fs::path not_a_program = folder / "not-a-program";
  write_file(not_a_program, "plain text\n");
  for (const fs::path &program : {folder / "missing-program", not_a_program}) {
    try {
      Child::start(Command(path_to_utf8(program)));
      ADD_FAILURE() << path_to_utf8(program) << " started";
    } catch (const std::system_error &error) {
      EXPECT_EQ(error.what(), describe_system_error(error.code().value()));
      if (program.filename() == "missing-program") {
        EXPECT_EQ(error.code().value(), 2) << "ENOENT or ERROR_FILE_NOT_FOUND";
      }
    }
  }
  remove_tree(folder);
}

TEST(ProcessTest, TextThatCannotReachTheChildIsRefused) {
  std::vector<Command> commands(4, child_command("echo_args"));
  commands[0].program += std::string(1, '\0');
  commands[1].arg(std::string("a\0b", 3));
  commands[2].set_env("A=B", "value");
  commands[3].set_env("RACE_TEST_NUL", std::string("a\0b", 3));
  for (const Command &command : commands) {
    EXPECT_THROW(Child::start(command), std::system_error);
  }
}

TEST(ProcessTest, WriteToAChildThatHasGoneFails) {
  Child child = Child::start(piped(child_command("sleep_ms", {"0"})));
  std::optional<Pipe> input = child.take_stdin();
  child.wait();
  EXPECT_THROW(input->write_all(std::string(std::size_t{1024} * 1024, 'x')), std::system_error);
}

TEST(ProcessTest, LimitKillsAHangingChild) {
  const Output output =
      run(piped(child_command("sleep_ms", {long_sleep_ms})), std::chrono::milliseconds(200));
  EXPECT_TRUE(output.timed_out);
  EXPECT_FALSE(output.output_incomplete);
  EXPECT_NE(output.exit_code, 0);
}

// The child exits but its grandchild keeps standard error open: the wait
// ends after the grace period, keeps what was read, and kills the grandchild
// (which held standard output too, so that pipe then ends).
TEST(ProcessTest, GrandchildHoldingOutputIsCutOffAfterGrace) {
  Child child = Child::start(piped(child_command("spawn_grandchild", {"then_exit"})));
  std::optional<Pipe> out = child.take_stdout();
  const Output output = child.wait_with_output(std::nullopt, 300ms);
  EXPECT_TRUE(output.output_incomplete);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.err, "ready");
  EXPECT_EQ(read_to_end_in_time(*out), "ready");
}

TEST(CommandLineText, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(command_line_text("/build/race", {"--gtest_filter=A.*", "two words", "", "a\"b"}),
            R"(/build/race --gtest_filter=A.* "two words" "" "a\"b")");
  EXPECT_EQ(command_line_text(R"(Z:\build\race.exe)", {"tab\there"}),
            R"(Z:\build\race.exe "tab\there")");
}

// Under a cap, each output keeps its first and last bytes, whatever pieces
// they came in, and counts what lay between.
TEST(KeptOutput, KeepsHeadAndTailAndCountsTheRest) {
  const std::string bytes = pattern(1000, 'a') + pattern(1000, 'A') + pattern(1000, 'a');
  for (const OutputCap cap : {OutputCap{100, 300}, OutputCap{0, 7}, OutputCap{64, 0},
                              OutputCap{1500, 1500}, OutputCap{3000, 3000}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{299},
                                    std::size_t{300}, std::size_t{301}, std::size_t{4096}}) {
      detail::KeptOutput kept(cap);
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string_view part = std::string_view(bytes).substr(at, piece);
        kept.append(part.data(), part.size());
      }
      const std::size_t head = std::min(cap.head, bytes.size());
      const std::size_t tail = std::min(cap.tail, bytes.size() - head);
      const std::uint64_t cut = bytes.size() - head - tail;
      const OutputCut seen = kept.cut();
      EXPECT_EQ(seen.count, cut) << cap.head << "/" << cap.tail << " in pieces of " << piece;
      EXPECT_EQ(seen.at, cut == 0 ? 0 : head);
      EXPECT_EQ(kept.take_bytes(), bytes.substr(0, head) + bytes.substr(bytes.size() - tail))
          << cap.head << "/" << cap.tail << " in pieces of " << piece;
    }
  }
  detail::KeptOutput whole;
  whole.append(bytes.data(), bytes.size());
  EXPECT_EQ(whole.cut().count, 0U);
  EXPECT_EQ(whole.take_bytes(), bytes);
}

// A child that prints far more than the cap: the wait keeps the head and the
// tail of that output, says what it cut, and leaves the other output whole.
TEST(ProcessTest, ACapKeepsTheHeadAndTailOfAnOutput) {
  constexpr std::size_t size = std::size_t{24} << 20;
  constexpr OutputCap cap{100'000, 300'000};
  Child child = Child::start(piped(child_command("write_much", {std::to_string(size)})));
  const Output output = child.wait_with_output(generous_limit, default_pipe_grace, cap);
  ASSERT_EQ(output.exit_code, 0) << output.err;
  const std::string printed = pattern(size, 'a');
  EXPECT_TRUE(output.out ==
              printed.substr(0, cap.head) + printed.substr(size - cap.tail, cap.tail));
  EXPECT_EQ(output.out.size(), cap.head + cap.tail);
  EXPECT_EQ(output.out_cut.at, cap.head);
  EXPECT_EQ(output.out_cut.count, size - cap.head - cap.tail);
  EXPECT_EQ(output.err, "done");
  EXPECT_EQ(output.err_cut.count, 0U);
}

TEST(ProcessTest, CancellerWakesABlockedReader) {
  Child child = Child::start(piped(child_command("sleep_ms", {long_sleep_ms})));
  std::optional<Pipe> out = child.take_stdout();
  auto reading = std::async(std::launch::async, [&out] {
    std::array<char, 16> chunk{};
    return out->read(chunk);
  });
  std::this_thread::sleep_for(50ms);
  out->canceller().cancel();
  const bool woke = reading.wait_for(generous_limit) == std::future_status::ready;
  child.kill();
  ASSERT_TRUE(woke);
  EXPECT_THROW(reading.get(), ReadCancelled);
  std::array<char, 16> chunk{};
  EXPECT_THROW(out->read(chunk), ReadCancelled);
  child.wait();
}

// A child inherits none of the pipe ends made for another: the first one
// sees the end of its input and its output ends while the second still runs.
TEST(ProcessTest, ChildInheritsOnlyItsOwnPipes) {
  Child first = Child::start(piped(child_command("exit_after_input", {"5"})));
  Child second = Child::start(piped(child_command("exit_after_input", {"6"})));
  const Output output = first.wait_with_output(generous_limit, generous_limit);
  EXPECT_FALSE(output.timed_out);
  EXPECT_FALSE(output.output_incomplete);
  EXPECT_EQ(output.exit_code, 5);
  EXPECT_EQ(second.try_wait().outcome, ExitCheck::Outcome::running);
  EXPECT_EQ(second.wait_with_output(generous_limit).exit_code, 6);
}

// A process watch sees another program's view of a child: ended once it
// has exited, before anyone reaps it.
TEST(ProcessWatch, WaitsUntilTheProcessHasEnded) {
  Child child = Child::start(child_command("sleep_ms", {"600000"}));
  auto watch = ProcessWatch::open(child.id());
  ASSERT_TRUE(watch.has_value());
  EXPECT_FALSE(watch->wait_for_exit(std::chrono::milliseconds(50)));

  child.kill();

  EXPECT_TRUE(watch->wait_for_exit(std::chrono::seconds(30)));
  child.wait();
}

} // namespace
} // namespace race::testing
