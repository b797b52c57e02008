// The gate's schedule: plans replay from their seeds; the policy lets the
// highest-priority waiting actor go, one at a time, within the case's
// windows, and keeps no actor waiting for ever; and the scheduler, run
// against a tool that makes its calls in a fixed order, makes the same
// decisions for the same seed.
#include "gate_schedule.hpp"
#include "observed_fixture.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/case/timeline.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>
#include <race/support/syscall_gate.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace race::testing {
namespace {

using namespace std::chrono_literals;
using gate::Actor;
using gate::Clock;

// The seeds are the fixed numbers 0 to 999 and each plan follows from its seed, so the shares
// counted here are the same in every run and the bounds cannot fail by chance.
TEST(GatePlan, ASeedGivesTheSamePlanWithinTheSettings) {
  const gate::Settings settings;
  int plain = 0;
  int listener_looks_after_send = 0;
  std::set<std::string> distinct;
  constexpr int seeds = 1000;
  for (std::uint64_t seed = 0; seed < seeds; ++seed) {
    const gate::Plan plan = gate::plan_for(seed, settings);
    // Two plans made separately from one seed are compared by their text, which is also what a
    // timeline records.
    ASSERT_EQ(gate::plan_text(plan), gate::plan_text(gate::plan_for(seed, settings)));
    plain += plan.plain ? 1 : 0;
    listener_looks_after_send += plan.listener_looks_after_send ? 1 : 0;
    distinct.insert(gate::plan_text(plan));
    // Sorted in a copy, because the plan is const and its order carries the meaning: one place for
    // each actor.
    auto priorities = plan.priorities;
    std::sort(priorities.begin(), priorities.end());
    // The values are 2 to 5, each used once, so two actors never have the same rank at the start.
    EXPECT_EQ(priorities, (std::array<int, 4>{2, 3, 4, 5})) << seed;
    ASSERT_EQ(plan.change_points.size(), 2U) << seed;
    // Strictly rising, so no state change is used as a change point twice.
    EXPECT_LT(plan.change_points[0], plan.change_points[1]) << seed;
    EXPECT_GE(plan.change_points[0], 1) << seed;
    // Counting starts at 1 for the first state change, and the last one counted is a valid choice.
    EXPECT_LE(plan.change_points[1], settings.state_changes) << seed;
  }
  // With 1000 seeds, more than 50 and fewer than 150 plans must be plain ones. For the flag
  // counted below, the bounds are 400 and 600.
  EXPECT_GT(plain, seeds * 5 / 100);
  EXPECT_LT(plain, seeds * 15 / 100);
  EXPECT_GT(listener_looks_after_send, seeds * 40 / 100);
  EXPECT_LT(listener_looks_after_send, seeds * 60 / 100);
  // 24 orders of priority times 66 pairs of change points, and the plain.
  EXPECT_GT(distinct.size(), 500U);
}

TEST(GatePlan, FewerStateChangesThanChangePointsTakesThemAll) {
  // With two state changes to choose from there is one possible answer, 1 and 2. Drawing distinct
  // numbers until the requested count was reached would never end here.
  const gate::Plan plan = gate::plan_for(7, {.depth = 4, .state_changes = 2});
  EXPECT_EQ(plan.change_points, (std::vector<int>{1, 2}));
}

TEST(GatePlan, OnlyCallsThatOthersCanSeeChangeState) {
  // The name of the call is not enough. An openat counts when its detail says create or write and
  // not when it says read, and a mkdirat that found the folder already there changed nothing.
  // Output and signals count, since other actors can react to both.
  const std::vector<std::pair<GatedCall, bool>> cases = {
      {{.call = "renameat2", .target = "inbox/M", .detail = "to claimed/M"}, true},
      {{.call = "unlinkat", .target = "claimed/M", .detail = ""}, true},
      {{.call = "write", .target = "stdout", .detail = ""}, true},
      {{.call = "kill", .target = "process 12", .detail = "signal 15"}, true},
      {{.call = "openat", .target = "inbox/M", .detail = "create exclusive"}, true},
      {{.call = "openat", .target = "inbox/M", .detail = "write"}, true},
      {{.call = "openat", .target = "inbox/M", .detail = "read"}, false},
      {{.call = "getdents64", .target = "inbox", .detail = ""}, false},
      {{.call = "mkdirat", .target = "inbox", .detail = ""}, true},
      {{.call = "mkdirat", .target = "inbox", .detail = "already there"}, false},
  };
  // The detail is printed on failure because several cases share the same call name.
  for (const auto &[call, changes] : cases) {
    EXPECT_EQ(gate::changes_state(call), changes) << call.call << " " << call.detail;
  }
}

// One step of a policy's script, at a time from the start.
struct Step {
  enum class Kind { arrive, decide, session_read, stop_ended, end };
  // Counted from a start time taken once per case. Only arrive and decide steps use it; for the
  // other kinds it just shows the reader where the event falls.
  int at_ms = 0;
  Kind kind = Kind::decide;
  Actor actor = Actor::listener;
  std::string call;     // arrive: the call; "detail" after a space
  std::string expected; // decide: the actors let go, by name, comma-separated
};

// The default is a call that only looks, for cases in which the order of the actors matters and
// the call itself does not.
Step arrive(int at_ms, Actor actor, std::string call = "openat read") {
  return {at_ms, Step::Kind::arrive, actor, std::move(call), {}};
}
Step decide(int at_ms, std::string expected) {
  return {at_ms, Step::Kind::decide, Actor::listener, {}, std::move(expected)};
}
// Takes no time, as the policy is told of this event without one.
Step session_read() { return {0, Step::Kind::session_read, Actor::listener, {}, {}}; }
Step stop_ended(int at_ms) { return {at_ms, Step::Kind::stop_ended, Actor::listener, {}, {}}; }
Step end(int at_ms, Actor actor) { return {at_ms, Step::Kind::end, actor, {}, {}}; }

constexpr Actor listener = Actor::listener;
constexpr Actor send = Actor::send;
constexpr Actor hook_check = Actor::hook_check;
constexpr Actor stop = Actor::stop;

// Among the priorities the larger number goes first. The members with defaults come last, so a
// case names them only as far as the one it needs; that is why some cases repeat defaults such as
// 20ms and 0ms.
struct PolicyCase {
  const char *what;
  std::array<int, 4> priorities; // listener, send, hook check, stop
  std::vector<int> change_points;
  std::vector<Step> steps;
  // One answer for every thread asked about: whether an actor that was let go is now waiting
  // somewhere other than at the gate, and so keeps nobody back.
  bool waits_elsewhere = false;
  // How long an actor that was let go keeps the others back when it does not return to the gate.
  std::chrono::milliseconds running_bound{20};
  // How long a state change is held so that actors it may have woken can arrive first. Zero turns
  // this off for the cases that test something else.
  std::chrono::microseconds settle{0};
  gate::Plan::ListenerWait listener_wait = gate::Plan::ListenerWait::at_its_print;
  bool listener_looks_after_send = false;
};

// Puts the session event first. Until it has happened the listener goes freely, and the rule a
// case is about would not come into play.
std::vector<Step> after_session_read(std::vector<Step> steps) {
  std::vector<Step> all = {session_read()};
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

// Splits the text at the first space: "renameat2 to claimed/M" becomes the call "renameat2" with
// the detail "to claimed/M". Process and thread ids are derived from the actor, so each actor
// looks like one process with one thread.
GatedCall call_of(const std::string &text, std::uint64_t id, Actor actor) {
  const auto space = text.find(' ');
  // Without a space the detail has to be set to empty by hand. Adding 1 to npos gives 0, and
  // substr would then return the whole text as the detail.
  return {.id = id,
          .command = gate::Scheduler::number_of(actor),
          .process_id = 100 + static_cast<std::uint32_t>(actor),
          .thread_id = 100 + static_cast<std::uint32_t>(actor),
          .call = text.substr(0, space),
          .target = "inbox/M",
          .detail = space == std::string::npos ? "" : text.substr(space + 1)};
}

// Keeps the order of the releases, and names an actor twice when two of its calls go together, as
// in "listener,listener". An empty result means that nobody was let go.
std::string names_of(const std::vector<gate::Release> &releases) {
  std::string names;
  for (const gate::Release &release : releases) {
    if (!names.empty()) {
      names += ',';
    }
    names += nemesis::name_of(release.actor);
  }
  return names;
}

TEST(GatePolicy, LetsTheRightActorGoWithinTheWindows) {
  // Two cases traced, both with a running bound of 20 ms. In the one about one actor at a time,
  // send goes at 0 and does not come back, so the listener is still held at 19 and goes at 20. In
  // the one about stop's changes, stop makes changes at 50, 51 and 53, and each starts the quiet
  // time again: the listener is held at 72 and goes at 73, which is 53 plus 20.
  const std::vector<PolicyCase> cases = {
      {"the highest-priority waiting actor goes",
       {2, 5, 3, 4},
       {},
       after_session_read({arrive(0, listener), arrive(0, send), decide(0, "send")})},
      {"one actor at a time, until the running bound has passed",
       {4, 5, 3, 2},
       {},
       after_session_read({arrive(0, listener), arrive(0, send), decide(0, "send"), decide(19, ""),
                           decide(20, "listener")})},
      {"an actor that came back to the gate goes again before a lower one",
       {2, 5, 3, 4},
       {},
       after_session_read({arrive(0, listener), arrive(0, send), decide(0, "send"), arrive(3, send),
                           decide(3, "send")})},
      {"an actor that waits elsewhere keeps nobody back",
       {4, 5, 3, 2},
       {},
       after_session_read(
           {arrive(0, listener), arrive(0, send), decide(0, "send"), decide(1, "listener")}),
       true},
      {"the listener goes freely until the session has been read",
       {2, 5, 3, 4},
       {},
       {arrive(0, listener), decide(0, "listener"), arrive(1, listener), decide(1, "listener")}},
      {"a plan that has it wait from the start holds even its first look",
       {2, 5, 3, 4},
       {},
       {session_read(), arrive(0, listener), decide(0, ""), decide(2999, ""),
        decide(3000, "listener")},
       false,
       20ms,
       0ms,
       gate::Plan::ListenerWait::from_the_start},
      {"from the start, the listener waits for the hook check whatever its rank, until the "
       "hook check has acted on what it found",
       {5, 3, 2, 4},
       {},
       after_session_read({arrive(0, listener), decide(0, ""), arrive(10, hook_check),
                           decide(10, "hook-check"), decide(11, ""),
                           arrive(12, hook_check, "write 4 bytes"), decide(12, "hook-check"),
                           decide(13, "listener")}),
       true,
       20ms,
       0ms,
       gate::Plan::ListenerWait::from_the_start},
      {"unless the plan has it wait at any call after its take",
       {2, 5, 3, 4},
       {},
       {session_read(), arrive(0, listener, "renameat2 to claimed/M"), decide(0, "listener"),
        arrive(1, listener), decide(1, ""), decide(3001, "listener")},
       false,
       20ms,
       0ms,
       gate::Plan::ListenerWait::after_its_take},
      {"once it has taken a message, the listener waits for a later command that outranks it, "
       "up to 3 s",
       {2, 5, 3, 4},
       {},
       {session_read(), arrive(0, listener, "renameat2 to claimed/M"), decide(0, "listener"),
        arrive(1, listener, "write 4 bytes"), decide(1, ""), decide(3000, ""),
        decide(3001, "listener")}},
      {"after its take, the listener's looks are not held for a later command",
       {2, 5, 3, 4},
       {},
       {session_read(), arrive(0, listener, "renameat2 to claimed/M"), decide(0, "listener"),
        arrive(1, listener), decide(1, "listener")}},
      {"before it has changed anything, a later command keeps the listener back in no way",
       {2, 5, 3, 4},
       {},
       {session_read(), arrive(0, listener), decide(0, "listener")}},
      {"a command that has made no call yet and outranks it keeps the listener back as well",
       {4, 2, 3, 5},
       {},
       {session_read(), end(0, hook_check), arrive(0, listener, "renameat2 to claimed/M"),
        decide(80, ""), arrive(90, stop), decide(90, "stop"), decide(110, "listener")},
       false,
       20ms,
       0ms,
       gate::Plan::ListenerWait::from_the_start},
      {"after its take, the listener waits for stop whatever its rank, until stop has asked it "
       "to exit",
       {5, 3, 4, 2},
       {},
       {session_read(), end(0, send), end(0, hook_check),
        arrive(0, listener, "renameat2 to claimed/M"), decide(0, "listener"), arrive(1, listener),
        decide(1, ""), arrive(50, stop), decide(50, "stop"), decide(80, ""),
        arrive(90, stop, "openat create"), decide(90, "stop"), decide(110, "listener")},
       false,
       20ms,
       0ms,
       gate::Plan::ListenerWait::after_its_take},
      {"and stop asks only once it has made its changes and gone quiet: its first change may "
       "only take a lock",
       {5, 3, 4, 2},
       {},
       {session_read(), end(0, send), end(0, hook_check),
        arrive(0, listener, "renameat2 to claimed/M"), decide(0, "listener"), arrive(1, listener),
        decide(1, ""), arrive(50, stop, "flock exclusive"), decide(50, "stop"),
        arrive(51, stop, "openat create exclusive"), decide(51, "stop"), decide(52, ""),
        arrive(53, stop, "write 1 bytes"), decide(53, "stop"), decide(72, ""),
        decide(73, "listener")},
       false,
       20ms,
       0ms,
       gate::Plan::ListenerWait::after_its_take},
      {"at its print, the listener waits for no stop: only another consumer can come between "
       "its reading and its print",
       {2, 3, 4, 5},
       {},
       {session_read(), end(0, send), end(0, hook_check),
        arrive(0, listener, "renameat2 to claimed/M"), decide(0, "listener"),
        arrive(1, listener, "write 4 bytes"), decide(1, "listener")}},
      {"meanwhile the next waiting actor goes",
       {4, 2, 3, 5},
       {},
       {session_read(), arrive(0, listener, "renameat2 to claimed/M"), decide(0, "listener"),
        arrive(1, listener, "write 4 bytes"), arrive(1, hook_check), decide(1, "hook-check"),
        decide(31, "")},
       false,
       20ms,
       0ms,
       gate::Plan::ListenerWait::after_its_take},
      {"a later command that ranks below the listener keeps it back in no way",
       {5, 3, 4, 2},
       {},
       {session_read(), arrive(0, listener), arrive(0, hook_check), decide(0, "listener")}},
      {"once stop has ended the listener goes freely",
       {2, 5, 3, 4},
       {},
       after_session_read({arrive(0, listener), arrive(0, send), decide(0, "send"), end(1, send),
                           arrive(2, hook_check), decide(2, "hook-check"), stop_ended(4),
                           arrive(4, listener), decide(4, "listener,listener")})},
      {"an ended actor's calls go at once",
       {5, 2, 3, 4},
       {},
       after_session_read({arrive(0, listener), decide(0, "listener"), arrive(1, hook_check),
                           decide(1, ""), end(2, hook_check), decide(2, "hook-check")})},
      {"other actors are held at most 500 ms a call",
       {5, 2, 3, 4},
       {},
       after_session_read({arrive(0, listener), decide(0, "listener"), arrive(0, send),
                           decide(499, ""), decide(500, "send")}),
       false,
       10s},
      {"the listener is held at most 3 s a call",
       {2, 5, 3, 4},
       {},
       after_session_read({arrive(0, send), decide(0, "send"), arrive(0, listener),
                           decide(2999, ""), decide(3000, "listener")}),
       false,
       10s},
      {"a change waits for the actors it may have woken, and one that outranks it goes first",
       {5, 4, 3, 2},
       {},
       after_session_read({arrive(0, send, "write 4 bytes"), decide(0, ""), decide(1, ""),
                           arrive(1, listener), decide(1, "listener"), decide(21, "send")}),
       false,
       20ms,
       2ms},
      {"a change that no other actor came for goes once it has settled",
       {5, 4, 3, 2},
       {},
       after_session_read({arrive(0, send, "write 4 bytes"), decide(1, ""), decide(2, "send")}),
       false,
       20ms,
       2ms},
      {"where the plan has the listener look after send's first change, that change waits "
       "for the listener to come to the gate, then goes before it whatever its rank",
       {5, 2, 3, 4},
       {},
       after_session_read({arrive(0, send, "openat read"), decide(0, "send"),
                           arrive(1, send, "openat create exclusive"), decide(1, ""),
                           decide(60, ""), arrive(70, listener), decide(70, "send"),
                           decide(71, "listener")}),
       true,
       20ms,
       0ms,
       gate::Plan::ListenerWait::after_its_take,
       true},
      {"send's later changes wait for no listener, and its first waits no longer than 500 ms",
       {5, 2, 3, 4},
       {},
       after_session_read({arrive(0, send, "openat create exclusive"), decide(499, ""),
                           decide(500, "send"), arrive(501, send, "write 4 bytes"),
                           decide(501, "send")}),
       true,
       20ms,
       0ms,
       gate::Plan::ListenerWait::after_its_take,
       true},
      {"at a change point the actor drops below every other",
       {4, 5, 3, 2},
       {1},
       after_session_read({arrive(0, listener), arrive(0, send, "renameat2 to claimed/M"),
                           decide(0, "send"), arrive(1, send), decide(1, "listener")})},
      {"calls that only look are no change points",
       {4, 5, 3, 2},
       {1},
       after_session_read({arrive(0, listener), arrive(0, send, "openat read"), decide(0, "send"),
                           arrive(1, send), decide(1, "send")})},
      {"the second change point drops its actor below the first's",
       {4, 5, 3, 2},
       {1, 2},
       after_session_read({arrive(0, listener), arrive(0, send, "renameat2 to claimed/M"),
                           decide(0, "send"), arrive(1, send), decide(1, "listener"),
                           arrive(1, listener, "unlinkat"), decide(21, "listener"),
                           arrive(22, listener), decide(22, "send")})},
  };
  // Limits on holding count from the arrival of a call and not from the start of the case. A
  // listener's write that arrives at 1 is still held at 3000 and goes at 3001. The last case moves
  // ranks twice: send makes the first change and drops below the listener, then the listener makes
  // the second change and drops below send, which goes at 22.
  for (const PolicyCase &test : cases) {
    SCOPED_TRACE(test.what);
    // Written out by hand instead of drawn from a seed, so that each case fixes exactly the ranks
    // and change points it needs.
    gate::Plan plan{.seed = 0,
                    .plain = false,
                    .priorities = test.priorities,
                    .change_points = test.change_points,
                    .listener_wait = test.listener_wait,
                    .listener_looks_after_send = test.listener_looks_after_send};
    // A new policy for each case, as it remembers ranks, calls and events from one step to the
    // next.
    gate::Policy policy(plan, {.running_bound = test.running_bound, .settle = test.settle});
    // The one reading of the real clock. Every later time is this plus an offset, so no case
    // sleeps, and limits can be tested to the millisecond.
    const auto t0 = Clock::now();
    std::uint64_t id = 0;
    // The ids are ignored, because a case has one answer for everybody.
    const auto waits_elsewhere = [&test](std::uint32_t, std::uint32_t) {
      return test.waits_elsewhere;
    };
    for (const Step &step : test.steps) {
      const auto at = t0 + std::chrono::milliseconds(step.at_ms);
      switch (step.kind) {
      case Step::Kind::arrive:
        // Ids count up from 1 within a case, so two waiting calls of one actor remain distinct.
        policy.arrived(step.actor, call_of(step.call, ++id, step.actor), at);
        break;
      case Step::Kind::session_read:
        policy.session_read();
        break;
      case Step::Kind::stop_ended:
        policy.stop_ended();
        break;
      case Step::Kind::end:
        policy.ended(step.actor);
        break;
      case Step::Kind::decide:
        // Deciding is a step and not a mere question: the calls it returns have gone and influence
        // later steps. Removing a decide step from a case can therefore change what the following
        // ones return.
        EXPECT_EQ(names_of(policy.decide(at, waits_elsewhere)), step.expected)
            << "at " << step.at_ms << " ms";
        break;
      }
    }
  }
}

// A tool whose actors each make a fixed list of calls, one after another: an
// actor's next call comes to the gate as soon as the one before goes on.
class ScriptedTool final : public gate::CallSource {
public:
  explicit ScriptedTool(std::map<Actor, std::vector<std::string>> script)
      : script_(std::move(script)) {}

  // Each actor's first call comes to the gate.
  void begin() {
    // Kept apart from the constructor, so that a scheduler can be attached and told about its
    // actors before the first call arrives.
    const std::lock_guard lock(mutex_);
    for (const auto &[actor, calls] : script_) {
      come(actor);
    }
    changed_.notify_all();
  }

  // Returns when a call has come, when wake was called, or when the deadline has passed. The last
  // two both give an empty result, so the caller has to look at its own state to tell them apart.
  std::optional<GatedCall> next(Clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return !arrived_.empty() || woken_; });
    // Cleared under the lock, so one wake ends one wait. It is cleared as well when a call is
    // there, since the caller is then awake anyway.
    woken_ = false;
    if (arrived_.empty()) {
      return std::nullopt;
    }
    GatedCall call = arrived_.front();
    arrived_.pop_front();
    return call;
  }
  // Records the actor and brings its next call to the gate before returning, all under one lock.
  // What arrives next thus depends on the order of the releases and not on thread timing, which is
  // what makes this tool deterministic.
  std::string let_go(std::uint64_t id) override {
    const std::lock_guard lock(mutex_);
    // Throws for an id that is unknown or has already gone, so a call released twice does not go
    // unnoticed.
    const Actor actor = held_.at(id);
    held_.erase(id);
    went_.emplace_back(nemesis::name_of(actor));
    come(actor);
    changed_.notify_all();
    return "done";
  }
  bool still_held(std::uint64_t id) const override {
    const std::lock_guard lock(mutex_);
    return held_.contains(id);
  }
  void wake() override {
    const std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  // Nothing to switch here: the script alone decides which calls come to the gate.
  void hold(std::size_t /*number*/, bool /*gated*/) override {}
  void open_wide() override {}
  // A fixed answer. One that depended on what the threads were doing at the moment could change
  // the order between two runs of the same seed.
  bool waits_elsewhere(std::uint32_t /*process_id*/, std::uint32_t /*thread_id*/) const override {
    return false;
  }

  // The actors in the order their calls went, once every call has gone.
  std::vector<std::string> order(std::chrono::milliseconds limit) {
    // If the limit passes first, the calls that have gone so far are returned; the test notices
    // this by the length of the list.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return went_.size() == total(); });
    return went_;
  }

private:
  std::size_t total() const {
    std::size_t count = 0;
    for (const auto &[actor, calls] : script_) {
      count += calls.size();
    }
    return count;
  }

  // Call with mutex_ held: it changes the shared state and does not lock, because the mutex cannot
  // be taken twice by one thread.
  void come(Actor actor) {
    auto &made = made_[actor];
    // The count starts at 0 the first time an actor is looked up. An actor whose list is used up
    // brings nothing more.
    if (made == script_.at(actor).size()) {
      return;
    }
    GatedCall call = call_of(script_.at(actor)[made++], ++last_id_, actor);
    // Noted as held before the call is handed out, so that let_go and still_held know every id
    // that next can return.
    held_[call.id] = actor;
    arrived_.push_back(std::move(call));
  }

  // Does not change after construction. The totals are computed from it, and every actor that
  // comes to the gate must have an entry.
  const std::map<Actor, std::vector<std::string>> script_;
  // Guards everything below it. It is mutable because still_held is const and has to lock too.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Calls that have come but have not yet been fetched through next.
  std::deque<GatedCall> arrived_;
  // Calls from their arrival until they are let go, which includes those still in arrived_.
  std::map<std::uint64_t, Actor> held_;
  std::map<Actor, std::size_t> made_;
  std::vector<std::string> went_;
  std::uint64_t last_id_ = 0;
  // Remembers a wake that comes while nobody is waiting, so that the next wait returns at once
  // instead of missing it.
  bool woken_ = false;
};

std::vector<std::string> order_for(std::uint64_t seed) {
  // The listener and the hook check share this list, so both go after the same message with the
  // same calls.
  const std::vector<std::string> claim = {"openat read", "renameat2 to claimed/M", "write",
                                          "unlinkat"};
  // Declared before the scheduler, which works on it by reference. Locals are destroyed in reverse
  // order, so the scheduler goes while the tool is still there.
  ScriptedTool tool({{listener, claim},
                     {send, {"openat create exclusive", "write", "renameat2"}},
                     {hook_check, claim},
                     {stop, {"openat read", "kill signal 15"}}});
  // No plain plans: the test is about plans that hold calls, and a plain one would say nothing
  // about replaying them.
  const gate::Settings settings{.plain_share_percent = 0};
  gate::Scheduler scheduler(tool, gate::plan_for(seed, settings), settings, nullptr);
  for (std::size_t actor = 0; actor < gate::actor_count; ++actor) {
    // Every actor is announced and the session marked as read before the first call comes, so
    // these events cannot fall between calls at a different place in each run.
    scheduler.started(static_cast<Actor>(actor));
  }
  scheduler.session_read();
  tool.begin();
  return tool.order(10s);
}

TEST(GateScheduler, ASeedReplaysTheSameOrderAgainstADeterministicTool) {
  std::set<std::vector<std::string>> orders;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const std::vector<std::string> order = order_for(seed);
    // The scripts hold 4, 3, 4 and 2 calls, 13 together. A shorter list means that some call was
    // not let go within the limit.
    ASSERT_EQ(order.size(), 13U) << "seed " << seed;
    // A complete second run with a new tool and scheduler, so the equal order cannot come from
    // state left over by the first.
    EXPECT_EQ(order_for(seed), order) << "seed " << seed;
    orders.insert(order);
  }
  // At least two of the six seeds must differ. Otherwise a scheduler that ignored its seed would
  // pass as well.
  EXPECT_GT(orders.size(), 1U);
}

TEST(GateTimeline, HeldCallsReadBackAndReadStraightOffTheText) {
  Timeline timeline;
  timeline.schedule = "gate";
  timeline.seed = 42;
  timeline.plan = "priorities listener 3, send 2, hook-check 5, stop 4; change points 2, 9";
  timeline.calls.push_back(
      {"listener", 12.5, 12.0, "renameat2", "inbox/M", "to claimed/M", "went on"});
  // The second number is the time the call was held: the 0.5 given here is read back as held_ms
  // below.
  timeline.calls.push_back({"stop", 20.0, 0.5, "kill", "process 7", "signal 15", "done"});
  timeline.verdict = "passed";

  const Timeline back = timeline_from_json(timeline_json(timeline));
  EXPECT_EQ(back.schedule, "gate");
  ASSERT_EQ(back.calls.size(), 2U);
  EXPECT_EQ(back.calls[0].detail, "to claimed/M");
  EXPECT_EQ(back.calls[1].held_ms, 0.5);
  // Comparing the whole text again covers the fields that are not checked one by one.
  EXPECT_EQ(timeline_json(back), timeline_json(timeline));

  const std::string text = timeline_text(timeline);
  EXPECT_NE(text.find("gate: seed 42; priorities listener 3"), std::string::npos) << text;
  // The whole line is compared, from the actor's name to the line end, so a change to its wording
  // or to the single decimal place shows here.
  EXPECT_NE(text.find("listener: renameat2 \"inbox/M\" to claimed/M: went on (held 12.0 ms)\n"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("renameat2"), text.find("kill \"process 7\""));
}

TEST(GateTimeline, ATimelineWithoutScheduleOrCallsStillReads) {
  // Has neither a schedule nor a list of calls, and its seed is null. The missing fields must come
  // back empty and must not make the reading fail.
  const Timeline back = timeline_from_json(
      R"({"format":"race timeline 1","seed":null,"plan":"","token":"T","phases":[],)"
      R"("tools":[],"pauses":[],"lines":[],"verdict":"passed"})");
  EXPECT_EQ(back.schedule, "");
  EXPECT_TRUE(back.calls.empty());
  EXPECT_EQ(back.verdict, "passed");
}

// --- The observed race program with the gate, against the fake tool

class GatedProgram : public ObservedFakeRun {
protected:
  // The seed is passed on the command line, so a test can work out the same plan itself and
  // compare it with the one in the timeline.
  Command observed(const std::string &scenario, std::uint64_t seed) {
    return observed_with(scenario, {"--schedule=gate", "--nemesis-seed=" + std::to_string(seed)});
  }
};

// The first seed that holds calls (not one of the plain share).
std::uint64_t gated_seed() {
  // Uses the default settings, as the comparison of plans below does. The search is short, because
  // plain plans are a small share of the seeds.
  std::uint64_t seed = 0;
  while (gate::plan_for(seed, {}).plain) {
    ++seed;
  }
  return seed;
}

TEST_F(GatedProgram, AFailingRunListsTheCallsThatWentOnInItsTimeline) {
  const std::uint64_t seed = gated_seed();
  const Output result = run(observed("twice", seed), 120s);
  // This scenario is meant to fail, since the test needs the timeline of a failing run.
  ASSERT_EQ(result.exit_code, 1) << result.out << result.err;
  const std::optional<Timeline> timeline = find_timeline(result.out);
  ASSERT_TRUE(timeline) << result.out;
  // Where the gate cannot be used, the program must say why and fall back to pauses. The rest of
  // the test is about gated calls, so it ends here in that case.
  if (const auto reason = SyscallGate::unavailable()) {
    EXPECT_NE(result.err.find("stream_hook_race_observed: the system-call gate is not available (" +
                              *reason + "); using pauses\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(timeline->schedule, "pauses");
    return;
  }
  EXPECT_EQ(timeline->schedule, "gate");
  EXPECT_EQ(timeline->seed, seed);
  // Planning again from the seed must give the text that the program recorded, which shows that it
  // ran with the default settings and this very seed.
  EXPECT_EQ(timeline->plan, gate::plan_text(gate::plan_for(seed, {})));
  EXPECT_NE(result.out.find("gate: seed " + std::to_string(seed) + "; priorities "),
            std::string::npos);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(timeline->calls.empty()) << result.out;
  // The calls read in the order they went: send made the message visible
  // before the listener printed it.
  std::optional<std::size_t> send_renamed;
  // Positions in the list, empty until found. Only the first match of each is kept, as both actors
  // may make such calls more than once.
  std::optional<std::size_t> listener_printed;
  for (std::size_t at = 0; at < timeline->calls.size(); ++at) {
    const Timeline::Call &call = timeline->calls[at];
    EXPECT_TRUE(nemesis::actor_named(call.name)) << call.name;
    EXPECT_GE(call.held_ms, 0.0);
    // The longest hold is the listener's 3 s; the extra 100 ms leave room for the scheduler to
    // wake up and act.
    EXPECT_LE(call.held_ms, 3100.0) << call.name << " " << call.call;
    // Matching the beginning accepts any call of the rename family.
    if (call.name == "send" && call.call.starts_with("rename") && !send_renamed) {
      send_renamed = at;
    }
    if (call.name == "listener" && call.target == "stdout" && !listener_printed) {
      listener_printed = at;
    }
  }
  // Both positions must have been found before they are read, or the comparison would use an empty
  // optional.
  ASSERT_TRUE(send_renamed && listener_printed) << result.out;
  EXPECT_LT(*send_renamed, *listener_printed);
  EXPECT_NE(result.out.find("listener: write \"stdout\""), std::string::npos) << result.out;
}

TEST_F(GatedProgram, ASoundRunPassesAndNoPathLeavesAnythingHeldOrRunning) {
  // The three scenarios end in different ways, and the second is expected to report a failure.
  // Cleaning up has to work on each of these paths.
  for (const auto &[scenario, exit_code] :
       {std::pair{"stream_once", 0}, std::pair{"send_exit2", 1}, std::pair{"ignores_stop", 0}}) {
    for (std::uint64_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(std::string(scenario) + ", seed " + std::to_string(seed));
      const Output result = run(observed(scenario, seed), 120s);
      // A call left held would stop the tool for good and show up here as a run that used up its
      // 120 s.
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, exit_code) << result.out << result.err;
      // Checked after every run, so something left behind is blamed on the scenario and seed that
      // caused it.
      EXPECT_TRUE(nothing_left_behind());
    }
  }
}

} // namespace
} // namespace race::testing
