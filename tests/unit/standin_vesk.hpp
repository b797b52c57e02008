// What the tests of the stand-in as a program share: real vesk processes on
// a sandbox state folder, run to their end or kept running with their
// outputs collected.
#pragma once

#include "child_commands.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace race::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using race::EnvList;

inline constexpr auto process_limit = std::chrono::seconds(60);

// Everything under a folder: each path with the content of each file.
inline std::map<std::string, std::string> snapshot(const fs::path &root) {
  std::map<std::string, std::string> entries;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string name = path_to_utf8(entry.path());
    entries[name] = entry.is_symlink()        ? "<link>"
                    : entry.is_regular_file() ? read_file(entry.path())
                                              : "<folder>";
  }
  return entries;
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline bool wait_until(const std::function<bool()> &condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The command run by /bin/sh with a script around it: before runs first,
// then the command replaces the shell, with after's redirections (POSIX).
inline Command in_shell(const Command &command, const std::string &before,
                        const std::string &after = "") {
  Command shell("/bin/sh");
  shell.args = {"-c", before + R"( exec "$0" "$@" )" + after, command.program};
  shell.args.insert(shell.args.end(), command.args.begin(), command.args.end());
  shell.env = command.env;
  shell.stdin_mode = command.stdin_mode;
  shell.stdout_mode = command.stdout_mode;
  shell.stderr_mode = command.stderr_mode;
  return shell;
}

// Whether a running vesk's standard output has a reader: without one (its
// reader is gone at once), every write to it fails.
enum class OutputReader { present, gone };

// A running vesk process whose standard output (unless closed) and standard
// error are collected on threads of their own; killed and reaped when
// released, unless it has exited.
class Running {
public:
  explicit Running(Command command, OutputReader reader = OutputReader::present)
      : process_(start(std::move(command))) {
    auto out = *process_.child().take_stdout();
    if (reader == OutputReader::gone) {
      out.close();
    } else {
      out_reader_ = collect(std::move(out), out_);
    }
    err_reader_ = collect(*process_.child().take_stderr(), err_);
  }
  Running(const Running &) = delete;
  Running(Running &&) = delete;
  Running &operator=(const Running &) = delete;
  Running &operator=(Running &&) = delete;
  ~Running() {
    process_.kill_and_reap();
    join_readers();
  }

  std::string output() const {
    const std::lock_guard lock(mutex_);
    return out_;
  }
  std::string errors() const {
    const std::lock_guard lock(mutex_);
    return err_;
  }
  std::uint32_t id() noexcept { return process_.child().id(); }

  // The exit code once the process has exited, or nothing when it still
  // runs after the limit. Once it has exited, its outputs are complete.
  std::optional<int> exit_code_within(std::chrono::milliseconds limit) {
    std::optional<int> code;
    wait_until(
        [&] {
          const ExitCheck check = process_.child().try_wait();
          if (check.outcome == ExitCheck::Outcome::exited) {
            code = check.exit_code;
          }
          return check.outcome != ExitCheck::Outcome::running;
        },
        limit);
    if (code) {
      join_readers();
    }
    return code;
  }

private:
  // The readers end with the outputs, which end with the process.
  void join_readers() {
    for (std::thread *reader : {&out_reader_, &err_reader_}) {
      if (reader->joinable()) {
        reader->join();
      }
    }
  }

  static Child start(Command command) {
    command.set_stdio(Stdio::null, Stdio::pipe, Stdio::pipe);
    return Child::start(command);
  }

  std::thread collect(Pipe pipe, std::string &text) {
    return std::thread([this, pipe = std::move(pipe), &text]() mutable {
      std::array<char, 4096> buffer{};
      try {
        while (const std::size_t count = pipe.read(buffer)) {
          const std::lock_guard lock(mutex_);
          text.append(buffer.data(), count);
        }
      } catch (const std::exception &) {
        // The output ends here; what came so far stays.
      }
    });
  }

  ReapOnExit process_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// What a child says first: its output up to the first line feed.
inline std::string first_line(Pipe &pipe) {
  std::string text;
  std::array<char, 64> buffer{};
  while (text.find('\n') == std::string::npos) {
    const std::size_t count = pipe.read(buffer);
    if (count == 0) {
      break;
    }
    text.append(buffer.data(), count);
  }
  return text;
}

// A process that poses as a listener with the id in the "listeners" folder:
// it holds the listener's lock, which names the process, for the time given
// (or until it is released).
inline std::unique_ptr<ReapOnExit> hold_listener_lock(const fs::path &listeners,
                                                      const std::string &id,
                                                      std::chrono::milliseconds time) {
  Command posing = child_command(
      "hold_lock_in_folder", {path_to_utf8(listeners), id + ".lock", std::to_string(time.count())});
  posing.stdout_mode = Stdio::pipe;
  auto holder = std::make_unique<ReapOnExit>(Child::start(posing));
  Pipe said = *holder->child().take_stdout();
  EXPECT_EQ(first_line(said), "locked\n");
  return holder;
}

class Vesk : public ::testing::Test {
protected:
  race::testing::TempDir home_;
  fs::path state_ = home_.path() / ".qrn";

  // vesk with its state in the sandbox, and nothing of the user's own home.
  Command vesk(std::vector<std::string> args, const EnvList &env = {}) const {
    Command command(build::standin_exe);
    command.args = std::move(args);
    const std::string home = path_to_utf8(home_.path());
    command.set_env("HOME", home).set_env("USERPROFILE", home);
    command.set_env("QRN_HOME", path_to_utf8(state_));
    command.set_env("VESK_SESSION_ID", "");
    for (const auto &[name, value] : env) {
      command.set_env(name, value);
    }
    return command;
  }

  // Runs the command to its end with the input on its standard input.
  static race::Output run_command(Command command, std::string_view input = "") {
    command.set_stdio(Stdio::pipe, Stdio::pipe, Stdio::pipe);
    Child child = Child::start(command);
    try {
      child.take_stdin()->write_all(input);
    } catch (const std::system_error &) {
      // vesk may refuse its arguments before it reads its input.
    }
    return child.wait_with_output(process_limit);
  }

  race::Output run(std::vector<std::string> args, std::string_view input = "",
                   const EnvList &env = {}) const {
    return run_command(vesk(std::move(args), env), input);
  }

  static std::string hook_input(const std::string &session) {
    return R"({"session_id":")" + session + R"("})";
  }

  race::Output hook_check(const std::string &session) const {
    return run({"hook-check"}, hook_input(session), {{"VESK_SESSION_ID", session}});
  }

  Command listen_command(const std::string &run_name, const std::string &pulse = "10",
                         const EnvList &env = {}) const {
    return vesk({"poll", run_name, "listen", "--setup", "--pulse-interval", pulse}, env);
  }

  std::unique_ptr<Running> listen(const std::string &run_name, const std::string &pulse = "10",
                                  const EnvList &env = {}) const {
    return std::make_unique<Running>(listen_command(run_name, pulse, env));
  }

  static fs::path info_path(const std::string &run_name, const fs::path &state) {
    return state / "veskery" / run_name / "info.json";
  }

  fs::path run_path(const std::string &run_name) const { return state_ / "veskery" / run_name; }

  std::string session_of(const std::string &run_name) const {
    const fs::path info = info_path(run_name, state_);
    EXPECT_TRUE(wait_until([&] { return fs::exists(info); })) << "no info.json";
    return nlohmann::json::parse(read_file(info)).at("session_id").get<std::string>();
  }

  race::Output stop(const std::string &run_name) const {
    race::Output stopped = run({"stop", run_name});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    return stopped;
  }

  // A run with no listener: made by one that is stopped at once. Its session.
  std::string make_run(const std::string &run_name) const {
    const auto listener = listen(run_name);
    std::string session = session_of(run_name);
    stop(run_name);
    return session;
  }
};

} // namespace race::testing
