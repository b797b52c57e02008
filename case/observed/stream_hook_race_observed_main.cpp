// The observed race program: the same one case as the race program, against
// the same tool, which also records the run's timeline and, as scheduled,
// lets a nemesis pause the tool's commands as the run goes, or holds their
// system calls at a gate and lets them go in a seeded order:
//
//   stream_hook_race_observed [--nemesis-seed=N] [--schedule=plain|pauses|gate]
//                             [--gate-state-changes=K] [--tool-pace=PACE]
//                             [GoogleTest options]
//
// The schedule is pauses when a seed is given and plain without one; the gate
// without a seed draws one (the timeline names it). Where the gate cannot
// work, the program says so once and pauses instead. PACE is
// "send:MS,hook-check:MS,stop:MS,print:MS": how long the tool takes, which
// the pauses' moments follow.
//
// A failing run prints its timeline before the failure: for people, and as
// one line of JSON for the stress runner. A passing run prints what the race
// program prints.
#include "case_record.hpp"
#include "race_build_settings.hpp"
#include "result_channel.hpp"
#include "syscall_gate_source.hpp"

#include <race/case/case_facts.hpp>
#include <race/case/failure.hpp>
#include <race/case/stream_hook_race.hpp>
#include <race/case/timeline.hpp>
#include <race/support/interrupt.hpp>
#include <race/support/stdio.hpp>
#include <race/support/text.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The seed from the command line; set once by main before the case runs.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::optional<std::uint64_t> nemesis_seed;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
race::nemesis::ToolPace tool_pace;

// The schedule and the gate's settings from the command line; set once by
// main before the case runs.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::optional<race::RunSchedule::Kind> schedule_kind;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
race::gate::Settings gate_settings;

constexpr std::string_view state_changes_option = "--gate-state-changes=";

std::optional<race::RunSchedule::Kind> schedule_named(std::string_view name) {
  using Kind = race::RunSchedule::Kind;
  for (const Kind kind : {Kind::plain, Kind::pauses, Kind::gate}) {
    if (race::name_of(kind) == name) {
      return kind;
    }
  }
  return std::nullopt;
}

// The gate's option; false for one that is not a count from 1 up.
bool take_state_changes(std::string_view arg) {
  int count = 0;
  const char *digits = arg.data() + state_changes_option.size();
  const char *end = arg.data() + arg.size();
  if (digits == end || std::from_chars(digits, end, count).ptr != end || count < 1) {
    return false;
  }
  gate_settings.state_changes = count;
  return true;
}

// Takes the program's own options out of the arguments that GoogleTest left;
// false, with a message, for one it does not know.
bool take_own_options(int argc, char **argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view arg = argv[index];
    std::uint64_t seed = 0;
    const char *digits = arg.data() + race::seed_option.size();
    const char *end = arg.data() + arg.size();
    if (arg.starts_with(race::seed_option) && digits != end) {
      const auto [stop, error] = std::from_chars(digits, end, seed);
      if (error == std::errc() && stop == end) {
        nemesis_seed = seed;
        continue;
      }
    }
    if (arg.starts_with(race::tool_pace_option)) {
      try {
        tool_pace = race::nemesis::pace_from_text(arg.substr(race::tool_pace_option.size()));
      } catch (const std::invalid_argument &error) {
        race::write_stderr("stream_hook_race_observed: " + std::string(error.what()) + "\n");
        return false;
      }
      continue;
    }
    if (arg.starts_with(race::schedule_option)) {
      schedule_kind = schedule_named(arg.substr(race::schedule_option.size()));
      if (schedule_kind) {
        continue;
      }
    }
    if (arg.starts_with(state_changes_option) && take_state_changes(arg)) {
      continue;
    }
    race::write_stderr("stream_hook_race_observed: unknown argument " + race::quoted(arg) +
                       " (--nemesis-seed=N takes a whole number from 0 to 18446744073709551615, "
                       "--schedule= plain, pauses or gate, --gate-state-changes=K a count from 1, "
                       "--tool-pace= send:MS,hook-check:MS,stop:MS,print:MS)\n");
    return false;
  }
  return true;
}

// The schedule the options ask for, where this system can give it.
race::RunSchedule chosen_schedule() {
  using Kind = race::RunSchedule::Kind;
  race::RunSchedule schedule;
  schedule.kind = schedule_kind.value_or(nemesis_seed ? Kind::pauses : Kind::plain);
  schedule.seed = nemesis_seed.value_or(0);
  schedule.gate_settings = gate_settings;
  schedule.pace = tool_pace;
  if (schedule.kind != Kind::gate) {
    return schedule;
  }
  if (!nemesis_seed) {
    schedule.seed = std::random_device()();
  }
  if (const auto reason = race::syscall_gate_unavailable()) {
    race::write_stderr("stream_hook_race_observed: the system-call gate is not available (" +
                       *reason + "); using pauses\n");
    schedule.kind = Kind::pauses;
  }
  return schedule;
}

// The first line of a failure's report, as the timeline's verdict.
std::string first_line(const std::string &report) { return report.substr(0, report.find('\n')); }

} // namespace

TEST(StreamHookRace, stream_and_hook_check_deliver_exactly_once) {
  race::install_interrupt_cleanup();
  race::CaseRecord record(chosen_schedule(), race::make_syscall_gate);
  const auto failure = race::run_case_on_own_thread([&record] {
    race::stream_and_hook_check_deliver_exactly_once(
        {race::build::TOOL_EXE, race::build::command_time_limit, race::build::stop_time_limit},
        &record);
  });
  const race::Timeline timeline = record.finish(failure ? first_line(*failure) : "passed");
  if (nemesis_seed) {
    RecordProperty(race::nemesis_seed_property, std::to_string(*nemesis_seed));
  }
  RecordProperty(race::timeline_property, race::timeline_json(timeline));
  if (failure) {
    race::write_stdout(race::timeline_text(timeline) + std::string(race::timeline_marker) +
                       race::timeline_json(timeline) + "\n");
    FAIL() << *failure;
  }
}

int main(int argc, char **argv) {
  race::occupy_closed_standard_streams();
  const race::ResultChannel result;
  ::testing::InitGoogleTest(&argc, argv);
  if (!take_own_options(argc, argv)) {
    return 2;
  }
  return RUN_ALL_TESTS();
}
