// The tool's pace as race_stress measures it from the runs' timelines.
#include <race/stress/stress_pace.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace race::stress {
namespace {

// A run in which send took `send` ms, the hook check 30, stop 50, and the
// listener printed the message `print` ms after send started.
Timeline run_of(double send, double print) {
  Timeline timeline;
  timeline.tools = {{"listener", 1, 0, 900, 0},
                    {"send", 2, 100, 100 + send, 0},
                    {"hook-check", 3, 300, 330, 0},
                    {"stop", 4, 800, 850, 0}};
  timeline.lines = {{"listener", 100 + print, "the message TOKEN", {12}}};
  return timeline;
}

TEST(PaceMeter, TellsNothingUntilEnoughRunsHaveToldIt) {
  PaceMeter meter;
  meter.add(run_of(40, 20));
  meter.add(run_of(40, 20));
  EXPECT_EQ(meter.argument(), std::nullopt);
  EXPECT_EQ(meter.text(), "");
  meter.add(run_of(40, 20));
  EXPECT_EQ(meter.argument(), "--tool-pace=send:40.0,hook-check:30.0,stop:50.0,print:20.0");
  EXPECT_EQ(meter.text(), "send 40.0 ms, hook-check 30.0 ms, stop 50.0 ms, print 20.0 ms "
                          "(medians of the latest runs, at most 64)");
}

TEST(PaceMeter, TakesTheMedianSoThatOneStalledRunSetsNothing) {
  PaceMeter meter;
  for (const double send : {40.0, 2000.0, 42.0, 41.0, 39.0}) {
    meter.add(run_of(send, 20));
  }
  EXPECT_EQ(meter.argument(), "--tool-pace=send:41.0,hook-check:30.0,stop:50.0,print:20.0");
}

TEST(PaceMeter, FollowsTheLatestRuns) {
  PaceMeter meter;
  for (std::size_t run = 0; run < PaceMeter::runs_kept; ++run) {
    meter.add(run_of(10, 20));
  }
  for (std::size_t run = 0; run <= PaceMeter::runs_kept / 2; ++run) {
    meter.add(run_of(90, 20));
  }
  EXPECT_EQ(meter.argument(), "--tool-pace=send:90.0,hook-check:30.0,stop:50.0,print:20.0");
}

TEST(PaceMeter, TakesTheNemesisPausesOut) {
  PaceMeter meter;
  for (int run = 0; run < 3; ++run) {
    Timeline timeline = run_of(140, 220);
    // 100 ms of send's time and 200 of the listener's on the way to its
    // print were pauses; the 50 ms of its pause before send do not count.
    timeline.pauses = {{"send", 2, 110, 100}, {"listener", 1, 50, 250}};
    meter.add(timeline);
  }
  EXPECT_EQ(meter.argument(), "--tool-pace=send:40.0,hook-check:30.0,stop:50.0,print:20.0");
}

TEST(PaceMeter, AFigureNoRunToldIsLeftToTheProgram) {
  PaceMeter meter;
  for (int run = 0; run < 3; ++run) {
    Timeline timeline = run_of(40, 20);
    timeline.lines.clear();              // the listener never printed it
    timeline.tools.at(3).end_ms.reset(); // stop was never reaped
    meter.add(timeline);
  }
  EXPECT_EQ(meter.argument(), "--tool-pace=send:40.0,hook-check:30.0");
}

} // namespace
} // namespace race::stress
