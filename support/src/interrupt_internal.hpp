// What a platform's interrupt handler (interrupt_posix.cpp, interrupt_win32.cpp)
// needs from the neutral part (interrupt.cpp).
#pragma once

#include <race/interrupt.hpp>

namespace race::detail {
// Runs every registered action, newest first; for the platform's handler.
void run_interrupt_cleanups() noexcept;
} // namespace race::detail
