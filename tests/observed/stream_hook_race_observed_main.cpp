// The observed race program: the same one case as the race program, against
// the same tool, which also records the run's timeline and, given a seed,
// lets a nemesis pause the tool's commands as the run goes:
//
//   stream_hook_race_observed [--nemesis-seed=N] [--tool-pace=PACE]
//                             [GoogleTest options]
//
// PACE is "send:MS,hook-check:MS,stop:MS,print:MS": how long the tool takes,
// which the nemesis's moments follow.
//
// A failing run prints its timeline before the failure: for people, and as
// one line of JSON for the stress runner. A passing run prints what the race
// program prints.
#include "case_record.hpp"
#include "nemesis.hpp"
#include "race_build_settings.hpp"
#include "stream_hook_race.hpp"

#include <race/failure.hpp>
#include <race/interrupt.hpp>
#include <race/stdio.hpp>
#include <race/text.hpp>
#include <race/timeline.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The seed from the command line; set once by main before the case runs.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::optional<std::uint64_t> nemesis_seed;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
race::nemesis::ToolPace tool_pace;

constexpr std::string_view seed_option = "--nemesis-seed=";
constexpr std::string_view pace_option = "--tool-pace=";

// Takes the program's own options out of the arguments that GoogleTest left;
// false, with a message, for one it does not know.
bool take_own_options(int argc, char **argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view arg = argv[index];
    std::uint64_t seed = 0;
    const char *digits = arg.data() + seed_option.size();
    const char *end = arg.data() + arg.size();
    if (arg.starts_with(seed_option) && digits != end &&
        std::from_chars(digits, end, seed).ptr == end) {
      nemesis_seed = seed;
      continue;
    }
    if (arg.starts_with(pace_option)) {
      try {
        tool_pace = race::nemesis::pace_from_text(arg.substr(pace_option.size()));
      } catch (const std::invalid_argument &error) {
        race::write_stderr("stream_hook_race_observed: " + std::string(error.what()) + "\n");
        return false;
      }
      continue;
    }
    race::write_stderr("stream_hook_race_observed: unknown argument " + race::quoted(arg) +
                       " (--nemesis-seed=N takes a whole number)\n");
    return false;
  }
  return true;
}

// The first line of a failure's report, as the timeline's verdict.
std::string first_line(const std::string &report) { return report.substr(0, report.find('\n')); }

} // namespace

TEST(StreamHookRace, stream_and_hook_check_deliver_exactly_once) {
  race::install_interrupt_cleanup();
  race::CaseRecord record(nemesis_seed
                              ? std::optional(race::nemesis::schedule_for(*nemesis_seed, tool_pace))
                              : std::nullopt);
  const auto failure = race::run_case_on_own_thread([&record] {
    race::stream_and_hook_check_deliver_exactly_once(
        {race::build::TOOL_EXE, race::build::command_time_limit, race::build::stop_time_limit},
        &record);
  });
  const race::Timeline timeline = record.finish(failure ? first_line(*failure) : "passed");
  if (failure) {
    race::write_stdout(race::timeline_text(timeline) + std::string(race::timeline_marker) +
                       race::timeline_json(timeline) + "\n");
    FAIL() << *failure;
  }
}

int main(int argc, char **argv) {
  race::occupy_closed_standard_streams();
  ::testing::InitGoogleTest(&argc, argv);
  if (!take_own_options(argc, argv)) {
    return 2;
  }
  return RUN_ALL_TESTS();
}
