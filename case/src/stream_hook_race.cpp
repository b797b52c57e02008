// The race case, read top to bottom as its ten steps (the body at the end).
// A message sent to a run while the tool's stream listener is up, and while
// the hook check runs for the run's session, is delivered exactly once, on
// the listener's output or on the hook check's output.
//
// The case is one straight sequence on its own thread. A failing step throws
// a CaseFailure with its message; every owner releases on the way out: the
// listener and any tool command still running are killed and reaped, the
// reader threads joined, whatever the tool commands left running is ended,
// and the sandbox home is removed last.
#include <race/case/stream_hook_race.hpp>

#include <race/case/descendants.hpp>
#include <race/case/failure.hpp>
#include <race/case/sandbox.hpp>
#include <race/case/stream.hpp>
#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>
#include <race/support/text.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace race {
namespace {

using Clock = std::chrono::steady_clock;

// The stream listener of the run, with the threads that read its output. Its
// release kills and reaps it (with its process group or job) and joins the
// threads, unless the shutdown already did.
class StreamListener {
public:
  StreamListener(const std::string &tool_exe, const race::fs::path &home,
                 const std::string &run_name, CaseObserver *observer)
      : process_(
            [&] {
              return race::spawn_tool(
                  tool_exe, home, {"poll", run_name, "listen", "--setup", "--pulse-interval", "10"},
                  {}, observer, listener_name);
            },
            observer, listener_name) {
    auto output = process_.child().take_stdout();
    if (!output) {
      throw CaseFailure("stream child stdout missing");
    }
    stream_log_ = observer == nullptr
                      ? std::make_shared<race::StreamLog>()
                      : std::make_shared<race::StreamLog>(
                            [observer](std::string_view line) { observer->line_read(line); });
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

  // Terminates the listener by force, reaps it and joins the reader threads,
  // which share one grace for the end of their pipes; every result is
  // ignored.
  void kill_reap_and_join() noexcept {
    if (shut_down_) {
      return;
    }
    shut_down_ = true;
    process_.kill_and_reap();
    const auto deadline = Clock::now() + output_grace;
    reader_->join(deadline);
    if (error_drain_) {
      error_drain_->join(deadline);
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
    race::fail_with_error(std::string(race::info_json_missing), error);
  }
  if (!race::is_valid_utf8(text)) {
    throw CaseFailure(std::string(race::info_json_missing) +
                      ": stream did not contain valid UTF-8");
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
void send_race_token(const CaseSettings &settings, const race::fs::path &home,
                     const std::string &run_name, const std::string &race_token,
                     race::ToolWatch *watch) {
  auto command = race::tool_command(settings.tool_exe, home, {"send", run_name, "racesender"});
  command.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::pipe);
  const race::Output output =
      race::run_tool_with_input(command, race_token + "\n", settings.command_time_limit,
                                {std::string(send_name), "deliver stdin"}, watch);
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
void stop_run(const CaseSettings &settings, const race::fs::path &home, const std::string &run_name,
              race::ToolWatch *watch) {
  auto command = race::tool_command(settings.tool_exe, home, {"stop", run_name});
  command.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::pipe);
  try {
    race::ReapOnExit stop([&] { return race::start_tool(command, watch, stop_name); }, watch,
                          stop_name);
    stop.child().wait_with_output(settings.stop_time_limit);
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

// Tells the observer, if there is one, what the case does.
class Report {
public:
  explicit Report(CaseObserver *observer) : observer_(observer) {}
  CaseObserver *observer() const noexcept { return observer_; }
  void sandbox_made(const race::fs::path &home) const {
    if (observer_ != nullptr) {
      observer_->sandbox_made(home);
    }
  }
  void ended(CasePhase phase) const {
    if (observer_ != nullptr) {
      observer_->phase_ended(phase);
    }
  }
  void token_made(const std::string &token) const {
    if (observer_ != nullptr) {
      observer_->token_made(token);
    }
  }
  void hook_check_printed(const std::string &output) const {
    if (observer_ != nullptr) {
      observer_->hook_check_printed(output);
    }
  }

private:
  CaseObserver *observer_;
};

// Steps 1 to 9; what they hold is released (step 10) when they end.
void run_steps(const CaseSettings &settings, const Report &report) {
  const std::string &tool_exe = settings.tool_exe;
  // 1. The sandbox home; and the reaper of whatever the tool leaves running.
  const race::SandboxHome home = race::make_sandbox_home(tool_exe);
  const race::DescendantReaper leftover_processes;
  report.sandbox_made(home.path());
  report.ended(CasePhase::sandbox);

  // 2. The run name.
  const std::string run_name = race::unique_run_name(race::run_name_prefix);

  // 3. The stream listener and its reader threads.
  StreamListener listener(tool_exe, home.path(), run_name, report.observer());
  report.ended(CasePhase::listener_start);

  // 4. The pause for the listener, then the session it published.
  std::this_thread::sleep_for(listener_start_pause);
  report.ended(CasePhase::start_pause);
  const std::string session_id = read_session_id(home.path(), run_name);
  report.ended(CasePhase::info_json);

  // 5. The race: send while the listener is up.
  const std::string race_token =
      std::string(race::race_token_prefix) + race::unique_run_name(race::race_body_prefix);
  report.token_made(race_token);
  send_race_token(settings, home.path(), run_name, race_token, report.observer());
  report.ended(CasePhase::send);

  // 6. Then the hook check for the session.
  std::this_thread::sleep_for(hook_check_pause);
  report.ended(CasePhase::hook_pause);
  const race::ToolOutcome hook_check = race::run_hook_check(
      tool_exe, home.path(), session_id, settings.command_time_limit, report.observer());
  report.hook_check_printed(hook_check.stdout_text);
  race::expect_equal(hook_check.exit_code, 0, [] { return "hook-check must always exit 0"; });
  const std::string &hook_stdout = hook_check.stdout_text;
  report.ended(CasePhase::hook_check);

  // 7. The delivery wait.
  wait_for_delivery(listener.stream_log(), hook_stdout, race_token);
  report.ended(CasePhase::delivery_wait);

  // 8. Shutdown: stop, the listener's exit wait, then kill, reap and join.
  stop_run(settings, home.path(), run_name, report.observer());
  report.ended(CasePhase::stop);
  wait_for_listener_exit(listener.process());
  report.ended(CasePhase::exit_wait);
  listener.kill_reap_and_join();
  report.ended(CasePhase::shutdown);

  // 9. The exactly-once verdict.
  check_exactly_once(listener.stream_log().copy(), hook_stdout, race_token);
  report.ended(CasePhase::verdict);
}

} // namespace

void stream_and_hook_check_deliver_exactly_once(const CaseSettings &settings,
                                                CaseObserver *observer) {
  const Report report(observer);
  run_steps(settings, report);
  // 10. Everything released, the sandbox home last.
  report.ended(CasePhase::release);
}

} // namespace race
