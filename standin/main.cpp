// vesk, the stand-in: a small messaging tool with exactly-once delivery
// between a stream listener and a hook check (see vesk --help).
#include "commands.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/stdio.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  // A consumer whose output is gone must live on to put the message that it
  // could not print back.
  race::ignore_broken_pipe_signal();
  std::vector<std::string> args;
  try {
    args = race::utf8_arguments(argc, argv);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "vesk: cannot read the command line: %s\n", error.what());
    const bool is_hook_check = argc > 1 && std::strcmp(argv[1], "hook-check") == 0;
    return is_hook_check ? 0 : 1;
  }
  if (!args.empty()) {
    args.erase(args.begin()); // the program name
  }
  return race::standin::run_vesk(args);
}
