// POSIX-specific code only. The signal handler only writes the signal's
// number to a pipe; a thread of its own reads it and runs the clean-up, then
// ends the program with the signal's default action.
#include <race/interrupt.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

namespace race {
namespace {

constexpr std::array handled_signals{SIGINT, SIGTERM, SIGHUP};

int signal_pipe_write_end = -1;

void on_signal(int signal_number) {
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const auto written = ::write(signal_pipe_write_end, &byte, 1);
  errno = saved_errno;
}

[[noreturn]] void clean_up_and_end(int read_end) {
  unsigned char byte = 0;
  while (::read(read_end, &byte, 1) != 1) {
  }
  detail::run_interrupt_cleanups();
  const int signal_number = byte;
  ::signal(signal_number, SIG_DFL);
  sigset_t only_this;
  sigemptyset(&only_this);
  sigaddset(&only_this, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

void notify_each(int read_end, const std::function<void()> &action) {
  for (;;) {
    unsigned char byte = 0;
    const auto count = ::read(read_end, &byte, 1);
    if (count == 1) {
      action();
    } else if (count == 0 || errno != EINTR) {
      return;
    }
  }
}

// Sends the handled signals through the pipe to a thread of its own, which
// runs the body with the pipe's read end.
bool route_signals_to(const std::function<void(int)> &body) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return false;
  }
  signal_pipe_write_end = ends[1];
  std::thread(body, ends[0]).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : handled_signals) {
    ::sigaction(signal_number, &action, nullptr);
  }
  return true;
}

} // namespace

void install_interrupt_cleanup() {
  static const bool installed = route_signals_to(clean_up_and_end);
  (void)installed;
}

void install_interrupt_notice(std::function<void()> action) {
  static const bool installed = route_signals_to(
      [action = std::move(action)](int read_end) { notify_each(read_end, action); });
  (void)installed;
}

} // namespace race
