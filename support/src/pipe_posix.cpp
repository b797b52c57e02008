// The program's ends of the pipes to and from a child on POSIX: made
// close-on-exec so that a child inherits only the ends meant for it; a read
// end is non-blocking, so that its canceller can wake a blocked reader.
#include "platform_posix.hpp"
#include "process_posix.hpp"

#include <race/support/process.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace race {

using detail::throw_errno;
using detail::UniqueFd;

namespace {

// Blocks until the pipe has data, has ended, or its canceller was used.
void wait_until_readable(const detail::PipeState &state) {
  std::array<pollfd, 2> watched{{{state.fd.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}}};
  while (::poll(watched.data(), watched.size(), -1) < 0) {
    if (errno != EINTR) {
      throw_errno();
    }
  }
}

void set_non_blocking(const UniqueFd &fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw_errno();
  }
}

} // namespace

namespace detail {

bool end_is_open(const PipeState &state) noexcept { return static_cast<bool>(state.fd); }
void close_end(PipeState &state) noexcept { state.fd.reset(); }
int closed_end_error() noexcept { return EBADF; }

PipeEnds make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw_errno();
  }
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  ends.read = above_standard_streams(std::move(ends.read));
  ends.write = above_standard_streams(std::move(ends.write));
  return ends;
}

std::shared_ptr<PipeState> program_write_end(UniqueFd fd) {
  auto state = std::make_shared<PipeState>();
  state->fd = std::move(fd);
  return state;
}

std::shared_ptr<PipeState> program_read_end(UniqueFd fd) {
  set_non_blocking(fd);
  auto state = std::make_shared<PipeState>();
  state->fd = std::move(fd);
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) {
    throw_errno();
  }
  return state;
}

} // namespace detail

void PipeCanceller::cancel() noexcept {
  if (!state_) {
    return;
  }
  state_->cancelled.store(true, std::memory_order_release);
  if (state_->wake) {
    const std::uint64_t one = 1;
    while (::write(state_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

std::size_t Pipe::read(std::span<char> buffer) {
  detail::PipeState &state = detail::open_state(state_);
  for (;;) {
    if (state.cancelled.load(std::memory_order_acquire)) {
      throw ReadCancelled();
    }
    // A busy pipe is read straight away; poll() only when it is empty.
    const ssize_t count = ::read(state.fd.get(), buffer.data(), buffer.size());
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_readable(state);
    } else if (errno != EINTR) {
      throw_errno();
    }
  }
}

void Pipe::write_all(std::string_view bytes) {
  detail::write_all(detail::open_state(state_).fd.get(), bytes);
}

} // namespace race
