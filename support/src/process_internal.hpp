// What the platform-neutral part of the process module (process.cpp) needs
// from a platform's implementation (process_posix.cpp, process_win32.cpp)
// beyond the public interface in race/process.hpp.
//
// Each platform file defines detail::ChildState, detail::PipeState,
// describe_system_error, system_error_from, wait_for_exit and OutputDrain
// below, and all
// members of Child, Pipe and PipeCanceller except these, which process.cpp
// defines on top of the public primitives:
//   Pipe::operator=(Pipe &&), Pipe::read_to_end, Pipe::canceller,
//   Child::wait_with_output, run.
#pragma once

#include <race/process.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace race::detail {

using Deadline = std::chrono::steady_clock::time_point;

// How much one read of a child's output takes at most.
constexpr std::size_t read_chunk_size = std::size_t{64} * 1024;

// Blocks until the child has exited or the deadline (if any) has passed;
// true when it has exited. Does not reap: like Child::try_wait, it leaves
// the child for Child::kill and Child::wait. Returns true at once for a
// child that was already reaped. Notices an exit promptly (event-driven
// where the platform allows, never slower than a millisecond or so).
// Throws std::system_error on failure.
bool wait_for_exit(ChildState &child, std::optional<Deadline> deadline);

// Reads a child's output pipes (either may be missing) while the caller
// waits for the child, so that neither pipe can fill up and stall it.
class OutputDrain {
public:
  OutputDrain(std::optional<Pipe> out, std::optional<Pipe> err);
  OutputDrain(const OutputDrain &) = delete;
  OutputDrain &operator=(const OutputDrain &) = delete;
  // Stops reading; what the pipes still hold is dropped.
  ~OutputDrain();

  // Reads until the child has exited (true, like wait_for_exit: the child is
  // not reaped) or the deadline (if any) has passed (false). Throws
  // std::system_error when the wait itself fails.
  bool read_until_exit(ChildState &child, std::optional<Deadline> deadline);

  // Reads until both pipes have ended (true) or the deadline has passed
  // (false); after false nothing more is read.
  bool read_until_end(Deadline deadline);

  // What one pipe gave; empty for a missing pipe. Call once each, after
  // reading. Throws Child::ReadFailed when reading that pipe failed.
  std::string take_out();
  std::string take_err();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace race::detail
