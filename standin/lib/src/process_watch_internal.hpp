// What the neutral part of the process watch (process_watch.cpp) needs from
// a system's (process_watch_posix.cpp, process_watch_win32.cpp).
#pragma once

#include <cstdint>

namespace race::detail {

// What a watch holds when it holds nothing.
constexpr std::intptr_t no_watch = -1;

// Closes what a watch holds, if anything.
void close_watch(std::intptr_t handle) noexcept;

} // namespace race::detail
