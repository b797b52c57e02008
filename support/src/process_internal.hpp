// What the platform-neutral part of the process module (process.cpp) needs
// from a platform's implementation beyond the public interface in
// race/process.hpp.
//
// Each platform defines, split by concern, detail::SystemChild and
// detail::PipeState (process_posix.hpp, process_win32.hpp), the pipe ends
// (pipe_*.cpp), the start of a child (process_start_*.cpp), the waits,
// kills and interruptions (process_wait_*.cpp, with wait_for_exit and
// ChildState's destructor) and OutputDrain below (output_drain_*.cpp).
// process.cpp holds the rest: what a child is apart from the system (its
// pipe ends, its id, its moves), the check of a command, and what is built
// on the primitives (read_to_end, wait_with_output, run).
#pragma once

#include <race/support/process.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace race::detail {

using Deadline = std::chrono::steady_clock::time_point;

// The platform's part of a started child: its process, and what is needed
// to wait for, reap and signal it.
struct SystemChild;

// A started child: the program's pipe ends and the process's id, the same
// on every platform, and the system's part.
struct ChildState {
  ChildState() = default;
  ChildState(const ChildState &) = delete;
  ChildState &operator=(const ChildState &) = delete;
  ~ChildState(); // where SystemChild is complete

  // Keeps the program's ends of the new pipes; null for a stream that is
  // not piped.
  void adopt_pipes(std::shared_ptr<PipeState> in, std::shared_ptr<PipeState> out,
                   std::shared_ptr<PipeState> err);

  // Shared with the child's PauseControls, which may outlive the Child.
  std::shared_ptr<SystemChild> system;
  std::uint32_t id = 0;
  std::optional<Pipe> stdin_pipe;
  std::optional<Pipe> stdout_pipe;
  std::optional<Pipe> stderr_pipe;
};

// The system's part of the program's end of a pipe (pipe_posix.cpp,
// pipe_win32.cpp): whether it is open, how it closes, and the error that a
// use of a closed end fails with.
bool end_is_open(const PipeState &state) noexcept;
void close_end(PipeState &state) noexcept;
int closed_end_error() noexcept;

// The state of a pipe end that is open; throws closed_end_error() for one
// that is closed or was never opened.
PipeState &open_state(const std::shared_ptr<PipeState> &state);

// Text with a NUL cannot reach the child intact, and a variable name that
// is empty or holds '=' would set another variable than the one asked for.
bool command_is_valid(const Command &command);

// How much one read of a child's output takes at most.
constexpr std::size_t read_chunk_size = std::size_t{64} * 1024;

// Blocks until the child has exited or the deadline (if any) has passed;
// true when it has exited. Does not reap: like Child::try_wait, it leaves
// the child for Child::kill and Child::wait. Returns true at once for a
// child that was already reaped. Notices an exit promptly (event-driven
// where the platform allows, never slower than a millisecond or so).
// Throws std::system_error on failure.
bool wait_for_exit(ChildState &child, std::optional<Deadline> deadline);

// One output of a child as it is read: every byte, or under a cap the first
// and the last bytes and a count of those between. Its memory never exceeds
// the cap's head and tail together.
class KeptOutput {
public:
  explicit KeptOutput(std::optional<OutputCap> cap = std::nullopt);

  void append(const char *bytes, std::size_t count);

  // What was left out so far.
  OutputCut cut() const noexcept;
  // The bytes kept, in the order they came: the head, then the tail.
  std::string take_bytes();

private:
  void keep_in_tail(std::string_view bytes);

  std::optional<OutputCap> cap_;
  std::string head_;           // every byte, without a cap
  std::string tail_;           // the last bytes; once full, a ring
  std::size_t tail_start_ = 0; // where the oldest byte of a full ring is
  std::uint64_t past_head_ = 0;
};

// Reads a child's output pipes (either may be missing) while the caller
// waits for the child, so that neither pipe can fill up and stall it.
class OutputDrain {
public:
  OutputDrain(std::optional<Pipe> out, std::optional<Pipe> err,
              std::optional<OutputCap> cap = std::nullopt);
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
  KeptOutput take_out();
  KeptOutput take_err();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace race::detail
