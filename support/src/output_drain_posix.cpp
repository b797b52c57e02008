// Reading a child's output pipes on POSIX while it runs: one thread reads
// both pipes and watches for the exit in one ppoll() loop.
#include "platform_posix.hpp"
#include "process_internal.hpp"
#include "process_posix.hpp"

#include <race/process.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace race::detail {

using std::chrono::steady_clock;

// One thread reads both pipes and watches for the exit in one poll() loop:
// no reader threads to start, wake and join for every command.
struct OutputDrain::State {
  struct Stream {
    std::optional<Pipe> pipe;
    KeptOutput bytes;
    std::optional<std::system_error> error;
  };
  std::array<Stream, 2> streams;
  std::vector<char> chunk = std::vector<char>(read_chunk_size);

  // Reads once from a pipe that poll() reported; closes it at its end or on
  // a failed read.
  void read_from(Stream &stream) {
    const ssize_t count = ::read(stream.pipe->state_->fd.get(), chunk.data(), chunk.size());
    if (count > 0) {
      stream.bytes.append(chunk.data(), static_cast<std::size_t>(count));
    } else if (count == 0) {
      stream.pipe.reset();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      stream.error = system_error_from(errno);
      stream.pipe.reset();
    }
  }

  // What one ppoll() watches: the pipes still open, then the child's exit
  // descriptor when there is a child and it has one.
  struct WatchSet {
    std::array<pollfd, 3> fds{};
    std::array<Stream *, 2> streams{};
    nfds_t pipes = 0;
    nfds_t count = 0;
    bool exit_event = false;
  };

  WatchSet watch_set(const SystemChild *child) {
    WatchSet set;
    for (Stream &stream : streams) {
      if (stream.pipe) {
        set.streams.at(set.pipes) = &stream;
        set.fds.at(set.pipes++) = {stream.pipe->state_->fd.get(), POLLIN, 0};
      }
    }
    set.count = set.pipes;
    set.exit_event = child != nullptr && child->exit_watch;
    if (set.exit_event) {
      set.fds.at(set.count++) = {child->exit_watch.get(), POLLIN, 0};
    }
    return set;
  }

  // One step: waits until something in the set is ready or the deadline
  // passes (retrying a wait that a signal interrupted), then reads once from
  // each pipe that is ready. True when the child has exited.
  bool poll_step(WatchSet &set, const SystemChild *child, std::optional<Deadline> deadline) {
    for (;;) {
      std::optional<timespec> timeout = time_left(deadline);
      if (child != nullptr && !set.exit_event) {
        // No exit descriptor: look for the exit every millisecond.
        constexpr timespec millisecond{0, 1'000'000};
        if (!timeout || timeout->tv_sec > 0 || timeout->tv_nsec > millisecond.tv_nsec) {
          timeout = millisecond;
        }
      }
      if (::ppoll(set.fds.data(), set.count, timeout ? &*timeout : nullptr, nullptr) >= 0) {
        break;
      }
      if (errno != EINTR) {
        throw_errno();
      }
    }
    for (nfds_t index = 0; index < set.pipes; ++index) {
      if (set.fds.at(index).revents != 0) {
        read_from(*set.streams.at(index));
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
      WatchSet set = watch_set(child);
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

  static bool has_exited(const SystemChild &child) {
    const ExitCheck check = check_exit(child);
    if (check.outcome == ExitCheck::Outcome::error) {
      throw std::system_error(check.error);
    }
    return check.outcome == ExitCheck::Outcome::exited;
  }

  static KeptOutput take(Stream &stream) {
    if (stream.error) {
      throw Child::ReadFailed(stream.error->what());
    }
    return std::move(stream.bytes);
  }
};

OutputDrain::OutputDrain(std::optional<Pipe> out, std::optional<Pipe> err,
                         std::optional<OutputCap> cap)
    : state_(std::make_unique<State>()) {
  for (State::Stream &stream : state_->streams) {
    stream.bytes = KeptOutput(cap);
  }
  state_->streams[0].pipe = std::move(out);
  state_->streams[1].pipe = std::move(err);
}

OutputDrain::~OutputDrain() = default;

bool OutputDrain::read_until_exit(ChildState &child, std::optional<Deadline> deadline) {
  return state_->pump(child.system.get(), deadline);
}

bool OutputDrain::read_until_end(Deadline deadline) {
  if (state_->pump(nullptr, deadline)) {
    return true;
  }
  for (State::Stream &stream : state_->streams) {
    stream.pipe.reset();
  }
  return false;
}

KeptOutput OutputDrain::take_out() { return state_->take(state_->streams[0]); }
KeptOutput OutputDrain::take_err() { return state_->take(state_->streams[1]); }

} // namespace race::detail
