// The race test program: one test case, the race case
// (stream_hook_race.cpp), against the tool it was built for.
#include "race_build_settings.hpp"
#include "result_channel.hpp"

#include <race/case/failure.hpp>
#include <race/case/stream_hook_race.hpp>
#include <race/support/interrupt.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

TEST(StreamHookRace, stream_and_hook_check_deliver_exactly_once) {
  race::install_interrupt_cleanup();
  const auto failure = race::run_case_on_own_thread([] {
    race::stream_and_hook_check_deliver_exactly_once(
        {race::build::TOOL_EXE, race::build::command_time_limit, race::build::stop_time_limit});
  });
  if (failure) {
    FAIL() << *failure;
  }
}

int main(int argc, char **argv) {
  // Started without standard input, output or error, the program must not
  // let a descriptor it opens take their place.
  race::occupy_closed_standard_streams();
  const race::ResultChannel result;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
