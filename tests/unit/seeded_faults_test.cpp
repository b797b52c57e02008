// The stand-in's seeded faults: the default vesk has none; each one that the
// race case can catch is caught by race_stress --stop-on-failure within a
// bounded number of runs; the one it does not catch does what it is meant to. The
// fault builds here strike once in build::seeded_fault_rate times, so that
// the tests are quick.
#include "child_commands.hpp"
#include "standin_vesk.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/stress/stress_load.hpp>
#include <race/support/fs.hpp>
#include <race/support/process.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace race::testing {
namespace {

// How many tries a fault at one in two gets to strike: it misses all of
// them once in 2^40 times, so the bound holds, and the tests take seconds.
constexpr int tries = 40;
static_assert(build::seeded_fault_rate == 2, "tries is a bound for faults at one in two");

const build::SeededFaultBuild &seeded_build(std::string_view fault) {
  for (const build::SeededFaultBuild &seeded : build::seeded_fault_builds) {
    if (seeded.fault == fault) {
      return seeded;
    }
  }
  throw std::invalid_argument("no build with the seeded fault " + std::string(fault));
}

std::string help_of(const std::string &vesk) {
  Command command(vesk);
  command.args = {"--help"};
  const Output output = run(piped(command), process_limit);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  return output.out;
}

// Each build names its seeded fault and rate in --help; the default vesk
// says that it has none.
TEST(SeededFaults, HelpNamesTheBuildsFault) {
  EXPECT_NE(help_of(build::standin_exe).find("\nThis build has no seeded fault.\n"),
            std::string::npos);
  for (const build::SeededFaultBuild &seeded : build::seeded_fault_builds) {
    const std::string help = help_of(seeded.vesk);
    const bool of_an_interleaving = *seeded.race_program == '\0' &&
                                    *seeded.observed_program != '\0' &&
                                    std::string_view(seeded.fault) != "hook-check-peek";
    const std::string named =
        std::string("\nSeeded fault: ") + seeded.fault +
        (of_an_interleaving ? ", whenever its interleaving occurs, never at random:\n"
                            : ", once in " + std::to_string(build::seeded_fault_rate) + " ");
    EXPECT_NE(help.find(named), std::string::npos) << help;
  }
}

struct Catch {
  const char *fault;
  const char *kind; // the failure that race_stress reports for it
};

void PrintTo(const Catch &c, std::ostream *out) { *out << c.fault; }

class CaughtFault : public ::testing::TestWithParam<Catch> {
protected:
  race::testing::TempDir temp_;
};

// A hunt on a machine too full for the case's fixed timing can stop at a
// failure that timing alone explains (the listener's info.json was not there
// at 500 ms) before the fault strikes. When race_stress found the machine too
// full, such failures are left out of the check, and a hunt that caught
// nothing else is run again, hunts times at most; any other failure, and a
// timing-explained one on a machine not found too full, fails the test.
constexpr int hunts = 5;

// Each hunt within this, and all of them within ctest's limit of a test.
constexpr auto hunt_limit = std::chrono::milliseconds(50s);

// What the hunt's summary holds that the check counts: every kind, less the
// timing-explained ones when the machine was too full.
nlohmann::json counted_kinds(const nlohmann::json &summary) {
  const bool too_full = summary["load"]["too_full"].get<bool>();
  nlohmann::json counted = nlohmann::json::object();
  for (const auto &[kind, count] : summary["failures_by_kind"].items()) {
    if (!(too_full && stress::timing_explained(kind))) {
      counted[kind] = count;
    }
  }
  return counted;
}

TEST_P(CaughtFault, ByRaceStressWithinABoundedNumberOfRuns) {
  const Catch &expected = GetParam();
  for (int hunt = 1;; ++hunt) {
    const fs::path folder = temp_.path() / ("hunt-" + std::to_string(hunt));
    const fs::path json = folder / "summary.json";
    fs::create_directories(folder);
    Command command(build::race_stress_exe);
    command.args = {"--stop-on-failure",
                    "--runs",
                    std::to_string(tries),
                    "--jobs",
                    "2",
                    "--failures",
                    path_to_utf8(folder / "failures"),
                    "--json",
                    path_to_utf8(json),
                    seeded_build(expected.fault).race_program};
    const Output output = run(piped(command), hunt_limit);
    ASSERT_FALSE(output.timed_out) << output.out;
    ASSERT_EQ(output.exit_code, 1) << output.out << output.err;

    const auto summary = nlohmann::json::parse(read_file(json));
    EXPECT_EQ(summary["stopped"].get<std::string>(), "failure") << output.out;
    const nlohmann::json counted = counted_kinds(summary);
    if (counted.empty() && hunt < hunts) {
      std::cout << "hunt " << hunt << " stopped at what a machine too full explains:\n"
                << output.out;
      continue;
    }
    EXPECT_GE(counted.value(expected.kind, 0), 1) << output.out;
    EXPECT_EQ(counted, nlohmann::json({{expected.kind, counted.value(expected.kind, 0)}}))
        << output.out;
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SeededFaults, CaughtFault,
    ::testing::Values(
        Catch{"listener-duplicate",
              "exactly-once invariant violated: stream_count=2 hook_count=0 (expected total=1)"},
        Catch{"listener-drop",
              "exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)"},
        Catch{"listener-repeat-on-stop",
              "exactly-once invariant violated: stream_count=2 hook_count=0 (expected total=1)"}),
    [](const ::testing::TestParamInfo<Catch> &instance) {
      std::string name = instance.param.fault;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The faults that only timing exposes, each in a build that makes it quick
// to reach (the hook check that peeks, at one in two; the faults of an
// interleaving with their windows widened): the nemesis catches each within
// a bounded number of runs, and the race case's own timing catches none in
// as many runs.
struct TimingCatch {
  const char *fault;
  std::vector<std::string> kinds; // what race_stress may report for it
};

void PrintTo(const TimingCatch &c, std::ostream *out) { *out << c.fault; }

// With the nemesis a run catches each of them at least one time in eight;
// 150 runs miss all of them about once in 500 million times.
constexpr int nemesis_tries = 150;

class CaughtOnlyByTheNemesis : public ::testing::TestWithParam<TimingCatch> {
protected:
  race::testing::TempDir temp_;

  // race_stress over the fault's observed race program; its summary.
  nlohmann::json hunt(const std::string &name, std::vector<std::string> options) {
    const fs::path folder = temp_.path() / name;
    const fs::path json = folder / "summary.json";
    fs::create_directories(folder);
    Command command(build::race_stress_exe);
    command.args = {"--runs",     std::to_string(nemesis_tries),     "--jobs", "8",
                    "--failures", path_to_utf8(folder / "failures"), "--json", path_to_utf8(json)};
    command.args.insert(command.args.end(), options.begin(), options.end());
    command.args.emplace_back(seeded_build(GetParam().fault).observed_program);
    const Output output = run(piped(command), std::chrono::milliseconds(240s));
    EXPECT_FALSE(output.timed_out) << output.out;
    EXPECT_NE(output.exit_code, 2) << output.out << output.err;
    return nlohmann::json::parse(read_file(json));
  }
};

TEST_P(CaughtOnlyByTheNemesis, WithinABoundedNumberOfRunsAndNeverPlain) {
  const TimingCatch &expected = GetParam();
  const nlohmann::json caught = hunt("nemesis", {"--nemesis", "--seed", "1", "--stop-on-failure"});
  const nlohmann::json counted = counted_kinds(caught);
  EXPECT_GE(caught["failed"].get<int>(), 1) << caught.dump(2);
  for (const auto &[kind, count] : counted.items()) {
    EXPECT_NE(std::find(expected.kinds.begin(), expected.kinds.end(), kind), expected.kinds.end())
        << kind;
  }

  // Plain, a failure comes only where the machine stalled the tool long
  // enough to act as a nemesis of its own (a flush that the disk held for
  // longer than the case's 50 ms before the hook check, say): such a hunt is
  // tried again, a few times at most. A fault that the case's own timing
  // reaches fails every one of them.
  for (int hunt_number = 1;; ++hunt_number) {
    const nlohmann::json plain = hunt("plain-" + std::to_string(hunt_number), {});
    const nlohmann::json plain_counted = counted_kinds(plain);
    if (!plain_counted.empty() && hunt_number < hunts) {
      std::cout << "plain hunt " << hunt_number << " caught what only a stall explains:\n"
                << plain["failures_by_kind"].dump(2) << "\n";
      continue;
    }
    EXPECT_EQ(plain_counted, nlohmann::json::object()) << plain.dump(2);
    EXPECT_EQ(plain["runs"], nemesis_tries);
    break;
  }
}

const std::string stream_and_hook =
    "exactly-once invariant violated: stream_count=1 hook_count=1 (expected total=1)";
const std::string lost =
    "exactly-once invariant violated: stream_count=0 hook_count=0 (expected total=1)";

INSTANTIATE_TEST_SUITE_P(SeededFaults, CaughtOnlyByTheNemesis,
                         ::testing::Values(TimingCatch{"hook-check-peek", {stream_and_hook}},
                                           TimingCatch{"check-then-act", {stream_and_hook}},
                                           TimingCatch{"stop-drops-held", {lost}}),
                         [](const ::testing::TestParamInfo<TimingCatch> &instance) {
                           std::string name = instance.param.fault;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

class HookCheckPeek : public Vesk {
protected:
  const std::string run_name_ = "peek";
  const std::string session_ = make_run(run_name_);

  // Sends the body, which the peeking hook check then prints: true when it
  // left the message pending, false when it claimed it.
  bool peeked_at(const std::string &body) const {
    EXPECT_EQ(run({"send", run_name_, "sender"}, body).exit_code, 0);
    Command command = vesk({"hook-check"}, {{"VESK_SESSION_ID", session_}});
    command.program = seeded_build("hook-check-peek").vesk;
    const Output checked = run_command(command, hook_input(session_));
    EXPECT_EQ(checked.exit_code, 0);
    EXPECT_EQ(checked.out, body + "\n") << checked.err;
    return !fs::is_empty(run_path(run_name_) / "inbox");
  }
};

// A hook check that peeks prints what is pending and leaves it there: the
// next consumer prints it again. The race case does not catch this at any
// rate: its listener is up when the message is sent, send rings the
// listener, which claims and prints the message within milliseconds, and the
// hook check, 50 ms after send, finds nothing pending to peek at (unless the
// machine is so loaded that the listener is 50 ms late).
TEST_F(HookCheckPeek, LeavesWhatItPrintedForTheNextConsumer) {
  int attempt = 1;
  while (!peeked_at("message " + std::to_string(attempt))) {
    ASSERT_LT(attempt++, tries) << "the hook check claimed every message";
  }
  const std::string printed = "message " + std::to_string(attempt) + "\n";
  const auto listener = listen(run_name_);
  EXPECT_TRUE(wait_until([&] { return listener->output() == printed; })) << listener->output();
  stop(run_name_);
}

} // namespace
} // namespace race::testing
