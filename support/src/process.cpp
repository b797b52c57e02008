// The platform-neutral part of the process module: everything built from the
// primitives that process_posix.cpp and process_win32.cpp provide.
#include "process_internal.hpp"

#include <race/process.hpp>

#include <array>
#include <future>
#include <stdexcept>

namespace race {

namespace {

using std::chrono::steady_clock;

constexpr std::size_t read_chunk_size = std::size_t{64} * 1024;

// Reads the pipe until its end, or until it is cut off; keeps what came.
std::string read_until_end_or_cut_off(Pipe pipe) {
  std::string bytes;
  std::array<char, read_chunk_size> chunk{};
  try {
    while (const std::size_t count = pipe.read(chunk)) {
      bytes.append(chunk.data(), count);
    }
  } catch (const ReadCancelled &) {
    // Cut off after the grace period: what was read so far is the output.
  }
  return bytes;
}

// Reads one of the child's output pipes to its end on a thread of its own,
// so that both pipes drain together and neither can stall the child.
class StreamCollector {
public:
  explicit StreamCollector(std::optional<Pipe> pipe) {
    if (pipe) {
      canceller_ = pipe->canceller();
      reading_ = std::async(std::launch::async, read_until_end_or_cut_off, std::move(*pipe));
    }
  }
  StreamCollector(const StreamCollector &) = delete;
  StreamCollector &operator=(const StreamCollector &) = delete;

  // The future's own destructor joins the thread; cutting the reader off
  // first makes sure that join cannot hang on a pipe that never ends.
  ~StreamCollector() { cut_off(); }

  // True when the pipe reached its end (or failed) before the deadline.
  bool finished_by(steady_clock::time_point deadline) const {
    return !reading_.valid() || reading_.wait_until(deadline) == std::future_status::ready;
  }

  void cut_off() noexcept {
    if (canceller_) {
      canceller_->cancel();
    }
  }

  // The bytes read; call once, after the reader finished or was cut off.
  std::string bytes() {
    if (!reading_.valid()) {
      return {};
    }
    try {
      return reading_.get();
    } catch (const std::system_error &error) {
      throw Child::ReadFailed(error.what());
    }
  }

private:
  std::optional<PipeCanceller> canceller_;
  std::future<std::string> reading_;
};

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
  std::array<char, read_chunk_size> chunk{};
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
  StreamCollector out(take_stdout());
  StreamCollector err(take_stderr());

  Output output;
  std::optional<detail::Deadline> deadline;
  if (limit) {
    deadline = steady_clock::now() + *limit;
  }
  if (!detail::wait_for_exit(*state_, deadline)) {
    kill();
    output.timed_out = true;
  }

  // The child is gone (or dying); its pipes end with it unless something it
  // started still holds them.
  const auto grace_end = steady_clock::now() + pipe_grace;
  const bool out_finished = out.finished_by(grace_end);
  const bool err_finished = err.finished_by(grace_end);
  if (!out_finished || !err_finished) {
    output.output_incomplete = true;
    kill();
    out.cut_off();
    err.cut_off();
  }

  output.exit_code = wait();
  output.out = out.bytes();
  output.err = err.bytes();
  return output;
}

Output run(const Command &command, std::optional<std::chrono::milliseconds> limit) {
  return Child::start(command).wait_with_output(limit);
}

} // namespace race
