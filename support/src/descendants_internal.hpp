// What the neutral part of the descendant reaper (descendants.cpp) needs from a
// platform's (descendants_posix.cpp, descendants_win32.cpp).
#pragma once

#include <race/descendants.hpp>

namespace race::detail {

// Makes the program the reaper of its orphaned descendants.
void adopt_orphaned_descendants();

// Kills every child of the program, one by one, each through a handle taken
// while it is verifiably the program's child (so a process id that was
// reused never reaches a stranger), waits for it to end and, with reap,
// reaps it; then looks again for the orphans that their deaths handed over,
// until none is left or the limit has passed. Returns what it could not end.
std::vector<UnendedProcess> end_child_processes(bool reap, std::chrono::milliseconds limit);

} // namespace race::detail
