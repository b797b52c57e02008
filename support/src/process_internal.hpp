// What the platform-neutral part of the process module (process.cpp) needs
// from a platform's implementation (process_posix.cpp, process_win32.cpp)
// beyond the public interface in race/process.hpp.
//
// Each platform file defines detail::ChildState, detail::PipeState,
// describe_system_error, system_error_from, wait_for_exit below, and all
// members of Child, Pipe and PipeCanceller except these, which process.cpp
// defines on top of the public primitives:
//   Pipe::operator=(Pipe &&), Pipe::read_to_end, Pipe::canceller,
//   Child::wait_with_output, run.
#pragma once

#include <race/process.hpp>

#include <chrono>
#include <optional>

namespace race::detail {

using Deadline = std::chrono::steady_clock::time_point;

// Blocks until the child has exited or the deadline (if any) has passed;
// true when it has exited. Does not reap: like Child::try_wait, it leaves
// the child for Child::kill and Child::wait. Returns true at once for a
// child that was already reaped. Notices an exit promptly (event-driven
// where the platform allows, never slower than a millisecond or so).
// Throws std::system_error on failure.
bool wait_for_exit(ChildState &child, std::optional<Deadline> deadline);

} // namespace race::detail
