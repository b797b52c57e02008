// The race test: a message sent to a run while the tool's stream listener is
// up, and while the hook check runs for the run's session, is delivered
// exactly once, on the listener's output or on the hook check's output.
//
// The case is one straight sequence on its own thread. A failing step throws
// a CaseFailure with its message; every owner releases on the way out: the
// listener and any tool command still running are killed and reaped, the
// reader threads joined, whatever the tool commands left running is ended,
// and the sandbox home is removed last.
#include "race_build_settings.hpp"

#include <race/descendants.hpp>
#include <race/failure.hpp>
#include <race/fs.hpp>
#include <race/interrupt.hpp>
#include <race/process.hpp>
#include <race/sandbox.hpp>
#include <race/stdio.hpp>
#include <race/stream.hpp>
#include <race/text.hpp>
#include <race/tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using race::CaseFailure;

constexpr auto listener_start_pause = 500ms;
constexpr auto hook_check_pause = 50ms;
constexpr auto delivery_timeout = 2s;
constexpr auto delivery_poll = 100ms;
constexpr auto listener_exit_timeout = 12s;
constexpr auto listener_exit_poll = 200ms;
// How long the reader threads may wait for the end of the listener's output
// once it has been reaped: a process that the listener left behind holding
// its output cannot keep the case from ending.
constexpr std::chrono::milliseconds output_grace = 2s;

// The stream listener of the run, with the threads that read its output. Its
// release kills and reaps it (with its process group or job) and joins the
// threads, unless the shutdown already did.
class StreamListener {
public:
  StreamListener(const std::string &tool_exe, const race::fs::path &home,
                 const std::string &run_name)
      : process_(race::spawn_tool(tool_exe, home,
                                  {"poll", run_name, "listen", "--setup", "--pulse-interval", "10"},
                                  {})) {
    auto output = process_.child().take_stdout();
    if (!output) {
      throw CaseFailure("stream child stdout missing");
    }
    stream_log_ = std::make_shared<race::StreamLog>();
    reader_ = start_thread(std::move(*output), [log = stream_log_](race::Pipe pipe) {
      race::stream_reader(log, std::move(pipe));
    });
    // Never looked at, but drained: a listener that fills the pipe of its
    // standard error would otherwise block for ever.
    if (auto errors = process_.child().take_stderr()) {
      error_drain_ = start_thread(std::move(*errors), race::discard_output);
    }
  }

  const race::StreamLog &stream_log() const { return *stream_log_; }
  race::Child &process() { return process_.child(); }

  // Terminates the listener by force, reaps it and joins the reader threads;
  // every result is ignored.
  void kill_reap_and_join() noexcept {
    if (shut_down_) {
      return;
    }
    shut_down_ = true;
    process_.kill_and_reap();
    reader_->join(output_grace);
    if (error_drain_) {
      error_drain_->join(output_grace);
    }
  }

  StreamListener(const StreamListener &) = delete;
  StreamListener &operator=(const StreamListener &) = delete;
  ~StreamListener() { kill_reap_and_join(); }

private:
  static std::unique_ptr<race::PipeThread> start_thread(race::Pipe pipe,
                                                        std::function<void(race::Pipe)> body) {
    try {
      return std::make_unique<race::PipeThread>(std::move(pipe), std::move(body));
    } catch (const std::system_error &error) {
      race::fail_with_error("failed to spawn thread", error);
    }
  }

  race::ReapOnExit process_;
  std::shared_ptr<race::StreamLog> stream_log_;
  std::unique_ptr<race::PipeThread> reader_;
  std::unique_ptr<race::PipeThread> error_drain_;
  bool shut_down_ = false;
};

// The session id that the listener published in its run's info.json.
std::string read_session_id(const race::fs::path &home, const std::string &run_name) {
  const auto info_path = home / ".qrn" / "veskery" / race::path_from_utf8(run_name) / "info.json";
  std::string text;
  try {
    text = race::read_file(info_path);
  } catch (const std::system_error &error) {
    race::fail_with_error("info.json missing", error);
  }
  if (!race::is_valid_utf8(text)) {
    throw CaseFailure("info.json missing: stream did not contain valid UTF-8");
  }
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error &error) {
    race::fail_with_error("info.json parse", error);
  }
  if (!info.is_object() || !info.contains("session_id") || !info["session_id"].is_string()) {
    throw CaseFailure("session_id field missing");
  }
  return info["session_id"].get<std::string>();
}

// Sends the race token to the run and checks that send exits 0.
void send_race_token(const std::string &tool_exe, const race::fs::path &home,
                     const std::string &run_name, const std::string &race_token) {
  auto command = race::tool_command(tool_exe, home, {"send", run_name, "racesender"});
  command.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::pipe);

  std::optional<race::ReapOnExit> send;
  try {
    send.emplace(race::Child::start(command));
  } catch (const std::system_error &error) {
    race::fail_with_error("spawn send failed", error);
  }
  auto input = send->child().take_stdin();
  if (!input) {
    throw CaseFailure("deliver stdin missing");
  }
  try {
    input->write_all(race_token + "\n");
  } catch (const std::system_error &error) {
    race::fail_with_error("write to deliver stdin failed", error);
  }
  input->close();

  race::Output output;
  try {
    output = send->child().wait_with_output(race::build::command_time_limit);
  } catch (const race::Child::ReadFailed &error) {
    throw CaseFailure(race::unexpected_error_message(error.what()));
  } catch (const std::system_error &error) {
    race::fail_with_error("wait send failed", error);
  }
  send->mark_reaped();
  if (output.timed_out) {
    throw CaseFailure("send did not exit within " +
                      std::to_string(race::build::command_time_limit.count()) +
                      " s; it was killed");
  }
  race::expect_equal(output.exit_code, 0, [&] {
    return "send must exit 0; stderr: " + race::decode_utf8_lossy(output.err);
  });
}

// Waits until the listener's output or the hook check's output holds the
// token, for at most the delivery timeout. A deadline that passes is no
// failure: the verdict tells.
void wait_for_delivery(const race::StreamLog &stream_log, const std::string &hook_stdout,
                       const std::string &race_token) {
  const auto deadline = Clock::now() + delivery_timeout;
  while (Clock::now() < deadline) {
    const std::string stream_copy = stream_log.copy();
    if (race::contains(stream_copy, race_token) || race::contains(hook_stdout, race_token)) {
      return;
    }
    std::this_thread::sleep_for(delivery_poll);
  }
}

// Asks the tool to stop the run. Nothing of the result is examined.
void stop_run(const std::string &tool_exe, const race::fs::path &home,
              const std::string &run_name) {
  auto command = race::tool_command(tool_exe, home, {"stop", run_name});
  command.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::pipe);
  try {
    race::ReapOnExit stop(race::Child::start(command));
    stop.child().wait_with_output(race::build::stop_time_limit);
    stop.mark_reaped();
  } catch (const std::exception &) {
    // Whether stop could run at all does not matter: the exit wait follows.
  }
}

// Gives the listener time to exit after the stop.
void wait_for_listener_exit(race::Child &listener) {
  const auto deadline = Clock::now() + listener_exit_timeout;
  while (Clock::now() < deadline) {
    if (listener.try_wait().outcome != race::ExitCheck::Outcome::running) {
      return;
    }
    std::this_thread::sleep_for(listener_exit_poll);
  }
}

// The case passes only when the token occurs exactly once over both outputs.
void check_exactly_once(const std::string &stream_copy, const std::string &hook_stdout,
                        const std::string &race_token) {
  const std::uint64_t stream_count = race::count_occurrences(stream_copy, race_token);
  const std::uint64_t hook_count = race::count_occurrences(hook_stdout, race_token);
  const std::uint64_t total = stream_count + hook_count;
  race::expect_equal(total, std::uint64_t{1}, [&] {
    return "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
           " hook_count=" + std::to_string(hook_count) +
           " (expected total=1)\nstream stdout: " + race::quoted(stream_copy) +
           "\nhook stdout: " + race::quoted(hook_stdout);
  });
}

void stream_and_hook_check_deliver_exactly_once_body(const std::string &tool_exe) {
  // Stream listener and session discovery.
  const race::SandboxHome home = race::make_sandbox_home(tool_exe);
  const race::DescendantReaper leftover_processes;
  const std::string run_name = race::unique_run_name("stream_hook_race");
  StreamListener listener(tool_exe, home.path(), run_name);
  std::this_thread::sleep_for(listener_start_pause);
  const std::string session_id = read_session_id(home.path(), run_name);

  // The race: send while the listener is up, then the hook check.
  const std::string race_token = "RACE_TOKEN_" + race::unique_run_name("body");
  send_race_token(tool_exe, home.path(), run_name, race_token);
  std::this_thread::sleep_for(hook_check_pause);
  const race::ToolOutcome hook_check =
      race::run_hook_check(tool_exe, home.path(), session_id, race::build::command_time_limit);
  race::expect_equal(hook_check.exit_code, 0, [] { return "hook-check must always exit 0"; });
  const std::string &hook_stdout = hook_check.stdout_text;

  // Delivery wait, shutdown and the exactly-once verdict.
  wait_for_delivery(listener.stream_log(), hook_stdout, race_token);
  stop_run(tool_exe, home.path(), run_name);
  wait_for_listener_exit(listener.process());
  listener.kill_reap_and_join();
  check_exactly_once(listener.stream_log().copy(), hook_stdout, race_token);
}

} // namespace

TEST(StreamHookRace, stream_and_hook_check_deliver_exactly_once) {
  race::install_interrupt_cleanup();
  const auto failure = race::run_case_on_own_thread(
      [] { stream_and_hook_check_deliver_exactly_once_body(race::build::TOOL_EXE); });
  if (failure) {
    FAIL() << *failure;
  }
}

int main(int argc, char **argv) {
  // Started without standard input, output or error, the program must not
  // let a descriptor it opens take their place.
  race::occupy_closed_standard_streams();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
