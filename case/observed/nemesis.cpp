// The nemesis's schedules, drawn from a seed, and the engine that applies
// one to a run of the case.
#include "nemesis.hpp"
#include "seeded_draws.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace race::nemesis {
namespace {

using namespace std::chrono_literals;

// Timed steps closer than this are waited for by spinning: a sleep may
// overshoot by a tenth of a millisecond or so, more than some windows last.
constexpr auto spin_threshold = 500us;

// The random draws of a schedule, with the durations it is drawn in.
class Draws : public SeededDraws {
public:
  using SeededDraws::SeededDraws;

  Micros uniform(Micros low, Micros high) {
    const auto span = static_cast<double>((high - low).count());
    return low + Micros(static_cast<Micros::rep>(unit() * span));
  }

  // Spread evenly over the orders of magnitude between the two.
  Micros log_uniform(Micros low, Micros high) {
    const double ratio = static_cast<double>(high.count()) / static_cast<double>(low.count());
    return Micros(
        static_cast<Micros::rep>(static_cast<double>(low.count()) * std::pow(ratio, unit())));
  }

  // An index drawn with the given weights.
  std::size_t weighted(const std::vector<unsigned> &weights) {
    unsigned total = 0;
    for (const unsigned weight : weights) {
      total += weight;
    }
    if (total == 0) {
      return 0;
    }
    auto draw = static_cast<unsigned>(next() % total);
    for (std::size_t index = 0; index < weights.size(); ++index) {
      if (draw < weights[index]) {
        return index;
      }
      draw -= weights[index];
    }
    return weights.size() - 1;
  }
};

std::string ms(Micros time) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.3g ms", static_cast<double>(time.count()) / 1000.0);
  return text.data();
}

Trigger on_start(Actor actor) { return {Trigger::Kind::started, actor, CasePhase::send}; }
Trigger on_phase(CasePhase phase) { return {Trigger::Kind::phase_ended, Actor::listener, phase}; }
Trigger on_first_line() { return {Trigger::Kind::first_line, Actor::listener, CasePhase::send}; }

Step pause_at(Trigger trigger, Micros delay, Actor actor) {
  return {trigger, delay, actor, Step::Action::pause, Micros(0)};
}
Step resume_at(Trigger trigger, Micros delay, Actor actor) {
  return {trigger, delay, actor, Step::Action::resume, Micros(0)};
}
Step let_go(Trigger trigger, Actor actor, Micros moment) {
  return {trigger, Micros(1), actor, Step::Action::let_go, moment};
}

// A command's time to its exit; the listener's, to its print.
Micros time_of(Actor actor, const ToolPace &pace) {
  switch (actor) {
  case Actor::listener:
    return pace.print;
  case Actor::send:
    return pace.send;
  case Actor::hook_check:
    return pace.hook_check;
  case Actor::stop:
    return pace.stop;
  }
  return Micros(0);
}

// A listener still held when stop starts is let go once stop has had the
// time to start up and ask it to exit, and a little more: between these.
constexpr Micros shortest_release_margin = 2ms;
constexpr Micros longest_release_margin = 100ms;
Micros longest_release(const ToolPace &pace) { return pace.stop + longest_release_margin; }

// A figure of a pace: milliseconds, with fractions, from 0 to a minute.
Micros pace_figure(std::string_view name, std::string_view text) {
  double value = -1;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || stop != end || !(value >= 0 && value <= 60000)) {
    throw std::invalid_argument("tool pace: " + std::string(name) +
                                " takes milliseconds from 0 to 60000, not \"" + std::string(text) +
                                "\"");
  }
  return Micros(std::llround(value * 1000));
}

std::string ms_figure(Micros time) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%g", static_cast<double>(time.count()) / 1000.0);
  return text.data();
}

// The listener misses send's ring: the hook check finds the message pending.
// It is held past the hook check's start, however long send takes.
void listener_late(Draws &draws, const ToolPace &pace, Schedule &schedule) {
  const Micros length = draws.uniform(80ms, 400ms) + pace.send + pace.hook_check;
  schedule.plan = "the listener late to the message: paused as send started, for " + ms(length);
  schedule.steps = {pause_at(on_start(Actor::send), 0us, Actor::listener),
                    resume_at(on_start(Actor::send), length, Actor::listener)};
}

bool listener_late_fits(const ToolPace &pace) {
  return 400ms + pace.send + pace.hook_check <= longest_pause(Actor::listener);
}

// The listener stopped the moment it has printed, before it has finished
// delivering: the hook check comes while it is mid-delivery.
void listener_held_after_print(Draws &draws, const ToolPace &pace, Schedule &schedule) {
  const Micros length = draws.uniform(60ms, 400ms) + pace.send + pace.hook_check;
  schedule.plan = "the listener held as it printed its first line, for " + ms(length);
  schedule.steps = {pause_at(on_first_line(), 0us, Actor::listener),
                    resume_at(on_first_line(), length, Actor::listener)};
}

bool listener_held_after_print_fits(const ToolPace &pace) {
  return 400ms + pace.send + pace.hook_check <= longest_pause(Actor::listener);
}

// The hook check stopped at a moment of its own delivery while the listener,
// late until then, goes on: two consumers at the same message. The moment
// is a drawn fraction of the hook check's time (most of which a slow tool
// spends starting up), give or take a few milliseconds; the hold lasts long
// enough for the listener to get from its wake-up to its print.
void hook_check_mid_delivery(Draws &draws, const ToolPace &pace, Schedule &schedule) {
  const Micros into = Micros(static_cast<Micros::rep>(
                          draws.unit() * static_cast<double>(pace.hook_check.count()))) +
                      draws.log_uniform(200us, 8ms);
  const Micros length = draws.uniform(50ms, 300ms) + pace.print;
  schedule.plan = "the hook check held " + ms(into) + " after it started, for " + ms(length) +
                  ", while the listener, late until then, goes on";
  schedule.steps = {pause_at(on_start(Actor::send), 0us, Actor::listener),
                    pause_at(on_start(Actor::hook_check), into, Actor::hook_check),
                    resume_at(on_start(Actor::hook_check), into, Actor::listener),
                    resume_at(on_start(Actor::hook_check), into + length, Actor::hook_check),
                    resume_at(on_phase(CasePhase::hook_check), 0us, Actor::listener)};
}

bool hook_check_mid_delivery_fits(const ToolPace &pace) {
  const Micros listener_hold = pace.send + hook_check_pause + pace.hook_check + 8ms;
  return 300ms + pace.print <= longest_pause(Actor::hook_check) &&
         listener_hold <= longest_pause(Actor::listener);
}

// The listener let go after send for a drawn part of its time to a print,
// then held, wherever that left it (perhaps with a message taken and not yet
// printed), until stop has started and had the time to start up and ask it
// to exit.
void listener_held_until_stop(Draws &draws, const ToolPace &pace, Schedule &schedule) {
  const Micros moment = Micros(static_cast<Micros::rep>(static_cast<double>(pace.print.count()) *
                                                        (0.02 + 0.58 * draws.unit())));
  schedule.plan = "the listener held until stop: late to the message, let go for " + ms(moment) +
                  " after send ended, then held until " + ms(schedule.listener_release) +
                  " after stop started";
  // The hold ends by the rule of the listener's window, once stop has
  // started.
  schedule.steps = {pause_at(on_start(Actor::send), 0us, Actor::listener),
                    let_go(on_phase(CasePhase::send), Actor::listener, moment)};
}

// The hold spans the hook check, the case's whole wait for a delivery that
// does not come, and stop's start.
bool listener_held_until_stop_fits(const ToolPace &pace) {
  const Micros hold =
      pace.send + hook_check_pause + pace.hook_check + delivery_timeout + longest_release(pace);
  return hold <= longest_pause(Actor::listener);
}

// A few pauses of any actor at any moment of its window.
void jitter(Draws &draws, const ToolPace &pace, Schedule &schedule) {
  const auto count = 1 + draws.next() % 4;
  schedule.plan = "jitter:";
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto actor = static_cast<Actor>(draws.next() % actor_count);
    const Trigger trigger =
        actor == Actor::listener ? on_phase(CasePhase::info_json) : on_start(actor);
    const Micros delay = actor == Actor::listener
                             ? draws.uniform(0us, 2200ms + pace.send + pace.hook_check)
                             : draws.log_uniform(50us, 20ms + time_of(actor, pace));
    const Micros length = draws.log_uniform(1ms, 200ms);
    schedule.plan += std::string(index == 0 ? " " : ", ") + std::string(name_of(actor)) + " " +
                     ms(delay) + " after " +
                     (actor == Actor::listener ? "the session was read" : "it started") + " for " +
                     ms(length);
    schedule.steps.push_back(pause_at(trigger, delay, actor));
    schedule.steps.push_back(resume_at(trigger, delay + length, actor));
  }
}

bool always_fits(const ToolPace & /*pace*/) { return true; }

struct Plan {
  const char *name;
  unsigned weight;
  bool (*fits)(const ToolPace &);
  void (*draw)(Draws &, const ToolPace &, Schedule &);
};

constexpr auto plans = std::to_array<Plan>({
    {"listener late", 20, listener_late_fits, listener_late},
    {"listener held after print", 18, listener_held_after_print_fits, listener_held_after_print},
    {"hook check held mid-delivery", 12, hook_check_mid_delivery_fits, hook_check_mid_delivery},
    {"listener held until stop", 25, listener_held_until_stop_fits, listener_held_until_stop},
    {"jitter", 15, always_fits, jitter},
});

bool matches(const Trigger &step, const Trigger &event) {
  if (step.kind != event.kind) {
    return false;
  }
  switch (step.kind) {
  case Trigger::Kind::started:
    return step.actor == event.actor;
  case Trigger::Kind::phase_ended:
    return step.phase == event.phase;
  case Trigger::Kind::first_line:
    return true;
  }
  return false;
}

} // namespace

std::string_view name_of(Actor actor) {
  switch (actor) {
  case Actor::listener:
    return listener_name;
  case Actor::send:
    return send_name;
  case Actor::hook_check:
    return hook_check_name;
  case Actor::stop:
    return stop_name;
  }
  return "?";
}

std::optional<Actor> actor_named(std::string_view name) {
  for (std::size_t index = 0; index < actor_count; ++index) {
    const auto actor = static_cast<Actor>(index);
    if (name_of(actor) == name) {
      return actor;
    }
  }
  return std::nullopt;
}

ToolPace pace_from_text(std::string_view text) {
  ToolPace pace;
  std::vector<std::string_view> seen;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const std::string_view item = text.substr(from, comma - from);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      throw std::invalid_argument("tool pace: expected NAME:MS, not \"" + std::string(item) +
                                  "\" (names: send, hook-check, stop, print)");
    }
    const std::string_view name = item.substr(0, colon);
    const std::string_view figure = item.substr(colon + 1);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      throw std::invalid_argument("tool pace: " + std::string(name) + " given twice");
    }
    seen.push_back(name);
    if (name == "send") {
      pace.send = pace_figure(name, figure);
    } else if (name == "hook-check") {
      pace.hook_check = pace_figure(name, figure);
    } else if (name == "stop") {
      pace.stop = pace_figure(name, figure);
    } else if (name == "print") {
      pace.print = pace_figure(name, figure);
    } else {
      throw std::invalid_argument("tool pace: unknown name \"" + std::string(name) +
                                  "\" (names: send, hook-check, stop, print)");
    }
    from = comma + 1;
  }
  return pace;
}

std::string pace_text(const ToolPace &pace) {
  return "send:" + ms_figure(pace.send) + ",hook-check:" + ms_figure(pace.hook_check) +
         ",stop:" + ms_figure(pace.stop) + ",print:" + ms_figure(pace.print);
}

Micros longest_pause(Actor actor) { return actor == Actor::listener ? 3s : 500ms; }

Schedule schedule_for(std::uint64_t seed, const ToolPace &pace) {
  Draws draws(seed);
  Schedule schedule;
  schedule.seed = seed;
  schedule.listener_release =
      pace.stop + draws.uniform(shortest_release_margin, longest_release_margin);
  std::vector<unsigned> weights;
  for (const Plan &plan : plans) {
    const bool fits = plan.fits(pace);
    weights.push_back(fits ? plan.weight : 0);
    if (!fits) {
      schedule.left_out.emplace_back(plan.name);
    }
  }
  const bool any_fits =
      std::any_of(weights.begin(), weights.end(), [](unsigned w) { return w > 0; });
  if (seed % plain_share == 0 || !any_fits) {
    schedule.plan = "no pause: the case's own timing";
  } else {
    const Plan &plan = plans.at(draws.weighted(weights));
    plan.draw(draws, pace, schedule);
  }
  if (pace != ToolPace{}) {
    schedule.plan += "; tool pace " + pace_text(pace);
  }
  if (!schedule.left_out.empty()) {
    std::string names;
    for (const std::string &name : schedule.left_out) {
      names += (names.empty() ? "" : ", ") + name;
    }
    schedule.plan += "; left out: " + names;
  }
  return schedule;
}

Engine::Engine(Schedule schedule, PauseLog log)
    : schedule_(std::move(schedule)), log_(std::move(log)), thread_([this] { run(); }) {}

Engine::~Engine() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
    const auto now = Clock::now();
    for (std::size_t index = 0; index < actor_count; ++index) {
      if (processes_.at(index)) {
        resume(static_cast<Actor>(index), *processes_.at(index), now);
      }
    }
  }
  changed_.notify_all();
  thread_.join();
}

void Engine::started(Actor actor, std::uint32_t process_id, PauseControl pause) {
  const std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  processes_.at(static_cast<std::size_t>(actor)) = Process{process_id, std::move(pause), {}, 0};
  if (actor == Actor::stop) {
    stop_started_ = true;
    // A listener held now must be free to take the stop soon.
    if (auto &listener = processes_.at(static_cast<std::size_t>(Actor::listener));
        listener && listener->paused_since) {
      due_.emplace(now + schedule_.listener_release,
                   Due{Actor::listener, Step::Action::resume, Micros(0), listener->pause_number});
      changed_.notify_all();
    }
  }
  fire(on_start(actor), now);
}

void Engine::ending(Actor actor) {
  const std::lock_guard lock(mutex_);
  auto &process = processes_.at(static_cast<std::size_t>(actor));
  if (process) {
    resume(actor, *process, Clock::now());
    process.reset();
  }
}

void Engine::phase_ended(CasePhase phase) {
  const std::lock_guard lock(mutex_);
  if (phase == CasePhase::info_json) {
    session_read_ = true;
  }
  fire(on_phase(phase), Clock::now());
}

void Engine::line_read() {
  const std::lock_guard lock(mutex_);
  if (!line_seen_) {
    line_seen_ = true;
    fire(on_first_line(), Clock::now());
  }
}

void Engine::fire(const Trigger &trigger, Clock::time_point now) {
  bool timed = false;
  for (const Step &step : schedule_.steps) {
    if (!matches(step.trigger, trigger)) {
      continue;
    }
    if (step.delay == Micros(0)) {
      apply_now({step.actor, step.action, step.moment, std::nullopt}, now);
    } else {
      due_.emplace(now + step.delay, Due{step.actor, step.action, step.moment, std::nullopt});
      timed = true;
    }
  }
  if (timed) {
    changed_.notify_all();
  }
}

bool Engine::may_pause(Actor actor) const {
  return !ending_ && (actor != Actor::listener || (session_read_ && !stop_started_));
}

void Engine::apply_now(const Due &due, Clock::time_point now) {
  auto &process = processes_.at(static_cast<std::size_t>(due.actor));
  if (!process) {
    return;
  }
  switch (due.action) {
  case Step::Action::pause:
    if (!process->paused_since && may_pause(due.actor)) {
      pause(due.actor, *process, now);
    }
    break;
  case Step::Action::resume:
    if (process->paused_since &&
        (!due.pause_number || *due.pause_number == process->pause_number)) {
      resume(due.actor, *process, now);
    }
    break;
  case Step::Action::let_go:
    if (process->paused_since && may_pause(due.actor)) {
      resume(due.actor, *process, now);
      const auto until = Clock::now() + due.moment;
      while (Clock::now() < until) {
      }
      pause(due.actor, *process, Clock::now());
    }
    break;
  }
}

void Engine::pause(Actor actor, Process &process, Clock::time_point now) {
  try {
    process.control.pause();
  } catch (const std::exception &) {
    return; // gone meanwhile: nothing to hold
  }
  process.paused_since = now;
  ++process.pause_number;
  // The bound of its window, whatever the schedule says.
  due_.emplace(now + longest_pause(actor),
               Due{actor, Step::Action::resume, Micros(0), process.pause_number});
  changed_.notify_all();
}

void Engine::resume(Actor actor, Process &process, Clock::time_point now) {
  if (!process.paused_since) {
    return;
  }
  try {
    process.control.resume();
  } catch (const std::exception &) {
    // Gone meanwhile: nothing is held any more.
  }
  log_({actor, process.process_id, *process.paused_since, now});
  process.paused_since.reset();
}

void Engine::run() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto when = due_.begin()->first;
    const auto now = Clock::now();
    if (when > now) {
      if (when - now > spin_threshold) {
        changed_.wait_until(lock, when - spin_threshold);
      } else {
        lock.unlock();
        while (Clock::now() < when) {
        }
        lock.lock();
      }
      continue;
    }
    const Due due = due_.begin()->second;
    due_.erase(due_.begin());
    apply_now(due, now);
  }
}

} // namespace race::nemesis
