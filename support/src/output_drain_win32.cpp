// Reading a child's output pipes on Windows while it runs: each pipe on a
// thread of its own, since a blocking read of one pipe cannot wait for the
// other as well.
#include "process_internal.hpp"

#include <race/support/process.hpp>

#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace race::detail {

namespace {

// Reads the pipe until its end, or until it is cut off; keeps what came.
KeptOutput read_until_end_or_cut_off(Pipe pipe, KeptOutput bytes) {
  std::vector<char> chunk(read_chunk_size);
  try {
    while (const std::size_t count = pipe.read(chunk)) {
      bytes.append(chunk.data(), count);
    }
  } catch (const ReadCancelled &) {
    // Cut off after the grace period: what was read so far is the output.
  }
  return bytes;
}

// Reads one of the child's output pipes to its end on a thread of its own:
// a blocking read of one pipe cannot wait for the other as well.
class StreamCollector {
public:
  StreamCollector(std::optional<Pipe> pipe, std::optional<OutputCap> cap) {
    if (pipe) {
      canceller_ = pipe->canceller();
      reading_ = std::async(std::launch::async, read_until_end_or_cut_off, std::move(*pipe),
                            KeptOutput(cap));
    }
  }
  StreamCollector(const StreamCollector &) = delete;
  StreamCollector &operator=(const StreamCollector &) = delete;

  // The future's own destructor joins the thread; cutting the reader off
  // first makes sure that join cannot hang on a pipe that never ends.
  ~StreamCollector() { cut_off(); }

  // True when the pipe reached its end (or failed) before the deadline.
  bool finished_by(Deadline deadline) const {
    return !reading_.valid() || reading_.wait_until(deadline) == std::future_status::ready;
  }

  void cut_off() noexcept {
    if (canceller_) {
      canceller_->cancel();
    }
  }

  // The bytes read; call once, after the reader finished or was cut off.
  KeptOutput bytes() {
    if (!reading_.valid()) {
      return KeptOutput();
    }
    try {
      return reading_.get();
    } catch (const std::system_error &error) {
      throw Child::ReadFailed(error.what());
    }
  }

private:
  std::optional<PipeCanceller> canceller_;
  std::future<KeptOutput> reading_;
};

} // namespace

struct OutputDrain::State {
  StreamCollector out;
  StreamCollector err;
};

OutputDrain::OutputDrain(std::optional<Pipe> out, std::optional<Pipe> err,
                         std::optional<OutputCap> cap)
    : state_(
          new State{StreamCollector(std::move(out), cap), StreamCollector(std::move(err), cap)}) {}

OutputDrain::~OutputDrain() = default;

bool OutputDrain::read_until_exit(ChildState &child, std::optional<Deadline> deadline) {
  return wait_for_exit(child, deadline);
}

bool OutputDrain::read_until_end(Deadline deadline) {
  const bool out_finished = state_->out.finished_by(deadline);
  const bool err_finished = state_->err.finished_by(deadline);
  if (out_finished && err_finished) {
    return true;
  }
  state_->out.cut_off();
  state_->err.cut_off();
  return false;
}

KeptOutput OutputDrain::take_out() { return state_->out.bytes(); }
KeptOutput OutputDrain::take_err() { return state_->err.bytes(); }

} // namespace race::detail
