// The platform-neutral part of the process module: everything built from the
// primitives that process_posix.cpp and process_win32.cpp provide.
#include "process_internal.hpp"

#include <race/process.hpp>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace race {

using std::chrono::steady_clock;

namespace detail {

void ChildState::adopt_pipes(std::shared_ptr<PipeState> in, std::shared_ptr<PipeState> out,
                             std::shared_ptr<PipeState> err) {
  const auto as_pipe = [](std::shared_ptr<PipeState> end) -> std::optional<Pipe> {
    if (!end) {
      return std::nullopt;
    }
    return Pipe(std::move(end));
  };
  stdin_pipe = as_pipe(std::move(in));
  stdout_pipe = as_pipe(std::move(out));
  stderr_pipe = as_pipe(std::move(err));
}

bool command_is_valid(const Command &command) {
  const auto has_nul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  bool valid =
      !has_nul(command.program) && std::none_of(command.args.begin(), command.args.end(), has_nul);
  for (const auto &[name, value] : command.env) {
    valid = valid && !name.empty() && !has_nul(name) && name.find('=') == std::string::npos &&
            !has_nul(value);
  }
  return valid;
}

} // namespace detail

Child::Child(std::unique_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child &&) noexcept = default;
Child &Child::operator=(Child &&) noexcept = default;
Child::~Child() = default;

std::optional<Pipe> Child::take_stdin() {
  return state_ ? std::exchange(state_->stdin_pipe, {}) : std::nullopt;
}
std::optional<Pipe> Child::take_stdout() {
  return state_ ? std::exchange(state_->stdout_pipe, {}) : std::nullopt;
}
std::optional<Pipe> Child::take_stderr() {
  return state_ ? std::exchange(state_->stderr_pipe, {}) : std::nullopt;
}

std::uint32_t Child::id() const noexcept { return state_ ? state_->id : 0; }

PauseControl Child::pause_control() const {
  if (!state_) {
    throw std::logic_error("pause_control of a moved-from child");
  }
  return PauseControl(state_->system);
}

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
