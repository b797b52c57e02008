// POSIX-specific code only.
#include <race/process.hpp>
#include <race/stdio.hpp>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace race {
namespace {

void write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw system_error_from(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace

void write_stdout(std::string_view bytes) { write_all_to(STDOUT_FILENO, bytes); }
void write_stderr(std::string_view bytes) { write_all_to(STDERR_FILENO, bytes); }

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

void ignore_broken_pipe_signal() noexcept { ::signal(SIGPIPE, SIG_IGN); }

} // namespace race
