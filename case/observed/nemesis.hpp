// The nemesis: while the race case runs, it pauses and resumes the tool's
// commands (the listener, send, the hook check, stop) at moments and for
// lengths drawn from a seed, so that over many runs the tool's actors meet in
// every order the case allows, not only in the one its fixed timing gives.
//
// A schedule is drawn whole from the seed before the run (so a seed replays
// it); its steps are anchored to what the case does (a command's start, a
// phase's end, the listener's first line), and the engine applies them as
// those events come, within the windows that a sound tool tolerates:
//
//   listener    from the session's read (info.json) until stop starts; a
//               pause still on when stop starts ends soon after (the
//               schedule's release); at most 3 s
//   send, the   while they run; at most 500 ms
//   hook check,
//   stop
//
// Every pause ends: at its length, at the bound of its window, when its
// command is about to be killed or was reaped, and when the nemesis ends.
//
// A schedule's moments follow the tool's pace: a tool whose commands spend
// 80 ms starting up is paused later into them and held longer than one that
// runs in a millisecond. A plan that cannot land inside its window at that
// pace is left out, and the schedule names it. One seed in ten gets no
// pause at all, so that the hunt never hides what the case's own timing
// shows.
#pragma once

#include <race/case/stream_hook_race.hpp>
#include <race/case/timeline.hpp>
#include <race/support/process.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace race::nemesis {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

enum class Actor : std::size_t { listener, send, hook_check, stop };
inline constexpr std::size_t actor_count = 4;

// The actor's name as the case tells it ("listener", "send", "hook-check",
// "stop"); the actor of a name, none for another name.
std::string_view name_of(Actor actor);
std::optional<Actor> actor_named(std::string_view name);

// What sets a step off.
struct Trigger {
  enum class Kind { started, phase_ended, first_line };
  Kind kind = Kind::started;
  Actor actor = Actor::listener;     // started: whose start
  CasePhase phase = CasePhase::send; // phase_ended: which phase
};

// One thing to do, some time after its trigger: pause, resume, or let a
// paused actor go for a moment and pause it again (timed on the nemesis's
// own thread, so that its wake-up does not blur the moment).
struct Step {
  enum class Action { pause, resume, let_go };
  Trigger trigger;
  Micros delay{0};
  Actor actor = Actor::listener;
  Action action = Action::pause;
  Micros moment{0}; // let_go: for how long
};

// How fast the tool is: each command's time from its start to its exit,
// and the listener's time from send's start to its print of the message.
// The defaults are those of a compiled tool that runs a command in a
// millisecond or two.
struct ToolPace {
  Micros send{1500};
  Micros hook_check{1500};
  Micros stop{2000};
  Micros print{1000};

  bool operator==(const ToolPace &) const = default;
};

// "send:MS,hook-check:MS,stop:MS,print:MS" (milliseconds, fractions
// allowed, each name at most once, a name left out keeps its default).
// Throws std::invalid_argument, saying what is wrong, for anything else.
ToolPace pace_from_text(std::string_view text);
// The pace as pace_from_text reads it.
std::string pace_text(const ToolPace &pace);

struct Schedule {
  std::uint64_t seed = 0;
  std::string plan; // what it sets out to do, with its figures, for people
  std::vector<Step> steps;
  // How soon after stop has started a paused listener is let go.
  Micros listener_release{0};
  // The plans that cannot land in their windows at the tool's pace, by name.
  std::vector<std::string> left_out;
};

// One seed in this many gets no pause: the case's own timing.
inline constexpr std::uint64_t plain_share = 10;

// The schedule that the seed gives at the tool's pace; the same seed and
// pace always give the same one.
Schedule schedule_for(std::uint64_t seed, const ToolPace &pace = {});

// The longest pause each actor may get.
Micros longest_pause(Actor actor);

// A pause that was applied: its start and its length, from the nemesis's
// start.
struct AppliedPause {
  Actor actor = Actor::listener;
  std::uint32_t process_id = 0;
  Clock::time_point start;
  Clock::time_point end;
};

// Applies a schedule to one run of the case. Events come from the case's
// threads; the timed steps run on a thread of its own. Every call is safe
// from any thread; none throws.
class Engine {
public:
  using PauseLog = std::function<void(const AppliedPause &pause)>;
  Engine(Schedule schedule, PauseLog log);
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;
  // Resumes whatever is paused, then stops.
  ~Engine();

  void started(Actor actor, std::uint32_t process_id, PauseControl pause);
  void ending(Actor actor);
  void phase_ended(CasePhase phase);
  void line_read();

private:
  struct Due {
    Actor actor;
    Step::Action action;
    Micros moment{0};
    // A bound's resume ends only the pause it was set for.
    std::optional<std::uint64_t> pause_number;
  };
  struct Process {
    std::uint32_t process_id = 0;
    PauseControl control;
    std::optional<Clock::time_point> paused_since;
    std::uint64_t pause_number = 0;
  };

  void fire(const Trigger &trigger, Clock::time_point now);
  void apply_now(const Due &due, Clock::time_point now);
  void pause(Actor actor, Process &process, Clock::time_point now);
  void resume(Actor actor, Process &process, Clock::time_point now);
  bool may_pause(Actor actor) const;
  void run();

  const Schedule schedule_;
  const PauseLog log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, Due> due_;
  std::array<std::optional<Process>, actor_count> processes_;
  bool session_read_ = false;
  bool stop_started_ = false;
  bool line_seen_ = false;
  bool ending_ = false;
  std::thread thread_;
};

} // namespace race::nemesis
