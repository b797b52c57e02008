// What a platform's interrupt handler (interrupt_posix.cpp, interrupt_win32.cpp)
// needs from the neutral part (interrupt.cpp).
#pragma once

#include <race/support/interrupt.hpp>

namespace race::detail {
// For the platform's handler: closes the start gate (waiting for the
// sections that are open), runs every registered action, newest first, then
// those that run last as well, and keeps the registry locked until the
// program has ended.
void run_interrupt_cleanups() noexcept;
} // namespace race::detail
