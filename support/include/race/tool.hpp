// Running the tool under test: every command gets the sandbox environment,
// and the race case owns each child it starts until it has been reaped.
#pragma once

#include <race/interrupt.hpp>
#include <race/process.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace race {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A tool command: the tool with its arguments, and HOME, USERPROFILE and
// QRN_HOME pointing into the sandbox home, in this order, on top of the
// inherited environment. Streams are inherited until the caller sets them.
Command tool_command(const std::string &tool_exe, const std::filesystem::path &home,
                     std::vector<std::string> args);

// Starts a long-running tool command with its standard output and standard
// error piped and its standard input inherited; extra_env is set last. Fails
// the case with "spawn failed: ..." when the tool cannot be started.
Child spawn_tool(const std::string &tool_exe, const std::filesystem::path &home,
                 std::vector<std::string> args, const EnvList &extra_env);

// A finished tool command: its standard output as text (invalid UTF-8
// replaced) and its exit code, or -1 where there is none.
struct ToolOutcome {
  std::string stdout_text;
  int exit_code = -1;
};

// Runs the hook check for the session: the session id in VESK_SESSION_ID and,
// as {"session_id":"<id>"}, on its standard input. A hook check still running
// after time_limit is killed, and the case fails.
ToolOutcome run_hook_check(const std::string &tool_exe, const std::filesystem::path &home,
                           const std::string &session_id, std::chrono::seconds time_limit);

// Holds a started child for the case: unless the child has been reaped, its
// release kills it together with its process group or job and reaps it, so
// that a failing case leaves no tool process behind. An interrupted program
// kills it too.
class ReapOnExit {
public:
  explicit ReapOnExit(Child child);
  ReapOnExit(const ReapOnExit &) = delete;
  ReapOnExit &operator=(const ReapOnExit &) = delete;
  ~ReapOnExit();

  Child &child() noexcept { return child_; }
  // Forcibly ends the child and reaps it; errors of either step are ignored.
  void kill_and_reap() noexcept;
  // The child was reaped by its owner (wait_with_output).
  void mark_reaped() noexcept { reaped_ = true; }

private:
  Child child_;
  bool reaped_ = false;
  InterruptCleanup kill_on_interrupt_;
};

} // namespace race
