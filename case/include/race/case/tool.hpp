// Running the tool under test: every command gets the sandbox environment,
// and the race case owns each child it starts until it has been reaped.
#pragma once

#include <race/support/interrupt.hpp>
#include <race/support/process.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace race {

// A tool command: the tool with its arguments, and HOME, USERPROFILE and
// QRN_HOME pointing into the sandbox home, in this order, on top of the
// inherited environment. Streams are inherited until the caller sets them.
Command tool_command(const std::string &tool_exe, const std::filesystem::path &home,
                     std::vector<std::string> args);

// Told of each tool command that the case runs, for whoever watches the
// case: a timeline, or a nemesis that pauses the commands. The calls come
// from the case's thread; a watch must not throw.
class ToolWatch {
public:
  ToolWatch() = default;
  ToolWatch(const ToolWatch &) = delete;
  ToolWatch &operator=(const ToolWatch &) = delete;
  virtual ~ToolWatch() = default;

  // Starts the command: by default as any child, but a watch may start it
  // itself (under a gate at its system calls, say). Throws like Child::start.
  virtual Child start(std::string_view /*name*/, const Command &command) {
    return Child::start(command);
  }

  // The command has started: its process id, and what pauses it.
  virtual void started(std::string_view name, std::uint32_t process_id, PauseControl pause) = 0;
  // It is about to be killed and reaped, or it was reaped already: whoever
  // holds it paused lets go now.
  virtual void ending(std::string_view name) = 0;
  // It was reaped, with this exit code (-1 where there is none).
  virtual void ended(std::string_view name, int exit_code) = 0;
};

// Starts the command through the watch, when there is one, under the name.
Child start_tool(const Command &command, ToolWatch *watch, std::string_view name);

// Starts a long-running tool command with its standard output and standard
// error piped and its standard input inherited; extra_env is set last. Fails
// the case with "spawn failed: ..." when the tool cannot be started. The
// watch, when given, starts it under the name.
Child spawn_tool(const std::string &tool_exe, const std::filesystem::path &home,
                 std::vector<std::string> args, const EnvList &extra_env,
                 ToolWatch *watch = nullptr, std::string_view watch_name = {});

// A finished tool command: its standard output as text (invalid UTF-8
// replaced) and its exit code, or -1 where there is none.
struct ToolOutcome {
  std::string stdout_text;
  int exit_code = -1;
};

// How run_tool_with_input names the failures of one tool command.
struct ToolSteps {
  // "spawn NAME failed: ...", "wait NAME failed: ...", "NAME did not exit
  // within N s; it was killed".
  std::string name;
  // "INPUT missing" when the command has no standard input, "write to INPUT
  // failed: ..." when its input cannot be written whole; without one, both
  // fail with the generic message for an unexpected error.
  std::optional<std::string> input;
};

// Runs a tool command whose standard streams are all piped: starts it,
// writes the input whole, closes its standard input, reads both outputs to
// their ends and waits for it, killing it (with its group or job) once the
// limit has passed, which fails the case. Every other failure ends the case
// with the step's message (see ToolSteps); reading the outputs failing gives
// the generic message for an unexpected error. The child is always reaped.
Output run_tool_with_input(const Command &command, std::string_view input,
                           std::chrono::seconds limit, const ToolSteps &steps,
                           ToolWatch *watch = nullptr);

// Runs the hook check for the session: the session id in VESK_SESSION_ID and,
// as {"session_id":"<id>"}, on its standard input. A hook check still running
// after time_limit is killed, and the case fails; so does one whose output
// stayed open after it exited.
ToolOutcome run_hook_check(const std::string &tool_exe, const std::filesystem::path &home,
                           const std::string &session_id, std::chrono::seconds time_limit,
                           ToolWatch *watch = nullptr);

// Holds a started child for the case: its release kills it together with its
// process group or job and reaps it, so that a failing case leaves no tool
// process behind; for a child that was reaped already both are no-ops. An
// interrupted program kills it too. A watch, when given, is told of its start
// and of its end under the name given.
class ReapOnExit {
public:
  // Starts the child and arms its kill in one StartSection: an interruption
  // finds it armed, or keeps it from starting (Interrupted).
  explicit ReapOnExit(const std::function<Child()> &start, ToolWatch *watch = nullptr,
                      std::string_view name = {});
  explicit ReapOnExit(Child child);
  ReapOnExit(const ReapOnExit &) = delete;
  ReapOnExit &operator=(const ReapOnExit &) = delete;
  ~ReapOnExit();

  Child &child() noexcept { return child_; }
  // Forcibly ends the child and reaps it; errors of either step are ignored.
  void kill_and_reap() noexcept;

private:
  ReapOnExit(const std::function<Child()> &start, ToolWatch *watch, std::string_view name,
             const StartSection &section);
  ReapOnExit(Child child, ToolWatch *watch, std::string_view name);

  Child child_;
  ToolWatch *watch_ = nullptr;
  std::string name_;
  InterruptCleanup kill_on_interrupt_;
};

} // namespace race
