// The race case: a message sent to a run while the tool's stream listener is
// up, and while the hook check runs for the run's session, is delivered
// exactly once. The test program runs it (stream_hook_race_main.cpp); the phase
// benchmark runs the same case and times its phases through an observer.
#pragma once

#include <race/case/case_facts.hpp>
#include <race/case/tool.hpp>
#include <race/support/process.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace race {

// The case's other fixed waits.
inline constexpr std::chrono::milliseconds delivery_timeout{2000};
inline constexpr std::chrono::milliseconds delivery_poll{100};
inline constexpr std::chrono::milliseconds listener_exit_timeout{12000};
inline constexpr std::chrono::milliseconds listener_exit_poll{200};
// How long the reader threads may wait for the end of the listener's output
// once it has been reaped: a process that the listener left behind holding
// its output cannot keep the case from ending.
inline constexpr std::chrono::milliseconds output_grace{2000};

// What the program was built against.
struct CaseSettings {
  std::string tool_exe;
  // How long send and the hook check, and stop, may take before they are
  // killed.
  std::chrono::seconds command_time_limit;
  std::chrono::seconds stop_time_limit;
};

// The names of the tool commands, as a ToolWatch is told them.
inline constexpr std::string_view listener_name = "listener";
inline constexpr std::string_view send_name = "send";
inline constexpr std::string_view hook_check_name = "hook-check";
inline constexpr std::string_view stop_name = "stop";

// The phases of the case, in the order they end.
enum class CasePhase : std::size_t {
  sandbox,        // the sandbox home made
  listener_start, // the listener and its reader threads started
  start_pause,    // the pause for the listener
  info_json,      // the session id read
  send,           // send run to its reap
  hook_pause,     // the pause before the hook check
  hook_check,     // the hook check run to its reap
  delivery_wait,  // until the token was seen, or the wait's end
  stop,           // stop run to its reap
  exit_wait,      // until the listener exited, or the wait's end
  shutdown,       // the listener killed and reaped, its readers joined
  verdict,        // the counts
  release,        // everything released, the sandbox home removed
};
inline constexpr std::size_t case_phase_count = 13;
inline constexpr std::array<const char *, case_phase_count> case_phase_names = {
    "sandbox",     "listener start", "500 ms pause",  "info.json read", "send",
    "50 ms pause", "hook check",     "delivery wait", "stop",           "exit wait",
    "shutdown",    "verdict",        "release"};

// Told of what the case does as it does it: the sandbox home it made, the end
// of each phase of a run that reaches it, each tool command (see ToolWatch), the race token, each
// line the listener printed and the hook check's output. Every call comes
// from the case's thread, except line_read, which comes from the thread
// that reads the listener's output. An observer must not throw.
class CaseObserver : public ToolWatch {
public:
  // The sandbox home has been made: the root of what the tool's actors
  // share.
  virtual void sandbox_made(const std::filesystem::path & /*home*/) {}
  virtual void phase_ended(CasePhase /*phase*/) {}
  virtual void token_made(std::string_view /*token*/) {}
  virtual void line_read(std::string_view /*line*/) {}
  virtual void hook_check_printed(std::string_view /*output*/) {}

  void started(std::string_view /*name*/, std::uint32_t /*process_id*/,
               PauseControl /*pause*/) override {}
  void ending(std::string_view /*name*/) override {}
  void ended(std::string_view /*name*/, int /*exit_code*/) override {}
};

// Runs the case on the calling thread; throws CaseFailure when it fails.
// The observer, when there is one, is told as each phase ends.
void stream_and_hook_check_deliver_exactly_once(const CaseSettings &settings,
                                                CaseObserver *observer = nullptr);

} // namespace race
