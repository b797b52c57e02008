// The platform-neutral part of the process module: everything built from the
// primitives that process_posix.cpp and process_win32.cpp provide.
#include "process_internal.hpp"

#include <race/process.hpp>

#include <array>
#include <stdexcept>

namespace race {

namespace {

using std::chrono::steady_clock;

} // namespace

Pipe &Pipe::operator=(Pipe &&other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::string Pipe::read_to_end() {
  std::string bytes;
  std::array<char, detail::read_chunk_size> chunk{};
  while (const std::size_t count = read(chunk)) {
    bytes.append(chunk.data(), count);
  }
  return bytes;
}

PipeCanceller Pipe::canceller() const { return PipeCanceller(state_); }

Output Child::wait_with_output(std::optional<std::chrono::milliseconds> limit,
                               std::chrono::milliseconds pipe_grace) {
  if (!state_) {
    throw std::logic_error("wait_with_output on a moved-from child");
  }
  // Dropping the program's end tells the child that its input has ended.
  take_stdin();
  detail::OutputDrain drain(take_stdout(), take_stderr());

  Output output;
  std::optional<detail::Deadline> deadline;
  if (limit) {
    deadline = steady_clock::now() + *limit;
  }
  if (!drain.read_until_exit(*state_, deadline)) {
    kill();
    output.timed_out = true;
  }

  // The child is gone (or dying); its pipes end with it unless something it
  // started still holds them.
  if (!drain.read_until_end(steady_clock::now() + pipe_grace)) {
    output.output_incomplete = true;
    kill();
  }

  output.exit_code = wait();
  output.signal = termination_signal();
  output.out = drain.take_out();
  output.err = drain.take_err();
  return output;
}

Output run(const Command &command, std::optional<std::chrono::milliseconds> limit) {
  return Child::start(command).wait_with_output(limit);
}

} // namespace race
