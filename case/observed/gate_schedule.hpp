// A seeded schedule for the calls held at the system-call gate: the tool's
// actors (the listener, send, the hook check, stop) get random priorities,
// and at a few random points among the calls that change what others see,
// the actor that made the call drops below every other. One actor runs at a
// time; at each decision the highest-priority actor waiting at the gate goes.
//
// Nothing waits for ever: an actor that has not come back to the gate within
// the running bound, or that waits in the kernel elsewhere, no longer keeps
// the others back, and every held call goes within its window:
//
//   listener    goes freely until the case has read info.json; from then
//               until stop has ended it may be held up to 3 s a call, also
//               for a later command where the plan says (see
//               Plan::listener_wait), so that the hook check finds the
//               message first, or stop or a hook check lands between its
//               take and its print
//   send, the   while they run, up to 500 ms a call; where the plan says
//   hook check, (see Plan::listener_looks_after_send), send's first change
//   stop        also waits for the listener to come to the gate, and then
//               goes before it
//
// A seed gives the same plan; against a tool that makes its calls in the
// same order, the same decisions.
#pragma once

#include "nemesis.hpp"

#include <race/support/syscall_gate.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace race::gate {

using Clock = std::chrono::steady_clock;
using nemesis::Actor;
using nemesis::actor_count;

struct Settings {
  // The depth of the orderings aimed at: depth - 1 change points.
  int depth = 3;
  // Over how many of the first state-changing calls the change points fall:
  // few enough that one lands on a take of the listener's often, which with
  // the stand-in comes about seventh (send makes six).
  int state_changes = 8;
  // How long a let-go actor counts as running before others may go.
  std::chrono::milliseconds running_bound{20};
  // How long a call that changes state waits at the least before it goes,
  // so that the actors woken by the call before it have come to the gate
  // as well: without it, the actor that made a change is back at the gate
  // microseconds later and alone there, and goes on as if nobody raced it.
  std::chrono::microseconds settle{2000};
  // The share of seeds that keep the case's own timing.
  int plain_share_percent = 10;
};

struct Plan {
  std::uint64_t seed = 0;
  bool plain = false; // the case's own timing: nothing held
  // Each actor's priority (higher goes first), by Actor; all at least
  // depth - 1, all different.
  std::array<int, actor_count> priorities{};
  // The numbers (from 1, rising) of the state-changing calls after which
  // their actor drops: after the i-th, to depth - 2 - i.
  std::vector<int> change_points;
  // Where the listener waits for an outranking command that has made no
  // call yet. Each reaches orders that the others cannot: from the start of
  // its window (it comes late, and the hook check finds the message first),
  // once it has taken a message at any call (stop lands before it looks at
  // what it took), or once it has taken one only at its changes (its print:
  // another consumer comes between its reading and its print).
  enum class ListenerWait { from_the_start, after_its_take, at_its_print };
  ListenerWait listener_wait = ListenerWait::from_the_start;
  // Whether send's first change waits until the listener has come to the
  // gate, and then goes before it: the listener looks right after it. The
  // listener wakes on its own clock, and a message that is visible before it
  // is whole is visible only briefly.
  bool listener_looks_after_send = false;
};

// The plan that the seed gives; the same seed always gives the same one.
Plan plan_for(std::uint64_t seed, const Settings &settings);

// The plan for people: "priorities listener 5, send 3, hook-check 4, stop 6;
// change points 2, 9", or "the case's own timing (plain share)".
std::string plan_text(const Plan &plan);

// Whether a call changes what other actors can see (creating, renaming,
// linking, removing, writing, flushing, locking, signalling), as against
// only looking.
bool changes_state(const GatedCall &call);

// The longest an actor's call may be held.
std::chrono::milliseconds longest_hold(Actor actor);

// A call that the policy lets go, and why it held it that long.
struct Release {
  GatedCall call;
  Actor actor = Actor::listener;
  Clock::time_point held_since;
};

// The decisions, with the time given: no clock and no gate of its own, so
// that a table of cases can drive it.
class Policy {
public:
  using WaitsElsewhere = std::function<bool(std::uint32_t process_id, std::uint32_t thread_id)>;

  Policy(Plan plan, Settings settings);

  // The case's events that open and close windows.
  void ended(Actor actor);
  void session_read();
  void stop_ended();

  // A call came to the gate and is held.
  void arrived(Actor actor, GatedCall call, Clock::time_point now);
  // The calls it holds, and one of them that is no longer held (its thread
  // was killed).
  std::vector<std::uint64_t> held_ids() const;
  void vanished(std::uint64_t id);

  // The calls to let go now, in order.
  std::vector<Release> decide(Clock::time_point now, const WaitsElsewhere &waits_elsewhere);

  // Every held call, for the case's end.
  std::vector<Release> release_all();

  // The actor's priority now.
  int priority(Actor actor) const { return priorities_.at(index(actor)); }

private:
  struct Held {
    GatedCall call;
    Clock::time_point since;
  };
  struct Running {
    Actor actor;
    std::uint32_t process_id;
    std::uint32_t thread_id;
    Clock::time_point since;
  };
  static std::size_t index(Actor actor) { return static_cast<std::size_t>(actor); }

  bool may_hold(Actor actor) const;
  static bool overdue(Actor actor, const Held &held, Clock::time_point now);
  bool keeps_others_back(Clock::time_point now, const WaitsElsewhere &waits_elsewhere) const;
  bool yet_to_come(Actor actor) const;
  bool yet_to_change(Actor actor) const;
  bool stop_is_done_asking() const;
  bool outranked_by_one_yet_to_come(Actor actor, std::optional<Actor> except) const;
  bool waits_for_later_command(Actor actor) const;
  bool first_change_of_send_is_next() const;
  bool waits_for_the_listener(Actor actor) const;
  std::optional<Actor> next_to_go() const;
  Release let_go(Actor actor, std::size_t at, Clock::time_point now, bool scheduled);

  const Settings settings_;
  const Plan plan_;
  std::array<int, actor_count> priorities_;
  std::array<std::vector<Held>, actor_count> held_;
  std::array<bool, actor_count> ended_{};
  std::array<bool, actor_count> came_{};    // made a call at the gate
  std::array<bool, actor_count> changed_{}; // made a state-changing call
  bool listener_changed_ = false;           // made a change since the session was read
  bool session_read_ = false;
  bool stop_ended_ = false;
  std::optional<Running> running_;
  int state_changes_ = 0;
  std::size_t changes_made_ = 0;
};

// Where held calls come from and go back to: the system-call gate, or a
// stand-in for it in tests.
class CallSource {
public:
  CallSource() = default;
  CallSource(const CallSource &) = delete;
  CallSource &operator=(const CallSource &) = delete;
  virtual ~CallSource() = default;

  virtual std::optional<GatedCall> next(Clock::time_point deadline) = 0;
  virtual std::string let_go(std::uint64_t id) = 0;
  virtual bool still_held(std::uint64_t id) const = 0;
  virtual void wake() = 0;
  virtual void hold(std::size_t number, bool gated) = 0;
  virtual void open_wide() = 0;
  virtual bool waits_elsewhere(std::uint32_t process_id, std::uint32_t thread_id) const = 0;
};

// A call that went on, for the timeline.
struct LetGoCall {
  Actor actor = Actor::listener;
  Clock::time_point at;
  Clock::time_point held_since;
  std::string call;
  std::string target;
  std::string detail;
  std::string result;
};

// Runs the policy against a source on a thread of its own, polling about
// every millisecond. The command numbers that the source gives are the
// actors' (see number_of). Every call is safe from any thread; none throws.
class Scheduler {
public:
  using CallLog = std::function<void(const LetGoCall &call)>;

  // The command number an actor's command is started under, and back.
  static std::size_t number_of(Actor actor) { return static_cast<std::size_t>(actor) + 1; }
  static std::optional<Actor> actor_of(std::size_t number);

  Scheduler(CallSource &source, Plan plan, Settings settings, CallLog log);
  Scheduler(const Scheduler &) = delete;
  Scheduler &operator=(const Scheduler &) = delete;
  // Opens the source wide, then stops.
  ~Scheduler();

  void started(Actor actor);
  void ending(Actor actor);
  void session_read();
  void stop_ended();
  // Lets every held call go, and every later one, from now on.
  void open_wide();

private:
  void run();
  void take(const GatedCall &call, Clock::time_point now);
  void release(const Release &release);

  CallSource &source_;
  const CallLog log_;
  std::mutex mutex_;
  Policy policy_;
  bool wide_open_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace race::gate
