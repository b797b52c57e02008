// The race case's building blocks: run names, the sandbox home, the tool
// launcher and the collection of the listener's output.
#include "child_commands.hpp"
#include "temp_dir.hpp"

#include <race/case/failure.hpp>
#include <race/case/sandbox.hpp>
#include <race/case/stream.hpp>
#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/interrupt.hpp>
#include <race/support/os.hpp>
#include <race/support/stdio.hpp>
#include <race/support/text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

namespace {

// What a pipe gives until its first line feed has come (perhaps more), or
// until it ends.
std::string read_through_first_line(race::Pipe &pipe) {
  std::string said;
  std::array<char, 4096> chunk{};
  // The whole text so far is searched after each read, since one read may bring part of a line or
  // several lines. Whatever came after the first line feed stays in the result, so a caller that
  // reads on must append to it.
  while (said.find('\n') == std::string::npos) {
    const std::size_t count = pipe.read(chunk);
    // A count of zero is the end of the pipe. The text then comes back without a line feed, which
    // is how the tests below notice that a child ended too early.
    if (count == 0) {
      break;
    }
    said.append(chunk.data(), count);
  }
  return said;
}

using namespace std::chrono_literals;

// --- Run names

TEST(RunName, JoinsPrefixProcessIdAndNanosecondsSinceTheEpoch) {
  // The reading is 1,700,000,000.5 seconds after the epoch; the half second must show up as
  // 500000000 in the last nine digits. The cast is needed because the clock's tick differs between
  // platforms.
  const auto reading = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(1'700'000'000'500ms));
  EXPECT_EQ(race::format_run_name("body", 812, reading), "body_812_1700000000500000000");
}

TEST(RunName, ClockBeforeTheEpochGivesZero) {
  // A day before the epoch is a negative count; the name must then end in 0, with neither a minus
  // sign nor a huge wrapped number.
  const auto before = std::chrono::system_clock::time_point(-std::chrono::hours(24));
  EXPECT_EQ(race::format_run_name("stream_hook_race", 7, before), "stream_hook_race_7_0");
}

TEST(RunName, UsesThePrefixUnchangedAndTheProgramsProcessId) {
  const std::string pid = std::to_string(race::current_process_id());
  // An empty prefix still leaves its underscore in front of the process id. The last part may not
  // start with 0, so the value used for a clock before the epoch does not pass here.
  EXPECT_TRUE(std::regex_match(race::unique_run_name(""), std::regex("_" + pid + "_[1-9][0-9]*")));
  EXPECT_TRUE(
      std::regex_match(race::unique_run_name("a b"), std::regex("a b_" + pid + "_[1-9][0-9]*")));
}

// --- Sandbox home

struct SettingsCase {
  const char *tool_exe;
  const char *slashed;
};

// The settings file that names the tool by the given path.
std::string settings_naming(const std::string &slashed) {
  // The path goes in without any JSON escaping, which holds as long as the cases contain no quotes
  // or control characters. Key order and the lack of spaces count, since the file is compared byte
  // for byte.
  return R"({"env":{"VESK":")" + slashed + R"(","LIVE":")" + slashed + R"( live"},"hooks":{}})";
}

TEST(SandboxHome, WritesBothSettingsFilesByteForByte) {
  // Each backslash turns into one slash and nothing is merged: the doubled one in the raw string
  // of the third case gives two slashes. The last case is an ordinary literal, so its path holds a
  // single backslash.
  const auto cases = std::to_array<SettingsCase>({
      {"/opt/vesk/bin/vesk", "/opt/vesk/bin/vesk"},
      {R"(C:\t\x.exe)", "C:/t/x.exe"},
      {R"(Z:\a b\\c\vesk.exe)", "Z:/a b//c/vesk.exe"},
      {"C:\\one", "C:/one"},
  });
  for (const auto &[tool_exe, slashed] : cases) {
    const race::SandboxHome home = race::make_sandbox_home(tool_exe);
    const auto agent = home.path() / ".claude";
    EXPECT_EQ(race::read_file(agent / "settings.json"), settings_naming(slashed)) << tool_exe;
    const std::string ids = race::read_file(agent / "LIVE_AGENT_IDS.json");
    EXPECT_EQ(ids, R"({"ids":[],"last_used":""})");
    // The 25 bytes are the text and nothing more, so a line feed at the end of the file would fail
    // here.
    EXPECT_EQ(ids.size(), 25U);
  }
}

TEST(SandboxHome, IsAFreshPrivateFolderInTheTemporaryFolder) {
  // Both homes exist at the same time, so their names must differ by themselves and not because
  // the first had already been removed.
  const race::SandboxHome first = race::make_sandbox_home("/x");
  const race::SandboxHome second = race::make_sandbox_home("/x");
  EXPECT_NE(first.path(), second.path());
  // Only the last part of the path is joined to the temporary folder, which checks that the home
  // lies directly in it.
  EXPECT_TRUE(race::fs::is_directory(race::fs::temp_directory_path() / first.path().filename()));
  EXPECT_TRUE(std::regex_match(race::path_to_utf8(first.path().filename()),
                               std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
  if (!race::platform_is_windows()) {
    // The permissions are compared as a whole: any right for the group or for others would break
    // the equality.
    EXPECT_EQ(race::fs::status(first.path()).permissions(), race::fs::perms::owner_all);
  }
}

TEST(SandboxHome, IsRemovedWithItsContentWhenReleasedAlsoOnFailure) {
  race::fs::path kept;
  try {
    const race::SandboxHome home = race::make_sandbox_home("/x");
    // The path is copied out of the block because the home is destroyed while the exception
    // unwinds, before the handler is entered.
    kept = home.path();
    race::fs::create_directories(home.path() / ".qrn" / "veskery" / "run");
    race::write_file(home.path() / ".qrn" / "veskery" / "run" / "info.json", "{}");
    throw race::CaseFailure("a later step failed");
  } catch (const race::CaseFailure &) {
  }
  // Without this check an earlier failure could pass unseen: the path would still be empty, and an
  // empty path does not exist either.
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(race::fs::exists(kept));
}

// --- Tool launcher

RACE_CHILD_COMMAND(describe_tool_call) {
  // The report is JSON so that empty arguments and spaces arrive unchanged, and an unset variable
  // is given a text of its own to tell it from an empty one.
  nlohmann::json report;
  report["args"] = args;
  for (const char *name : {"HOME", "USERPROFILE", "QRN_HOME", "RACE_INHERITED_PROBE"}) {
    report["env"][name] = race::get_env(name).value_or("<unset>");
  }
  race::write_stdout(report.dump());
  return 0;
}

nlohmann::json describe_tool_call(const race::fs::path &home, std::vector<std::string> args,
                                  race::EnvList extra_env) {
  // This program plays the tool. Only its path goes to spawn_tool as the program, so the variables
  // that select the child command have to travel in extra_env, ahead of those the test adds.
  const auto self = race::testing::child_command("describe_tool_call");
  extra_env.insert(extra_env.begin(), self.env.begin(), self.env.end());
  race::ReapOnExit tool(race::spawn_tool(self.program, home, std::move(args), extra_env));
  // The output is read to its end before the wait: a child blocked on a full pipe would not exit,
  // and the wait would not return.
  const std::string out = tool.child().take_stdout()->read_to_end();
  EXPECT_EQ(tool.child().wait(), 0);
  return nlohmann::json::parse(out);
}

class ToolLauncher : public ::testing::Test {
protected:
  // The probe reaches the child only through inheritance.
  void SetUp() override {
    // POSIX putenv keeps the pointer it is given instead of a copy, so the string must outlive the
    // call and every later use of the environment; hence the static.
    static std::string probe = "RACE_INHERITED_PROBE=inherited";
    putenv(probe.data());
  }
  // The framework builds a new fixture for each test, so each one gets a home of its own.
  race::SandboxHome home_ = race::make_sandbox_home("/x");
};

TEST_F(ToolLauncher, GivesTheSandboxEnvironmentOnTopOfTheInheritedOne) {
  const auto report = describe_tool_call(home_.path(), {"poll", "a run", ""}, {});
  const auto home = race::path_to_utf8(home_.path());
  EXPECT_EQ(report["args"], nlohmann::json::array({"poll", "a run", ""}));
  EXPECT_EQ(report["env"]["HOME"], home);
  EXPECT_EQ(report["env"]["USERPROFILE"], home);
  EXPECT_EQ(report["env"]["QRN_HOME"], race::path_to_utf8(home_.path() / ".qrn"));
  EXPECT_EQ(report["env"]["RACE_INHERITED_PROBE"], "inherited");
}

TEST_F(ToolLauncher, ExtraVariablesReplaceSandboxOnes) {
  const auto report = describe_tool_call(home_.path(), {}, {{"HOME", "elsewhere"}});
  EXPECT_EQ(report["env"]["HOME"], "elsewhere");
  // HOME was replaced alone; its sibling keeps the sandbox value, so the replacement works by
  // variable and not by list.
  EXPECT_EQ(report["env"]["USERPROFILE"], race::path_to_utf8(home_.path()));
}

TEST_F(ToolLauncher, AMissingToolFailsWithSpawnFailed) {
  // The path lies in a home made just now, so nothing can exist under that name.
  const auto missing = race::path_to_utf8(home_.path() / "no-such-tool");
  try {
    race::spawn_tool(missing, home_.path(), {}, {});
    FAIL() << "a missing tool was started";
  } catch (const race::CaseFailure &failure) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(std::string(failure.message()).rfind("spawn failed: ", 0), 0U) << failure.message();
  }
}

// --- A tool command with input and a limit

RACE_CHILD_COMMAND(echo_input) {
  std::array<char, 4096> buffer{};
  while (const std::size_t count = race::read_stdin_some(buffer)) {
    race::write_stdout(std::string_view(buffer.data(), count));
  }
  // A non-zero code, so that the test sees it handed back as a result and not turned into a
  // failure.
  return 3;
}

// Ending without reading closes the reading end of the pipe, which makes a large write by the
// parent fail.
RACE_CHILD_COMMAND(ignore_input) { return 0; }

RACE_CHILD_COMMAND(hang) {
  std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}

struct ToolRunCase {
  const char *child;      // the child command; none for a missing program
  std::size_t input_size; // bytes of input, more than any pipe holds when large
  race::ToolSteps steps;
  std::chrono::seconds limit;
  const char *failure; // what the message starts with; none for success
};

TEST(ToolCommandWithInput, FailsEachStepWithItsOwnMessage) {
  // This is 4,194,304 bytes. The write cannot complete into the pipe's buffer alone, so it is
  // still under way when the child goes away.
  const std::size_t more_than_a_pipe_holds = std::size_t{4} << 20U;
  const race::ToolSteps send{"send", "deliver stdin"};
  // This command has no name for its input step, so a failed write is expected under the general
  // message instead of one of its own.
  const race::ToolSteps hook_check{"hook-check", std::nullopt};
  // The missing program fails at the start, the large inputs at the write, and the hanging child
  // at the limit. The single byte of the hanging cases fits in the pipe, so the write succeeds and
  // the time limit is what ends them.
  const auto cases = std::to_array<ToolRunCase>({
      {nullptr, 1, send, 60s, "spawn send failed: "},
      {nullptr, 1, hook_check, 60s, "spawn hook-check failed: "},
      {"ignore_input", more_than_a_pipe_holds, send, 60s, "write to deliver stdin failed: "},
      {"ignore_input", more_than_a_pipe_holds, hook_check, 60s, "unexpected error: "},
      {"hang", 1, send, 1s, "send did not exit within 1 s; it was killed"},
      {"hang", 1, hook_check, 1s, "hook-check did not exit within 1 s; it was killed"},
  });
  const race::SandboxHome home = race::make_sandbox_home("/x");
  for (const ToolRunCase &test : cases) {
    SCOPED_TRACE(std::string(test.child != nullptr ? test.child : "missing") + " as " +
                 test.steps.name);
    race::Command command = race::testing::piped(
        test.child != nullptr ? race::testing::child_command(test.child)
                              : race::Command(race::path_to_utf8(home.path() / "no-such-tool")));
    try {
      race::run_tool_with_input(command, std::string(test.input_size, 'x'), test.limit, test.steps);
      ADD_FAILURE() << "the command did not fail";
    } catch (const race::CaseFailure &failure) {
      EXPECT_EQ(std::string(failure.message()).rfind(test.failure, 0), 0U) << failure.message();
    }
  }
}

TEST(ToolCommandWithInput, GivesTheCommandItsInputAndReturnsItsOutput) {
  // Small enough for a pipe: the input is written whole before the output is read.
  const std::string input = "RACE_TOKEN_x\n";
  const race::Output output =
      race::run_tool_with_input(race::testing::piped(race::testing::child_command("echo_input")),
                                input, 60s, {"send", "deliver stdin"});
  EXPECT_EQ(output.exit_code, 3);
  EXPECT_EQ(output.out, input);
  EXPECT_FALSE(output.timed_out);
}

// --- The listener's output

// Arguments carry bytes escaped (\r, \n, \xHH), since a command line cannot
// carry invalid UTF-8 on every platform.
std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is. Otherwise the next
    // test steps onto the letter after it, and the later branches look at that letter; an unknown
    // letter is dropped together with its backslash.
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
    } else if (text[++i] == 'r') {
      bytes += '\r';
    } else if (text[i] == 'n') {
      bytes += '\n';
    } else if (text[i] == 'x') {
      // For \xc3 the index is on the x, the two digits after it give 195, and the step of two
      // leaves the index on the 3, from where the loop moves on. Two hexadecimal digits must
      // follow the x.
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return bytes;
}

RACE_CHILD_COMMAND(print_bytes) {
  race::write_stdout(unescape(args.at(0)));
  return 0;
}

struct StreamCase {
  const char *printed;
  const char *logged;
};

TEST(StreamReader, CollectsWholeLinesUntilTheOutputEndsOrALineIsNotUtf8) {
  // One carriage return directly before a line feed goes with it, so two leave one. A last line
  // without a line feed gains one but keeps its carriage return. The byte \xff ends the
  // collection, so the valid line after it is missing from the log.
  const auto cases = std::to_array<StreamCase>({
      {R"(a\r\nb\n)", "a\nb\n"},
      {R"(last)", "last\n"},
      {R"(last\r)", "last\r\n"},
      {R"(x\r\r\n)", "x\r\n"},
      {R"(\n\na\rb\n)", "\n\na\rb\n"},
      {R"(ok\n\xff\nafter\n)", "ok\n"},
      {R"(caf\xc3\xa9\n)", "caf\xc3\xa9\n"},
      {"", ""},
  });
  for (const auto &[printed, logged] : cases) {
    auto command = race::testing::child_command("print_bytes", {printed});
    command.stdout_mode = race::Stdio::pipe;
    race::ReapOnExit child(race::Child::start(command));
    auto log = std::make_shared<race::StreamLog>();
    // The reader runs on the test's own thread and returns at the end of the output or at the bad
    // line, so the log is complete when it is compared.
    race::stream_reader(log, std::move(*child.child().take_stdout()));
    EXPECT_EQ(log->copy(), logged) << printed;
  }
}

RACE_CHILD_COMMAND(print_and_linger) {
  race::write_stdout("hello\n");
  std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}

TEST(PipeThread, IsCutOffAfterItsGraceWhenThePipeStaysOpen) {
  auto command = race::testing::child_command("print_and_linger");
  command.stdout_mode = race::Stdio::pipe;
  race::ReapOnExit child(race::Child::start(command));
  auto log = std::make_shared<race::StreamLog>();
  // The function holds its own share of the log, so the log lasts as long as the function does,
  // even when the reader is cut off.
  race::PipeThread reader(std::move(*child.child().take_stdout()),
                          [log](race::Pipe pipe) { race::stream_reader(log, std::move(pipe)); });
  // The child is up and its output still open: the reader cannot end by itself.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (log->copy().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // False means that the thread was cut off at the deadline. What it had logged before that must
  // still be there.
  EXPECT_FALSE(reader.join(std::chrono::steady_clock::now() + 200ms));
  EXPECT_EQ(log->copy(), "hello\n");
}

// The listener's two readers share one grace: joined against one deadline,
// two threads whose pipes stay open are cut off together, not one grace
// after the other.
TEST(PipeThread, ThreadsJoinedAgainstOneDeadlineAreCutOffTogether) {
  constexpr auto grace = 1s;
  auto command = race::testing::child_command("print_and_linger");
  command.stdout_mode = race::Stdio::pipe;
  command.stderr_mode = race::Stdio::pipe;
  race::ReapOnExit child(race::Child::start(command));
  race::PipeThread out(*child.child().take_stdout(), race::discard_output);
  race::PipeThread err(*child.child().take_stderr(), race::discard_output);

  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + grace;
  EXPECT_FALSE(out.join(deadline));
  EXPECT_FALSE(err.join(deadline));
  // Two graces in a row would take at least 2 s, while a shared deadline ends both joins after
  // about 1 s; the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * grace);
}

// --- Clean-up on interruption

// Installs the clean-up, prints as the runner does, says so on standard error
// and waits to be interrupted.
RACE_CHILD_COMMAND(await_interrupt) {
  race::install_interrupt_cleanup();
  const race::InterruptCleanup cleanup([] { race::write_stderr("cleaned up\n"); });
  try {
    race::write_stdout("[       OK ] a case\n");
  } catch (const std::system_error &) {
    // No standard output: nothing to print.
  }
  // The pause gives an interruption wrongly seen in the failed print time to show: its clean-up
  // message would come before the waiting line, and the test's first comparison would fail.
  std::this_thread::sleep_for(200ms);
  race::write_stderr("waiting\n");
  std::this_thread::sleep_for(1h);
  return 0;
}

// Started with standard input and output closed, the program must neither
// take what it prints for an interruption nor miss a real one.
TEST(InterruptCleanup, RunsOnlyOnARealInterruptionWhateverStreamsAreClosed) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "started through a POSIX shell";
  }
  // The shell closes both streams and then turns into the program through exec. The process id
  // stays the same, so the interruption reaches the program itself.
  race::Command command = race::testing::child_command_through(
      "/bin/sh", {"-c", R"(exec "$0" <&- >&-)"}, "await_interrupt");
  command.stderr_mode = race::Stdio::pipe;
  race::ReapOnExit program(race::Child::start(command));
  race::Pipe errors = *program.child().take_stderr();
  std::string said = read_through_first_line(errors);
  ASSERT_EQ(said, "waiting\n") << "ended before it was interrupted";

  program.child().interrupt();
  said += errors.read_to_end();
  EXPECT_EQ(program.child().wait(), -1) << "the program should end as the signal ends it";
  // The whole text is compared, so a clean-up that ran twice would fail as well as one that did
  // not run.
  EXPECT_EQ(said, "waiting\ncleaned up\n");
}

// Fills a sandbox home with many files, says where it is, and releases it
// once it is told to; an interruption comes while the removal runs.
RACE_CHILD_COMMAND(release_full_sandbox) {
  race::install_interrupt_cleanup();
  {
    const race::SandboxHome home = race::make_sandbox_home("/x");
    const auto litter = home.path() / "litter";
    race::fs::create_directory(litter);
    for (int file = 0; file < std::stoi(args.at(0)); ++file) {
      race::write_file(litter / std::to_string(file), "");
    }
    // The path is printed after the last file is written, so the test knows from this line that
    // the folder is full.
    race::write_stdout(race::path_to_utf8(home.path()) + "\n");
    // Released once the test closes our standard input.
    race::read_stdin();
  }
  // The program must still be running when the signal takes effect; an ordinary exit would give 0
  // instead of the -1 that the test expects.
  std::this_thread::sleep_for(1h);
  return 0;
}

// An interruption while the sandbox home is being removed waits for the
// removal: the program never ends half way through it.
TEST(InterruptCleanup, AnInterruptionDuringTheFinalRemovalWaitsForIt) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "a console event needs a console, which piped programs under Wine lack";
  }
  constexpr int files = 40'000;
  race::Command command =
      race::testing::child_command("release_full_sandbox", {std::to_string(files)});
  command.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::pipe);
  race::ReapOnExit program(race::Child::start(command));
  race::Pipe output = *program.child().take_stdout();
  const std::string said = read_through_first_line(output);
  ASSERT_NE(said.find('\n'), std::string::npos) << "ended before it made its sandbox home";
  const auto home = race::path_from_utf8(said.substr(0, said.find('\n')));
  // Files spread over the folder: the first of them to go shows that the
  // removal has begun.
  std::vector<race::fs::path> samples;
  // A step of 40,000 / 64 = 625 gives 64 samples, from file 0 to file 39375.
  for (int file = 0; file < files; file += files / 64) {
    samples.push_back(home / "litter" / std::to_string(file));
  }
  program.child().take_stdin()->close();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The loop does not sleep between checks: a pause could let the removal finish before the
  // interruption is sent.
  while (std::ranges::all_of(samples, [](const auto &path) { return race::fs::exists(path); }) &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_TRUE(race::fs::exists(home)) << "removed before it could be interrupted";
  program.child().interrupt();

  EXPECT_EQ(program.child().wait(), -1) << "the program should end as the signal ends it";
  EXPECT_FALSE(race::fs::exists(home)) << "the removal was cut short";
}

// From the moment an interruption arrives, nothing new starts: a start that
// comes while the clean-up runs is refused.
RACE_CHILD_COMMAND(start_while_cleaning_up) {
  race::install_interrupt_cleanup();
  // Declared before the clean-up that refers to it, so it is destroyed after it. It is atomic
  // because the clean-up sets it while the loop below is reading it.
  std::atomic<bool> cleaning{false};
  const race::InterruptCleanup slow([&cleaning] {
    cleaning = true;
    // The clean-up is kept busy for 2 s so that the start below is attempted while it is still
    // running.
    std::this_thread::sleep_for(2s);
  });
  race::write_stderr("waiting\n");
  while (!cleaning) {
    std::this_thread::sleep_for(1ms);
  }
  try {
    // If the start were let through, it would leave two traces: the marker file made by the child
    // and the word on standard error. The test checks for both.
    race::ReapOnExit started(
        [&] { return race::Child::start(race::testing::child_command("touch", {args.at(0)})); });
    started.child().wait();
    race::write_stderr("started\n");
  } catch (const race::Interrupted &) {
    race::write_stderr("refused\n");
  }
  std::this_thread::sleep_for(1h);
  return 0;
}

RACE_CHILD_COMMAND(touch) {
  race::write_file(race::path_from_utf8(args.at(0)), "");
  return 0;
}

TEST(InterruptCleanup, NothingStartsOnceAnInterruptionHasArrived) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "a console event needs a console, which piped programs under Wine lack";
  }
  // Declared before the program, so the folder is removed after the program has been reaped.
  const race::testing::TempDir temp;
  const auto marker = temp.path() / "started";
  race::Command command =
      race::testing::child_command("start_while_cleaning_up", {race::path_to_utf8(marker)});
  command.set_stdio(race::Stdio::null, race::Stdio::null, race::Stdio::pipe);
  race::ReapOnExit program(race::Child::start(command));
  race::Pipe errors = *program.child().take_stderr();
  std::string said = read_through_first_line(errors);
  ASSERT_NE(said.find('\n'), std::string::npos) << "ended before it was interrupted";

  program.child().interrupt();
  said += errors.read_to_end();
  EXPECT_EQ(program.child().wait(), -1) << "the program should end as the signal ends it";
  EXPECT_EQ(said, "waiting\nrefused\n");
  EXPECT_FALSE(race::fs::exists(marker)) << "a command started after the interruption";
}
} // namespace

namespace {

TEST(StreamLog, KeepsEveryLineInOrderWhileItGrowsLarge) {
  race::StreamLog log;
  std::string expected;
  for (int i = 0; i < 200'000; ++i) {
    // The number is followed by 0 to 60 letters, so line lengths keep changing: 61 gives no letter
    // and 62 gives one. In all, the log grows to a little over 7 million bytes.
    const std::string line = std::to_string(i) + std::string(static_cast<std::size_t>(i % 61), 'x');
    log.append_line(line);
    expected += line;
    expected += '\n';
  }
  EXPECT_EQ(log.copy(), expected);
}

} // namespace
