// Run names and the sandbox home: a throw-away home folder for the tool under
// test, holding the agent host's per-user settings.
#pragma once

#include <race/support/interrupt.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace race {

// prefix, "_", the process id, "_", the wall clock's nanoseconds since the
// Unix epoch (0 when the clock reads earlier). Never fails.
std::string unique_run_name(std::string_view prefix);

// The same, for a given process id and clock reading.
std::string format_run_name(std::string_view prefix, std::uint32_t process_id,
                            std::chrono::system_clock::time_point now);

// The owner of the sandbox home: removes the folder with all its content when
// released, or when the program is interrupted, whichever comes first; an
// interruption during the release waits for its removal, so the program
// never ends half way through it. What cannot be removed stays, and is
// reported on standard error with the reason; the case's verdict does not
// change.
class SandboxHome {
public:
  explicit SandboxHome(std::filesystem::path path);
  SandboxHome(SandboxHome &&other) noexcept = default;
  SandboxHome &operator=(SandboxHome &&) = delete;
  SandboxHome(const SandboxHome &) = delete;
  SandboxHome &operator=(const SandboxHome &) = delete;
  ~SandboxHome();

  const std::filesystem::path &path() const noexcept;

private:
  struct Removal;
  std::shared_ptr<Removal> removal_;
  std::unique_ptr<InterruptCleanup> removal_on_interrupt_;
};

// The agent host's settings text, naming the tool (its path with every
// backslash turned into "/").
std::string agent_settings_text(std::string_view tool_exe);

// The agent host's list of live agents: none.
inline constexpr std::string_view live_agent_ids_text = R"({"ids":[],"last_used":""})";

// Creates the sandbox home with ".claude/settings.json" and
// ".claude/LIVE_AGENT_IDS.json" in it, in one StartSection: an interruption
// finds it whole, or prevents it (Interrupted).
SandboxHome make_sandbox_home(std::string_view tool_exe);

} // namespace race
