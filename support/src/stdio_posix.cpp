// POSIX-specific code only.
#include "platform_posix.hpp"

#include <race/support/stdio.hpp>
#include <race/support/system_error.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace race {
void write_stdout(std::string_view bytes) { detail::write_all(STDOUT_FILENO, bytes); }
void write_stderr(std::string_view bytes) { detail::write_all(STDERR_FILENO, bytes); }

std::size_t read_stdin_some(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EBADF) {
      return 0;
    }
    if (errno != EINTR) {
      throw system_error_from(errno);
    }
  }
}

void occupy_closed_standard_streams() {
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor, which is this one: the lower ones are open.
    const int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device < 0) {
      throw system_error_from(errno);
    }
    if (null_device != stream) {
      // Taken meanwhile by another thread, against the rule above.
      ::close(null_device);
    }
  }
}

bool stdout_is_terminal() noexcept { return ::isatty(STDOUT_FILENO) == 1; }

void ignore_broken_pipe_signal() noexcept {
  // A handler that the program installed itself is kept.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

} // namespace race
