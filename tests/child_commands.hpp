// The test binary doubles as the child process of its own tests: started with
// RACE_TEST_CHILD=<name>, it runs the named child command instead of the
// tests (as Go's os/exec tests and LLVM's program tests do). Test files
// register their commands with RACE_CHILD_COMMAND.
#pragma once

#include <race/support/process.hpp>

#include <string>
#include <utility>
#include <vector>

namespace race::testing {

using ChildCommand = int (*)(const std::vector<std::string> &args);

struct ChildCommandRegistration {
  ChildCommandRegistration(const char *name, ChildCommand command);
};

// A command that runs this test binary as the named child command with the
// given arguments.
Command child_command(const std::string &name, std::vector<std::string> args = {});

// The named child command started through another program (a shell,
// unshare) that takes the command's program and arguments after its own.
Command child_command_through(std::string program, std::vector<std::string> args,
                              const std::string &name);

// Runs the child command named by RACE_TEST_CHILD, if set; returns its exit
// code, or -1 when the binary was not started as a child.
int run_child_command_if_requested(int argc, char **argv);

// The command with all three standard streams piped to the test.
inline Command piped(Command command) {
  return std::move(command.set_stdio(Stdio::pipe, Stdio::pipe, Stdio::pipe));
}

} // namespace race::testing

// A macro: a registration needs the command's name as text and a definition
// at namespace scope, which no function can give.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define RACE_CHILD_COMMAND(name)                                                                   \
  static int race_child_##name(const std::vector<std::string> &args);                              \
  static const ::race::testing::ChildCommandRegistration race_child_registration_##name(           \
      #name, &race_child_##name);                                                                  \
  static int race_child_##name([[maybe_unused]] const std::vector<std::string> &args)
