// The child commands that race_unit_tests runs as its own child.
#include "child_commands.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace race::testing {
namespace {

// Keeps a table of named child commands and builds commands that start this same executable with
// the chosen name in an environment variable. In the started process,
// run_child_command_if_requested reads that name back and calls the function registered under it.
const char *const child_variable = "RACE_TEST_CHILD";

std::map<std::string, ChildCommand> &registry() {
  // Built on first use, so static registrations in other source files can run in whatever order
  // they are initialised.
  static std::map<std::string, ChildCommand> commands;
  return commands;
}

} // namespace

ChildCommandRegistration::ChildCommandRegistration(const char *name, ChildCommand command) {
  if (!registry().emplace(name, command).second) {
    throw std::logic_error(std::string("child command registered twice: ") + name);
  }
}

Command child_command(const std::string &name, std::vector<std::string> args) {
  if (!registry().contains(name)) {
    throw std::logic_error("no such child command: " + name);
  }
  Command command(path_to_utf8(current_executable_path()));
  command.args = std::move(args);
  command.set_env(child_variable, name);
  return command;
}

Command child_command_through(std::string program, std::vector<std::string> args,
                              const std::string &name) {
  // Made without arguments, so its program and environment are all there is to carry over; the
  // variable reaches the child if the program between passes its environment on.
  const Command child = child_command(name);
  Command command(std::move(program));
  command.args = std::move(args);
  command.args.push_back(child.program);
  command.env = child.env;
  return command;
}

int run_child_command_if_requested(int argc, char **argv) {
  const auto name = get_env(child_variable);
  if (!name) {
    return -1;
  }
  const auto found = registry().find(*name);
  if (found == registry().end()) {
    std::fprintf(stderr, "unknown child command: %s\n", name->c_str());
    return 125;
  }
  auto args = utf8_arguments(argc, argv);
  // Drops the program's own name.
  args.erase(args.begin());
  return found->second(args);
}

} // namespace race::testing
