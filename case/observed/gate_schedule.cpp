// The gate's schedule: plans drawn from seeds, the policy that applies one,
// and the thread that runs the policy against the gate.
#include "gate_schedule.hpp"
#include "seeded_draws.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace race::gate {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 21> state_changing_calls = {
    "creat",     "rename", "renameat", "renameat2", "link",  "linkat",  "symlink",
    "symlinkat", "unlink", "unlinkat", "rmdir",     "mkdir", "mkdirat", "fsync",
    "fdatasync", "flock",  "fcntl",    "kill",      "tkill", "tgkill",  "pwrite64"};

bool is_write(std::string_view call) {
  return call == "write" || call == "writev" || call == "pwritev" || call == "pwritev2";
}

bool opens_to_change(const GatedCall &call) {
  const std::string_view detail = call.detail;
  return call.call.starts_with("open") && (detail.find("create") != std::string_view::npos ||
                                           detail.find("trunc") != std::string_view::npos ||
                                           detail.find("write") != std::string_view::npos);
}

} // namespace

Plan plan_for(std::uint64_t seed, const Settings &settings) {
  SeededDraws draws(seed);
  Plan plan;
  plan.seed = seed;
  plan.plain = draws.below(100) < static_cast<std::uint64_t>(settings.plain_share_percent);
  // A random order of depth - 1 ... depth - 2 + n: above every change
  // point's priority.
  for (std::size_t index = 0; index < actor_count; ++index) {
    plan.priorities.at(index) = settings.depth - 1 + static_cast<int>(index);
  }
  for (std::size_t index = actor_count; index > 1; --index) {
    std::swap(plan.priorities.at(index - 1), plan.priorities.at(draws.below(index)));
  }
  const int points = std::min(settings.depth - 1, settings.state_changes);
  while (static_cast<int>(plan.change_points.size()) < points) {
    const int point =
        1 + static_cast<int>(draws.below(static_cast<std::uint64_t>(settings.state_changes)));
    if (std::find(plan.change_points.begin(), plan.change_points.end(), point) ==
        plan.change_points.end()) {
      plan.change_points.push_back(point);
    }
  }
  std::sort(plan.change_points.begin(), plan.change_points.end());
  plan.listener_wait = static_cast<Plan::ListenerWait>(draws.below(3));
  plan.listener_looks_after_send = draws.below(2) == 0;
  return plan;
}

std::string plan_text(const Plan &plan) {
  if (plan.plain) {
    return "the case's own timing (plain share)";
  }
  std::string text = "priorities";
  for (std::size_t index = 0; index < actor_count; ++index) {
    text += std::string(index == 0 ? " " : ", ") +
            std::string(nemesis::name_of(static_cast<Actor>(index))) + " " +
            std::to_string(plan.priorities.at(index));
  }
  text += "; change points";
  for (std::size_t index = 0; index < plan.change_points.size(); ++index) {
    text += (index == 0 ? " " : ", ") + std::to_string(plan.change_points[index]);
  }
  if (plan.change_points.empty()) {
    text += " none";
  }
  switch (plan.listener_wait) {
  case Plan::ListenerWait::from_the_start:
    text += "; the listener waits from the start";
    break;
  case Plan::ListenerWait::after_its_take:
    text += "; the listener waits after its take";
    break;
  case Plan::ListenerWait::at_its_print:
    text += "; the listener waits at its print";
    break;
  }
  if (plan.listener_looks_after_send) {
    text += "; the listener looks after send's first change";
  }
  return text;
}

bool changes_state(const GatedCall &call) {
  if (call.call.starts_with("mkdir") && call.detail == "already there") {
    return false;
  }
  return std::find(state_changing_calls.begin(), state_changing_calls.end(), call.call) !=
             state_changing_calls.end() ||
         is_write(call.call) || opens_to_change(call);
}

std::chrono::milliseconds longest_hold(Actor actor) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(nemesis::longest_pause(actor));
}

Policy::Policy(Plan plan, Settings settings)
    : settings_(settings), plan_(std::move(plan)), priorities_(plan_.priorities) {}

void Policy::ended(Actor actor) {
  ended_.at(index(actor)) = true;
  if (running_ && running_->actor == actor) {
    running_.reset();
  }
}

void Policy::session_read() { session_read_ = true; }

void Policy::stop_ended() { stop_ended_ = true; }

void Policy::arrived(Actor actor, GatedCall call, Clock::time_point now) {
  came_.at(index(actor)) = true;
  if (running_ && running_->actor == actor) {
    running_.reset(); // it came back to the gate
  }
  held_.at(index(actor)).push_back({std::move(call), now});
}

std::vector<std::uint64_t> Policy::held_ids() const {
  std::vector<std::uint64_t> ids;
  for (const auto &calls : held_) {
    for (const Held &held : calls) {
      ids.push_back(held.call.id);
    }
  }
  return ids;
}

void Policy::vanished(std::uint64_t id) {
  for (auto &calls : held_) {
    std::erase_if(calls, [id](const Held &held) { return held.call.id == id; });
  }
}

bool Policy::may_hold(Actor actor) const {
  if (plan_.plain || ended_.at(index(actor))) {
    return false;
  }
  return actor != Actor::listener || (session_read_ && !stop_ended_);
}

bool Policy::overdue(Actor actor, const Held &held, Clock::time_point now) {
  return now - held.since >= longest_hold(actor);
}

bool Policy::keeps_others_back(Clock::time_point now, const WaitsElsewhere &waits_elsewhere) const {
  return running_ && now - running_->since < settings_.running_bound &&
         !waits_elsewhere(running_->process_id, running_->thread_id);
}

// Started is not enough: a slow tool's command may spend its first tens of
// milliseconds starting up before it makes a call.
bool Policy::yet_to_come(Actor actor) const {
  return !came_.at(index(actor)) && !ended_.at(index(actor));
}

bool Policy::yet_to_change(Actor actor) const {
  return !changed_.at(index(actor)) && !ended_.at(index(actor));
}

// Called when no actor keeps the others back, so a stop that holds no call
// at the gate waits elsewhere: for the listener, once it has asked. Its first
// changes may only take a lock, and the request comes after them.
bool Policy::stop_is_done_asking() const {
  const std::size_t stop = index(Actor::stop);
  return ended_.at(stop) || (changed_.at(stop) && held_.at(stop).empty());
}

bool Policy::outranked_by_one_yet_to_come(Actor actor, std::optional<Actor> except) const {
  for (std::size_t other = 0; other < actor_count; ++other) {
    const auto later = static_cast<Actor>(other);
    if (later != except && yet_to_come(later) && priority(later) > priority(actor)) {
      return true;
    }
  }
  return false;
}

bool Policy::waits_for_later_command(Actor actor) const {
  if (actor != Actor::listener) {
    return false;
  }
  switch (plan_.listener_wait) {
  case Plan::ListenerWait::from_the_start:
    // The hook check finds the message first only if the listener waits,
    // whatever the hook check's rank, until it has acted on what it found
    // (made its first change): a hook check that has come may still be
    // looking.
    return yet_to_change(Actor::hook_check) || outranked_by_one_yet_to_come(actor, std::nullopt);
  case Plan::ListenerWait::after_its_take:
    // Stop lands between its take and its look at what it took only if it
    // waits, whatever stop's rank, until stop has asked it to exit.
    return listener_changed_ &&
           (!stop_is_done_asking() || outranked_by_one_yet_to_come(actor, std::nullopt));
  case Plan::ListenerWait::at_its_print:
    // Only another consumer can come between what it read and its print:
    // stop would come too late to change what it prints, and waiting for it
    // costs the case's whole delivery wait.
    return listener_changed_ && changes_state(held_.at(index(actor)).front().call) &&
           outranked_by_one_yet_to_come(actor, Actor::stop);
  }
  return false;
}

bool Policy::first_change_of_send_is_next() const {
  const auto &calls = held_.at(index(Actor::send));
  return plan_.listener_looks_after_send && may_hold(Actor::listener) &&
         !changed_.at(index(Actor::send)) && !calls.empty() && changes_state(calls.front().call);
}

bool Policy::waits_for_the_listener(Actor actor) const {
  return actor == Actor::send && first_change_of_send_is_next() &&
         held_.at(index(Actor::listener)).empty();
}

std::optional<Actor> Policy::next_to_go() const {
  if (first_change_of_send_is_next() && !held_.at(index(Actor::listener)).empty()) {
    return Actor::send; // whatever its rank: the listener looks right after it
  }
  std::optional<Actor> best;
  for (std::size_t at = 0; at < actor_count; ++at) {
    const auto actor = static_cast<Actor>(at);
    if (held_.at(at).empty() || waits_for_later_command(actor) || waits_for_the_listener(actor)) {
      continue;
    }
    if (!best || priority(actor) > priority(*best)) {
      best = actor;
    }
  }
  return best;
}

Release Policy::let_go(Actor actor, std::size_t at, Clock::time_point now, bool scheduled) {
  auto &calls = held_.at(index(actor));
  Held held = std::move(calls.at(at));
  calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(at));
  if (scheduled) {
    running_ = Running{actor, held.call.process_id, held.call.thread_id, now};
  }
  if (changes_state(held.call)) {
    changed_.at(index(actor)) = true;
    if (actor == Actor::listener && session_read_) {
      listener_changed_ = true;
    }
    ++state_changes_;
    if (changes_made_ < plan_.change_points.size() &&
        state_changes_ == plan_.change_points[changes_made_]) {
      priorities_.at(index(actor)) = settings_.depth - 2 - static_cast<int>(changes_made_);
      ++changes_made_;
    }
  }
  return {std::move(held.call), actor, held.since};
}

std::vector<Release> Policy::decide(Clock::time_point now, const WaitsElsewhere &waits_elsewhere) {
  std::vector<Release> releases;
  // Out of their windows, or held as long as their window allows: they go.
  for (std::size_t at = 0; at < actor_count; ++at) {
    const auto actor = static_cast<Actor>(at);
    const bool free = !may_hold(actor);
    for (std::size_t call = 0; call < held_.at(at).size();) {
      if (free || overdue(actor, held_.at(at)[call], now)) {
        releases.push_back(let_go(actor, call, now, !free));
      } else {
        ++call;
      }
    }
  }
  if (!releases.empty() || keeps_others_back(now, waits_elsewhere)) {
    return releases;
  }
  if (const auto actor = next_to_go()) {
    const Held &next = held_.at(index(*actor)).front();
    if (!changes_state(next.call) || now - next.since >= settings_.settle) {
      releases.push_back(let_go(*actor, 0, now, true));
    }
  }
  return releases;
}

std::vector<Release> Policy::release_all() {
  std::vector<Release> releases;
  for (std::size_t at = 0; at < actor_count; ++at) {
    for (Held &held : held_.at(at)) {
      releases.push_back({std::move(held.call), static_cast<Actor>(at), held.since});
    }
    held_.at(at).clear();
  }
  return releases;
}

std::optional<Actor> Scheduler::actor_of(std::size_t number) {
  if (number == 0 || number > actor_count) {
    return std::nullopt;
  }
  return static_cast<Actor>(number - 1);
}

Scheduler::Scheduler(CallSource &source, Plan plan, Settings settings, CallLog log)
    : source_(source), log_(std::move(log)), policy_(std::move(plan), settings),
      thread_([this] { run(); }) {}

Scheduler::~Scheduler() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  source_.open_wide();
  source_.wake();
  thread_.join();
}

void Scheduler::started(Actor actor) {
  const std::lock_guard lock(mutex_);
  if (actor == Actor::listener) {
    // Free until the session has been read: the case's fixed wait for
    // info.json tolerates no delay.
    source_.hold(number_of(actor), false);
  }
}

void Scheduler::ending(Actor actor) {
  const std::lock_guard lock(mutex_);
  policy_.ended(actor);
  source_.hold(number_of(actor), false);
  source_.wake();
}

void Scheduler::session_read() {
  const std::lock_guard lock(mutex_);
  policy_.session_read();
  source_.hold(number_of(Actor::listener), true);
}

void Scheduler::stop_ended() {
  const std::lock_guard lock(mutex_);
  policy_.stop_ended();
  source_.hold(number_of(Actor::listener), false);
  source_.wake();
}

void Scheduler::open_wide() {
  const std::lock_guard lock(mutex_);
  wide_open_ = true;
  for (const Release &release_now : policy_.release_all()) {
    release(release_now);
  }
  source_.open_wide();
  source_.wake();
}

void Scheduler::take(const GatedCall &call, Clock::time_point now) {
  const auto actor = actor_of(call.command);
  if (!actor || wide_open_ || stopping_) {
    release({call, actor.value_or(Actor::listener), now});
    return;
  }
  policy_.arrived(*actor, call, now);
}

void Scheduler::release(const Release &release) {
  std::string result;
  try {
    result = source_.let_go(release.call.id);
  } catch (const std::exception &error) {
    result = std::string("failed: ") + error.what();
  }
  if (log_ && actor_of(release.call.command)) {
    log_({release.actor, Clock::now(), release.held_since, release.call.call, release.call.target,
          release.call.detail, std::move(result)});
  }
}

void Scheduler::run() {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    // Every call that has come, before deciding: the decision is the same
    // however the calls were spread over the polls.
    std::vector<GatedCall> calls;
    for (auto call = source_.next(Clock::now() + 1ms); call; call = source_.next(Clock::now())) {
      calls.push_back(std::move(*call));
    }
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (const GatedCall &call : calls) {
      take(call, now);
    }
    if (stopping_) {
      return;
    }
    for (const std::uint64_t id : policy_.held_ids()) {
      if (!source_.still_held(id)) {
        policy_.vanished(id);
      }
    }
    const auto waits_elsewhere = [this](std::uint32_t process_id, std::uint32_t thread_id) {
      return source_.waits_elsewhere(process_id, thread_id);
    };
    for (const Release &release_now : policy_.decide(now, waits_elsewhere)) {
      release(release_now);
    }
  }
}

} // namespace race::gate
