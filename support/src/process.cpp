// The platform-neutral part of the process module: everything built from the
// primitives that the platform files provide (see process_internal.hpp).
#include "process_internal.hpp"

#include <race/support/process.hpp>
#include <race/support/text.hpp>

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

// The pointer is null once Pipe::close has run; the second check covers a state that is still
// shared but whose end is closed. The reference is good only while the caller's pointer keeps the
// state alive.
PipeState &open_state(const std::shared_ptr<PipeState> &state) {
  if (!state || !end_is_open(*state)) {
    throw system_error_from(closed_end_error());
  }
  return *state;
}

bool command_is_valid(const Command &command) {
  const auto has_nul = [](std::string_view text) {
    return text.find('\0') != std::string_view::npos;
  };
  bool valid =
      !has_nul(command.program) && std::none_of(command.args.begin(), command.args.end(), has_nul);
  for (const auto &[name, value] : command.env) {
    // A variable named "A=B" with the value "C" would become "A=B=C", which reads as A set to
    // "B=C".
    valid = valid && !name.empty() && !has_nul(name) && name.find('=') == std::string::npos &&
            !has_nul(value);
  }
  return valid;
}

KeptOutput::KeptOutput(std::optional<OutputCap> cap) : cap_(cap) {}

void KeptOutput::append(const char *bytes, std::size_t count) {
  std::string_view rest(bytes, count);
  // Without a cap the head takes everything, so keep_in_tail is reached only with a cap and may
  // use it unchecked. With a head of 4 and a tail of 3, "abcdefghij" keeps "abcd" and "hij" and
  // cuts 3 bytes.
  const std::size_t head_room =
      cap_ ? cap_->head - std::min(cap_->head, head_.size()) : rest.size();
  const std::size_t to_head = std::min(head_room, rest.size());
  head_.append(rest.substr(0, to_head));
  rest.remove_prefix(to_head);
  if (!rest.empty()) {
    keep_in_tail(rest);
  }
}

void KeptOutput::keep_in_tail(std::string_view bytes) {
  // Counted before the return for an empty tail, so that cut() is right for a cap that keeps only
  // a head.
  past_head_ += bytes.size();
  const std::size_t room = cap_->tail;
  if (room == 0) {
    return;
  }
  // Reserved whole at once: growing by doubling could hold twice the room.
  tail_.reserve(room);
  // These bytes alone fill the tail and push out all it held, so the ring starts afresh with its
  // oldest byte at 0.
  if (bytes.size() >= room) {
    tail_.assign(bytes.substr(bytes.size() - room));
    tail_start_ = 0;
    return;
  }
  const std::size_t fill = std::min(room - tail_.size(), bytes.size());
  tail_.append(bytes.substr(0, fill));
  bytes.remove_prefix(fill);
  // The ring is full: what comes now replaces the oldest bytes.
  while (!bytes.empty()) {
    // One copy stops at the end of the string, and the next goes on from its start. With room for
    // 4 and "abcd" held, "ef" gives "efcd" with the start at 2; "ghi" then gives "ifgh" with the
    // start at 1, which take_bytes reads as "fghi".
    const std::size_t count = std::min(bytes.size(), room - tail_start_);
    std::copy_n(bytes.data(), count, tail_.begin() + static_cast<std::ptrdiff_t>(tail_start_));
    tail_start_ = (tail_start_ + count) % room;
    bytes.remove_prefix(count);
  }
}

OutputCut KeptOutput::cut() const noexcept {
  // What went past the head and is no longer in the tail. The position is the head's length, or 0
  // when nothing was cut.
  const std::uint64_t count = past_head_ - tail_.size();
  return {count == 0 ? 0 : head_.size(), count};
}

std::string KeptOutput::take_bytes() {
  std::string bytes = std::move(head_);
  bytes.reserve(bytes.size() + tail_.size());
  const std::string_view ring(tail_);
  // From the oldest byte to the end, then the part that wrapped round. Until the ring is full its
  // start is 0 and the second part is empty.
  bytes.append(ring.substr(tail_start_));
  bytes.append(ring.substr(0, tail_start_));
  tail_.clear();
  tail_start_ = 0;
  return bytes;
}

} // namespace detail

namespace {

bool needs_quotes(std::string_view argument) {
  return argument.empty() || std::any_of(argument.begin(), argument.end(), [](char c) {
           // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as control
           // characters where char is signed. An empty argument needs quotes to be seen at all.
           return c == ' ' || c == '"' || c == '\'' || static_cast<unsigned char>(c) < 0x20;
         });
}

// Moves what the drain kept of one output into the result.
void take_into(detail::KeptOutput kept, std::string &bytes, OutputCut &cut) {
  // Must come before take_bytes, which empties the head and the tail that cut() measures.
  cut = kept.cut();
  bytes = kept.take_bytes();
}

} // namespace

std::string command_line_text(const std::string &program, const std::vector<std::string> &args) {
  std::string line = needs_quotes(program) ? quoted(program) : program;
  for (const std::string &argument : args) {
    line += ' ';
    line += needs_quotes(argument) ? quoted(argument) : argument;
  }
  return line;
}

Child::Child(std::unique_ptr<detail::ChildState> state) : state_(std::move(state)) {}
Child::Child(Child &&) noexcept = default;
Child &Child::operator=(Child &&) noexcept = default;
Child::~Child() = default;

std::optional<Pipe> Child::take_stdin() {
  // Leaves an empty optional behind, so the pipe is handed over once and a second call gets
  // nothing.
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

Pipe::~Pipe() { close(); }

void Pipe::close() noexcept {
  if (state_) {
    // Closes the end itself, since a canceller may still share the state and would otherwise keep
    // the end open.
    detail::close_end(*state_);
    state_.reset();
  }
}

Pipe &Pipe::operator=(Pipe &&other) noexcept {
  // Without this check a self-move would close the pipe and lose it.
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
                               std::chrono::milliseconds pipe_grace, std::optional<OutputCap> cap) {
  if (!state_) {
    throw std::logic_error("wait_with_output on a moved-from child");
  }
  // Dropping the program's end tells the child that its input has ended.
  take_stdin();
  detail::OutputDrain drain(take_stdout(), take_stderr(), cap);

  Output output;
  std::optional<detail::Deadline> deadline;
  if (limit) {
    deadline = steady_clock::now() + *limit;
  }
  if (!drain.read_until_exit(*state_, deadline)) {
    // Reading goes on after the kill, so a child that ran out of time still yields the output it
    // had written.
    kill();
    output.timed_out = true;
  }

  // The child is gone (or dying); its pipes end with it unless something it
  // started still holds them.
  if (!drain.read_until_end(steady_clock::now() + pipe_grace)) {
    output.output_incomplete = true;
    // Neither drain call reaps the child, so it is still there for this kill even when it has
    // exited.
    kill();
  }

  // Waits only after the last kill, and before the takes: those throw when reading a pipe failed,
  // and by then the child has been waited for.
  output.exit_code = wait();
  output.signal = termination_signal();
  take_into(drain.take_out(), output.out, output.out_cut);
  take_into(drain.take_err(), output.err, output.err_cut);
  return output;
}

Output run(const Command &command, std::optional<std::chrono::milliseconds> limit) {
  return Child::start(command).wait_with_output(limit);
}

} // namespace race
