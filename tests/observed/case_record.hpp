// Watches a run of the race case: records its timeline (phases, tool
// commands, pauses, the lines the tool printed) and, with a schedule, lets a
// nemesis pause the tool's commands as the run goes.
#pragma once

#include "nemesis.hpp"
#include "stream_hook_race.hpp"

#include <race/timeline.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace race {

class CaseRecord final : public CaseObserver {
public:
  // The clock of the timeline starts here.
  explicit CaseRecord(std::optional<nemesis::Schedule> schedule);
  CaseRecord(const CaseRecord &) = delete;
  CaseRecord &operator=(const CaseRecord &) = delete;
  ~CaseRecord() override;

  void phase_ended(CasePhase phase) override;
  void token_made(std::string_view token) override;
  void line_read(std::string_view line) override;
  void hook_check_printed(std::string_view output) override;
  void started(std::string_view name, std::uint32_t process_id, PauseControl pause) override;
  void ending(std::string_view name) override;
  void ended(std::string_view name, int exit_code) override;

  // Ends the nemesis (whatever it holds is resumed) and gives the timeline,
  // with the verdict. Call once, after the case has ended.
  Timeline finish(std::string verdict);

private:
  using Clock = std::chrono::steady_clock;
  double ms_since_start(Clock::time_point time) const;
  void record_pause(const nemesis::AppliedPause &pause);

  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  Timeline timeline_;
  std::optional<nemesis::Engine> engine_;
};

} // namespace race
