// Watches a run of the race case: records its timeline (phases, tool
// commands, pauses, held calls, the lines the tool printed) and, with a
// schedule, lets a nemesis pause the tool's commands as the run goes, or
// holds their system calls at a gate and lets them go in a seeded order.
#pragma once

#include "gate_schedule.hpp"
#include "nemesis.hpp"

#include <race/case/stream_hook_race.hpp>
#include <race/case/timeline.hpp>
#include <race/support/process.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace race {

// How a run is scheduled: the case's own timing, the nemesis's pauses, or
// the gate at the tool's system calls; the seed of either.
struct RunSchedule {
  enum class Kind { plain, pauses, gate };
  Kind kind = Kind::plain;
  std::uint64_t seed = 0;
  gate::Settings gate_settings;
  nemesis::ToolPace pace; // the tool's pace, which the pauses' moments follow
};

// The schedule's name in the timeline: "plain", "pauses", "gate".
std::string_view name_of(RunSchedule::Kind kind);

// A gate that also starts the commands whose calls it holds.
class CommandGate : public gate::CallSource {
public:
  // Starts the command with the gate on it, its calls under the number.
  virtual Child start(const Command &command, std::size_t number) = 0;
};

// Makes the gate over the sandbox home. Throws std::system_error when it
// cannot.
using GateMaker = std::function<std::unique_ptr<CommandGate>(const std::filesystem::path &root)>;

class CaseRecord final : public CaseObserver {
public:
  // The clock of the timeline starts here. make_gate is needed only for the
  // gate's schedule.
  explicit CaseRecord(RunSchedule schedule, GateMaker make_gate = {});
  CaseRecord(const CaseRecord &) = delete;
  CaseRecord &operator=(const CaseRecord &) = delete;
  ~CaseRecord() override;

  void sandbox_made(const std::filesystem::path &home) override;
  void phase_ended(CasePhase phase) override;
  void token_made(std::string_view token) override;
  void line_read(std::string_view line) override;
  void hook_check_printed(std::string_view output) override;
  Child start(std::string_view name, const Command &command) override;
  void started(std::string_view name, std::uint32_t process_id, PauseControl pause) override;
  void ending(std::string_view name) override;
  void ended(std::string_view name, int exit_code) override;

  // Ends the nemesis and the gate (whatever they hold goes on) and gives the
  // timeline, with the verdict. Call once, after the case has ended.
  Timeline finish(std::string verdict);

private:
  using Clock = std::chrono::steady_clock;
  double ms_since_start(Clock::time_point time) const;
  void record_pause(const nemesis::AppliedPause &pause);
  void record_call(const gate::LetGoCall &call);
  void end_gate();

  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  Timeline timeline_;
  std::optional<nemesis::Engine> engine_;
  GateMaker make_gate_;
  std::optional<gate::Plan> gate_plan_;
  gate::Settings gate_settings_;
  // The scheduler ends before the gate it schedules.
  std::unique_ptr<CommandGate> gate_;
  std::optional<gate::Scheduler> scheduler_;
};

} // namespace race
