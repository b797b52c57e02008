// Clean-up on interruption under signals that only a POSIX test can send: a
// flood of them while the clean-up runs.
#include "child_commands.hpp"
#include "platform_fixtures.hpp"

#include <race/case/tool.hpp>
#include <race/support/interrupt.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/types.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Says so on standard error once its clean-up has begun and once it has
// ended. The clean-up takes a while, and meanwhile the program is flooded
// with more interruptions than any pipe holds: the clean-up's thread sends
// them to itself, so that each one is handled before the clean-up goes on.
RACE_CHILD_COMMAND(flooded_cleanup) {
  race::install_interrupt_cleanup();
  const race::InterruptCleanup cleanup([] {
    race::write_stderr("cleaning\n");
    for (int sent = 0; sent < 100'000; ++sent) {
      ::raise(SIGINT);
    }
    std::this_thread::sleep_for(1s);
    race::write_stderr("cleaned up\n");
  });
  race::write_stderr("waiting\n");
  std::this_thread::sleep_for(1h);
  return 0;
}

std::string read_line_of(race::Pipe &pipe) {
  std::string line;
  std::array<char, 1> byte{};
  while (line.empty() || line.back() != '\n') {
    if (pipe.read(byte) == 0) {
      break;
    }
    line += byte[0];
  }
  return line;
}

TEST(InterruptCleanup, AFloodOfSignalsDuringTheCleanUpNeitherHangsNorRepeatsIt) {
  race::Command command = race::testing::child_command("flooded_cleanup");
  command.set_stdio(race::Stdio::null, race::Stdio::null, race::Stdio::pipe);
  race::ReapOnExit program(race::Child::start(command));
  race::Pipe errors = *program.child().take_stderr();
  ASSERT_EQ(read_line_of(errors), "waiting\n");

  ::kill(static_cast<pid_t>(program.child().id()), SIGINT);
  const race::Output result = program.child().wait_with_output(30s);

  ASSERT_FALSE(result.timed_out) << "the program hung under the flood";
  EXPECT_EQ(result.signal, SIGINT) << "the program should end as the signal ends it";
  EXPECT_EQ(errors.read_to_end(), "cleaning\ncleaned up\n");
}

} // namespace
