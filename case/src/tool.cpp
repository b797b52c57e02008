// The tool's commands in the sandbox, each reaped when its owner goes.
#include <race/case/failure.hpp>
#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/text.hpp>

namespace race {

// Builds the tool's commands so that they work in the sandbox home, starts them, and ties each
// child to an owner that kills and reaps it. run_tool_with_input takes a child through its whole
// life: start, write the input, close it, wait up to a limit; run_hook_check adds the command and
// input of one such call. ReapOnExit does the clean-up on any way out, and tells the watch, if
// there is one, of the start and the end.
Command tool_command(const std::string &tool_exe, const std::filesystem::path &home,
                     std::vector<std::string> args) {
  Command command(tool_exe);
  command.args = std::move(args);
  const auto home_text = path_to_utf8(home);
  // HOME is the usual home variable on Unix and USERPROFILE on Windows; setting both points the
  // tool at the sandbox on either. QRN_HOME names the .qrn folder inside that same home.
  command.set_env("HOME", home_text);
  command.set_env("USERPROFILE", home_text);
  command.set_env("QRN_HOME", path_to_utf8(home / ".qrn"));
  return command;
}

// With a watch, the watch does the starting itself and returns the child, so it can decide how the
// command is launched.
Child start_tool(const Command &command, ToolWatch *watch, std::string_view name) {
  return watch != nullptr ? watch->start(name, command) : Child::start(command);
}

Child spawn_tool(const std::string &tool_exe, const std::filesystem::path &home,
                 std::vector<std::string> args, const EnvList &extra_env, ToolWatch *watch,
                 std::string_view watch_name) {
  Command command = tool_command(tool_exe, home, std::move(args));
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  for (const auto &[name, value] : extra_env) {
    command.set_env(name, value);
  }
  try {
    return start_tool(command, watch, watch_name);
  } catch (const std::system_error &error) {
    fail_with_error("spawn failed", error);
  }
}

Output run_tool_with_input(const Command &command, std::string_view input,
                           std::chrono::seconds limit, const ToolSteps &steps, ToolWatch *watch) {
  // An optional lets the start sit inside the try while the owner outlives it. Each throw further
  // down then kills and reaps the child.
  std::optional<ReapOnExit> tool;
  try {
    tool.emplace([&] { return start_tool(command, watch, steps.name); }, watch, steps.name);
  } catch (const std::system_error &error) {
    fail_with_error("spawn " + steps.name + " failed", error);
  }
  auto stdin_pipe = tool->child().take_stdin();
  if (!stdin_pipe) {
    throw CaseFailure(steps.input
                          ? *steps.input + " missing"
                          : unexpected_error_message(steps.name + " has no standard input"));
  }
  try {
    stdin_pipe->write_all(input);
  } catch (const std::system_error &error) {
    if (steps.input) {
      fail_with_error("write to " + *steps.input + " failed", error);
    }
    throw CaseFailure(unexpected_error_message(error.what()));
  }
  // Closing the pipe is what tells the child that its input has ended; one that reads to the end
  // would otherwise wait until the limit.
  stdin_pipe->close();

  Output output;
  try {
    output = tool->child().wait_with_output(limit);
  } catch (const Child::ReadFailed &error) {
    throw CaseFailure(unexpected_error_message(error.what()));
  } catch (const std::system_error &error) {
    fail_with_error("wait " + steps.name + " failed", error);
  }
  if (output.timed_out) {
    throw CaseFailure(steps.name + " did not exit within " + std::to_string(limit.count()) +
                      " s; it was killed");
  }
  return output;
}

ToolOutcome run_hook_check(const std::string &tool_exe, const std::filesystem::path &home,
                           const std::string &session_id, std::chrono::seconds time_limit,
                           ToolWatch *watch) {
  // The id abc gives {"session_id":"abc"}; the same id also goes into the environment below.
  const std::string input = R"({"session_id":")" + session_id + R"("})";
  Command command = tool_command(tool_exe, home, {"hook-check"});
  command.set_env("VESK_SESSION_ID", session_id);
  command.set_stdio(Stdio::pipe, Stdio::pipe, Stdio::pipe);
  const Output output = run_tool_with_input(command, input, time_limit, {"hook-check", {}}, watch);
  if (output.output_incomplete) {
    // What the rest of its output would have held is unknown: counting only
    // a part of it could pass a tool that delivers twice.
    throw CaseFailure("hook-check exited but its output stayed open (a process it started holds "
                      "it); its output may be incomplete");
  }
  // Bytes that are not UTF-8 do not fail the call, and the exit code is handed on for the caller
  // to judge.
  return ToolOutcome{decode_utf8_lossy(output.out), output.exit_code};
}

// The StartSection is made before the next constructor runs, so start() is called inside it.
// Calling start() here would launch the child before the section was sure to exist.
ReapOnExit::ReapOnExit(const std::function<Child()> &start, ToolWatch *watch, std::string_view name)
    : ReapOnExit(start, watch, name, StartSection()) {}

// The section lives until this constructor has ended: the child's kill is
// armed, and the watch told, before an interruption's clean-up can begin.
ReapOnExit::ReapOnExit(const std::function<Child()> &start, ToolWatch *watch, std::string_view name,
                       const StartSection & /*section*/)
    : ReapOnExit(start(), watch, name) {}

// The interrupt hook captures this, so the object must stay at its address; run_tool_with_input
// therefore builds it in place with emplace.
ReapOnExit::ReapOnExit(Child child, ToolWatch *watch, std::string_view name)
    : child_(std::move(child)), watch_(watch), name_(name),
      kill_on_interrupt_([this] { child_.kill(); }) {
  if (watch_ != nullptr) {
    watch_->started(name_, child_.id(), child_.pause_control());
  }
}

ReapOnExit::ReapOnExit(Child child) : ReapOnExit(std::move(child), nullptr, {}) {}

ReapOnExit::~ReapOnExit() { kill_and_reap(); }

// The watch hears of the ending before the kill and of the exit code after the wait. The
// destructor may call this again after an explicit call; watch_ is null by then, so nothing is
// told twice.
void ReapOnExit::kill_and_reap() noexcept {
  if (watch_ != nullptr) {
    watch_->ending(name_);
  }
  try {
    child_.kill();
  } catch (...) {
    // Already gone, or not ours to end: the wait below tells.
  }
  try {
    // This wait has no time limit, which is why the kill comes first.
    const int exit_code = child_.wait();
    if (watch_ != nullptr) {
      watch_->ended(name_, exit_code);
      watch_ = nullptr; // told once
    }
  } catch (...) {
    // Nothing more can be done for a child that cannot be waited for.
  }
}

} // namespace race
