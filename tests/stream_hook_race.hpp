// The race case: a message sent to a run while the tool's stream listener is
// up, and while the hook check runs for the run's session, is delivered
// exactly once. The test program runs it (stream_hook_race_main.cpp); the phase
// benchmark runs the same case and times its phases through an observer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace race {

// The case's fixed waits.
inline constexpr std::chrono::milliseconds listener_start_pause{500};
inline constexpr std::chrono::milliseconds hook_check_pause{50};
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

// Told of the end of each phase of a run that reaches it.
class CaseObserver {
public:
  CaseObserver() = default;
  CaseObserver(const CaseObserver &) = delete;
  CaseObserver &operator=(const CaseObserver &) = delete;
  virtual ~CaseObserver() = default;
  virtual void phase_ended(CasePhase phase) = 0;
};

// Runs the case on the calling thread; throws CaseFailure when it fails.
// The observer, when there is one, is told as each phase ends.
void stream_and_hook_check_deliver_exactly_once(const CaseSettings &settings,
                                                CaseObserver *observer = nullptr);

} // namespace race
