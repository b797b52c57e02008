// The nemesis: its schedules replay from their seeds and reach every plan;
// its engine keeps each pause inside the window the case tolerates and lets
// go of everything on every path; and the observed race program records the
// timeline of a run, pauses and all, and leaves nothing behind.
#include "child_commands.hpp"
#include "nemesis.hpp"
#include "observed_fixture.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/case/stream.hpp>
#include <race/case/timeline.hpp>
#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace race::testing {
namespace {

using namespace std::chrono_literals;
using nemesis::Actor;
using nemesis::Schedule;
using nemesis::Step;
using nemesis::Trigger;

std::string described(const Schedule &schedule) {
  std::string text =
      schedule.plan + "; release " + std::to_string(schedule.listener_release.count()) + " us;";
  for (const Step &step : schedule.steps) {
    text += " [" + std::to_string(static_cast<int>(step.trigger.kind)) + "/" +
            std::to_string(static_cast<int>(step.trigger.actor)) + "/" +
            std::to_string(static_cast<int>(step.trigger.phase)) + " +" +
            std::to_string(step.delay.count()) + " " +
            std::to_string(static_cast<int>(step.actor)) + ":" +
            std::to_string(static_cast<int>(step.action)) + " " +
            std::to_string(step.moment.count()) + "]";
  }
  return text;
}

// The plan's family: its text up to the first figure or colon.
std::string family_of(const std::string &plan) {
  return plan.substr(0, plan.find_first_of(":,0123456789"));
}

TEST(NemesisSchedule, ASeedAlwaysGivesTheSameScheduleAndSeedsSpreadOverEveryPlan) {
  std::map<std::string, int> families;
  std::map<std::string, int> distinct;
  constexpr int seeds = 2000;
  for (std::uint64_t seed = 0; seed < seeds; ++seed) {
    const Schedule schedule = nemesis::schedule_for(seed);
    ASSERT_EQ(described(schedule), described(nemesis::schedule_for(seed))) << "seed " << seed;
    ++families[family_of(schedule.plan)];
    ++distinct[described(schedule)];
  }
  EXPECT_EQ(families.size(), 6U);
  for (const auto &[family, count] : families) {
    EXPECT_GE(count, seeds / 20) << family;
  }
  // Seeds other than the no-pause plan's give schedules of their own.
  EXPECT_GT(distinct.size(), seeds * 8 / 10);
}

TEST(NemesisPace, ReadsEveryFigureAndRefusesAnythingElse) {
  const nemesis::ToolPace read = nemesis::pace_from_text("send:15,hook-check:15.5,stop:80,print:5");
  EXPECT_EQ(read.send, 15ms);
  EXPECT_EQ(read.hook_check, 15500us);
  EXPECT_EQ(read.stop, 80ms);
  EXPECT_EQ(read.print, 5ms);
  EXPECT_EQ(nemesis::pace_from_text(nemesis::pace_text(read)), read);
  EXPECT_EQ(nemesis::pace_from_text("stop:0").stop, 0ms);
  EXPECT_EQ(nemesis::pace_from_text("stop:0").send, nemesis::ToolPace{}.send);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "expected NAME:MS, not \"\""},
      {"send:15,", "expected NAME:MS, not \"\""},
      {"send=15", "expected NAME:MS, not \"send=15\""},
      {"listen:15", "unknown name \"listen\""},
      {"send:15,send:20", "send given twice"},
      {"send:", "send takes milliseconds from 0 to 60000, not \"\""},
      {"send:-1", "not \"-1\""},
      {"send:1e3", "not \"1e3\""},
      {"send:15ms", "not \"15ms\""},
      {"print:60001", "not \"60001\""},
      {"stop: 5", "not \" 5\""},
  };
  for (const auto &[text, said] : refused) {
    try {
      nemesis::pace_from_text(text);
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const std::invalid_argument &error) {
      EXPECT_NE(std::string(error.what()).find(said), std::string::npos)
          << text << ": " << error.what();
    }
  }
}

// The latest moment into the hook check at which a schedule that aims at its
// delivery holds it, and
// the shortest let-go of a listener after stop has started, over many seeds.
struct Reach {
  nemesis::Micros latest_hook_check_pause{0};
  nemesis::Micros shortest_release{std::chrono::hours(1)};
  nemesis::Micros longest_listener_hold{0};
};

Reach reach_of(const nemesis::ToolPace &pace) {
  Reach reach;
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    const Schedule schedule = nemesis::schedule_for(seed, pace);
    reach.shortest_release = std::min(reach.shortest_release, schedule.listener_release);
    for (const Step &step : schedule.steps) {
      if (schedule.plan.starts_with("the hook check held") && step.actor == Actor::hook_check &&
          step.action == Step::Action::pause) {
        reach.latest_hook_check_pause = std::max(reach.latest_hook_check_pause, step.delay);
      }
      if (step.actor == Actor::listener && step.action == Step::Action::resume &&
          step.trigger.kind == Trigger::Kind::started && step.trigger.actor == Actor::send) {
        reach.longest_listener_hold = std::max(reach.longest_listener_hold, step.delay);
      }
    }
  }
  return reach;
}

TEST(NemesisPace, MomentsAndHoldsFollowTheToolsPace) {
  const Reach quick = reach_of({});
  const Reach slow = reach_of(nemesis::pace_from_text("send:80,hook-check:80,stop:80,print:5"));
  // A hook check that spends 80 ms starting up is held well into its time,
  // not only in its first few milliseconds.
  EXPECT_LE(quick.latest_hook_check_pause, 10ms);
  EXPECT_GT(slow.latest_hook_check_pause, 60ms);
  // A listener held until stop stays held while stop starts up.
  EXPECT_GE(slow.shortest_release, 82ms);
  EXPECT_LT(quick.shortest_release, 10ms);
  // The listener late to the message is still held when the hook check runs.
  EXPECT_GT(slow.longest_listener_hold, quick.longest_listener_hold + 150ms);
}

TEST(NemesisPace, PlansThatCannotLandInTheirWindowsAreLeftOutAndNamed) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"send:80,hook-check:80,stop:80,print:5", {}},
      {"stop:900", {"listener held until stop"}},
      {"print:250", {"hook check held mid-delivery"}},
      {"send:1500,hook-check:1500",
       {"listener late", "listener held after print", "hook check held mid-delivery",
        "listener held until stop"}},
  };
  for (const auto &[pace_text, left_out] : cases) {
    SCOPED_TRACE(pace_text);
    const nemesis::ToolPace pace = nemesis::pace_from_text(pace_text);
    std::map<std::string, int> families;
    for (std::uint64_t seed = 0; seed < 500; ++seed) {
      const Schedule schedule = nemesis::schedule_for(seed, pace);
      ASSERT_EQ(schedule.left_out, left_out);
      ++families[family_of(schedule.plan)];
      EXPECT_NE(schedule.plan.find("; tool pace " + nemesis::pace_text(pace)), std::string::npos)
          << schedule.plan;
      if (!left_out.empty()) {
        EXPECT_NE(schedule.plan.find("; left out: " + left_out.front()), std::string::npos)
            << schedule.plan;
      }
    }
    // Every family but those left out still comes up.
    EXPECT_EQ(families.size(), 6 - left_out.size());
  }
}

TEST(NemesisPace, OneSeedInTenKeepsTheCasesOwnTiming) {
  for (const char *pace : {"stop:2", "send:80,hook-check:80,stop:80,print:5"}) {
    int plain = 0;
    for (std::uint64_t seed = 0; seed < 1000; ++seed) {
      const Schedule schedule = nemesis::schedule_for(seed, nemesis::pace_from_text(pace));
      if (seed % nemesis::plain_share == 0) {
        EXPECT_TRUE(schedule.steps.empty()) << pace << ", seed " << seed;
        EXPECT_TRUE(schedule.plan.starts_with("no pause: the case's own timing")) << schedule.plan;
      }
      plain += schedule.steps.empty() ? 1 : 0;
    }
    EXPECT_EQ(plain, 100) << pace;
  }
}

// Prints a line every millisecond, for ever.
RACE_CHILD_COMMAND(nemesis_ticks) {
  for (;;) {
    write_stdout("tick\n");
    std::this_thread::sleep_for(1ms);
  }
}

// A running tool command stand-in, whose progress shows.
class Ticking {
public:
  Ticking() {
    Command command = child_command("nemesis_ticks");
    command.stdout_mode = Stdio::pipe;
    child_.emplace(Child::start(command));
    reader_.emplace(*child_->child().take_stdout(),
                    [log = log_](Pipe pipe) { stream_reader(log, std::move(pipe)); });
    EXPECT_TRUE(ticks_within(30s)) << "it never started ticking";
  }

  std::uint32_t id() { return child_->child().id(); }
  PauseControl pause_control() { return child_->child().pause_control(); }

  bool ticks_within(std::chrono::milliseconds time) const {
    const std::size_t before = log_->copy().size();
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log_->copy().size() > before) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Stopped: no tick comes for a while, once what was on its way is in (a
  // few seconds at most; under Wine a pipe may hand on what it holds late).
  bool is_held() const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int quiet_looks = 0; quiet_looks < 3 && std::chrono::steady_clock::now() < deadline;) {
      quiet_looks = ticks_within(100ms) ? 0 : quiet_looks + 1;
    }
    return !ticks_within(300ms);
  }

private:
  std::shared_ptr<StreamLog> log_ = std::make_shared<StreamLog>();
  std::optional<PipeThread> reader_;
  std::optional<ReapOnExit> child_;
};

Trigger on_start(Actor actor) { return {Trigger::Kind::started, actor, CasePhase::send}; }
Trigger on_phase(CasePhase phase) { return {Trigger::Kind::phase_ended, Actor::listener, phase}; }

Schedule holding(Actor actor, Trigger trigger) {
  Schedule schedule;
  schedule.plan = "test";
  schedule.listener_release = 50ms;
  schedule.steps = {{trigger, nemesis::Micros(0), actor, Step::Action::pause, {}}};
  return schedule;
}

// The pauses an engine applied, as it reported them.
class PauseLog {
public:
  nemesis::Engine::PauseLog sink() {
    return [this](const nemesis::AppliedPause &pause) {
      const std::lock_guard lock(mutex_);
      pauses_.push_back(pause);
    };
  }
  std::vector<nemesis::AppliedPause> pauses() {
    const std::lock_guard lock(mutex_);
    return pauses_;
  }

  // The pauses once `count` have ended, or what there is at `time`.
  std::vector<nemesis::AppliedPause> pauses_once(std::size_t count,
                                                 std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline && pauses().size() < count) {
      std::this_thread::sleep_for(5ms);
    }
    return pauses();
  }

private:
  std::mutex mutex_;
  std::vector<nemesis::AppliedPause> pauses_;
};

// A listener held from the session's read: its bound (3 s) leaves the tests
// time to see it held.
class HeldListener {
public:
  explicit HeldListener(PauseLog &log) {
    engine_.emplace(holding(Actor::listener, on_phase(CasePhase::info_json)), log.sink());
    engine_->started(Actor::listener, listener_.id(), listener_.pause_control());
    engine_->phase_ended(CasePhase::info_json);
  }
  nemesis::Engine &engine() { return *engine_; }
  void end_nemesis() { engine_.reset(); }
  Ticking &listener() { return listener_; }

private:
  Ticking listener_;
  std::optional<nemesis::Engine> engine_;
};

TEST(NemesisEngine, LetsGoOfWhatItHoldsWhenItEnds) {
  PauseLog log;
  HeldListener held(log);
  ASSERT_TRUE(held.listener().is_held());
  held.end_nemesis();
  EXPECT_TRUE(held.listener().ticks_within(5s)) << "still held after the nemesis ended";
  ASSERT_EQ(log.pauses().size(), 1U);
  EXPECT_EQ(log.pauses()[0].actor, Actor::listener);
  EXPECT_EQ(log.pauses()[0].process_id, held.listener().id());
}

TEST(NemesisEngine, LetsGoOfACommandAboutToEnd) {
  PauseLog log;
  HeldListener held(log);
  ASSERT_TRUE(held.listener().is_held());
  held.engine().ending(Actor::listener);
  EXPECT_TRUE(held.listener().ticks_within(5s)) << "still held as it was about to be killed";
  EXPECT_EQ(log.pauses().size(), 1U);
}

TEST(NemesisEngine, EndsEveryPauseAtTheBoundOfItsWindow) {
  Ticking hook_check;
  PauseLog log;
  nemesis::Engine engine(holding(Actor::hook_check, on_start(Actor::hook_check)), log.sink());
  engine.started(Actor::hook_check, hook_check.id(), hook_check.pause_control());
  // A tick written just before the pause may still be on its way, so the
  // pause's end is read from the engine, not from the ticks.
  const auto pauses = log.pauses_once(1, 10s);
  ASSERT_EQ(pauses.size(), 1U) << "held past the longest pause";
  EXPECT_GE(pauses[0].end - pauses[0].start, nemesis::longest_pause(Actor::hook_check));
  EXPECT_TRUE(hook_check.ticks_within(5s)) << "still held after its pause ended";
}

// The listener must write its info.json undisturbed, and take the stop in
// time: it is not paused before the session was read, and a pause still on
// when stop starts ends the schedule's release after it.
TEST(NemesisEngine, KeepsTheListenerFreeBeforeTheSessionIsReadAndAfterStop) {
  Ticking listener;
  Ticking stop;
  PauseLog log;
  Schedule schedule = holding(Actor::listener, on_phase(CasePhase::start_pause));
  schedule.steps.push_back({on_phase(CasePhase::info_json),
                            nemesis::Micros(0),
                            Actor::listener,
                            Step::Action::pause,
                            {}});
  nemesis::Engine engine(schedule, log.sink());
  engine.started(Actor::listener, listener.id(), listener.pause_control());

  engine.phase_ended(CasePhase::start_pause);
  EXPECT_FALSE(listener.is_held()) << "paused before the session was read";
  engine.phase_ended(CasePhase::info_json);
  EXPECT_TRUE(listener.is_held());

  engine.started(Actor::stop, stop.id(), stop.pause_control());
  EXPECT_TRUE(listener.ticks_within(5s)) << "still held after stop started";
  const auto pauses = log.pauses_once(1, 5s);
  ASSERT_EQ(pauses.size(), 1U);
  // Let go at the release after stop's start (50 ms), not at the bound (3 s).
  EXPECT_LT(pauses[0].end - pauses[0].start, 1s);
}

// --- The observed race program, against the fake tool

// The first seed whose plan begins so.
std::uint64_t seed_with_plan(const std::string &beginning) {
  for (std::uint64_t seed = 0;; ++seed) {
    if (nemesis::schedule_for(seed).plan.starts_with(beginning)) {
      return seed;
    }
  }
}

class ObservedProgram : public ObservedFakeRun {
protected:
  Command observed(const std::string &scenario, std::optional<std::uint64_t> seed) {
    if (seed) {
      return observed_with(scenario, {"--nemesis-seed=" + std::to_string(*seed)});
    }
    return observed_with(scenario, {});
  }
};

TEST_F(ObservedProgram, PrintsTheTimelineOfAFailingRun) {
  const std::uint64_t seed = seed_with_plan("the listener held as it printed");
  const Output result = run(observed("twice", seed), 120s);
  ASSERT_EQ(result.exit_code, 1) << result.out << result.err;

  const std::optional<Timeline> timeline = find_timeline(result.out);
  ASSERT_TRUE(timeline) << result.out;
  EXPECT_EQ(timeline->seed, seed);
  EXPECT_EQ(timeline->plan, nemesis::schedule_for(seed).plan);
  EXPECT_EQ(timeline->verdict,
            "exactly-once invariant violated: stream_count=2 hook_count=0 (expected total=1)");
  std::vector<std::string> tools;
  for (const Timeline::Tool &tool : timeline->tools) {
    tools.push_back(tool.name);
    EXPECT_NE(tool.process_id, 0U);
    EXPECT_TRUE(tool.end_ms && *tool.end_ms >= tool.start_ms) << tool.name;
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"listener", "send", "hook-check", "stop"}));
  std::vector<std::size_t> token_lines;
  for (const Timeline::Line &line : timeline->lines) {
    if (line.name == "listener" && line.token_at == std::vector<std::size_t>{0}) {
      token_lines.push_back(token_lines.size());
    }
  }
  EXPECT_EQ(token_lines.size(), 2U) << "the two lines that held the token";
  ASSERT_EQ(timeline->pauses.size(), 1U);
  EXPECT_EQ(timeline->pauses[0].name, "listener");
  EXPECT_EQ(timeline->pauses[0].process_id, timeline->tools[0].process_id);
  // And for people: the seed and each event.
  EXPECT_NE(result.out.find("nemesis: seed " + std::to_string(seed) + "; "), std::string::npos);
  EXPECT_NE(result.out.find("nemesis: listener paused for "), std::string::npos);
}

TEST_F(ObservedProgram, DrawsItsScheduleAtTheToolsPaceAndRefusesAPaceItCannotRead) {
  const std::uint64_t seed = seed_with_plan("the listener held as it printed");
  const std::string pace = "send:80,hook-check:80,stop:80,print:5";
  Command paced = observed("twice", seed);
  paced.arg("--tool-pace=" + pace);
  const Output result = run(paced, 120s);
  const std::optional<Timeline> timeline = find_timeline(result.out);
  ASSERT_TRUE(timeline) << result.out << result.err;
  EXPECT_EQ(timeline->plan, nemesis::schedule_for(seed, nemesis::pace_from_text(pace)).plan);
  EXPECT_NE(timeline->plan, nemesis::schedule_for(seed).plan);

  Command unreadable = observed("twice", seed);
  unreadable.arg("--tool-pace=send:fast");
  const Output refused = run(unreadable, 120s);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("tool pace: send takes milliseconds from 0 to 60000, not \"fast\""),
            std::string::npos)
      << refused.err;
}

TEST_F(ObservedProgram, APassingRunPrintsWhatTheRaceProgramPrints) {
  const Output result = run(observed("stream_once", std::nullopt), 120s);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find(timeline_marker), std::string::npos);
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos);
}

TEST_F(ObservedProgram, ReplaysAScheduleFromItsSeed) {
  const std::uint64_t seed = seed_with_plan("the listener late to the message");
  std::vector<Timeline::Pause> pauses;
  for (int run_number = 0; run_number < 2; ++run_number) {
    const Output result = run(observed("lost", seed), 120s);
    const std::optional<Timeline> timeline = find_timeline(result.out);
    ASSERT_TRUE(timeline) << result.out;
    EXPECT_EQ(timeline->plan, nemesis::schedule_for(seed).plan);
    ASSERT_EQ(timeline->pauses.size(), 1U) << result.out;
    pauses.push_back(timeline->pauses[0]);
  }
  EXPECT_EQ(pauses[0].name, "listener");
  EXPECT_EQ(pauses[1].name, "listener");
  EXPECT_NEAR(pauses[0].length_ms, pauses[1].length_ms, 30);
}

// Whether the case fails early, passes or is interrupted while the nemesis
// holds the listener, every process ends and the sandbox goes.
TEST_F(ObservedProgram, LeavesNothingHeldOrRunningOnAnyPath) {
  const std::uint64_t held_until_stop = seed_with_plan("the listener held until stop");
  const std::uint64_t late = seed_with_plan("the listener late to the message");
  for (const auto &[scenario, seed] :
       {std::pair{"send_exit2", late}, std::pair{"stream_once", held_until_stop},
        std::pair{"ignores_stop", late}}) {
    SCOPED_TRACE(std::string(scenario) + ", seed " + std::to_string(seed));
    const Output result = run(observed(scenario, seed), 120s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(nothing_left_behind());
  }
  if (!platform_is_windows()) {
    // The listener, which delivers nothing, is held from about 500 ms to
    // about 2.5 s.
    ReapOnExit program(Child::start(observed("lost", held_until_stop)));
    std::this_thread::sleep_for(1200ms);
    program.child().interrupt();
    const Output result = program.child().wait_with_output(60s);
    EXPECT_EQ(result.exit_code, -1) << result.out << result.err;
    EXPECT_TRUE(nothing_left_behind());
  }
}

} // namespace
} // namespace race::testing
