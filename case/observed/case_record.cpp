// The observer of the observed race program: the timeline of the run, and
// the nemesis's engine or the gate's scheduler fed with the case's events.
#include "case_record.hpp"

#include <cstddef>
#include <utility>

namespace race {

// Gathers the case's events into one timeline and passes them on to the nemesis's engine or the
// gate's scheduler, whichever the schedule chose. The constructor starts the engine at once, but
// only draws the gate's plan: gate and scheduler come in sandbox_made, once there is a home to
// make them over. Applied pauses and let-go calls come back through callbacks into the same
// timeline. mutex_ guards the timeline and is released before the engine or scheduler is called;
// finish ends both before it copies the result.
std::string_view name_of(RunSchedule::Kind kind) {
  switch (kind) {
  case RunSchedule::Kind::pauses:
    return "pauses";
  case RunSchedule::Kind::gate:
    return "gate";
  case RunSchedule::Kind::plain:
    break;
  }
  return "plain";
}

CaseRecord::CaseRecord(RunSchedule schedule, GateMaker make_gate)
    : make_gate_(std::move(make_gate)), gate_settings_(schedule.gate_settings) {
  timeline_.schedule = name_of(schedule.kind);
  if (schedule.kind == RunSchedule::Kind::pauses) {
    // The seed, plan and left_out are copied out first, because the engine then takes the schedule
    // by move.
    nemesis::Schedule pauses = nemesis::schedule_for(schedule.seed, schedule.pace);
    timeline_.seed = pauses.seed;
    timeline_.plan = pauses.plan;
    timeline_.left_out = pauses.left_out;
    engine_.emplace(std::move(pauses),
                    [this](const nemesis::AppliedPause &pause) { record_pause(pause); });
  } else if (schedule.kind == RunSchedule::Kind::gate) {
    gate_plan_ = gate::plan_for(schedule.seed, gate_settings_);
    timeline_.seed = schedule.seed;
    timeline_.plan = gate::plan_text(*gate_plan_);
  }
}

// The engine and the scheduler hold callbacks into this object, so both end while the mutex and
// the timeline still exist.
CaseRecord::~CaseRecord() {
  engine_.reset();
  end_gate();
}

double CaseRecord::ms_since_start(Clock::time_point time) const {
  return std::chrono::duration<double, std::milli>(time - start_).count();
}

void CaseRecord::record_pause(const nemesis::AppliedPause &pause) {
  const std::lock_guard lock(mutex_);
  timeline_.pauses.push_back(
      {std::string(nemesis::name_of(pause.actor)), pause.process_id, ms_since_start(pause.start),
       std::chrono::duration<double, std::milli>(pause.end - pause.start).count()});
}

// The scheduler calls this with its own mutex held, so the lock order is the scheduler's mutex,
// then mutex_. Calling the scheduler with mutex_ held would reverse that and could deadlock. A
// call held since 120 ms and let go at 150 ms is recorded at 150 with a hold of 30.
void CaseRecord::record_call(const gate::LetGoCall &call) {
  const std::lock_guard lock(mutex_);
  timeline_.calls.push_back(
      {std::string(nemesis::name_of(call.actor)), ms_since_start(call.at),
       std::chrono::duration<double, std::milli>(call.at - call.held_since).count(), call.call,
       call.target, call.detail, call.result});
}

void CaseRecord::end_gate() {
  if (scheduler_) {
    // Lets the held calls go through the log; the scheduler's destructor opens the source without
    // logging them. The scheduler keeps a reference to the gate, so it goes first.
    scheduler_->open_wide();
  }
  scheduler_.reset();
  gate_.reset();
}

void CaseRecord::sandbox_made(const std::filesystem::path &home) {
  if (!gate_plan_ || gate_plan_->plain || !make_gate_) {
    return;
  }
  try {
    gate_ = make_gate_(home);
  } catch (const std::exception &error) {
    // The run goes on with the case's own timing, and says so.
    const std::lock_guard lock(mutex_);
    // gate_ and scheduler_ stay empty here, so start falls back to an ungated child and the later
    // events skip the scheduler.
    timeline_.plan +=
        std::string("; the gate could not be set up (") + error.what() + "): the case's own timing";
    return;
  }
  scheduler_.emplace(*gate_, *gate_plan_, gate_settings_,
                     [this](const gate::LetGoCall &call) { record_call(call); });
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
  if (scheduler_ && phase == CasePhase::info_json) {
    scheduler_->session_read();
  }
  if (scheduler_ && phase == CasePhase::shutdown) {
    scheduler_->open_wide();
  }
}

// Must come before the lines that carry the token: their offsets are worked out as they are
// recorded and not revisited.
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
    // Without the npos case, end + 1 would wrap to 0 and the loop would never finish. "a\r\nb\n"
    // gives "a" and "b", with no empty line after the last break.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    timeline_.lines.push_back({std::string(hook_check_name), at, std::string(line),
                               token_offsets(line, timeline_.token)});
  }
}

Child CaseRecord::start(std::string_view name, const Command &command) {
  const auto actor = nemesis::actor_named(name);
  if (gate_ && actor) {
    // The number is the actor's value plus one, which the scheduler turns back into the actor when
    // a call arrives.
    return gate_->start(command, gate::Scheduler::number_of(*actor));
  }
  return Child::start(command);
}

void CaseRecord::started(std::string_view name, std::uint32_t process_id, PauseControl pause) {
  {
    const std::lock_guard lock(mutex_);
    timeline_.tools.push_back(
        {std::string(name), process_id, ms_since_start(Clock::now()), std::nullopt, std::nullopt});
  }
  if (engine_) {
    if (const auto actor = nemesis::actor_named(name)) {
      engine_->started(*actor, process_id, std::move(pause));
    }
  }
  if (scheduler_) {
    if (const auto actor = nemesis::actor_named(name)) {
      scheduler_->started(*actor);
    }
  }
}

void CaseRecord::ending(std::string_view name) {
  if (engine_) {
    if (const auto actor = nemesis::actor_named(name)) {
      engine_->ending(*actor);
    }
  }
  if (scheduler_) {
    if (const auto actor = nemesis::actor_named(name)) {
      scheduler_->ending(*actor);
    }
  }
}

void CaseRecord::ended(std::string_view name, int exit_code) {
  // Ends the listener's window: its calls are no longer held once stop has ended.
  if (scheduler_ && name == stop_name) {
    scheduler_->stop_ended();
  }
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
  // Calls let go while the gate closes still reach the timeline, so the copy is taken only after
  // both have ended.
  engine_.reset();
  end_gate();
  const std::lock_guard lock(mutex_);
  timeline_.verdict = std::move(verdict);
  return timeline_;
}

} // namespace race
