// The commands of vesk, as main runs them.
#pragma once

#include <string>
#include <vector>

namespace race::standin {

// Runs the command named by args (the program's arguments without the
// program name) on the process's standard streams and returns the exit
// code: 0 on success, 1 when the command failed, 2 for a usage error.
// hook-check returns 0 whatever happens. Never throws.
int run_vesk(const std::vector<std::string> &args) noexcept;

} // namespace race::standin
