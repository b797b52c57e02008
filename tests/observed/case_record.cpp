// The observer of the observed race program: the timeline of the run, and
// the nemesis's engine fed with the case's events.
#include "case_record.hpp"

#include <cstddef>
#include <utility>

namespace race {

// Builds the timeline of one run under a mutex and passes phase ends, read lines, and tool starts
// and endings on to an optional engine. The engine reports each applied pause back through
// record_pause, which takes the same mutex, so calls into the engine are made with the mutex
// released. Without a schedule there is no engine and only the timeline is kept. finish drops the
// engine before it copies the timeline out.
CaseRecord::CaseRecord(std::optional<nemesis::Schedule> schedule) {
  if (schedule) {
    timeline_.seed = schedule->seed;
    timeline_.plan = schedule->plan;
    engine_.emplace(std::move(*schedule),
                    [this](const nemesis::AppliedPause &pause) { record_pause(pause); });
  }
}

// The engine's callback holds this object's address, so the engine goes first, while the mutex and
// timeline still exist. After finish this does nothing.
CaseRecord::~CaseRecord() { engine_.reset(); }

double CaseRecord::ms_since_start(Clock::time_point time) const {
  return std::chrono::duration<double, std::milli>(time - start_).count();
}

void CaseRecord::record_pause(const nemesis::AppliedPause &pause) {
  const std::lock_guard lock(mutex_);
  timeline_.pauses.push_back(
      {std::string(nemesis::name_of(pause.actor)), pause.process_id, ms_since_start(pause.start),
       std::chrono::duration<double, std::milli>(pause.end - pause.start).count()});
}

void CaseRecord::phase_ended(CasePhase phase) {
  {
    const std::lock_guard lock(mutex_);
    timeline_.phases.push_back(
        {case_phase_names.at(static_cast<std::size_t>(phase)), ms_since_start(Clock::now())});
  }
  if (engine_) {
    engine_->phase_ended(phase);
  }
}

// Offsets are computed as each line is recorded and not redone, so lines recorded before this call
// are not searched for this token.
void CaseRecord::token_made(std::string_view token) {
  const std::lock_guard lock(mutex_);
  timeline_.token = token;
}

void CaseRecord::line_read(std::string_view line) {
  {
    const std::lock_guard lock(mutex_);
    timeline_.lines.push_back({std::string(listener_name), ms_since_start(Clock::now()),
                               std::string(line), token_offsets(line, timeline_.token)});
  }
  if (engine_) {
    engine_->line_read();
  }
}

void CaseRecord::hook_check_printed(std::string_view output) {
  const std::lock_guard lock(mutex_);
  const double at = ms_since_start(Clock::now());
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // "a\r\nb" gives "a", then "b" with no newline found. A final newline adds no empty line, but
    // a blank line in the middle is kept.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    timeline_.lines.push_back({std::string(hook_check_name), at, std::string(line),
                               token_offsets(line, timeline_.token)});
  }
}

void CaseRecord::started(std::string_view name, std::uint32_t process_id, PauseControl pause) {
  {
    const std::lock_guard lock(mutex_);
    timeline_.tools.push_back(
        {std::string(name), process_id, ms_since_start(Clock::now()), std::nullopt, std::nullopt});
  }
  if (engine_) {
    // A name that matches no actor is still in the timeline, but the engine never hears of it.
    if (const auto actor = nemesis::actor_named(name)) {
      engine_->started(*actor, process_id, std::move(pause));
    }
  }
}

void CaseRecord::ending(std::string_view name) {
  if (engine_) {
    if (const auto actor = nemesis::actor_named(name)) {
      engine_->ending(*actor);
    }
  }
}

void CaseRecord::ended(std::string_view name, int exit_code) {
  const std::lock_guard lock(mutex_);
  // The latest start of that name that has not ended.
  for (std::size_t index = timeline_.tools.size(); index-- > 0;) {
    Timeline::Tool &tool = timeline_.tools[index];
    if (tool.name == name && !tool.end_ms) {
      tool.end_ms = ms_since_start(Clock::now());
      tool.exit_code = exit_code;
      break;
    }
  }
}

Timeline CaseRecord::finish(std::string verdict) {
  // Must come before the lock: a pause reported while the engine shuts down needs the mutex, and
  // would otherwise deadlock or miss the returned copy.
  engine_.reset();
  const std::lock_guard lock(mutex_);
  timeline_.verdict = std::move(verdict);
  return timeline_;
}

} // namespace race
