// The observed race program: the same one case as the race program, against
// the same tool, which also records the run's timeline and, given a seed,
// lets a nemesis pause the tool's commands as the run goes:
//
//   stream_hook_race_observed [--nemesis-seed=N] [GoogleTest options]
//
// A failing run prints its timeline before the failure: for people, and as
// one line of JSON for the stress runner. A passing run prints what the race
// program prints.
#include "case_record.hpp"
#include "nemesis.hpp"
#include "race_build_settings.hpp"
#include "result_channel.hpp"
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
#include <string>
#include <string_view>

namespace {

// The seed from the command line; set once by main before the case runs.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::optional<std::uint64_t> nemesis_seed;

constexpr std::string_view seed_option = "--nemesis-seed=";

// Takes the program's own options out of the arguments that GoogleTest left;
// false, with a message, for one it does not know.
bool take_own_options(int argc, char **argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view arg = argv[index];
    std::uint64_t seed = 0;
    const char *digits = arg.data() + seed_option.size();
    const char *end = arg.data() + arg.size();
    if (arg.starts_with(seed_option) && digits != end) {
      const auto [stop, error] = std::from_chars(digits, end, seed);
      if (error == std::errc() && stop == end) {
        nemesis_seed = seed;
        continue;
      }
    }
    race::write_stderr("stream_hook_race_observed: unknown argument " + race::quoted(arg) +
                       " (--nemesis-seed=N takes a whole number from 0 to 18446744073709551615)\n");
    return false;
  }
  return true;
}

// The first line of a failure's report, as the timeline's verdict.
std::string first_line(const std::string &report) { return report.substr(0, report.find('\n')); }

} // namespace

TEST(StreamHookRace, stream_and_hook_check_deliver_exactly_once) {
  race::install_interrupt_cleanup();
  race::CaseRecord record(nemesis_seed ? std::optional(race::nemesis::schedule_for(*nemesis_seed))
                                       : std::nullopt);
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
