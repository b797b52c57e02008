// Reading a child's output pipes on POSIX while it runs: one thread reads
// both pipes and watches for the exit in one ppoll() loop.
#include "platform_posix.hpp"
#include "process_internal.hpp"
#include "process_posix.hpp"

#include <race/support/process.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <poll.h>
#include <span>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace race::detail {

using std::chrono::steady_clock;

namespace {

// One output of the child as the drain reads it: the pipe, until it ends or
// a read fails, and what it gave.
class DrainedStream {
public:
  // pipe_fd is the pipe's descriptor (none without a pipe).
  DrainedStream(std::optional<Pipe> pipe, int pipe_fd, std::optional<OutputCap> cap)
      : pipe_(std::move(pipe)), fd_(pipe_fd), bytes_(cap) {}

  bool is_open() const noexcept { return pipe_.has_value(); }
  int fd() const noexcept { return fd_; }
  void close() noexcept { pipe_.reset(); }

  // Reads once from the pipe, which poll() reported; closes it at its end
  // or on a failed read.
  void read_once(std::span<char> chunk) {
    const ssize_t count = ::read(fd_, chunk.data(), chunk.size());
    if (count > 0) {
      bytes_.append(chunk.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      close();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = system_error_from(errno);
      close();
    }
  }

  // What the pipe gave; throws Child::ReadFailed when a read failed.
  KeptOutput take() {
    if (error_) {
      throw Child::ReadFailed(error_->what());
    }
    return std::move(bytes_);
  }

private:
  std::optional<Pipe> pipe_;
  int fd_;
  KeptOutput bytes_;
  std::optional<std::system_error> error_;
};

using DrainedStreams = std::array<DrainedStream, 2>;

// What one ppoll() watches: the pipes still open, then the child's exit
// descriptor when there is a child and it has one.
struct WatchSet {
  std::array<pollfd, 3> fds{};
  std::array<DrainedStream *, 2> streams{};
  nfds_t pipes = 0;
  nfds_t count = 0;
  bool exit_event = false;
};

WatchSet watch_set(DrainedStreams &streams, const SystemChild *child) {
  WatchSet set;
  for (DrainedStream &stream : streams) {
    if (stream.is_open()) {
      set.streams.at(set.pipes) = &stream;
      set.fds.at(set.pipes++) = {stream.fd(), POLLIN, 0};
    }
  }
  set.count = set.pipes;
  set.exit_event = child != nullptr && child->exit_watch;
  if (set.exit_event) {
    set.fds.at(set.count++) = {child->exit_watch.get(), POLLIN, 0};
  }
  return set;
}

// Waits until something in the set is ready or the deadline passes,
// retrying a wait that a signal interrupted. A child without an exit
// descriptor is looked at every millisecond instead.
void wait_until_ready(WatchSet &set, const SystemChild *child, std::optional<Deadline> deadline) {
  for (;;) {
    std::optional<timespec> timeout = time_left(deadline);
    if (child != nullptr && !set.exit_event) {
      constexpr timespec millisecond{0, 1'000'000};
      if (!timeout || timeout->tv_sec > 0 || timeout->tv_nsec > millisecond.tv_nsec) {
        timeout = millisecond;
      }
    }
    if (::ppoll(set.fds.data(), set.count, timeout ? &*timeout : nullptr, nullptr) >= 0) {
      return;
    }
    if (errno != EINTR) {
      throw_errno();
    }
  }
}

bool has_exited(const SystemChild &child) {
  const ExitCheck check = check_exit(child);
  if (check.outcome == ExitCheck::Outcome::error) {
    throw std::system_error(check.error);
  }
  return check.outcome == ExitCheck::Outcome::exited;
}

} // namespace

// One thread reads both pipes and watches for the exit in one poll() loop:
// no reader threads to start, wake and join for every command.
struct OutputDrain::State {
  DrainedStreams streams;
  std::vector<char> chunk = std::vector<char>(read_chunk_size);

  State(std::optional<Pipe> out, std::optional<Pipe> err, std::optional<OutputCap> cap)
      : streams{drained(std::move(out), cap), drained(std::move(err), cap)} {}

  static DrainedStream drained(std::optional<Pipe> pipe, std::optional<OutputCap> cap) {
    const int fd = pipe ? pipe->state_->fd.get() : -1;
    return {std::move(pipe), fd, cap};
  }

  // One step: waits until something in the set is ready or the deadline
  // passes, then reads once from each pipe that is ready. True when the
  // child has exited.
  bool poll_step(WatchSet &set, const SystemChild *child, std::optional<Deadline> deadline) {
    wait_until_ready(set, child, deadline);
    for (nfds_t index = 0; index < set.pipes; ++index) {
      if (set.fds.at(index).revents != 0) {
        set.streams.at(index)->read_once(chunk);
      }
    }
    if (child == nullptr) {
      return false;
    }
    return set.exit_event ? set.fds.at(set.pipes).revents != 0 : has_exited(*child);
  }

  // Reads whatever comes until the child has exited (with child) or both
  // pipes have ended (without); false when the deadline passes first.
  bool pump(const SystemChild *child, std::optional<Deadline> deadline) {
    for (;;) {
      if (child != nullptr && child->reaped) {
        return true;
      }
      WatchSet set = watch_set(streams, child);
      if (child == nullptr && set.pipes == 0) {
        return true;
      }
      if (poll_step(set, child, deadline)) {
        return true;
      }
      if (deadline && steady_clock::now() >= *deadline) {
        return false;
      }
    }
  }
};

OutputDrain::OutputDrain(std::optional<Pipe> out, std::optional<Pipe> err,
                         std::optional<OutputCap> cap)
    : state_(std::make_unique<State>(std::move(out), std::move(err), cap)) {}

OutputDrain::~OutputDrain() = default;

bool OutputDrain::read_until_exit(ChildState &child, std::optional<Deadline> deadline) {
  return state_->pump(child.system.get(), deadline);
}

bool OutputDrain::read_until_end(Deadline deadline) {
  if (state_->pump(nullptr, deadline)) {
    return true;
  }
  for (DrainedStream &stream : state_->streams) {
    stream.close();
  }
  return false;
}

KeptOutput OutputDrain::take_out() { return state_->streams[0].take(); }
KeptOutput OutputDrain::take_err() { return state_->streams[1].take(); }

} // namespace race::detail
