// What the neutral part of the descendant reaper (descendants.cpp) needs from a
// platform's (descendants_posix.cpp, descendants_win32.cpp).
#pragma once

#include <race/case/descendants.hpp>

namespace race::detail {

// The processes that the program had been given when the reaper was made,
// with what they start: spared by every ending. Defined by each platform.
class GivenProcesses;

// Makes the program the reaper of its orphaned descendants, and records the
// children that it already has.
std::shared_ptr<GivenProcesses> adopt_orphaned_descendants();

// Ends every descendant of the program but the given ones and theirs: stops
// all that it can see, looks again until it finds no more, kills them all,
// waits for their ends and, with reap, reaps those that are the program's
// children; then looks again for what their deaths handed over, until none
// is left or the limit has passed. A process is signalled only through a
// handle taken while it is verifiably the one that was seen, so a process
// id that was reused never reaches a stranger. Returns what it could not
// end.
std::vector<UnendedProcess> end_descendants(GivenProcesses &given, bool reap,
                                            std::chrono::milliseconds limit);

} // namespace race::detail
